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

namespace {

// Takes the run's token off the list of open runs it is counted in (its
// `counted_in`), by identity, with no Python code run on the way: Python runs
// a pending Ctrl-C handler as a Python function begins, and a run left
// counted would keep every later read of the process on its store.
void uncount(PyObject *token) {
    PyObject *runs = PyObject_GetAttrString(token, "counted_in");
    if (runs == nullptr) {
        PyErr_Clear();
        return;
    }
    if (PyList_Check(runs)) {
        for (Py_ssize_t i = PyList_GET_SIZE(runs) - 1; i >= 0; --i) {
            if (PyList_GET_ITEM(runs, i) == token) {
                if (PyList_SetSlice(runs, i, i + 1, nullptr) < 0) PyErr_Clear();
                break;
            }
        }
    }
    Py_DECREF(runs);
}

}  // namespace

StoreRun::~StoreRun() {
    if (!token_ || token_.is_none()) return;
    // Also while an error unwinds the run: that error is set aside meanwhile.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    uncount(token_.ptr());
    // Ctrl-C may cut the end short wherever a Python function of it begins,
    // or while it waits for a store's lock; each of its steps may be taken
    // again, so it is taken again until it is whole (the store's hold ends
    // once, and a replaced store closes), and the Ctrl-C comes after.  No try
    // waits on this thread: a store's lock that an interrupted `with` left
    // held by it is one this thread may take again, and the end lets it go.
    bool interrupted = false;
    for (;;) {
        PyObject *done = PyObject_CallOneArg(end_run_.ptr(), token_.ptr());
        if (done != nullptr) {
            Py_DECREF(done);
            break;
        }
        if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            PyErr_WriteUnraisable(end_run_.ptr());
            break;
        }
        PyErr_Clear();
        interrupted = true;
    }
    PyErr_Restore(type, value, traceback);
    // The interrupt, raised again in this thread at its next Python step, as
    // a signal's handler raises it.
    if (interrupted) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), PyExc_KeyboardInterrupt);
}

}  // namespace ostrel::pyx
