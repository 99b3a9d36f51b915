#include "core/py/module.hpp"

#include <pybind11/detail/exception_translation.h>

namespace ostrel::pyx {

namespace py = pybind11;

int exec_module(PyObject *module, void (*body)(py::module_ &)) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            py::options options;
            options.disable_function_signatures();
            body(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    } catch (...) {
        // The same translation a bound function's exception gets: a Python
        // error is restored as it stands, a C++ one becomes its Python kind.
        py::detail::try_translate_exceptions();
        return -1;
    }
}

}  // namespace ostrel::pyx
