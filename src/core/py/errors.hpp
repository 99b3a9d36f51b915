// Raising Python exceptions from C++ the way the Python code of the package
// would: one formatted message, or the bare class where Python would write
// `raise NotImplementedError`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace ostrel::pyx {

namespace py = pybind11;

[[noreturn]] void raise(py::handle exc_type, const std::string &message);
[[noreturn]] void raise_bare(py::handle exc_type);
// With a Python error pending from converting an argument: an error of
// `exc_type` is replaced by exc_type(message()), naming the argument; any
// other passes on as it is.  The message is made once the error is cleared,
// since making it may call into Python.
template <typename Message>
[[noreturn]] void reraise_as(py::handle exc_type, const Message &message) {
    if (!PyErr_ExceptionMatches(exc_type.ptr())) throw py::error_already_set();
    PyErr_Clear();
    raise(exc_type, message());
}

// The new reference a C-API call returns, or the error it set raised.
inline py::object checked(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// One of the package's own exception classes, by name (ostrel.exception).
py::object ostrel_exception(const char *name);

// Preconditions of node constructors and operators raise AssertionError, and
// do so under `python -O` too: skipping them there would build a node that
// fails later, far from the call (or, for REF(f, -1), one that silently looks
// into the future).
inline void require(bool condition) {
    if (!condition) raise_bare(PyExc_AssertionError);
}
inline void require(bool condition, const char *message) {
    if (!condition) raise(PyExc_AssertionError, message);
}
// The same, its message made by `message()` only when the check fails.
template <typename Message>
void require_with(bool condition, Message &&message) {
    if (!condition) raise(PyExc_AssertionError, message());
}

// The text of a Python str in UTF-8, for a message.  A str may hold lone
// surrogates ('\ud800'), which UTF-8 cannot: they are written as Python
// escapes them, so that a message naming such a value can still be made.
std::string utf8(py::handle text);

// str.format on a Python format string, for messages built from Python values.
template <typename... Args>
std::string format(const char *fmt, Args &&...args) {
    return utf8(py::str(fmt).format(std::forward<Args>(args)...));
}

}  // namespace ostrel::pyx

namespace ostrel::pyx {

// A value as an error message shows it: its printed form, shortened when
// long, and its type, as in "5 (int)" or "'close' (str)".
std::string describe(py::handle value);
// The printed form alone, shortened when long.
std::string shorten(py::handle value);
// A text cut to `longest` characters, "..." at the end of one that was cut.
std::string clip(py::handle text, py::ssize_t longest);

}  // namespace ostrel::pyx
