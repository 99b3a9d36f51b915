#include "core/py/pyclass.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace ostrel::pyx {

namespace {

// The parameters pybind11 dispatches on, written as in a `def` line.
// `rec.args` holds one record per parameter other than *args and **kwargs, in
// order (the implicit `self` of a method included), or none at all when the
// binding names no parameter.
std::string parameter_list(const py::detail::function_record &rec) {
    const size_t plain = rec.nargs - rec.has_args - rec.has_kwargs;
    const auto named = [&rec](size_t i) {
        return i < rec.args.size() && rec.args[i].name != nullptr && rec.args[i].name[0] != '\0';
    };
    // An unnamed parameter cannot be passed by keyword.
    size_t positional_only = rec.nargs_pos_only;
    for (size_t i = 0; i < plain; ++i)
        if (!named(i)) positional_only = std::max(positional_only, i + 1);

    std::string list;
    const auto add = [&list](const std::string &item) { list += (list.empty() ? "" : ", ") + item; };
    for (size_t i = 0; i < plain; ++i) {
        if (i == rec.nargs_pos) add(rec.has_args ? "*args" : "*");
        std::string param = named(i) ? std::string(rec.args[i].name)
                            : i == 0 && rec.is_method ? std::string("self")
                                                      : "arg" + std::to_string(i - rec.is_method);
        if (i < rec.args.size() && rec.args[i].value && rec.args[i].descr != nullptr)
            param += std::string("=") + rec.args[i].descr;
        add(param);
        if (i + 1 == positional_only) add("/");
    }
    if (rec.has_args && rec.nargs_pos >= plain) add("*args");
    if (rec.has_kwargs) add("**kwargs");
    return list;
}

// Whether `doc` already begins with a signature the interpreter reads.
bool states_signature(const char *name, const char *doc) {
    if (doc == nullptr) return false;
    const size_t length = std::strlen(name);
    return std::strncmp(doc, name, length) == 0 && doc[length] == '(' &&
           std::strstr(doc, ")\n--\n\n") != nullptr;
}

}  // namespace

void add_text_signature(const py::cpp_function &fn) {
    // The interpreter takes a builtin's signature from the head of its help
    // text, "name(params)\n--\n\n", and shows __doc__ without it.
    py::handle function = py::detail::get_function(fn);
    if (!PyCFunction_Check(function.ptr())) return;
    auto *rec = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    if (rec == nullptr || rec->next != nullptr) return;  // an overload set has no one signature
    PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(function.ptr())->m_ml;
    const char *doc = def->ml_doc;
    if (states_signature(rec->name, doc)) return;
    const std::string text =
        std::string(rec->name) + "(" + parameter_list(*rec) + ")\n--\n\n" + (doc != nullptr ? doc : "");
    // pybind11 owns the help text and frees it with std::free.
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::free(const_cast<char *>(doc));
    def->ml_doc = copy;
}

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
