// Dates as the analysis reads them: whatever the market-data client accepts
// (texts, YYYYMMDD integers, date and datetime objects, timestamps), turned
// into pandas timestamps.
#pragma once

#include <pybind11/pybind11.h>

namespace ostrel::pyx {

namespace py = pybind11;

// pandas.Timestamp(date), except that an 8-digit integer is a YYYYMMDD date,
// not nanoseconds since 1970.
py::object to_timestamp(py::handle date);

}  // namespace ostrel::pyx
