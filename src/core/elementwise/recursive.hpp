// Recursive averages: the dynamic moving average
//     Y[0] = X[0],   Y[t] = alpha·X[t] + (1 − alpha)·Y[t − 1]
// with one constant weight (`dma`) or one weight per day (`dma_array`).
//
// NaN rule of the family: none of its own.  The previous result is always
// multiplied in, even when its weight is 0 (alpha = 1), so a NaN in X (or in
// alpha) at t makes Y[t] and every later Y NaN, and an infinite Y times a zero
// weight is NaN too.  A NaN first value makes the whole result NaN.  Weights
// outside 0..1 are used as given.
//
// Inputs must already be one-dimensional float64 arrays: the recursion is the
// one place where an integer or boolean series is a caller's mistake (a DMA
// over a comparison), so nothing is converted.  Any stride is read in place.
#pragma once

#include "core/buffer.hpp"

namespace ostrel::elementwise {

namespace py = pybind11;

// Both refuse a non-float64 or non-1-D `s` (TypeError / ValueError) before
// reading any element.
py::array_t<double> dma(const py::array &s, double alpha);
// Also refuses `alpha` the same way.  Its length must equal len(s): that test
// guards memory and so runs even under `python -O` (AssertionError naming
// both lengths); alpha[0] is never read.
py::array_t<double> dma_array(const py::array &s, const py::array &alpha);

}  // namespace ostrel::elementwise
