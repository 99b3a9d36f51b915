// Filling missing values along one instrument's series.
//
// NaN rule of the family: only NaN is missing, and only NaN is ever replaced;
// every other value (infinities included) is kept.  A fill reads the input's
// own values, never values it has filled itself, so a filled position never
// feeds a later one.  Series of a type that holds no NaN (booleans, integers)
// have nothing to fill.
//
// The result has the input's length and element type.  `fill_value` always
// returns a new array; the other two return the input array itself when they
// find nothing to fill, else a new one.  The input is never written.
#pragma once

#include "core/buffer.hpp"

namespace ostrel::elementwise {

namespace py = pybind11;

// Every NaN becomes v.
py::array fill_value(const py::array &s, double v);

// In each run of NaN after a valid value, the first `limit` positions take
// that value; the rest of the run, and NaN before the first valid value, stay
// NaN.  limit >= 1.
py::array fill_forward(const py::array &s, py::ssize_t limit);

// A NaN at position j >= window − 1 takes the mean of the valid values among
// s[j − window + 1] … s[j] (NaN when there is none); positions before
// window − 1 are never filled.  window >= 1.
py::array fill_mean(const py::array &s, py::ssize_t window);

}  // namespace ostrel::elementwise
