#include "core/py/dates.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/py/errors.hpp"
#include "core/py/values.hpp"

namespace ostrel::pyx {

using namespace pybind11::literals;

int days_in_month(std::int64_t year, std::int64_t month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // H. Hinnant's days_from_civil: years counted from March, in eras of 400.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yoe = year - era * 400;
    const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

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

namespace {

// A number label as a YYYYMMDD day: an integer, or a float holding a whole
// number, as pandas gives an integer column with a gap (20190102.0).
// `floating`: numpy's floating type, whose float32 is no Python float.
long long yyyymmdd_label(py::handle label, py::handle floating) {
    long long v = 0;
    bool whole = true;
    if (PyFloat_Check(label.ptr()) || py::isinstance(label, floating)) {
        const double x = py::float_(py::reinterpret_borrow<py::object>(label));
        whole = std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15;
        v = whole ? static_cast<long long>(x) : 0;
    } else {
        int overflow = 0;
        v = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(label)).ptr(),
                                         &overflow);
        whole = overflow == 0;
    }
    if (!whole || !is_yyyymmdd(v)) raise(PyExc_ValueError, shorten(label) + " is not a YYYYMMDD date");
    return v;
}

}  // namespace

py::object to_datetime_index(py::handle index) {
    py::object pd = py::module_::import("pandas");
    py::object labels = pd.attr("Index")(index);
    py::object dates;
    // Numbers are YYYYMMDD days: pandas would read 20190102 (or 20190102.0)
    // as nanoseconds since 1970, and so every day as 1970-01-01.
    const std::string kind = py::str(labels.attr("inferred_type"));
    if (kind == "integer" || kind == "floating" || kind == "mixed-integer-float") {
        py::list year, month, day;
        py::object floating = py::module_::import("numpy").attr("floating");
        for (py::handle label : labels) {
            const long long v = yyyymmdd_label(label, floating);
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

namespace {

// The exchange whose trading days a stamp's instant is read on.
constexpr const char *kExchangeZone = "Asia/Shanghai";

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The stamps of a DatetimeIndex as integers of its own unit, and that unit's
// count in a day.
struct Ticks {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> values;
    std::int64_t per_day;
};

Ticks ticks_of(py::handle stamps) {
    const std::string unit = py::str(stamps.attr("unit"));
    const std::int64_t per_second = unit == "s" ? 1 : unit == "ms" ? 1'000 : unit == "us" ? 1'000'000
                                                                                         : 1'000'000'000;
    return {py::object(stamps.attr("asi8")), 86'400 * per_second};
}

}  // namespace

py::object stamp_days(py::handle dates, const std::string &outside) {
    py::object stamps = py::reinterpret_borrow<py::object>(dates);
    const bool zoned = !stamps.attr("tz").is_none();
    py::object wall = zoned ? stamps.attr("tz_localize")(py::none()) : stamps;
    const Ticks own = ticks_of(wall);
    const std::int64_t *v = own.values.data(), per_day = own.per_day;
    const py::ssize_t n = own.values.size();
    // Times of day are looked for in the integers: normalize() and a
    // comparison would cost a whole close table's read of many dates.
    bool timed = false;
    for (py::ssize_t i = 0; i < n && !timed; ++i) timed = v[i] % per_day != 0;
    std::vector<std::int64_t> day(static_cast<std::size_t>(n));
    if (!timed) {
        for (py::ssize_t i = 0; i < n; ++i) day[i] = v[i] / per_day;
    } else {
        // A zoned stamp at its own midnight is the day written; any other is
        // an instant, of the day it falls on at the exchange.  An epoch
        // stamp read in UTC puts a Shanghai date at 16:00 the day before.
        Ticks exchange{};
        if (zoned)
            exchange = ticks_of(stamps.attr("tz_convert")(kExchangeZone).attr("tz_localize")(py::none()));
        for (py::ssize_t i = 0; i < n; ++i) {
            const std::int64_t at = zoned && v[i] % per_day != 0 ? exchange.values.data()[i] : v[i];
            day[i] = floor_div(at, per_day);
        }
    }
    constexpr std::int64_t kNaT = std::numeric_limits<std::int64_t>::min();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (v[i] == kNaT) raise(PyExc_ValueError, outside + "NaT, which is no date");
        if (day[i] < kFirstCalendarDay || day[i] > kLastCalendarDay)
            raise(PyExc_ValueError,
                  outside + std::string(py::str(py::module_::import("numpy").attr("datetime64")(
                                day[i], "D"))) +
                      ", a day outside those a calendar holds (1677-09-22 to 2262-04-11)");
    }
    if (!timed) return wall;
    py::array_t<std::int64_t> starts(n);
    for (py::ssize_t i = 0; i < n; ++i) starts.mutable_data()[i] = day[i] * per_day;
    const std::string unit = py::str(wall.attr("unit"));
    return py::module_::import("pandas").attr("DatetimeIndex")(
        starts.attr("view")("datetime64[" + unit + "]"), "name"_a = wall.attr("name"));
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
