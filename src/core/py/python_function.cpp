/*
 * Module functions whose arguments bind as in a Python `def`: def_python_function wraps `body` in
 * a function taking *args and **kwargs and puts a text signature ahead of the help text, and each
 * call goes through bind_arguments. That matches positional arguments, then each keyword, to the
 * parameters, raises the interpreter's TypeErrors, and fills defaults, so `body` always receives
 * exactly one value per parameter.
 */
#include "core/py/python_function.hpp"

#include "core/py/errors.hpp"

#include <utility>

namespace ostrel::pyx {

namespace {

// The interpreter's order of checks: each keyword in turn (unknown, or given
// by position too), then the number of positional arguments.
std::vector<py::object> bind_arguments(const std::string &name, const std::vector<Parameter> &parameters,
                             const py::args &args, const py::kwargs &kwargs) {
    const size_t count = parameters.size();
    const size_t given = args.size();
    std::vector<py::object> values(count);
    // Surplus positional arguments are left out here and refused below, only after every keyword
    // has been checked, as the interpreter orders its errors.
    for (size_t i = 0; i < given && i < count; ++i) values[i] = args[i];

    for (auto item : kwargs) {
        const std::string keyword = py::str(item.first);
        size_t i = 0;
        while (i < count && keyword != parameters[i].name) ++i;
        if (i == count) {
            raise(PyExc_TypeError,
                  format("{}() got an unexpected keyword argument {!r}", name, item.first));
        }
        // A null slot is one not yet given; a filled one was taken by position, so the keyword is
        // a second value.
        if (values[i]) {
            raise(PyExc_TypeError,
                  format("{}() got multiple values for argument {!r}", name, item.first));
        }
        values[i] = py::reinterpret_borrow<py::object>(item.second);
    }

    // Example: three parameters and four positional arguments give "takes from 0 to 3 positional
    // arguments but 4 were given"; "from 0" holds because every parameter has a default.
    if (given > count) {
        const char *verb = given == 1 ? "was" : "were";
        if (count == 0) {
            raise(PyExc_TypeError, format("{}() takes 0 positional arguments but {} {} given",
                                          name, given, verb));
        }
        raise(PyExc_TypeError,
              format("{}() takes from 0 to {} positional arguments but {} {} given", name, count,
                     given, verb));
    }

    // Defaults come last, so the duplicate check above sees only values the caller gave.
    for (size_t i = 0; i < count; ++i)
        if (!values[i]) values[i] = py::int_(parameters[i].default_value);
    return values;
}

// "KDJ(N=9, M1=3, M2=3)\n--\n\n": the interpreter reads such a first line as
// the function's __text_signature__ and leaves it out of __doc__.
std::string text_signature(const std::string &name, const std::vector<Parameter> &parameters) {
    std::string line = name + "(";
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) line += ", ";
        line += std::string(parameters[i].name) + "=" + std::to_string(parameters[i].default_value);
    }
    return line + ")\n--\n\n";
}

}  // namespace

py::object def_python_function(py::module_ &module, const char *name,
                               std::vector<Parameter> parameters, const std::string &doc,
                               FunctionBody body) {
    const std::string full_doc = text_signature(name, parameters) + doc;
    py::cpp_function fn(
        [name = std::string(name), parameters = std::move(parameters),
         body = std::move(body)](py::args args, py::kwargs kwargs) -> py::object {
            return body(bind_arguments(name, parameters, args, kwargs));
        },
        py::name(name), py::scope(module), py::doc(full_doc.c_str()));
    module.add_object(name, fn, /*overwrite=*/true);
    return std::move(fn);
}

}  // namespace ostrel::pyx
