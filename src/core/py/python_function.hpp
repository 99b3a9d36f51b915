// Module-level functions that take their arguments the way a function written
// in Python does.
//
// A pybind11 function with keyword arguments reports a wrong call with its own
// "incompatible function arguments" text and has no signature that `inspect`
// can read.  Functions whose parameters users pass by position or by name,
// with defaults, get the interpreter's behaviour instead: the same binding
// rules and the same TypeError messages ("KDJ() takes from 0 to 3 positional
// arguments but 4 were given", "... got an unexpected keyword argument 'n'",
// "... got multiple values for argument 'N'"), and a text signature, so that
// `inspect.signature` and `help` show the parameters and their defaults.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace ostrel::pyx {

namespace py = pybind11;

// A parameter with an integer default.
struct Parameter {
    const char *name;
    long default_value;
};

// Receives every parameter's value, in parameter order.
using FunctionBody = std::function<py::object(const std::vector<py::object> &)>;

// Binds `module.<name>`; `doc` becomes its __doc__ unchanged.
py::object def_python_function(py::module_ &module, const char *name,
                               std::vector<Parameter> parameters, const std::string &doc,
                               FunctionBody body);

}  // namespace ostrel::pyx
