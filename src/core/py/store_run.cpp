#include "core/py/store_run.hpp"

namespace ostrel::pyx {

RunMarks velmio_run_marks() {
    RunMarks marks{py::none(), py::none()};
    py::object api;
    try {
        api = py::module_::import("velmio._api");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return marks;
    }
    py::object begin = py::getattr(api, "_begin_run", py::none());
    py::object end = py::getattr(api, "_end_run", py::none());
    if (!begin.is_none() && !end.is_none()) marks = RunMarks{begin, end};
    return marks;
}

StoreRun::StoreRun(py::handle begin_run, py::handle end_run) {
    if (begin_run.is_none()) return;
    end_run_ = py::reinterpret_borrow<py::object>(end_run);
    token_ = begin_run();  // None within a run already: that run goes on
}

StoreRun::~StoreRun() {
    if (!token_ || token_.is_none()) return;
    // Also while an error unwinds the run: that error is set aside meanwhile.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *done = PyObject_CallOneArg(end_run_.ptr(), token_.ptr());
    if (done == nullptr) PyErr_WriteUnraisable(end_run_.ptr());
    Py_XDECREF(done);
    PyErr_Restore(type, value, traceback);
}

}  // namespace ostrel::pyx
