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

class PyClass {
public:
    // Creates the class and binds it as `module.<name>`.
    PyClass(py::module_ &module, const char *name, py::tuple bases, const char *doc = nullptr);

    // A method: `f` receives `self` first, as a Python function would.
    template <typename Func, typename... Extra>
    PyClass &def(const char *name, Func &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<Func>(f), py::name(name), py::is_method(cls_), extra...);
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

// A module-level function with a help text and no signature line prepended.
template <typename Func, typename... Extra>
py::object def_function(py::module_ &module, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::scope(module), extra...);
    module.add_object(name, fn, /*overwrite=*/true);
    return std::move(fn);
}

}  // namespace ostrel::pyx

// Defines an extension module whose functions carry the help texts we write,
// not pybind11's generated signature lines:
//     OSTREL_MODULE(interface, m) { ... }
#define OSTREL_MODULE(name, m)                                   \
    static void ostrel_module_body_##name(pybind11::module_ &);  \
    PYBIND11_MODULE(name, m) {                                   \
        pybind11::options options;                               \
        options.disable_function_signatures();                   \
        ostrel_module_body_##name(m);                            \
    }                                                            \
    static void ostrel_module_body_##name(pybind11::module_ &m)
