#include "core/engine/traded.hpp"

#include <string>

namespace ostrel::engine {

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
    if (skip > total) skip = total;
    if (skip < 0) skip = 0;
    auto out = buf::empty<double>(total - skip);
    double *dst = buf::out(out);
    buf::without_gil([&] {
        for (py::ssize_t k = skip; k < total; ++k) dst[k - skip] = column[rows[k]];
    });
    return out;
}

void scatter_tail(double *out_col, const std::vector<py::ssize_t> &rows, const py::array &values) {
    const auto count = static_cast<py::ssize_t>(rows.size());
    const py::ssize_t n = values.ndim() == 1 ? values.shape(0) : -1;
    if (n < 0 || n > count) {
        std::string shape = py::str(py::tuple(values.attr("shape")));
        throw py::value_error("could not broadcast input array from shape " + shape +
                              " into shape (" + std::to_string(count) + ",)");
    }
    const py::ssize_t first = count - n;
    buf::visit(values, [&](auto v) {
        buf::without_gil([&] {
            for (py::ssize_t k = 0; k < n; ++k) out_col[rows[first + k]] = static_cast<double>(v[k]);
        });
    });
}

void fill(double *out_col, py::ssize_t nrows, double value) {
    for (py::ssize_t r = 0; r < nrows; ++r) out_col[r] = value;
}

py::array_t<bool> positive(const buf::Vec<double> &column) {
    auto out = buf::empty<bool>(column.size());
    bool *dst = buf::out(out);
    buf::without_gil([&] {
        for (py::ssize_t i = 0; i < column.size(); ++i) dst[i] = column[i] > 0;
    });
    return out;
}

}  // namespace ostrel::engine
