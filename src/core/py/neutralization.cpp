#include "core/py/neutralization.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "core/py/errors.hpp"
#include "core/py/numbers.hpp"
#include "core/py/values.hpp"

namespace ostrel::pyx {

namespace {

// The methods there are; any other name is refused.
constexpr const char *kNeutralizations[] = {"none",  "industry", "market", "industry_market",
                                            "style", "industry_style"};

bool equals(py::handle a, const char *text) { return compare(a, py::str(text), Py_EQ); }

// Whether a text holds nothing but blanks (none at all included).
bool blank(PyObject *text) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) throw py::error_already_set();
#endif
    const int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

}  // namespace

py::tuple parse_neutralization(py::handle how) {
    py::object method = py::reinterpret_borrow<py::object>(how), args = py::none();
    if (PyTuple_Check(how.ptr())) {
        // Only the pair (method, style factors) names a method: ("industry",)
        // is no method, rather than a failed unpacking.
        if (PyTuple_GET_SIZE(how.ptr()) != 2) throw py::value_error("invalid neutralization method");
        method = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(how.ptr(), 0));
        args = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(how.ptr(), 1));
    }
    // Only a text can name a method; comparing anything else with one need
    // not even give a truth value (an array gives an array).
    const bool known = PyUnicode_Check(method.ptr()) &&
                       std::any_of(std::begin(kNeutralizations), std::end(kNeutralizations),
                                   [&](const char *name) { return equals(method, name); });
    if (!known) throw py::value_error("invalid neutralization method");
    const bool styled = equals(method, "style") || equals(method, "industry_style");
    if (!styled && !args.is_none()) throw py::value_error("invalid neutralization method");
    // No style factor named would fit the constant alone (the industries
    // alone for "industry_style"), the factor all but unneutralised.
    if (styled && !args.is_none() && !PyUnicode_Check(args.ptr())) {
        Py_ssize_t named = PyObject_Length(args.ptr());
        if (named < 0) {
            // No length: an iterator or a generator.  It is read here, once,
            // into the list that is counted and then fitted: counted later,
            // an empty one passed for names, and a full one was spent by the
            // count before the fit read it.
            PyErr_Clear();
            args = py::reinterpret_steal<py::object>(PySequence_List(args.ptr()));
            if (!args) throw py::error_already_set();
            named = PyList_GET_SIZE(args.ptr());
        }
        if (named == 0)
            throw py::value_error(format("invalid neutralization method: {!r} names no style factor; "
                                         "name at least one, or None for every style factor of "
                                         "the data source",
                                         py::make_tuple(method, args)));
    }
    return py::make_tuple(method, args);
}

py::object asked_names(py::handle asked) {
    if (asked.is_none()) return py::none();
    py::list names;
    const auto add = [&](py::handle name) {
        if (!names.contains(name)) names.append(name);
    };
    if (py::isinstance<py::str>(asked)) {
        add(asked);
    } else {
        for (py::handle name : asked) add(name);
    }
    return std::move(names);
}

py::object asked_exposures(py::object data, py::handle wanted, const std::string &who) {
    if (wanted.is_none()) return data;
    if (py::isinstance(data, py::module_::import("pandas").attr("Series"))) data = data.attr("to_frame")();
    const py::list columns(data.attr("columns"));
    if (columns.equal(wanted)) return data;
    std::string absent;
    int count = 0;
    for (py::handle name : wanted) {
        const bool held = std::any_of(columns.begin(), columns.end(),
                                      [&](py::handle c) { return compare(c, name, Py_EQ); });
        if (!held) absent += (count++ ? ", " : "") + shorten(name);
    }
    if (count > 0)
        raise(PyExc_ValueError, who + "data has no column" + (count > 1 ? "s " : " ") + absent +
                                    ", which the method names; its columns are " + shorten(columns));
    return data.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), wanted)];
}

bool no_industry(py::handle tag) {
    // numpy's own missing scalars among them: left as industries, they
    // reached the sort of the industry names, which cannot order them
    // against texts.
    if (PyUnicode_Check(tag.ptr())) return blank(tag.ptr());
    return missing_value(tag);
}

}  // namespace ostrel::pyx
