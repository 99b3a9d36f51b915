/*
 * lookup reads a name from a module dict, then from the builtins PyEval_GetBuiltins gives, and
 * raises NameError as Python would. same_members checks that each named attribute is the very
 * object a reference holds.
 */
#include "core/py/names.hpp"

#include <string>

namespace ostrel::pyx {

using namespace pybind11::literals;

py::object lookup(py::handle ns, const char *name) {
    PyObject *found = PyDict_GetItemString(ns.ptr(), name);
    if (found == nullptr) found = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (found == nullptr) {
        const std::string message = std::string("name '") + name + "' is not defined";
        // The exception is built with its name keyword, so its name attribute is set as Python's
        // own NameError sets it.
        py::object error = py::handle(PyExc_NameError)(message, "name"_a = name);
        PyErr_SetObject(PyExc_NameError, error.ptr());
        throw py::error_already_set();
    }
    // PyDict_GetItemString gives a borrowed reference, so the object takes a new one of its own.
    return py::reinterpret_borrow<py::object>(found);
}

bool same_members(py::handle obj, py::handle reference, std::initializer_list<const char *> names) {
    for (const char *name : names) {
        py::object now = py::getattr(obj, name, py::none());
        if (now.is_none() || !now.is(reference.attr(name))) return false;
    }
    return true;
}

}  // namespace ostrel::pyx
