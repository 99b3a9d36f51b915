// Small conversions of Python values used across modules.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace ostrel::pyx {

namespace py = pybind11;

// int(x) as a C++ count (look-backs, window lengths).
inline py::ssize_t as_ssize(py::handle x) {
    return py::int_(py::reinterpret_borrow<py::object>(x)).cast<py::ssize_t>();
}

// float(x) as Python arithmetic would take it (no parsing of strings).
inline double as_double(py::handle x) {
    const double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// bool(x), the error of a value without a truth raised.
inline bool truth(py::handle x) {
    const int t = PyObject_IsTrue(x.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// The interpreter's `a <op> b` (op: Py_LT, Py_EQ, ...) taken as a truth
// value, the comparison's error raised.
inline bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Codes as a list: a single code given as text becomes a list of that one
// code; anything else is returned as it is.
inline py::object one_list(py::object codes) {
    if (!py::isinstance<py::str>(codes)) return codes;
    py::list one;
    one.append(std::move(codes));
    return std::move(one);
}

}  // namespace ostrel::pyx
