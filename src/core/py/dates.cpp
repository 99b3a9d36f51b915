#include "core/py/dates.hpp"

#include <pybind11/numpy.h>

#include "core/py/errors.hpp"
#include "core/py/values.hpp"

namespace ostrel::pyx {

using namespace pybind11::literals;

std::int64_t yyyymmdd(py::handle date) {
    return date.attr("year").cast<std::int64_t>() * 10000 +
           date.attr("month").cast<std::int64_t>() * 100 + date.attr("day").cast<std::int64_t>();
}

py::object date_argument(py::handle date, const std::string &who) {
    // velmio reads every date it is given; the engine hands its dates on to
    // it, so reading them any other way here would accept what it refuses.
    py::object day = py::module_::import("velmio.validators").attr("to_date")(date, who);
    return py::module_::import("pandas").attr("Timestamp")(day);
}

bool within_calendar(py::object &start, py::object &end) {
    py::object timestamp = py::module_::import("pandas").attr("Timestamp");
    py::object first = timestamp.attr("min").attr("ceil")("D");
    py::object last = timestamp.attr("max").attr("floor")("D");
    if (compare(end, first, Py_LT) || compare(start, last, Py_GT)) return false;
    if (compare(start, first, Py_LT)) start = first;
    if (compare(end, last, Py_GT)) end = last;
    return true;
}

py::object to_datetime_index(py::handle index) {
    py::object pd = py::module_::import("pandas");
    py::object labels = pd.attr("Index")(index);
    py::object dates;
    if (py::str(labels.attr("inferred_type")).cast<std::string>() == "integer") {
        py::list year, month, day;
        for (py::handle label : labels) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(
                py::int_(py::reinterpret_borrow<py::object>(label)).ptr(), &overflow);
            if (overflow != 0 || !is_yyyymmdd(v))
                raise(PyExc_ValueError, shorten(label) + " is not a YYYYMMDD date");
            year.append(v / 10000);
            month.append((v / 100) % 100);
            day.append(v % 100);
        }
        py::dict parts;
        parts["year"] = year;
        parts["month"] = month;
        parts["day"] = day;
        // pandas' ValueError for a day that does not exist, such as 20240230.
        dates = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(parts),
                                         py::arg("name") = labels.attr("name"));
    } else {
        if (py::str(labels.attr("inferred_type")).cast<std::string>() == "string") {
            // As for a date argument: a text too long to be a date is refused
            // before pandas' parsing, whose time grows with its square.
            py::object lengths = labels.attr("str").attr("len")();
            if (py::bool_(lengths.attr("__gt__")(kLongestDateText).attr("any")()))
                raise(PyExc_ValueError,
                      shorten(labels[lengths.attr("argmax")()]) + " is not a date");
        }
        dates = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(labels));
    }
    if (py::bool_(dates.attr("hasnans"))) {
        py::object at = dates.attr("isna")().attr("argmax")();
        raise(PyExc_ValueError, shorten(labels[at]) + " is not a date");
    }
    return dates;
}

py::object stamp_days(py::handle dates) {
    py::object days = py::reinterpret_borrow<py::object>(dates);
    if (!days.attr("tz").is_none()) days = days.attr("tz_localize")(py::none());
    // Times of day are looked for in the stamps' nanoseconds: normalize()
    // and a comparison would cost a whole close table's read of many dates.
    const py::array_t<std::int64_t, py::array::c_style> ns(
        py::module_::import("numpy")
            .attr("asarray")(days.attr("to_numpy")("dtype"_a = "datetime64[ns]"))
            .attr("view")("int64"));
    constexpr std::int64_t kDay = 86'400'000'000'000;
    const std::int64_t *v = ns.data();
    for (py::ssize_t i = 0, n = ns.size(); i < n; ++i)
        if (v[i] % kDay != 0) return days.attr("normalize")();
    return days;
}

py::object dates_or_refuse(py::handle labels, const std::string &before, const std::string &after) {
    try {
        return to_datetime_index(labels);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        constexpr py::ssize_t kLongest = 200;  // characters of the reader's message
        const std::string why = clip(py::str(e.value()).attr("split")("\n")[py::int_(0)], kLongest);
        const std::string message = before + why + after;
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

}  // namespace ostrel::pyx
