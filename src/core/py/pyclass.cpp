#include "core/py/pyclass.hpp"

namespace ostrel::pyx {

PyClass::PyClass(py::module_ &module, const char *name, py::tuple bases, const char *doc) {
    py::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(name);
    if (doc != nullptr) ns["__doc__"] = py::str(doc);
    cls_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        py::str(name), bases, ns);
    module.add_object(name, cls_, /*overwrite=*/true);
}

void PyClass::set(const char *name, py::handle value) {
    if (PyObject_SetAttrString(cls_.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

py::handle PyClass::plain_method(const py::cpp_function &fn) {
    py::handle function = py::detail::get_function(fn);
    auto *record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    record->is_constructor = false;
    return fn;
}

PyClass &PyClass::alias(const char *name, const char *existing) {
    // Read through __dict__, not getattr: the class attribute must be the very
    // same object, so that `cls.__radd__ is cls.__add__` holds.
    py::object member = cls_.attr("__dict__")[existing];
    set(name, member);
    return *this;
}

PyClass &PyClass::attr(const char *name, py::object value) {
    set(name, value);
    return *this;
}

py::object PyClass::make_property(const py::cpp_function &fget, const char *doc) {
    py::object property = py::module_::import("builtins").attr("property");
    if (doc != nullptr) return property(fget, py::none(), py::none(), py::str(doc));
    return property(fget);
}

}  // namespace ostrel::pyx
