// A factor table as both entries of the factor test take it: rows indexed by
// plain days, one column per instrument labelled by its code, each date and
// each instrument once, numbers for values; and the integers they take beside
// it.  The checks here refuse what pandas would otherwise stumble over later,
// far from the cause ("cannot reindex on an axis with duplicate labels"), or
// quietly get wrong (a table stamped 09:30 matches no trading day).  Each
// refusal of a table is a ValueError whose message starts with `who`.
#pragma once

#include <pybind11/numpy.h>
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

// The first few labels of a sequence, as a message lists them ("'A', 'B' and
// 3 more").
std::string first_labels(py::handle labels);

// The first few labels that repeat, listed as first_labels lists them; empty
// when each label is there once.
std::string repeated_labels(py::handle labels);

// Refuses labels that repeat, naming the first few repeated ones; `what`
// says what the labels are ("dates" or "columns").
void require_unique(py::handle labels, const std::string &who, const char *what);

// Refuses columns that cannot be stock codes: a MultiIndex, or a label that
// is not a text (None, NaN, a number), which no stock is known by.
void require_codes(py::handle columns, const std::string &who);

// The table's values as a float64 array (rows x columns) the views of
// core/buffer.hpp can read.  Missing markers of an object column (None,
// pd.NA, pd.NaT, NaN) read as NaN, as those of a nullable float column do; a
// value that is no number (a text that reads as none, a date, numpy's dates,
// durations and complex numbers, a number no float holds) is refused, naming
// its column, and so is a column of dates, durations or complex numbers,
// naming its type (core/py/numbers.hpp).
py::array table_values(py::handle table, const std::string &who);

// The same for a table that needs no look for numpy's disguised numbers
// (a data source's closes, read whole for thousands of columns): its values
// as frame_values reads them, or, where numpy refuses one (pd.NA), as
// cell_numbers does.  A value that is no number raises ValueError, `where`
// then "column <label> holds <value>".  With `flags`, so do yes/no values
// and numpy's disguised numbers (disguised_numbers).
py::array numbers_or_refuse(py::handle table, const std::string &where, bool flags = false);

// An integer argument beside the table (an interval, a number of groups, a
// shift): any integer, numpy's included (operator.index), as a Python int.
// Anything else (1.0, '1', None) is a TypeError naming the argument `name`.
py::object integer_argument(py::handle value, const std::string &who, const char *name);

}  // namespace ostrel::pyx
