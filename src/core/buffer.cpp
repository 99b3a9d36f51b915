#include "core/buffer.hpp"

namespace ostrel::buf {

py::array as_array(py::handle obj) {
    if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
    // np.asarray: a Series gives its values array (read-only under
    // copy-on-write), a list a new array.
    return py::module_::import("numpy").attr("asarray")(obj).cast<py::array>();
}

Kind kind_of(const py::array &a) {
    switch (a.dtype().kind()) {
        case 'f': return Kind::Float;
        case 'b': return Kind::Bool;
        case 'i': return Kind::Signed;
        case 'u': return Kind::Unsigned;
        default:
            throw py::type_error("unsupported array dtype: " + std::string(py::str(a.dtype())));
    }
}

}  // namespace ostrel::buf
