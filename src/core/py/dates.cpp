#include "core/py/dates.hpp"

namespace ostrel::pyx {

py::object from_yyyymmdd(long long v) {
    return py::module_::import("pandas").attr("Timestamp")(v / 10000, (v / 100) % 100, v % 100);
}

std::int64_t yyyymmdd(py::handle date) {
    return date.attr("year").cast<std::int64_t>() * 10000 +
           date.attr("month").cast<std::int64_t>() * 100 + date.attr("day").cast<std::int64_t>();
}

py::object to_timestamp(py::handle date) {
    const bool integer = (PyLong_Check(date.ptr()) && !PyBool_Check(date.ptr())) ||
                         py::isinstance(date, py::module_::import("numpy").attr("integer"));
    if (integer) {
        const auto v = py::int_(py::reinterpret_borrow<py::object>(date)).cast<long long>();
        if (is_yyyymmdd(v)) return from_yyyymmdd(v);
    }
    return py::module_::import("pandas").attr("Timestamp")(date);
}

}  // namespace ostrel::pyx
