// A factor table as both entries of the factor test take it: rows indexed by
// plain days, one column per instrument, each date and each instrument once.
// The checks here refuse what pandas would otherwise stumble over later, far
// from the cause ("cannot reindex on an axis with duplicate labels"), or
// quietly get wrong (a table stamped 09:30 matches no trading day).  Each
// refusal is a ValueError whose message starts with `who`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace ostrel::pyx {

namespace py = pybind11;

// Refuses dates (a DatetimeIndex) with a time zone or a time of day.
void require_days(py::handle dates, const std::string &who);

// A table's row labels as the days they stand for (to_datetime_index of
// core/py/dates.hpp), refused when they are no dates, are not plain days, or
// repeat a day.
py::object factor_dates(py::handle index, const std::string &who);

// Refuses labels that repeat, naming the first few repeated ones; `what`
// says what the labels are ("dates" or "columns").
void require_unique(py::handle labels, const std::string &who, const char *what);

}  // namespace ostrel::pyx
