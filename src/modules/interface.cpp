// ostrel.interface: the lazy factor algebra.  Building an expression only
// builds nodes; each node answers its evaluation tree (`expr`), the leaves it
// needs (`dependencies`) and its look-back (`shift`).
#include <pybind11/numpy.h>

#include "core/nodes.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"

namespace py = pybind11;
using ostrel::pyx::PyClass;
using ostrel::pyx::raise;
using ostrel::pyx::raise_bare;

namespace {

// Objects the methods need after the module has loaded.  Allocated once and
// never freed: they live as long as the classes that use them.
struct Refs {
    // Imported modules, stored when the module loads so each method reaches them without importing
    // again; velmio supplies the trading calendar that execute_user_leaf checks against.
    py::object np, pd, velmio;
    // The classes made by the define_ functions, each stored right after its class is created;
    // methods build new nodes through these, so `f + 1` calls refs->binary and a plain operand
    // becomes a node through refs->constant.
    py::object abstract, constant, unary, shifted, binary, leaf;
    py::object shift_kernel;  // ShiftedFactor._shift, shared by every shifted node
    // Exception classes from ostrel.exception: the first is raised by __bool__, the second by
    // every check on a user leaf's result.
    py::object user_exception, invalid_user_factor;
};
// Set in the module initializer before any class is defined; every helper and method below reads
// through it.
Refs *refs = nullptr;

// True for any instance of AbstractFactor or a subclass, so leaves, user leaves and every combined
// node count as factors, while numbers, arrays and pandas objects do not.
bool is_factor(py::handle x) { return py::isinstance(x, refs->abstract); }

// Calls the built-in float on the value: 3 gives 3.0 and the text "2.5" gives 2.5, while text that
// is not a number raises ValueError.
py::object call_float(py::handle value) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type))(value);
}

// Hands the ShiftedFactor class to the shared helper; refs->shifted is only set by define_shifted,
// which runs before any CombinedFactor can be built.
py::object shift_if_need(py::handle factor, py::handle target) {
    return ostrel::nodes::shift_if_need(factor, target, refs->shifted);
}

using ostrel::nodes::call_opening;
using ostrel::nodes::Layout;
using ostrel::nodes::name_of;
using ostrel::nodes::operand;
using ostrel::nodes::Part;
using ostrel::nodes::plain;
using ostrel::nodes::text;
using ostrel::pyx::describe;

// Joins the description of each operand with ", " and raises AssertionError naming the function;
// an empty operand list reads "no operand", which is what CombinedFactor(func) with no further
// arguments gives.
[[noreturn]] void no_factor_operand(py::handle func, py::handle operands) {
    std::string got;
    for (py::handle a : operands) got += (got.empty() ? "" : ", ") + describe(a);
    raise(PyExc_AssertionError, name_of(func) + ": at least one operand should be a factor, got " +
                                    (got.empty() ? std::string("no operand") : got));
}

// ---------------------------------------------------------------- AbstractFactor

void define_abstract(py::module_ &m) {
    // The root of every factor class, with no base but object; its type is stored so is_factor can
    // test against it.
    PyClass cls(m, "AbstractFactor", py::tuple());
    refs->abstract = cls.type();

    // Subclasses replace all three properties; reading one on a bare AbstractFactor raises
    // NotImplementedError with no message.
    auto not_implemented = [](py::object) -> py::object { raise_bare(PyExc_NotImplementedError); };
    cls.property("expr", not_implemented)
        .property("dependencies", not_implemented)
        .property("shift", not_implemented);

    // Each maker returns a method bound to a numpy function by name; the attribute is looked up on
    // numpy at every call, and the new node stores the function object it got.
    auto unary = [](const char *ufunc) {
        return [ufunc](py::object self) { return refs->unary(refs->np.attr(ufunc), self); };
    };
    auto forward = [](const char *ufunc) {  // f op x
        return [ufunc](py::object self, py::object other) {
            return refs->binary(refs->np.attr(ufunc), self, other);
        };
    };
    auto reflected = [](const char *ufunc) {  // x op f: the plain value stays first
        return [ufunc](py::object self, py::object other) {
            return refs->binary(refs->np.attr(ufunc), other, self);
        };
    };

    // Add and multiply reuse the forward method for the reflected case, so `1 + f` builds add(f,
    // 1) with the factor first; subtract, divide, floor-divide, mod and power keep their own
    // reflected forms because order changes the result, e.g. `5 - f` becomes subtract(5, f).
    // Comparisons and &, |, ^, ~ map onto numpy's element-wise functions, so `f < 0` is a
    // BinaryCombinedFactor, not a bool.
    cls.def("__abs__", unary("abs"))
        .def("__add__", forward("add"))
        .alias("__radd__", "__add__")
        .def("__sub__", forward("subtract"))
        .def("__rsub__", reflected("subtract"))
        .def("__mul__", forward("multiply"))
        .alias("__rmul__", "__mul__")
        .def("__truediv__", forward("true_divide"))
        .def("__rtruediv__", reflected("true_divide"))
        .def("__floordiv__", forward("floor_divide"))
        .def("__rfloordiv__", reflected("floor_divide"))
        .def("__mod__", forward("mod"))
        .def("__rmod__", reflected("mod"))
        .def("__pow__", forward("power"))
        .def("__rpow__", reflected("power"))
        .def("__pos__", [](py::object self) { return self; })
        .def("__neg__", unary("negative"))
        .def("__lt__", forward("less"))
        .def("__le__", forward("less_equal"))
        .def("__gt__", forward("greater"))
        .def("__ge__", forward("greater_equal"))
        .def("__ne__", forward("not_equal"))
        .def("__and__", forward("logical_and"))
        .def("__or__", forward("logical_or"))
        .def("__xor__", forward("logical_xor"))
        .def("__invert__", unary("logical_not"))
        .def("__bool__", [](py::object) -> bool {
            // Any truth test on a factor ends here, such as `if f:`, `f and g`, or a chained
            // comparison like `0 < f < 1`, which tests the truth of its first half; element-wise
            // choices are written with IF, & and | instead.
            raise(refs->user_exception, "please use IF instead");
        });
}

// ---------------------------------------------------------------- ConstantFactor

void define_constant(py::module_ &m) {
    // Wraps a non-factor operand so BinaryCombinedFactor and CombinedFactor can treat every
    // operand as a node.
    PyClass cls(m, "ConstantFactor", py::make_tuple(refs->abstract),
                "A plain number or array used as an operand: look-back 0, no leaves.");
    refs->constant = cls.type();
    cls.def("__init__",
            [](py::object self, py::object value) {
                // pandas objects are reduced to their .values array, numpy arrays are kept as they
                // are, and everything else goes through float(): a DataFrame becomes its 2-D
                // array, 7 becomes 7.0.
                if (py::isinstance(value, refs->pd.attr("DataFrame")) ||
                    py::isinstance(value, refs->pd.attr("Series"))) {
                    self.attr("_value") = value.attr("values");
                } else if (py::isinstance(value, refs->np.attr("ndarray"))) {
                    self.attr("_value") = value;  // the caller's array, not a copy
                } else {
                    try {
                        self.attr("_value") = call_float(value);
                    } catch (py::error_already_set &e) {
                        // Only ValueError is reworded with the value in the message; a TypeError,
                        // e.g. from float(None), passes through unchanged.
                        if (!e.matches(PyExc_ValueError)) throw;
                        raise(PyExc_ValueError,
                              ostrel::pyx::format("invalid constant value {}", value));
                    }
                }
                return py::none();
            },
            py::arg("value"))
        .property("expr", [](py::object self) { return self.attr("_value"); })
        .property("dependencies", [](py::object) { return py::list(); })
        .property("shift", [](py::object) { return 0; });
}

// ---------------------------------------------------------------- UnaryCombinedFactor

const Layout kUnary{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        // For evaluation the parts are the factor operand, then each fixed extra argument as a
        // plain value, in the order given: UnaryCombinedFactor(np.round, f, 2) yields np.round
        // with parts [f, 2].
        func = n.attr("_func");
        parts.push_back(operand(n.attr("_factor")));
        for (py::handle a : py::tuple(n.attr("_args")))
            parts.push_back(plain(py::reinterpret_borrow<py::object>(a)));
    },
    [](py::handle n, py::object &, py::object &factor, py::object &, py::object &) {
        // Returning false with only the factor set leaves the look-back to come from the operand,
        // unlike the binary and combined layouts, which hand over a stored _shift.
        factor = n.attr("_factor");
        return false;
    },
    [](py::handle n, std::vector<Part> &parts) {
        // The printed form shows only the function and its factor; the fixed extra arguments do
        // not appear in repr.
        parts.push_back(text(call_opening(n.attr("_func"))));
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(text(")"));
    },
};

void define_unary(py::module_ &m) {
    PyClass cls(m, "UnaryCombinedFactor", py::make_tuple(refs->abstract),
                "An element-wise function of one factor, with optional fixed extra arguments.");
    refs->unary = cls.type();
    cls.def("__init__",
            [](py::object self, py::object func, py::object factor, py::args args) {
                // The operand must be a factor: a plain number or array is refused here rather
                // than wrapped, unlike in BinaryCombinedFactor.
                ostrel::pyx::require_with(is_factor(factor), [&] {
                    return "factor expected as the operand of " + name_of(func) + ", got " +
                           describe(factor);
                });
                self.attr("_func") = func;
                self.attr("_factor") = factor;
                // Holds the positional arguments after factor as a tuple, empty when none are
                // given; the layout reads them back as plain parts.
                self.attr("_args") = args;
                return py::none();
            },
            py::arg("func"), py::arg("factor"))
        .property("shift", [](py::object self) { return ostrel::nodes::shift(self, kUnary); })
        .property("expr", [](py::object self) { return ostrel::nodes::expr(self, kUnary); })
        .property("dependencies",
                  [](py::object self) { return ostrel::nodes::dependencies(self, kUnary); })
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kUnary); });
    ostrel::nodes::define_layout(cls.type(), kUnary);
}

// ---------------------------------------------------------------- ShiftedFactor

// Drops the first n values of a series (the first n rows of a table).  A plain
// number has no leading values to drop: a float constant aligned beside a
// factor with look-back reaches here and must pass through as the number.
py::object shift_series(py::object series, py::object n) {
    // The slice is slice(n, None), the same as [n:]: with n = 3 a ten-value array keeps its last
    // seven values. A null result means Python has already set an error, which is rethrown.
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(n.ptr(), nullptr, nullptr));
    if (!slice) throw py::error_already_set();
    // A plain array, what nearly every cut in a run receives, is cut at once.
    if (Py_TYPE(series.ptr()) == py::detail::npy_api::get().PyArray_Type_) return series[slice];
    // Python floats and ints and numpy scalars come back unchanged, whatever n is.
    if (PyFloat_Check(series.ptr()) || PyLong_Check(series.ptr()) ||
        py::isinstance(series, refs->np.attr("generic"))) {
        return series;
    }
    // Objects with .values, such as a pandas Series or DataFrame, are cut on that array, so the
    // cut is positional and the index is dropped; anything else is sliced as it stands.
    py::object sliced = py::hasattr(series, "values") ? series.attr("values") : series;
    return sliced[slice];
}

const Layout kShifted{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        // Every shifted node names the same static kernel, with the factor as its operand part and
        // n as a plain argument.
        func = refs->shift_kernel;
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(plain(n.attr("_n")));
    },
    [](py::handle n, py::object &, py::object &factor, py::object &, py::object &after) {
        factor = n.attr("_factor");
        // after carries n, the amount this node adds to its factor's look-back.
        after = n.attr("_n");
        return false;
    },
    [](py::handle n, std::vector<Part> &parts) {
        parts.push_back(text("shift("));
        parts.push_back(operand(n.attr("_factor")));
        parts.push_back(text(py::str(", {})").format(n.attr("_n"))));
    },
};

void define_shifted(py::module_ &m) {
    PyClass cls(m, "ShiftedFactor", py::make_tuple(refs->abstract),
                "A factor whose result loses its first n values: its look-back grows by n.");
    refs->shifted = cls.type();
    cls.def("__init__",
            [](py::object self, py::object factor, py::object n) {
                // Only factors can be shifted; n is stored as given, with no check on its type or
                // sign.
                ostrel::pyx::require_with(is_factor(factor), [&] {
                    return "factor expected as the operand of shift, got " + describe(factor);
                });
                self.attr("_factor") = factor;
                self.attr("_n") = n;
                return py::none();
            },
            py::arg("factor"), py::arg("n"))
        .property("shift", [](py::object self) { return ostrel::nodes::shift(self, kShifted); })
        .property("dependencies",
                  [](py::object self) { return ostrel::nodes::dependencies(self, kShifted); })
        .def_static("_shift", &shift_series, py::arg("series"), py::arg("n"))
        .property("expr", [](py::object self) { return ostrel::nodes::expr(self, kShifted); })
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kShifted); });
    // Read back from the class after def_static, so the kernel is the same callable users see as
    // ShiftedFactor._shift; kShifted reads it whenever a shifted node's parts are built.
    refs->shift_kernel = cls.type().attr("_shift");
    ostrel::nodes::define_layout(cls.type(), kShifted);
}

// ---------------------------------------------------------------- BinaryCombinedFactor

const Layout kBinary{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        func = n.attr("_func");
        parts.push_back(operand(n.attr("_arg1")));
        parts.push_back(operand(n.attr("_arg2")));
    },
    [](py::handle n, py::object &stored, py::object &, py::object &, py::object &) {
        // The look-back is the value fixed in __init__, handed over as stored (true) rather than
        // worked out from the operands again.
        stored = n.attr("_shift");
        return true;
    },
    [](py::handle n, std::vector<Part> &parts) {
        parts.push_back(text(call_opening(n.attr("_func"))));
        parts.push_back(operand(n.attr("_arg1")));
        parts.push_back(text(", "));
        parts.push_back(operand(n.attr("_arg2")));
        parts.push_back(text(")"));
    },
};

void define_binary(py::module_ &m) {
    PyClass cls(m, "BinaryCombinedFactor", py::make_tuple(refs->abstract),
                "A two-argument function of two operands, at least one of them a factor; "
                "operands of different look-back are aligned.");
    refs->binary = cls.type();
    cls.def("__init__",
            [](py::object self, py::object func, py::object arg1, py::object arg2) {
                // f2 is only worked out when arg1 is a factor; when arg1 is not, the test below
                // checks arg2 itself, and that decides the last branch.
                const bool f1 = is_factor(arg1);
                const bool f2 = f1 ? is_factor(arg2) : false;
                if (!f1 && !is_factor(arg2)) {
                    no_factor_operand(func, py::make_tuple(arg1, arg2));
                }
                self.attr("_func") = func;
                if (f1 && f2) {
                    py::object s1 = arg1.attr("shift");
                    py::object s2 = arg2.attr("shift");
                    // Two factors of different look-back are aligned by shifting the shorter one
                    // by the difference: shifts 5 and 2 wrap arg2 as ShiftedFactor(arg2, 3), whose
                    // look-back grows to 5, and the node's own look-back is 5. Equal look-backs
                    // keep both operands as they are.
                    if (s1 > s2) {
                        self.attr("_arg1") = arg1;
                        self.attr("_arg2") = refs->shifted(arg2, s1 - s2);
                        self.attr("_shift") = s1;
                    } else if (s1 < s2) {
                        self.attr("_arg1") = refs->shifted(arg1, s2 - s1);
                        self.attr("_arg2") = arg2;
                        self.attr("_shift") = s2;
                    } else {
                        self.attr("_arg1") = arg1;
                        self.attr("_arg2") = arg2;
                        self.attr("_shift") = s1;
                    }
                } else if (f1) {
                    // A plain second operand is wrapped in ConstantFactor, which has look-back 0
                    // and so never needs shifting; the node takes the factor's look-back.
                    self.attr("_arg1") = arg1;
                    self.attr("_arg2") = refs->constant(arg2);
                    self.attr("_shift") = arg1.attr("shift");
                } else {
                    // The mirror case for a plain first operand, as in `5 - f`: the argument order
                    // is kept.
                    self.attr("_arg1") = refs->constant(arg1);
                    self.attr("_arg2") = arg2;
                    self.attr("_shift") = arg2.attr("shift");
                }
                return py::none();
            },
            py::arg("func"), py::arg("arg1"), py::arg("arg2"))
        .property("expr", [](py::object self) { return ostrel::nodes::expr(self, kBinary); })
        .property("dependencies",
                  [](py::object self) { return ostrel::nodes::dependencies(self, kBinary); })
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kBinary); });
    ostrel::nodes::define_layout(cls.type(), kBinary);
}

// ---------------------------------------------------------------- LeafFactor

void define_leaf(py::module_ &m) {
    PyClass cls(m, "LeafFactor", py::make_tuple(refs->abstract),
                "Abstract base class of leaf nodes: factors that stand for data, not for a "
                "computation.");
    refs->leaf = cls.type();
    // A leaf is its own evaluation tree and its only dependency, and it needs no look-back.
    cls.property("expr", [](py::object self) { return self; })
        .property("dependencies",
                  [](py::object self) {
                      py::list deps;
                      deps.append(self);
                      return deps;
                  })
        .def("__hash__", [](py::object) -> py::int_ { raise_bare(PyExc_NotImplementedError); })
        .property("shift", [](py::object) { return 0; });
}

// ---------------------------------------------------------------- UserDefinedLeafFactor

py::object execute_user_leaf(py::object self, py::object order_book_ids, py::object start_date,
                             py::object end_date) {
    using ostrel::pyx::format;
    const py::object &invalid = refs->invalid_user_factor;
    // The function name was read once in __init__ and is only used in the messages below.
    py::object name = self.attr("_func_name");
    // The columns are checked against the codes asked for, as they are before
    // the function runs: one may reorder or edit the list it is given.  Codes
    // that make no set fail the check below, as they always did.
    py::object requested = py::reinterpret_steal<py::object>(PySet_New(order_book_ids.ptr()));
    // A null set means the codes could not form one, e.g. unhashable items; the error is cleared
    // and the column check below builds set(order_book_ids) again, which raises.
    if (!requested) PyErr_Clear();
    // The user function gets the caller's own list and the dates, positionally, in this order.
    py::object ret = self.attr("_func")(order_book_ids, start_date, end_date);

    // The checks run in order: type, emptiness, index type, index values, then columns; the first
    // that fails raises InvalidUserFactor with the function's name.
    if (!py::isinstance(ret, refs->pd.attr("DataFrame"))) {
        raise(invalid, format("function {}'s returned value expect a pandas.DataFrame object, "
                              "but got {}.",
                              name, py::type::of(ret)));
    }
    if (ret.attr("empty").cast<bool>()) {
        raise(invalid, format("function {} returned an unexpect empty DataFrame.", name));
    }
    py::object index = ret.attr("index");
    if (!py::isinstance(index, refs->pd.attr("DatetimeIndex"))) {
        raise(invalid,
              format("function {}'s returned value index should be pandas.DatetimeIndex.", name));
    }
    // The expected index is the trading dates from start_date to end_date as velmio gives them,
    // passed through pandas.to_datetime so they compare with a DatetimeIndex.
    py::object date_index =
        refs->pd.attr("to_datetime")(refs->velmio.attr("get_trading_dates")(start_date, end_date));
    // Shapes are compared first so the element-wise != only runs on equal lengths: 20 rows over 21
    // trading dates fails on shape alone, while the right length with a holiday in place of a
    // trading day fails on the comparison.
    if (!date_index.attr("shape").equal(index.attr("shape")) ||
        refs->np.attr("any")(date_index.attr("__ne__")(index)).cast<bool>()) {
        raise(invalid, format("function {}'s returned value index mismatch, expect trading dates "
                              "from {} to {}.",
                              name, start_date, end_date));
    }
    // Columns are matched to instruments by label later on, so a repeated
    // label would hand one instrument two columns: refuse it like a mismatch.
    py::list columns = ret.attr("columns").attr("tolist")();
    // The columns are compared as a set, so their order is free: [B, A] passes for a request of
    // [A, B], while [A, A, B] fails because the set has 2 members and the list 3.
    py::set column_set(columns);
    if (!column_set.equal(requested ? requested : py::set(order_book_ids)) ||
        column_set.size() != static_cast<size_t>(py::len(columns))) {
        raise(invalid,
              format("function {}'s returned value columns mismatch, expect order_book_ids as "
                     "columns.",
                     name));
    }
    // The frame is returned as the function built it, with no reordering.
    return ret;
}

void define_user_leaf(py::module_ &m) {
    // Inherits expr, dependencies and look-back 0 from LeafFactor; only where its values come from
    // differs.
    PyClass cls(m, "UserDefinedLeafFactor", py::make_tuple(refs->leaf),
                "A leaf whose values come from a user function called with "
                "(order_book_ids, start_date, end_date).");
    cls.def("__init__",
            [](py::object self, py::object name, py::object func) {
                self.attr("_name") = name;
                self.attr("_func") = func;
                // __name__ is read here, so a callable without one fails at construction rather
                // than at execute.
                self.attr("_func_name") = func.attr("__name__");
                return py::none();
            },
            py::arg("name"), py::arg("func"))
        .property("name", [](py::object self) { return self.attr("_name"); })
        .def("execute", &execute_user_leaf, py::arg("order_book_ids"),
             py::arg("start_date"), py::arg("end_date"))
        .def("__hash__",
             [](py::object self) {
                 // The hash is the address of the stored function, so two leaves over the same
                 // function hash alike even under different names.
                 return py::int_(reinterpret_cast<uintptr_t>(self.attr("_func").ptr()));
             })
        .def("__repr__",
             [](py::object self) { return ostrel::pyx::format("UFactor({})", self.attr("_name")); });
}

// ---------------------------------------------------------------- CombinedFactor

const Layout kCombined{
    [](py::handle n, py::object &func, std::vector<Part> &parts) {
        // Every stored argument is a node by now, factors aligned and plain values wrapped in
        // ConstantFactor, so all are added as operands.
        func = n.attr("_func");
        for (py::handle entry : n.attr("_args"))
            parts.push_back(operand(py::reinterpret_borrow<py::object>(entry)));
    },
    [](py::handle n, py::object &stored, py::object &, py::object &, py::object &) {
        stored = n.attr("_shift");
        return true;
    },
    [](py::handle n, std::vector<Part> &parts) {
        ostrel::nodes::call_parts(n.attr("_func"), n.attr("_args"), parts);
    },
};

void define_combined(py::module_ &m) {
    PyClass cls(m, "CombinedFactor", py::make_tuple(refs->abstract),
                "One callable applied to any number of operands, at least one of them a factor; "
                "every factor operand is aligned to the largest look-back.");
    cls.def("__init__",
            [](py::object self, py::object func, py::args args) {
                self.attr("_func") = func;
                py::list factors;
                // Only factor operands set the look-back; plain ones are wrapped later and have
                // none.
                for (py::handle a : args)
                    if (is_factor(a)) factors.append(a);
                if (py::len(factors) == 0) {
                    no_factor_operand(func, args);
                }
                // The node's look-back is the largest among the factors, taken with Python's max
                // over their shift attributes: operands with shifts 2, 5 and 0 give 5.
                py::object shift = py::module_::import("builtins").attr("max")(
                    py::module_::import("builtins").attr("map")(
                        py::module_::import("operator").attr("attrgetter")("shift"), factors));
                self.attr("_shift") = shift;
                py::list entries;
                for (py::handle a : args) {
                    // Each factor is brought to that look-back by shift_if_need and each plain
                    // value wrapped in ConstantFactor, keeping the call's positions:
                    // CombinedFactor(func, f, 1, g) stores three nodes in that order.
                    entries.append(is_factor(a) ? shift_if_need(a, shift) : refs->constant(a));
                }
                self.attr("_args") = entries;
                return py::none();
            },
            py::arg("func"))
        .property("expr", [](py::object self) { return ostrel::nodes::expr(self, kCombined); })
        .property("shift", [](py::object self) { return self.attr("_shift"); })
        .property("dependencies",
                  [](py::object self) { return ostrel::nodes::dependencies(self, kCombined); })
        .def("__repr__", [](py::object self) { return ostrel::nodes::printed(self, kCombined); });
    ostrel::nodes::define_layout(cls.type(), kCombined);
}

}  // namespace

OSTREL_MODULE(interface, m) {
    // The holder must exist before anything else here, because the define_ functions write their
    // classes into it.
    refs = new Refs();
    // itertools.chain, numpy, pandas and velmio are also set as module attributes, so Python code
    // can reach them as ostrel.interface.np and so on.
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    refs->np = py::module_::import("numpy");
    m.attr("np") = refs->np;
    refs->pd = py::module_::import("pandas");
    m.attr("pd") = refs->pd;
    refs->velmio = py::module_::import("velmio");
    m.attr("velmio") = refs->velmio;
    // ostrel.exception must import before any class here exists; both exception classes are also
    // re-exported from this module.
    py::module_ exceptions = py::module_::import("ostrel.exception");
    refs->user_exception = exceptions.attr("OstrelUserException");
    refs->invalid_user_factor = exceptions.attr("InvalidUserFactor");
    m.attr("OstrelUserException") = refs->user_exception;
    m.attr("InvalidUserFactor") = refs->invalid_user_factor;

    // The order matters where a class is the base of another: AbstractFactor comes first, as every
    // other class derives from it, and LeafFactor before UserDefinedLeafFactor. Classes used only
    // inside methods, such as refs->constant, just need to exist by the time those methods run.
    define_abstract(m);
    define_constant(m);
    define_unary(m);
    define_shifted(m);
    define_binary(m);
    define_leaf(m);
    define_user_leaf(m);
    define_combined(m);
    // For the walks of ostrel.utils: each distinct node of an expression once.
    ostrel::pyx::def_function(m, "_distinct_dependencies", &ostrel::nodes::distinct_dependencies,
                              py::arg("factor"));
}
