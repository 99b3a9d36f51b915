/*
 * Raises Python exceptions from C++ by setting the interpreter's pending error and throwing
 * pybind11's error_already_set, which carries that error back to Python. It also renders values
 * for messages: a str becomes UTF-8 with lone surrogates escaped, and a long text is cut.
 */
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

std::string utf8(py::handle text) {
    py::bytes encoded = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return encoded;
}

}  // namespace ostrel::pyx

namespace ostrel::pyx {

std::string clip(py::handle text, py::ssize_t longest) {
    py::str shown = py::reinterpret_borrow<py::str>(text);
    if (py::len(shown) > longest) {  // counted in characters, not bytes
        // A cut text keeps its first longest - 3 characters, so that with "..." it is exactly
        // `longest` long: shorten's 80 keeps 77 characters plus the dots.
        shown = py::str(shown[py::slice(0, longest - 3, 1)]) + py::str("...");
    }
    return utf8(shown);
}

std::string shorten(py::handle value) { return clip(py::repr(value), 80); }

std::string describe(py::handle value) {
    return shorten(value) + " (" + std::string(py::str(py::type::of(value).attr("__name__"))) +
           ")";
}

}  // namespace ostrel::pyx
