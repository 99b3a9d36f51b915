// The execution context of one engine run (ThreadingBrenlow): it loads every
// leaf of the run once, keeps the tables dates by requested instruments, and
// answers per-instrument values on traded days.
#pragma once

#include "core/engine/traded.hpp"
#include "core/nodes.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace ostrel::engine {

namespace py = pybind11;

struct OwnReads;

// A table of the run checked, at its first read, to lie on the run's grid.
struct Readable {
    py::object node, table;  // the node, and the stored table its values come from
    py::array block;         // the table's block on the run's grid, float64, column-major
    py::ssize_t skip = 0;    // the node's look-back
    std::uint64_t pass = 0;  // the evaluator's pass that last found `table` still stored
};

// What a run works out once rather than per instrument: the traded rows of
// every requested instrument, from the volume table, which tables lie on the
// run's grid, and the look-back of every node read.  Lives in a capsule on
// the context.  Reads gather one column at those rows; nothing the size of a
// table is copied, which keeps long runs within their memory.
struct RunState {
    const OwnReads *reads = nullptr;  // the context's own reads, for the evaluator
    py::object context;       // the `_context` mapping made by the constructor
    py::dict columns;         // requested code -> column on the run's grid
    py::object ids;           // the requested codes
    std::vector<py::ssize_t> column_at;  // grid column of each position of `ids`
    py::object column_index;  // the requested codes as the tables' columns, made once
    // The evaluator's passes over the instruments, counted: within one pass
    // nothing is stored with `update`, so a table found still stored under its
    // node stays so until the pass ends.
    std::uint64_t pass = 0;
    bool own_masks = false;   // whether get_mask_for is this class's own
    py::object volume_table;  // the table `days` was worked out from
    bool on_grid = false;     // whether that table lies on the run's grid
    TradedDays days;
    // Per grid column, the first day (nanoseconds since the epoch) of the
    // instrument's series: its days before it do not count as traded.  The
    // engine sets it when some instruments' windows start earlier than
    // others'; empty: every series starts on the run's first date.
    std::vector<std::int64_t> first_day;
    std::unordered_map<PyObject *, Readable> readable;  // tables checked once, by node
    nodes::ShiftMemo shifts;
};

// The context's reads as C++ calls.  The evaluator calls them instead of the
// context's methods when the context's class answers get_mask_for and
// get_factor_value with ThreadingBrenlow's own (a Python call per instrument
// and leaf would cost more than the reads); each answers exactly what that
// method answers.  The functions are the context module's own, reached
// through the run state, since every module has its own copy of this library.
struct OwnReads {
    // The run's traded days, or null when its volume table is not on its grid.
    const TradedDays *(*traded)(py::handle self);
    // get_factor_value(node, code), the code in grid column `column`.
    py::object (*value)(py::handle self, RunState &run, py::handle node, py::handle code,
                        py::ssize_t column);
    // get_mask_for(code).
    py::object (*mask_for)(py::handle self, py::handle code);
};

// The run state of `context`, an instance of `own_class` (ThreadingBrenlow)
// or a subclass that keeps its reads, or null for any other context.
RunState *own_run(py::handle context, py::handle own_class);

// The column of a requested code in the tables laid out on the run's grid, or -1.
py::ssize_t grid_column(const RunState &run, py::handle code);

// Codes as the column labels of a table.  pandas keeps texts as its string
// type, which cannot hold a lone surrogate ('\ud800', in a code no market
// knows); codes holding one are kept as Python objects instead.
py::object code_index(py::handle codes);

// What the context needs from the rest of the system; filled once by the
// module that defines the context class.
struct ContextNames {
    py::object pd, np, velmio, builtins;
    py::object data_frame, async_result, user_leaf, fixed, unavailable, invalid_user_factor;
    py::object volume, volume_unadjusted;                       // the two volume leaves
    py::object adjusted, unadjusted, turnover, pricing;         // the price-leaf sets
    py::object unadjusted_mapping;                              // leaf name -> request field
    py::object fetch;                                           // _ensure_data_frame_get_factor
    // velmio's own columnar price read, and the public calls it answers for
    // (None when the velmio imported is not ours).
    py::object read_prices, own_calls;
    // velmio's own trading dates as the run's index, and the public call it
    // answers for.
    py::object trading_index, own_dates;
    py::object mask_for;  // ThreadingBrenlow.get_mask_for, to tell a subclass's own
    // How every pool task runs (run_pool_task), and the mark its value carries
    // when the task ended in a BaseException.
    py::object run_task, interrupted;
    // velmio's wrapper that keeps a pool task in the run of the thread handing
    // it over, so that it reads the run's store (None when not ours).
    py::object bind_to_run;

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

// A date (anything pandas.Timestamp reads) as its day, 2024-01-02, for messages.
std::string day_of(py::handle date);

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

// Starts each requested instrument's series on its own first day
// (`first_days`: per position of the requested codes, nanoseconds since the
// epoch), so that
// an instrument whose window reaches further back than the run needs for
// the others is evaluated on that window alone.  For a context of our class
// (or a subclass), before its first read.  Uses no module's names.
void start_series_at(py::handle context, py::handle first_days);

void context_init(py::object self, py::object leaves, py::object order_book_ids,
                  py::object start_date, py::object end_date, py::object universe);
py::object context_ndays(py::object self);
py::object context_update(py::object self, py::object factor, py::object value);
py::object context_mask_for(py::object self, py::object order_book_id);
py::object context_value(py::object self, py::object factor, py::object order_book_id);

}  // namespace ostrel::engine
