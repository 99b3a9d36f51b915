#include "core/py/expression.hpp"

#include "core/py/errors.hpp"

namespace ostrel::pyx {

namespace {

// The left operand runs before the right one.
template <typename Op>
Expr binary(const Expr &a, const Expr &b, Op op) {
    return Expr([a, b, op] {
        py::object left = a.run();
        py::object right = b.run();
        return checked(op(left.ptr(), right.ptr()));
    });
}

Expr compare(const Expr &a, const Expr &b, int op) {
    return binary(a, b, [op](PyObject *l, PyObject *r) { return PyObject_RichCompare(l, r, op); });
}

}  // namespace

py::object module_global(py::handle globals, const char *name) {
    PyObject *found = PyDict_GetItemString(globals.ptr(), name);
    if (found == nullptr) raise(PyExc_NameError, format("name {!r} is not defined", name));
    return py::reinterpret_borrow<py::object>(found);
}

Expr operator+(const Expr &a, const Expr &b) { return binary(a, b, PyNumber_Add); }
Expr operator-(const Expr &a, const Expr &b) { return binary(a, b, PyNumber_Subtract); }
Expr operator*(const Expr &a, const Expr &b) { return binary(a, b, PyNumber_Multiply); }
Expr operator/(const Expr &a, const Expr &b) { return binary(a, b, PyNumber_TrueDivide); }
Expr operator&(const Expr &a, const Expr &b) { return binary(a, b, PyNumber_And); }
Expr operator>(const Expr &a, const Expr &b) { return compare(a, b, Py_GT); }
Expr operator<(const Expr &a, const Expr &b) { return compare(a, b, Py_LT); }
Expr operator>=(const Expr &a, const Expr &b) { return compare(a, b, Py_GE); }
Expr operator<=(const Expr &a, const Expr &b) { return compare(a, b, Py_LE); }

Expr to_int(const Expr &x) {
    return Expr([x] { return checked(PyNumber_Long(x.run().ptr())); });
}

}  // namespace ostrel::pyx
