// Helpers shared by the modules that build factor nodes.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::nodes {

namespace py = pybind11;

// The shift-alignment rule: a factor whose look-back is below `target` is
// wrapped in a ShiftedFactor (`shifted_class`) for the difference, so that
// every operand's result ends on the same day with the same length; a factor
// already at `target` is returned itself.
py::object shift_if_need(py::handle factor, py::handle target, py::handle shifted_class);

// The leaves of several nodes, in order, repeats kept, as a new list.
py::list dependencies_of(py::handle nodes);

// A node printed as its callable's name over its operands: "name(a, b, ...)".
py::str printed_call(py::handle func, py::handle nodes);

}  // namespace ostrel::nodes
