#include "core/py/numbers.hpp"

#include "core/buffer.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace ostrel::pyx {

using namespace pybind11::literals;

namespace {

// The types and markers a cell is told by; numpy's and pandas' live as long
// as their modules, which stay imported.
struct CellTypes {
    PyTypeObject *refused[3];  // numpy's dates, durations and complex numbers
    PyTypeObject *ndarray;
    PyTypeObject *np_bool;
    PyObject *na, *nat;  // pd.NA, pd.NaT
    bool flags = false;  // whether yes/no values are refused too

    CellTypes() {
        py::module_ np = py::module_::import("numpy"), pd = py::module_::import("pandas");
        auto type_of = [&np](const char *name) {
            return reinterpret_cast<PyTypeObject *>(np.attr(name).ptr());
        };
        refused[0] = type_of("datetime64");
        refused[1] = type_of("timedelta64");
        refused[2] = type_of("complexfloating");
        ndarray = type_of("ndarray");
        np_bool = type_of("bool_");
        na = pd.attr("NA").ptr();
        nat = pd.attr("NaT").ptr();
    }

    // One of numpy's dates, durations or complex numbers, or a 0-d array of
    // one (a 0-d array of objects is looked into).  Arrays of more dimensions
    // are none of these: numpy reads them as no number at all.
    bool disguised(PyObject *cell) const {
        for (int depth = 0; depth < kDeepest; ++depth) {
            PyTypeObject *type = Py_TYPE(cell);
            for (PyTypeObject *no : refused)
                if (PyType_IsSubtype(type, no)) return true;
            if (flags && (PyBool_Check(cell) || PyType_IsSubtype(type, np_bool))) return true;
            if (!PyType_IsSubtype(type, ndarray)) return false;
            auto array = py::reinterpret_borrow<py::array>(cell);
            if (array.ndim() != 0) return false;
            const char kind = array.dtype().kind();
            if (kind == 'M' || kind == 'm' || kind == 'c' || (flags && kind == 'b')) return true;
            if (kind != 'O') return false;
            cell = *static_cast<PyObject *const *>(array.data());
        }
        return false;  // 0-d arrays of objects nested past any real use
    }

    // The cell as a number, or false for one that is none.
    bool number(PyObject *cell, double &out) const {
        if (PyFloat_CheckExact(cell)) {
            out = PyFloat_AS_DOUBLE(cell);
            return true;
        }
        if (disguised(cell)) return false;
        if (cell == Py_None || cell == na || cell == nat) {
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        PyObject *number = PyNumber_Float(cell);
        if (number != nullptr) {
            out = PyFloat_AS_DOUBLE(number);
            Py_DECREF(number);
            return true;
        }
        // float()'s refusals (Decimal('sNaN') among them), and an integer
        // too large for a float; anything else (an interrupt, no memory)
        // passes on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_ArithmeticError))
            throw py::error_already_set();
        PyErr_Clear();
        return false;
    }

    static constexpr int kDeepest = 32;
};

// The cell of an object array at (row, column).
PyObject *cell_at(const py::array &cells, py::ssize_t row, py::ssize_t column) {
    const char *p = static_cast<const char *>(cells.data()) + row * cells.strides(0) +
                    column * cells.strides(1);
    return buf::element<PyObject *>(p);
}

}  // namespace

NotANumber disguised_numbers(py::handle table, bool flags) {
    py::array dtypes = table.attr("dtypes").attr("to_numpy")();
    py::object categorical = py::module_::import("pandas").attr("CategoricalDtype");
    PyObject *accepted = nullptr;  // the last dtype found to hold numbers
    PyObject *boxed = nullptr;     // the last dtype found to hold Python objects
    py::list objects;              // the positions of such columns
    NotANumber found;
    for (py::ssize_t i = 0; i < dtypes.shape(0); ++i) {
        py::handle dtype = buf::element<PyObject *>(static_cast<const char *>(dtypes.data()) +
                                                    i * dtypes.strides(0));
        if (dtype.ptr() == boxed) {
            objects.append(i);
        } else if (dtype.ptr() != accepted) {
            py::object values = py::isinstance(dtype, categorical)
                                    ? py::object(dtype.attr("categories").attr("dtype"))
                                    : py::reinterpret_borrow<py::object>(dtype);
            const std::string kind = py::str(values.attr("kind"));
            if (kind == "M" || kind == "m" || kind == "c" || (flags && kind == "b")) {
                found = NotANumber{i, -1, py::reinterpret_borrow<py::object>(dtype)};
                break;
            }
            if (kind == "O") {
                boxed = dtype.ptr();
                objects.append(i);
            } else {
                accepted = dtype.ptr();
            }
        }
    }
    if (objects.empty()) return found;

    // The columns of objects taken together: one table, where each column
    // taken alone would cost more than reading its values.  Only the types
    // are looked at, and a run of one type once (0-d arrays each time).
    CellTypes types;
    types.flags = flags;
    py::array cells = table.attr("iloc")[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()), objects)].attr("to_numpy")("dtype"_a = "object");
    PyTypeObject *plain = nullptr;  // the last type found to be no disguise
    for (py::ssize_t c = 0; c < cells.shape(1); ++c) {
        for (py::ssize_t r = 0; r < cells.shape(0); ++r) {
            PyObject *value = cell_at(cells, r, c);
            if (Py_TYPE(value) == plain) continue;
            if (types.disguised(value))
                return NotANumber{objects[c].cast<py::ssize_t>(), r,
                                  py::reinterpret_borrow<py::object>(value)};
            if (!PyType_IsSubtype(Py_TYPE(value), types.ndarray)) plain = Py_TYPE(value);
        }
    }
    return found;
}

CellNumbers cell_numbers(py::handle table) {
    const CellTypes types;
    py::array cells = table.attr("to_numpy")("dtype"_a = "object");
    const py::ssize_t rows = cells.shape(0), cols = cells.shape(1);
    py::array_t<double, py::array::f_style> values({rows, cols});
    double *out = values.mutable_data();
    for (py::ssize_t c = 0; c < cols; ++c) {
        for (py::ssize_t r = 0; r < rows; ++r) {
            PyObject *cell = cell_at(cells, r, c);
            if (!types.number(cell, out[c * rows + r]))
                return CellNumbers{py::array(),
                                   NotANumber{c, r, py::reinterpret_borrow<py::object>(cell)}};
        }
    }
    return CellNumbers{std::move(values), NotANumber{}};
}

bool missing_value(py::handle value) {
    PyObject *p = value.ptr();
    if (value.is_none()) return true;
    if (PyFloat_Check(p)) return std::isnan(PyFloat_AS_DOUBLE(p));
    if (PyLong_Check(p) || PyUnicode_Check(p)) return false;
    static const py::handle pd = py::module_::import("pandas").release(),
                            na = py::object(pd.attr("NA")).release(),
                            nat = py::object(pd.attr("NaT")).release(),
                            numpy_scalar =
                                py::object(py::module_::import("numpy").attr("generic")).release();
    if (value.is(na) || value.is(nat)) return true;
    const int scalar = PyObject_IsInstance(p, numpy_scalar.ptr());
    if (scalar < 0) throw py::error_already_set();
    if (scalar == 0) return false;
    const py::object differs = py::reinterpret_steal<py::object>(PyObject_RichCompare(p, p, Py_NE));
    if (!differs) throw py::error_already_set();
    const int yes = PyObject_IsTrue(differs.ptr());
    if (yes < 0) throw py::error_already_set();
    return yes == 1;
}

}  // namespace ostrel::pyx
