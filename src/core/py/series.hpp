// One cross-section in and out of C++: a pandas Series' values as a
// contiguous float64 array, and a new Series around an array of results.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace ostrel::pyx {

namespace py = pybind11;

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The values as float64, without a copy when they are already (read-only
// then, under copy-on-write).
FloatArray float_values(py::handle values);

// A new Series of `values` (a new array of ours, taken over without a copy)
// on the index of `like`, named `name`.
py::object series_like(py::handle like, py::handle values, py::handle name);

}  // namespace ostrel::pyx
