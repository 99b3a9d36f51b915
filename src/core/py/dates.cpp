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

namespace ostrel::pyx {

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
            if (overflow != 0 || !is_yyyymmdd(v)) {
                PyErr_SetString(PyExc_ValueError,
                                (std::string(py::repr(label)) + " is not a YYYYMMDD date").c_str());
                throw py::error_already_set();
            }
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
        dates = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(labels));
    }
    if (py::bool_(dates.attr("hasnans"))) {
        py::object at = dates.attr("isna")().attr("argmax")();
        PyErr_SetString(PyExc_ValueError,
                        (std::string(py::repr(labels[at])) + " is not a date").c_str());
        throw py::error_already_set();
    }
    return dates;
}

}  // namespace ostrel::pyx
