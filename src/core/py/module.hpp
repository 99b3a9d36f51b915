// Module set-up whose failure reaches the importer as the error itself.
//
// PYBIND11_MODULE turns any exception of a module's set-up into an
// ImportError "initialization failed" that only chains the original.  A
// module whose set-up runs user-visible work (taking names from the package
// namespace, calling operators) must fail the import with that work's own
// exception instead, type and message unchanged, as a Python module would:
//     OSTREL_MODULE_OWN_ERRORS(kestrin, m) { ... }
// The set-up otherwise runs as under OSTREL_MODULE (same module object cache,
// help texts without generated signature lines).  A failed set-up leaves no
// module behind: the next import creates a new one and runs it again.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::pyx {

// The body of an exec slot: runs `body` on the module unless this
// interpreter already completed it, and returns 0, or -1 with the body's own
// exception set (C++ exceptions translated as for any bound function).
int exec_module(PyObject *module, void (*body)(pybind11::module_ &));

}  // namespace ostrel::pyx

#define OSTREL_MODULE_OWN_ERRORS(name, m)                                            \
    static void ostrel_module_body_##name(pybind11::module_ &);                      \
    PYBIND11_MODULE_PYINIT(name)                                                     \
    int pybind11_exec_##name(PyObject *module) {                                     \
        return ::ostrel::pyx::exec_module(module, &ostrel_module_body_##name);       \
    }                                                                                \
    static void ostrel_module_body_##name(pybind11::module_ &m)
