// The execution context of one engine run (ThreadingBrenlow): it loads every
// leaf of the run once, keeps the tables dates by requested instruments, and
// answers per-instrument values on traded days.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace ostrel::engine {

namespace py = pybind11;

// What the context needs from the rest of the system; filled once by the
// module that defines the context class.
struct ContextNames {
    py::object pd, np, velmio, builtins;
    py::object data_frame, async_result, user_leaf, fixed, unavailable;
    py::object volume, volume_unadjusted;                       // the two volume leaves
    py::object adjusted, unadjusted, turnover, pricing;         // the price-leaf sets
    py::object unadjusted_mapping;                              // leaf name -> request field
    py::object fetch;                                           // _ensure_data_frame_get_factor
    // velmio's own columnar price read, and the public calls it answers for
    // (None when the velmio imported is not ours).
    py::object read_prices, own_calls;
    py::object mask_for;  // ThreadingBrenlow.get_mask_for, to tell a subclass's own
    // How every pool task runs (run_pool_task), and the mark its value carries
    // when the task ended in a BaseException.
    py::object run_task, interrupted;

};
ContextNames &context_names();

// Whether the public calls that `fast` stands for are still velmio's own
// functions on the module the engine reads through (a caller or a test may
// have put another client's calls there).  `own` maps each call's name to
// velmio's function.
bool own_client(py::handle velmio, py::handle own);

// velmio's internal module when the velmio imported is ours, else None.
py::object velmio_internals();
// {name: velmio's own function} for the named public calls (None without `api`).
py::object own_calls(py::handle api, std::initializer_list<const char *> names);

// (volume leaf, leaves of the post-adjusted request, leaves of the unadjusted request)
py::tuple allocate_price_call(py::handle factors);

// One stored field as a table of dates by instruments (NaN where the answer
// has no cell), or None when the client has nothing.  Runs on pool workers.
py::object fetch_stored_field(py::object order_book_ids, py::object field, py::object start_date,
                              py::object end_date, py::object universe);

// Runs one pool task, func(*args).  The pool hands back
// what a task raises only when it is an Exception: a BaseException
// (KeyboardInterrupt, SystemExit, GeneratorExit from a user's function) ends
// the worker thread and leaves the result pending for ever.  Such an ending
// comes back as the task's value, (interrupted, exception), and is raised
// where the value is read.
py::object run_pool_task(py::object func, py::object args);

void context_init(py::object self, py::object leaves, py::object order_book_ids,
                  py::object start_date, py::object end_date, py::object universe);
py::object context_ndays(py::object self);
py::object context_update(py::object self, py::object factor, py::object value);
py::object context_mask_for(py::object self, py::object order_book_id);
py::object context_value(py::object self, py::object factor, py::object order_book_id);

}  // namespace ostrel::engine
