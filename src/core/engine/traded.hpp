// Traded-day bookkeeping of the engine, on plain buffers.
//
// An instrument's series is its values on the days it traded (volume above 0),
// oldest first.  Reading a leaf gathers a date column at the traded rows;
// writing a result scatters a series back onto the last traded rows, so the
// newest value lands on the newest traded day.
#pragma once

#include "core/buffer.hpp"

#include <cstdint>
#include <vector>

namespace ostrel::engine {

namespace py = pybind11;

// The traded days of every instrument of a run at once, from the volume
// table's block (dates by instruments): masks[:, j] is instrument j's mask,
// and its traded rows are rows[offsets[j] : offsets[j + 1]], ascending.
struct TradedDays {
    py::array_t<bool, py::array::f_style> masks;
    std::vector<py::ssize_t> offsets;
    std::vector<std::int32_t> rows;  // a row per traded cell: kept small

    py::ssize_t count(py::ssize_t col) const { return offsets[col + 1] - offsets[col]; }
};
// `first_rows`: per column, the first row that may count as traded (empty:
// row 0 for every column).
TradedDays traded_days(const buf::Mat<double> &volume,
                       const std::vector<py::ssize_t> &first_rows = {});

// column[rows] for the rows from `first` to `last`, as a new float64 array.
py::array_t<double> gather_traded(const buf::Vec<double> &column, const std::int32_t *first,
                                  const std::int32_t *last);

// Rows where `mask` is true, ascending.
std::vector<py::ssize_t> traded_rows(const buf::Vec<bool> &mask);

// column[rows[skip:]] as a new float64 array (empty when skip >= rows.size()).
py::array_t<double> gather(const buf::Vec<double> &column, const std::vector<py::ssize_t> &rows,
                           py::ssize_t skip);

// out[:, col] rows[-len(values):] = values, for the `count` rows from
// `rows`; `out` is column-major.
void scatter_tail(double *out_col, const py::ssize_t *rows, py::ssize_t count,
                  const py::array &values);
void scatter_tail(double *out_col, const std::int32_t *rows, py::ssize_t count,
                  const py::array &values);

// out[:, col] = value on every row.
void fill(double *out_col, py::ssize_t nrows, double value);

// column > 0, element-wise, as a new boolean array.
py::array_t<bool> positive(const buf::Vec<double> &column);

}  // namespace ostrel::engine
