// Dates as the analysis reads them: whatever the market-data client accepts
// (texts, YYYYMMDD integers, date and datetime objects, timestamps), turned
// into pandas timestamps, and the YYYYMMDD integers the client's remote calls
// and instrument records use.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace ostrel::pyx {

namespace py = pybind11;

// Whether a number reads as a date: an 8-digit YYYYMMDD integer.  pandas
// would read 2024 or 20240102 as nanoseconds since 1970.
inline bool is_yyyymmdd(long long v) { return v >= 10000101 && v <= 99991231; }

// pandas.Timestamp of the YYYYMMDD integer v (pandas' ValueError for a day
// that does not exist, such as 20240230).
py::object from_yyyymmdd(long long v);

// year * 10000 + month * 100 + day of a date, a datetime or a timestamp (the
// time of day is ignored).
std::int64_t yyyymmdd(py::handle date);

// pandas.Timestamp(date), except that an 8-digit integer is a YYYYMMDD date,
// not nanoseconds since 1970.
py::object to_timestamp(py::handle date);

}  // namespace ostrel::pyx

namespace ostrel::pyx {

// A table's row labels read as dates, the way a date argument is read:
// integers as YYYYMMDD days (pandas would read 20240102 as nanoseconds since
// 1970), anything else as pandas.to_datetime reads it (texts, dates,
// datetimes, timestamps).  The result is a DatetimeIndex with the labels'
// name.  A label that is no date raises ValueError: pandas' own, or one
// naming the integer or the missing date (NaT) found.
py::object to_datetime_index(py::handle index);

}  // namespace ostrel::pyx
