// Reading a module-level name from C++ the way Python code of that module
// reads it when the line runs, so that a name rebound or removed later is seen.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::pyx {

namespace py = pybind11;

// The value of `name` in the module namespace `ns`, else among the builtins;
// NameError "name 'x' is not defined" otherwise.
py::object lookup(py::handle ns, const char *name);

}  // namespace ostrel::pyx
