// Comparisons along one instrument's series.
//
// NaN rule of the family: every comparison with NaN is false, whichever side
// the NaN is on and whichever comparison it is, so a NaN day never counts as
// above and never as at-or-below.
//
// Values of different types are compared as numbers: integers of the same
// signedness in their common type, anything else as float64 (never the C++
// rule that turns −1 into a huge unsigned number).
#pragma once

#include <optional>

#include "core/buffer.hpp"

namespace ostrel::elementwise {

namespace py = pybind11;

// One operand of a kernel over series: an instrument's series, or a plain
// number standing for a series of that number.
struct Operand {
    std::optional<py::array> series;
    double number = 0.0;
};

// Element k (k = 0 … L − 2) is true exactly when a[k + 1] > b[k + 1] and
// a[k] <= b[k]: the day k + 1 on which a crosses above b.  At least one
// operand must be a series (TypeError otherwise), and two series must have
// the same length (ValueError otherwise).  A series of length 0 or 1 gives an
// empty result.
py::array_t<bool> cross(const Operand &a, const Operand &b);

}  // namespace ostrel::elementwise
