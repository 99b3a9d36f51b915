// Small conversions of Python values used across modules.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::pyx {

namespace py = pybind11;

// int(x) as a C++ count (look-backs, window lengths).
inline py::ssize_t as_ssize(py::handle x) {
    return py::int_(py::reinterpret_borrow<py::object>(x)).cast<py::ssize_t>();
}

}  // namespace ostrel::pyx
