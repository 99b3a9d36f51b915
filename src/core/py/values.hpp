// Small conversions of Python values used across modules.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <utility>

namespace ostrel::pyx {

namespace py = pybind11;

// int(x) as a C++ count (look-backs, window lengths).
inline py::ssize_t as_ssize(py::handle x) {
    return py::int_(py::reinterpret_borrow<py::object>(x)).cast<py::ssize_t>();
}

// An integer argument (a window, a shift, a count of groups) as users may
// give it: a Python int as it is (True too, which Python counts as 1), any
// other integer (a numpy integer, a 0-d integer array) as the int its
// __index__ gives, so that a node keeps a plain int rather than a mutable
// array.  Null when the value holds no integer (a float, a str, None, an array
// of several values); an error other than __index__'s TypeError passes on.
inline py::object integer(py::handle value) {
    if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyObject *index = PyNumber_Index(value.ptr());
    if (index != nullptr) return py::reinterpret_steal<py::object>(index);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// Where an argument lies against the integers [low, high] it may take.
enum class Range { not_integer, below, inside, above };

// Where a Python int lies against [low, high].
inline Range range_of(py::handle integer, long long low, long long high) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && v < low)) return Range::below;
    if (overflow > 0 || v > high) return Range::above;
    return Range::inside;
}

// A count argument (a window, a shift, a number of groups) of [low, high],
// as integer() takes it; anywhere else, `refuse(where)` raises the
// operator's own error.
template <typename Refuse>
py::object count_argument(py::handle value, long long low, long long high, Refuse &&refuse) {
    py::object n = integer(value);
    const Range where = n ? range_of(n, low, high) : Range::not_integer;
    if (where != Range::inside) {
        refuse(where);
        throw std::logic_error("an argument's refusal did not raise");
    }
    return n;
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
