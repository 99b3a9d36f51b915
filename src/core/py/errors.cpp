#include "core/py/errors.hpp"

namespace ostrel::pyx {

void raise(py::handle exc_type, const std::string &message) {
    PyErr_SetObject(exc_type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise_bare(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

py::object ostrel_exception(const char *name) {
    return py::module_::import("ostrel.exception").attr(name);
}

bool assertions_enabled() {
    // sys.flags.optimize is fixed when the interpreter starts.
    static const bool enabled =
        py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
    return enabled;
}

}  // namespace ostrel::pyx
