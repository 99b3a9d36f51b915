#include "core/nodes.hpp"

namespace ostrel::nodes {

py::object shift_if_need(py::handle factor, py::handle target, py::handle shifted_class) {
    py::object s = factor.attr("shift");
    py::object t = py::reinterpret_borrow<py::object>(target);
    if (s < t) return shifted_class(factor, t - s);
    return py::reinterpret_borrow<py::object>(factor);
}

}  // namespace ostrel::nodes
