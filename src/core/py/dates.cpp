#include "core/py/dates.hpp"

namespace ostrel::pyx {

py::object to_timestamp(py::handle date) {
    py::object timestamp = py::module_::import("pandas").attr("Timestamp");
    const bool integer = (PyLong_Check(date.ptr()) && !PyBool_Check(date.ptr())) ||
                         py::isinstance(date, py::module_::import("numpy").attr("integer"));
    if (integer) {
        const auto v = py::int_(py::reinterpret_borrow<py::object>(date)).cast<long long>();
        if (v >= 10000101 && v <= 99991231) return timestamp(v / 10000, (v / 100) % 100, v % 100);
    }
    return timestamp(date);
}

}  // namespace ostrel::pyx
