// The client's long answers (one row per instrument and date) laid out as a
// dense grid of dates by instruments, the form every engine table takes.
//
// This is what unstacking the instrument level and reindexing onto the run's
// dates and requested codes gives, without building the intermediate table:
// for the price tables of a run that detour costs more than the query itself.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace ostrel::engine {

namespace py = pybind11;

struct Grid {
    py::array_t<double, py::array::f_style> values;  // rows x columns
    py::object last_date;                             // newest date of the answer, None if empty
};

// `series` is indexed by the levels "order_book_id" and a date level; `rows`
// is a DatetimeIndex, `columns` a sequence of codes (repeats allowed).  Cells
// the answer has no row for are `fill`; answer rows outside the grid are left
// out.
Grid to_grid(py::handle series, py::handle rows, py::handle columns, double fill);

// The answer as its own table: its dates and its codes, both sorted, NaN where
// it has no row (what unstacking the instrument level gives).
py::object unstack_codes(py::handle series);

}  // namespace ostrel::engine
