// The execution context of one engine run (ThreadingBrenlow): it loads every
// leaf of the run once, keeps the tables dates by requested instruments, and
// answers per-instrument values on traded days.
#pragma once

#include <pybind11/pybind11.h>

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
};
ContextNames &context_names();

// (volume leaf, leaves of the post-adjusted request, leaves of the unadjusted request)
py::tuple allocate_price_call(py::handle factors);

// One stored field as a table of dates by instruments (NaN where the answer
// has no cell), or None when the client has nothing.  Runs on pool workers.
py::object fetch_stored_field(py::object order_book_ids, py::object field, py::object start_date,
                              py::object end_date, py::object universe);

void context_init(py::object self, py::object leaves, py::object order_book_ids,
                  py::object start_date, py::object end_date, py::object universe);
py::object context_ndays(py::object self);
py::object context_update(py::object self, py::object factor, py::object value);
py::object context_mask_for(py::object self, py::object order_book_id);
py::object context_value(py::object self, py::object factor, py::object order_book_id);

}  // namespace ostrel::engine
