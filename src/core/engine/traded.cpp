/*
 * Turns a volume block of dates by instruments into per-instrument traded-day masks and a compact
 * list of traded row numbers, then moves values between date columns and traded series.
 * traded_days makes two passes without the GIL. The first pass writes the masks and the running
 * offsets; the second, once the total is known, writes every column's traded rows in ascending
 * order. The gather functions read a column at those rows. scatter_tail writes a series onto the
 * last rows of such a list.
 */
#include "core/engine/traded.hpp"

#include <algorithm>
#include <string>

namespace ostrel::engine {

TradedDays traded_days(const buf::Mat<double> &volume, const std::vector<py::ssize_t> &first_rows) {
    const py::ssize_t nrows = volume.rows, ncols = volume.cols;
    // Traded rows are stored as int32, so every row number must fit in one.
    if (nrows > INT32_MAX) throw py::value_error("too many dates for one run");
    TradedDays days{buf::empty_columns<bool>(nrows, ncols), {}, {}};
    bool *mask = days.masks.mutable_data();
    days.offsets.assign(static_cast<size_t>(ncols) + 1, 0);
    buf::without_gil([&] {
        py::ssize_t total = 0;
        for (py::ssize_t c = 0; c < ncols; ++c) {
            const buf::Vec<double> column = volume.col(c);
            bool *m = mask + c * nrows;
            // The first allowed row is clamped to nrows, and rows before it count as untraded. For
            // example, first_rows[c] = 3 with nrows = 2 leaves nothing traded.
            const py::ssize_t first =
                first_rows.empty() ? 0 : std::min(first_rows[static_cast<size_t>(c)], nrows);
            for (py::ssize_t r = 0; r < first; ++r) m[r] = false;
            // A NaN volume compares false, so that row counts as untraded.
            for (py::ssize_t r = first; r < nrows; ++r) total += (m[r] = column[r] > 0);
            days.offsets[static_cast<size_t>(c) + 1] = total;
        }
        // Sized once from the total; the pass below writes rows column by column, which matches
        // the offsets.
        days.rows.resize(static_cast<size_t>(total));
        std::int32_t *row = days.rows.data();
        for (py::ssize_t c = 0; c < ncols; ++c) {
            const bool *m = mask + c * nrows;
            for (py::ssize_t r = 0; r < nrows; ++r)
                if (m[r]) *row++ = static_cast<std::int32_t>(r);
        }
    });
    // Masks are handed out as views: nobody may change another's.
    days.masks.attr("flags").attr("writeable") = false;
    return days;
}

// The pointers are meant to be a slice of TradedDays::rows, such as rows + offsets[j] up to rows +
// offsets[j + 1]. This copy runs with the GIL held.
py::array_t<double> gather_traded(const buf::Vec<double> &column, const std::int32_t *first,
                                  const std::int32_t *last) {
    auto out = buf::empty<double>(last - first);
    double *dst = buf::out(out);
    for (const std::int32_t *row = first; row != last; ++row) *dst++ = column[*row];
    return out;
}

std::vector<py::ssize_t> traded_rows(const buf::Vec<bool> &mask) {
    std::vector<py::ssize_t> rows;
    rows.reserve(static_cast<size_t>(mask.size()));
    for (py::ssize_t i = 0; i < mask.size(); ++i)
        if (mask[i]) rows.push_back(i);
    return rows;
}

py::array_t<double> gather(const buf::Vec<double> &column, const std::vector<py::ssize_t> &rows,
                           py::ssize_t skip) {
    const auto total = static_cast<py::ssize_t>(rows.size());
    // `skip` is clamped into [0, total]. For example, 5 rows with skip 7 give an empty array.
    if (skip > total) skip = total;
    if (skip < 0) skip = 0;
    auto out = buf::empty<double>(total - skip);
    double *dst = buf::out(out);
    buf::without_gil([&] {
        for (py::ssize_t k = skip; k < total; ++k) dst[k - skip] = column[rows[k]];
    });
    return out;
}

namespace {

template <typename Row>
void scatter_rows(double *out_col, const Row *rows, py::ssize_t count, const py::array &values) {
    // Any array that is not one-dimensional gets n = -1 and is rejected. The message follows
    // numpy's broadcast error.
    const py::ssize_t n = values.ndim() == 1 ? values.shape(0) : -1;
    if (n < 0 || n > count) {
        std::string shape = py::str(py::tuple(values.attr("shape")));
        throw py::value_error("could not broadcast input array from shape " + shape +
                              " into shape (" + std::to_string(count) + ",)");
    }
    // Values fill the last n of the `count` rows. For example, count 5 and n 3 write rows[2..4]
    // and leave earlier cells untouched.
    const Row *first = rows + (count - n);
    // The array's dtype picks the element type, and each value is cast to double.
    buf::visit(buf::readable(values), [&](auto v) {
        buf::without_gil([&] {
            for (py::ssize_t k = 0; k < n; ++k) out_col[first[k]] = static_cast<double>(v[k]);
        });
    });
}

}  // namespace

// Overload for row lists from traded_rows.
void scatter_tail(double *out_col, const py::ssize_t *rows, py::ssize_t count,
                  const py::array &values) {
    scatter_rows(out_col, rows, count, values);
}

// Overload for TradedDays::rows.
void scatter_tail(double *out_col, const std::int32_t *rows, py::ssize_t count,
                  const py::array &values) {
    scatter_rows(out_col, rows, count, values);
}

void fill(double *out_col, py::ssize_t nrows, double value) {
    for (py::ssize_t r = 0; r < nrows; ++r) out_col[r] = value;
}

py::array_t<bool> positive(const buf::Vec<double> &column) {
    auto out = buf::empty<bool>(column.size());
    bool *dst = buf::out(out);
    buf::without_gil([&] {
        // NaN gives false.
        for (py::ssize_t i = 0; i < column.size(); ++i) dst[i] = column[i] > 0;
    });
    return out;
}

}  // namespace ostrel::engine
