// Values in and out of C++: a pandas Series' or frame's values as float64
// arrays the kernels can read, and new arrays and Series around results.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <vector>

namespace ostrel::pyx {

namespace py = pybind11;

using FloatArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The values as float64, without a copy when they are already (read-only
// then, under copy-on-write).
FloatArray float_values(py::handle values);

// A frame's values as one two-dimensional float64 array the views of
// core/buffer.hpp can read, read-only; no copy when the frame holds a single
// float64 block that can be read in place.
py::array frame_values(py::handle frame);

// A new Series of `values` (a new array of ours, taken over without a copy)
// on the index of `like`, named `name`.
py::object series_like(py::handle like, py::handle values, py::handle name);

// A new one-dimensional array holding a copy of `v`.
template <typename T>
py::array_t<T> to_array(const std::vector<T> &v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

}  // namespace ostrel::pyx
