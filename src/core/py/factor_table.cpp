#include "core/py/factor_table.hpp"

#include "core/py/dates.hpp"
#include "core/py/errors.hpp"

namespace ostrel::pyx {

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

void require_unique(py::handle labels, const std::string &who, const char *what) {
    if (py::bool_(labels.attr("is_unique"))) return;
    constexpr py::ssize_t kShown = 5;
    py::object repeats = labels[labels.attr("duplicated")()].attr("unique")();
    const py::ssize_t n = py::len(repeats);
    std::string listed;
    for (py::ssize_t i = 0; i < n && i < kShown; ++i)
        listed += (i > 0 ? ", " : "") + shown(repeats[py::int_(i)]);
    if (n > kShown) listed += " and " + std::to_string(n - kShown) + " more";
    raise(PyExc_ValueError, who + "the factor table repeats " + what + ": " + listed +
                                "; give each once");
}

}  // namespace ostrel::pyx
