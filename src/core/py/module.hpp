// The one way an ostrel extension module is defined:
//     OSTREL_MODULE(interface, m) { ... }
//
// PYBIND11_MODULE turns any exception of a module's set-up into an
// ImportError "initialization failed" that only chains the original, so
// `except ModuleNotFoundError` around `import ostrel` misses a missing
// `velmio`.  Here the set-up fails the import with its own exception, type and
// message unchanged, as a Python module would.  A failed set-up leaves no
// module behind: the next import creates a new one and runs it again.
//
// Functions and methods made in the set-up carry the help texts we write
// (plus the text signature the helpers of pyclass.hpp give them), never
// pybind11's generated signature lines.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::pyx {

// The body of an exec slot: runs `body` on the module unless this
// interpreter already completed it, and returns 0, or -1 with the body's own
// exception set (C++ exceptions translated as for any bound function).
int exec_module(PyObject *module, void (*body)(pybind11::module_ &));

}  // namespace ostrel::pyx

#define OSTREL_MODULE(name, m)                                                       \
    static void ostrel_module_body_##name(pybind11::module_ &);                      \
    PYBIND11_MODULE_PYINIT(name)                                                     \
    int pybind11_exec_##name(PyObject *module) {                                     \
        return ::ostrel::pyx::exec_module(module, &ostrel_module_body_##name);       \
    }                                                                                \
    static void ostrel_module_body_##name(pybind11::module_ &m)
