#include "core/py/dates.hpp"

#include "core/py/errors.hpp"

namespace ostrel::pyx {

namespace {

bool too_long(py::handle date) {
    return PyUnicode_Check(date.ptr()) && PyUnicode_GET_LENGTH(date.ptr()) > kLongestDateText;
}

}  // namespace

py::object from_yyyymmdd(long long v) {
    return py::module_::import("pandas").attr("Timestamp")(v / 10000, (v / 100) % 100, v % 100);
}

std::int64_t yyyymmdd(py::handle date) {
    return date.attr("year").cast<std::int64_t>() * 10000 +
           date.attr("month").cast<std::int64_t>() * 100 + date.attr("day").cast<std::int64_t>();
}

py::object to_timestamp(py::handle date) {
    if (too_long(date)) raise(PyExc_ValueError, shorten(date) + " is not a date");
    const bool integer = (PyLong_Check(date.ptr()) && !PyBool_Check(date.ptr())) ||
                         py::isinstance(date, py::module_::import("numpy").attr("integer"));
    if (integer) {
        const auto v = py::int_(py::reinterpret_borrow<py::object>(date)).cast<long long>();
        if (is_yyyymmdd(v)) return from_yyyymmdd(v);
    }
    return py::module_::import("pandas").attr("Timestamp")(date);
}

py::object date_argument(py::handle date, const std::string &who) {
    py::module_ np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    auto refuse = [&](const char *why) {
        raise(PyExc_ValueError,
              who + " " + shorten(date) + " is not a date" + why +
                  ": expected a YYYYMMDD integer such as 20240102, a date text such as "
                  "'2024-01-02', a date, a datetime or a pandas Timestamp");
    };
    // A number is a date only as an 8-digit YYYYMMDD integer: pandas would
    // read 2024 or 20240102.0 as nanoseconds since 1970.
    if (PyBool_Check(date.ptr()) || py::isinstance(date, np.attr("bool_"))) refuse("");
    if (PyLong_Check(date.ptr()) || py::isinstance(date, np.attr("integer"))) {
        const py::int_ number(py::reinterpret_borrow<py::object>(date));
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (overflow != 0 || !is_yyyymmdd(v)) refuse("");
        try {
            return from_yyyymmdd(v);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            refuse("");  // 20241301, 20240230
        }
    }
    const bool text = PyUnicode_Check(date.ptr());
    if (!text && !py::isinstance(date, py::module_::import("datetime").attr("date")) &&
        !py::isinstance(date, np.attr("datetime64"))) {
        refuse("");
    }
    if (too_long(date)) refuse("");
    py::object stamp;
    try {
        stamp = pd.attr("Timestamp")(date);
    } catch (py::error_already_set &e) {
        // A UnicodeEncodeError, from a text holding a lone surrogate, is one.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        refuse("");
    }
    if (stamp.is(pd.attr("NaT"))) refuse("");  // "NaT", "", np.datetime64("NaT")
    // Trading dates carry no time zone, and pandas will not compare them
    // with a time that does.
    if (!stamp.attr("tz").is_none()) refuse(" but a time in a time zone");
    return stamp;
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

}  // namespace ostrel::pyx
