// One velmio store for the whole of a run.  An import may replace the store
// file while a run reads it; velmio keeps each run on the store it began on,
// on every thread the run hands work to, when told where the run begins and
// ends.  A run begun within another (the engine's inside a factor test) goes
// on as part of the outer one.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::pyx {

namespace py = pybind11;

// velmio's marks of where a run begins and ends (`_begin_run`, `_end_run` of
// its internal module); both None when the velmio imported is not ours.
struct RunMarks {
    py::object begin, end;
};
RunMarks velmio_run_marks();

// The reads of this thread, from construction to destruction, are one run
// (nothing is marked when the marks are None).  Its store is chosen at its
// first read.  A Ctrl-C that lands while the run ends does not leave it open:
// the end is finished, and the KeyboardInterrupt raised after it.
class StoreRun {
  public:
    StoreRun(py::handle begin_run, py::handle end_run);
    explicit StoreRun(const RunMarks &marks) : StoreRun(marks.begin, marks.end) {}
    ~StoreRun();
    StoreRun(const StoreRun &) = delete;
    StoreRun &operator=(const StoreRun &) = delete;

  private:
    py::object end_run_, token_;
};

}  // namespace ostrel::pyx
