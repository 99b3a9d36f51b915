// Module-level names from C++: read the way Python code of that module reads
// them when the line runs, so that a name rebound or removed later is seen,
// and compared with the objects a module was given them from.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace ostrel::pyx {

namespace py = pybind11;

// The value of `name` in the module namespace `ns`, else among the builtins;
// NameError "name 'x' is not defined" otherwise.
py::object lookup(py::handle ns, const char *name);

// Whether each named attribute of `obj` is the very object `reference` holds
// under that name (a missing attribute is not): a module whose functions a
// caller or a test may have replaced, against the module they come from.
bool same_members(py::handle obj, py::handle reference, std::initializer_list<const char *> names);

}  // namespace ostrel::pyx
