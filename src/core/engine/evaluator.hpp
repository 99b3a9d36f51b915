// The evaluator and the engine entry: turn a factor expression into a table of
// trading dates by requested instruments.
#pragma once

#include <pybind11/pybind11.h>

#include "core/py/store_run.hpp"

namespace ostrel::engine {

namespace py = pybind11;

// What the evaluator needs from the rest of the system; filled once by the
// module that defines the engine entry.
struct EngineNames {
    py::object pd, np, velmio, warnings, real;
    py::object abstract, leaf, cross_sectional, fixed, stored_leaf;
    py::object get_leaves, use_corvi, is_cross_sectional;
    // The fill kernels that read earlier values beyond their node's look-back.
    py::object fill_forward, fill_mean;
    py::object pricing, context_class, unavailable;
    // The single-table cross-sectional node class, and the kernels of it
    // whose every output row comes from the same date's input row alone.
    py::object unary_cross_sectional, per_date_kernels;
    // velmio's own answer to the end-date probe, and the public calls it
    // stands for (None when the velmio imported is not ours).
    py::object bars_published, own_probe_calls;
    // velmio's own traded days and the public call they stand for (None
    // when the velmio imported is not ours), for the calendars that fix a
    // run's data window.
    py::object traded_days, own_price_calls;
    // The context module's price plan, to read volume as the run's context will.
    py::object allocate_price_call, volume_leaf;
    // velmio's marks of where a run begins and ends, so that all of the run
    // reads one store (None when the velmio imported is not ours).
    pyx::RunMarks run_marks;
};
EngineNames &engine_names();

py::object exec_factor(py::object factor, py::object order_book_ids, py::object brenlow);
py::object exec_expr(py::handle expr, py::handle order_book_id, py::handle brenlow);
py::object exec_cross_sectional(py::object factor, py::object order_book_ids, py::object brenlow);
py::object exec_fixed(py::object factor, py::object order_book_ids, py::object brenlow);

py::object ensure_end_date(py::object end_date);
py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date,
                          py::object end_date, py::object universe, py::object brenlow_class);

}  // namespace ostrel::engine
