#include "core/buffer.hpp"

namespace ostrel::buf {

bool in_place(const py::array &a) {
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) return false;
    // '=' native, '|' a single byte; '<' and '>' name an order, and numpy
    // writes the machine's own as '='.
    const char order = a.dtype().byteorder();
    return order == '=' || order == '|';
}

py::array readable(py::array a) {
    if (in_place(a)) return a;
    // astype makes a new, aligned array; newbyteorder('=') the machine's order.
    py::object dtype = a.dtype().attr("newbyteorder")("=");
    return a.attr("astype")(dtype).cast<py::array>();
}

py::array as_array(py::handle obj) {
    if (py::isinstance<py::array>(obj)) return readable(py::reinterpret_borrow<py::array>(obj));
    // np.asarray: a Series gives its values array (read-only under
    // copy-on-write), a list a new array.
    return readable(py::module_::import("numpy").attr("asarray")(obj).cast<py::array>());
}

void refuse_unreadable(const py::array &a) {
    throw py::value_error("cannot read an array of dtype " + std::string(py::str(a.dtype())) +
                          " in place: its elements are not in the machine's byte order or not "
                          "aligned; pass x.astype(x.dtype.newbyteorder('=')) instead");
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
