// Node classes as ordinary Python classes, built from C++.
//
// A pybind11 `class_` makes a static extension type: subclasses must call its
// __init__, instances carry no __dict__, and == / hash / repr / __module__
// behave unlike a class written in Python.  The factor algebra needs the
// opposite everywhere (users and other modules subclass nodes without calling
// a base __init__, state lives in instance attributes such as `_func`), so each
// node class is made the way a `class` statement makes one: type(name, bases,
// namespace), then its members are set one by one in definition order.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace ostrel::pyx {

namespace py = pybind11;

// Gives a function made by the helpers below the text signature the
// interpreter reads (`inspect.signature`, the head line of `help()`): its
// parameter names, defaults, `*args`, `**kwargs`, `/` and `*` markers, taken
// from the binding's py::arg annotations.  Unnamed parameters get pybind11's
// names (`self`, `arg0`, ...) and are positional-only, as pybind11 takes them.
// The help text itself is unchanged.  A help text that already begins with
// "name(...)\n--\n\n" keeps the signature it states; that is how a binding
// names a `py::args` parameter other than `*args`.
void add_text_signature(const py::cpp_function &fn);

class PyClass {
public:
    // Creates the class and binds it as `module.<name>`.
    PyClass(py::module_ &module, const char *name, py::tuple bases, const char *doc = nullptr);

    // A method: `f` receives `self` first, as a Python function would.
    template <typename Func, typename... Extra>
    PyClass &def(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::is_method(cls_), extra...);
        add_text_signature(fn);
        set(name, plain_method(fn));
        return *this;
    }

    // A read-only property whose getter receives `self`.
    template <typename Func>
    PyClass &property(const char *name, Func &&getter, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<Func>(getter), py::name(name), py::is_method(cls_));
        set(name, make_property(fget, doc));
        return *this;
    }

    // A static function, reached the same way from the class and from its instances.
    template <typename Func, typename... Extra>
    PyClass &def_static(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), extra...);
        add_text_signature(fn);
        set(name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
        return *this;
    }

    // A second name bound to the very object of an existing member (`__radd__ = __add__`).
    PyClass &alias(const char *name, const char *existing);

    // Any other class attribute.
    PyClass &attr(const char *name, py::object value);

    const py::object &type() const { return cls_; }

private:
    void set(const char *name, py::handle value);
    // pybind11 takes any method named __init__ for the constructor of one of
    // its own types and would place a C++ object into `self`; ours are plain
    // Python instances, so the method is made an ordinary one again.
    static py::handle plain_method(const py::cpp_function &fn);
    static py::object make_property(const py::cpp_function &fget, const char *doc);

    py::object cls_;
};

// A module-level function with its help text and text signature.
template <typename Func, typename... Extra>
py::object def_function(py::module_ &module, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(module), extra...);
    add_text_signature(fn);
    module.add_object(name, fn, /*overwrite=*/true);
    return std::move(fn);
}

}  // namespace ostrel::pyx
