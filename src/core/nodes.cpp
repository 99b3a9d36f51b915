#include "core/nodes.hpp"

namespace ostrel::nodes {

py::object shift_if_need(py::handle factor, py::handle target, py::handle shifted_class) {
    py::object s = factor.attr("shift");
    py::object t = py::reinterpret_borrow<py::object>(target);
    if (s < t) return shifted_class(factor, t - s);
    return py::reinterpret_borrow<py::object>(factor);
}

py::list dependencies_of(py::handle nodes) {
    py::list deps;
    for (py::handle node : nodes)
        for (py::handle d : node.attr("dependencies")) deps.append(d);
    return deps;
}

py::str printed_call(py::handle func, py::handle nodes) {
    py::list parts;
    for (py::handle node : nodes) parts.append(py::repr(node));
    return py::str("{}({})").format(func.attr("__name__"), py::str(", ").attr("join")(parts));
}

}  // namespace ostrel::nodes
