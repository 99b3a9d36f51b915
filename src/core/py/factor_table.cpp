/*
 * Checks a factor table's index, columns, values and integer arguments before later steps use
 * them, raising on the first thing refused with a message that starts with `who`. factor_dates
 * reads the index as dates, then refuses time zones, times of day and repeated days. require_codes
 * refuses a MultiIndex or a column label that is not a text. table_values scans for disguised
 * numbers first, then reads the values with frame_values and falls back to reading each cell when
 * numpy refuses one.
 */
#include "core/py/factor_table.hpp"

#include "core/buffer.hpp"
#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/numbers.hpp"
#include "core/py/series.hpp"

namespace ostrel::pyx {

using namespace pybind11::literals;

namespace {

// The advice each date refusal shares; callers append their own ending, such as ", without a time
// zone", so it has no full stop.
constexpr const char *kPassDates =
    "; pass dates, such as 2020-01-02 or 20200102, one row per trading day";

// A label as a message shows it: a day as YYYY-MM-DD, anything else in its
// printed form, shortened when long.
std::string shown(py::handle label) {
    // A Timestamp prints with its time part (2020-01-02 00:00:00), so a day is formatted with
    // strftime to show only YYYY-MM-DD.
    if (py::isinstance(label, py::module_::import("pandas").attr("Timestamp")))
        return py::str(label.attr("strftime")("%Y-%m-%d"));
    return shorten(label);
}

}  // namespace

void require_days(py::handle dates, const std::string &who) {
    // The time zone is checked before the times of day, so a zoned index is refused for its zone
    // alone.
    py::object tz = dates.attr("tz");
    if (!tz.is_none())
        raise(PyExc_ValueError, who + "the factor table's dates carry a time zone (" +
                                    std::string(py::str(tz)) + ")" + kPassDates +
                                    ", without a time zone");
    py::object days = dates.attr("normalize")();
    // normalize sets each time to midnight, so an element differs from its normalized self only
    // when it has a time of day: 2020-01-02 09:30 differs from 2020-01-02 00:00.
    py::object timed = dates.attr("__ne__")(days);
    if (py::bool_(timed.attr("any")())) {
        // argmax of the boolean mask gives the position of its first True, so the message names
        // the earliest timed date in index order.
        py::object first = dates[timed.attr("argmax")()];
        raise(PyExc_ValueError, who + "the factor table's dates have times of day, such as " +
                                    std::string(py::str(first)) + kPassDates +
                                    ", without a time of day");
    }
}

py::object factor_dates(py::handle index, const std::string &who) {
    // The later checks run on the dates this returns, not on the raw labels.
    py::object days = dates_or_refuse(index, who + "the factor table's index is not dates (",
                                      std::string(")") + kPassDates);
    require_days(days, who);
    require_unique(days, who, "dates");
    return days;
}

std::string first_labels(py::handle labels) {
    constexpr py::ssize_t kShown = 5;
    const py::ssize_t n = py::len(labels);
    std::string listed;
    // At most five labels are listed; with eight, the text is the first five, then " and 3 more".
    for (py::ssize_t i = 0; i < n && i < kShown; ++i)
        listed += (i > 0 ? ", " : "") + shown(labels[py::int_(i)]);
    if (n > kShown) listed += " and " + std::to_string(n - kShown) + " more";
    return listed;
}

std::string repeated_labels(py::handle labels) {
    // is_unique is read first, so the usual case builds no mask.
    if (py::bool_(labels.attr("is_unique"))) return {};
    // duplicated marks each occurrence after the first, and unique keeps one of each, so ['A',
    // 'B', 'A', 'A'] lists 'A' once.
    return first_labels(labels[labels.attr("duplicated")()].attr("unique")());
}

void require_unique(py::handle labels, const std::string &who, const char *what) {
    const std::string listed = repeated_labels(labels);
    if (listed.empty()) return;
    raise(PyExc_ValueError, who + "the factor table repeats " + what + ": " + listed +
                                "; give each once");
}

void require_codes(py::handle columns, const std::string &who) {
    // nlevels is 1 for a plain Index, so only a MultiIndex is refused here, before the loop below
    // would meet its tuples as labels.
    const py::ssize_t levels = py::int_(columns.attr("nlevels")).cast<py::ssize_t>();
    if (levels > 1)
        raise(PyExc_ValueError, who + "the factor table's columns have " + std::to_string(levels) +
                                    " levels (a MultiIndex); give one column per stock, labelled "
                                    "by its code, such as '000001.XSHE'");
    py::ssize_t position = 0;
    for (py::handle label : columns) {
        // PyUnicode_Check accepts str and its subclasses; position counts from 0 in column order.
        if (!PyUnicode_Check(label.ptr()))
            raise(PyExc_ValueError, who + "the factor table's columns should be stock codes, such "
                                          "as '000001.XSHE'; column " +
                                        std::to_string(position) + " is labelled " +
                                        describe(label));
        ++position;
    }
}

namespace {

// A row below zero marks a whole column refused for its dtype, so the message names the type;
// otherwise it describes the one refused cell.
[[noreturn]] void refuse_values(py::handle table, const NotANumber &found, const std::string &where) {
    raise(PyExc_ValueError, where + "column " +
                                shorten(table.attr("columns")[py::int_(found.column)]) + " holds " +
                                (found.row < 0 ? "values of type " + utf8(py::str(found.value))
                                               : describe(found.value)));
}

}  // namespace

py::array numbers_or_refuse(py::handle table, const std::string &where, bool flags) {
    // With flags, yes/no values and disguised numbers are refused before any value is read, naming
    // their column.
    if (flags)
        if (const NotANumber found = disguised_numbers(table, true))
            refuse_values(table, found, where);
    try {
        return frame_values(table);
    } catch (py::error_already_set &e) {
        // Only these three errors fall back to reading each cell; any other, such as an interrupt,
        // passes on unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) &&
            !e.matches(PyExc_OverflowError))
            throw;
    }
    // Missing markers numpy refuses (pd.NA), or a value that is no number.
    CellNumbers read = cell_numbers(table);
    // A NotANumber tests true when a cell was refused; the values are then an empty array.
    if (read.refused) refuse_values(table, read.refused, where);
    return read.values;
}

py::array table_values(py::handle table, const std::string &who) {
    const std::string where =
        who + "the factor table's values should be numbers, NaN where missing; ";
    // The scan comes first, so a column of dates, durations or complex numbers is refused by its
    // type before either reader sees it.
    if (const NotANumber found = disguised_numbers(table)) refuse_values(table, found, where);
    return numbers_or_refuse(table, where);
}

py::object integer_argument(py::handle value, const std::string &who, const char *name) {
    // PyNumber_Index is operator.index: it takes int, bool and numpy's integers, and refuses 1.0,
    // '1' and None with TypeError.
    PyObject *integer = PyNumber_Index(value.ptr());
    if (integer == nullptr) {
        // Only a TypeError becomes the message naming the argument; any other error is rethrown as
        // it stands.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              who + name + " should be an integer; got " + describe(value));
    }
    // PyNumber_Index returned a new reference, which the object takes over.
    return py::reinterpret_steal<py::object>(integer);
}

}  // namespace ostrel::pyx
