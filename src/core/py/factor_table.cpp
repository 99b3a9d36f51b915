#include "core/py/factor_table.hpp"

#include "core/buffer.hpp"
#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/series.hpp"

namespace ostrel::pyx {

using namespace pybind11::literals;

namespace {

constexpr py::ssize_t kLongest = 200;  // characters of a quoted pandas message
constexpr const char *kPassDates =
    "; pass dates, such as 2020-01-02 or 20200102, one row per trading day";

// A label as a message shows it: a day as YYYY-MM-DD, anything else in its
// printed form, shortened when long.
std::string shown(py::handle label) {
    if (py::isinstance(label, py::module_::import("pandas").attr("Timestamp")))
        return py::str(label.attr("strftime")("%Y-%m-%d"));
    return shorten(label);
}

}  // namespace

void require_days(py::handle dates, const std::string &who) {
    py::object tz = dates.attr("tz");
    if (!tz.is_none())
        raise(PyExc_ValueError, who + "the factor table's dates carry a time zone (" +
                                    std::string(py::str(tz)) + ")" + kPassDates +
                                    ", without a time zone");
    py::object days = dates.attr("normalize")();
    py::object timed = dates.attr("__ne__")(days);
    if (py::bool_(timed.attr("any")())) {
        py::object first = dates[timed.attr("argmax")()];
        raise(PyExc_ValueError, who + "the factor table's dates have times of day, such as " +
                                    std::string(py::str(first)) + kPassDates +
                                    ", without a time of day");
    }
}

py::object factor_dates(py::handle index, const std::string &who) {
    py::object days;
    try {
        days = to_datetime_index(index);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        // pandas' message may run on with advice on formats, and quotes the
        // label, however long: its first line, shortened.
        const std::string why = clip(py::str(e.value()).attr("split")("\n")[py::int_(0)], kLongest);
        const std::string message =
            who + "the factor table's index is not dates (" + why + ")" + kPassDates;
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    require_days(days, who);
    require_unique(days, who, "dates");
    return days;
}

std::string repeated_labels(py::handle labels) {
    if (py::bool_(labels.attr("is_unique"))) return {};
    constexpr py::ssize_t kShown = 5;
    py::object repeats = labels[labels.attr("duplicated")()].attr("unique")();
    const py::ssize_t n = py::len(repeats);
    std::string listed;
    for (py::ssize_t i = 0; i < n && i < kShown; ++i)
        listed += (i > 0 ? ", " : "") + shown(repeats[py::int_(i)]);
    if (n > kShown) listed += " and " + std::to_string(n - kShown) + " more";
    return listed;
}

void require_unique(py::handle labels, const std::string &who, const char *what) {
    const std::string listed = repeated_labels(labels);
    if (listed.empty()) return;
    raise(PyExc_ValueError, who + "the factor table repeats " + what + ": " + listed +
                                "; give each once");
}

void require_codes(py::handle columns, const std::string &who) {
    const py::ssize_t levels = py::int_(columns.attr("nlevels")).cast<py::ssize_t>();
    if (levels > 1)
        raise(PyExc_ValueError, who + "the factor table's columns have " + std::to_string(levels) +
                                    " levels (a MultiIndex); give one column per stock, labelled "
                                    "by its code, such as '000001.XSHE'");
    py::ssize_t position = 0;
    for (py::handle label : columns) {
        if (!PyUnicode_Check(label.ptr()))
            raise(PyExc_ValueError, who + "the factor table's columns should be stock codes, such "
                                          "as '000001.XSHE'; column " +
                                        std::to_string(position) + " is labelled " +
                                        describe(label));
        ++position;
    }
}

py::array table_values(py::handle table, const std::string &who) {
    try {
        return frame_values(table);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    // An object column: its missing markers become NaN first, which numpy's
    // conversion would refuse (pd.NA), then every value what float() makes
    // of it, as that conversion does.
    py::module_ np = py::module_::import("numpy");
    py::object cells = table.attr("to_numpy")("dtype"_a = "object", "copy"_a = true);
    cells[py::module_::import("pandas").attr("isna")(cells)] = np.attr("nan");
    try {
        return buf::readable(cells.attr("astype")("float64").cast<py::array>());
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    // Name the first value that is no number, column by column.
    py::object columns = table.attr("columns");
    const py::ssize_t cols = py::len(columns);
    for (py::ssize_t c = 0; c < cols; ++c) {
        py::list column = cells[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)]
                              .attr("tolist")();
        for (py::handle cell : column) {
            PyObject *number = PyNumber_Float(cell.ptr());
            if (number != nullptr) {
                Py_DECREF(number);
                continue;
            }
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                throw py::error_already_set();
            PyErr_Clear();
            raise(PyExc_ValueError, who + "the factor table's values should be numbers, NaN where "
                                          "missing; column " +
                                        shorten(columns[py::int_(c)]) + " holds " + describe(cell));
        }
    }
    // Every value converts one by one: the table's own conversion error.
    return buf::readable(cells.attr("astype")("float64").cast<py::array>());
}

py::object integer_argument(py::handle value, const std::string &who, const char *name) {
    PyObject *integer = PyNumber_Index(value.ptr());
    if (integer == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              who + name + " should be an integer; got " + describe(value));
    }
    return py::reinterpret_steal<py::object>(integer);
}

}  // namespace ostrel::pyx
