// Where a run's data has to start so that every value it returns is the value
// a run from any earlier start would give.
//
// Windows count an instrument's own traded days, while the market calendar
// counts every trading date: a stock suspended inside the usual data window
// (the factor's reach plus 126 trading days before the start) has fewer
// traded days there than its windows need.  And a time-series operator over a
// cross-sectional node reads that node on the instrument's earlier traded
// days, where the cross-section is complete only when every other stock's
// windows are full.  Both are worked out here, from the instruments'
// traded-day calendars, before the run's data is read.
//
// A node's look-back (`shift`) is the count of leading values it consumes,
// which is not always how far back it reads: a fill (TS_FILLNA 'forward' or
// 'MA') consumes none, yet fills a value from up to nv values before it.  The
// reach counts both.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace ostrel::engine {

namespace py = pybind11;

struct DataWindow {
    py::object start;       // the data start: never later than `usual_start`
    // Per position of the requested codes, the first day of that
    // instrument's series (an int64 array of nanoseconds since the epoch),
    // which is `usual_start` unless it needs more; None when every series
    // starts at `usual_start`.
    py::object first_days;
};

// An expression as its data window reads it: the parts the engine computes as
// whole tables, and how far back each reads.  Worked out once per run, before
// its data start.
struct Graph;
struct Reads {
    explicit Reads(py::handle factor);
    ~Reads();

    std::unique_ptr<Graph> graph;
    // The traded days before a date whose values the expression reads for
    // that date's value, within what a count holds: its look-back, plus the
    // earlier values its fills read.
    py::ssize_t reach = 0;
};

// `reads`: the factor's; `start`: the requested start (a Timestamp); `end`:
// the capped end; `usual_start`: the data start from the reach and warm-up;
// `leaves`: the run's.  Reads our own velmio's traded days in place, or the
// requested instruments' volumes from another client (a volume field only,
// as the run's own price request reads it, as far back as some window
// needs).
DataWindow data_window(Reads &reads, py::handle order_book_ids, py::handle start, py::handle end,
                       py::handle usual_start, py::handle leaves);

}  // namespace ostrel::engine
