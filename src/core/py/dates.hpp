// Dates as the engine and the analysis read them: a date argument the way
// the market-data client reads it (velmio.validators.to_date, the one
// definition of a date), turned into a pandas timestamp; a table's row labels;
// and the YYYYMMDD integers the client's remote calls and instrument records
// use.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace ostrel::pyx {

namespace py = pybind11;

// Whether a number reads as a date: an 8-digit YYYYMMDD integer.  pandas
// would read 2024 or 20240102 as nanoseconds since 1970.
inline bool is_yyyymmdd(long long v) { return v >= 10000101 && v <= 99991231; }

// The longest row label read as a date.  The longest a date can be written
// ("2024-01-02T09:30:00.123456789+08:00") is well within it; pandas' parsing
// takes time growing with the square of a text's length (a 1 MB text, 20 s),
// so a longer one is refused before pandas sees it.
inline constexpr py::ssize_t kLongestDateText = 64;

// The first and last days a nanosecond timestamp holds whole, 1677-09-22 and
// 2262-04-11, as days since 1970: the days every calendar lies within.
inline constexpr std::int64_t kFirstCalendarDay = -106'751, kLastCalendarDay = 106'751;

// The days of a month of the proleptic Gregorian calendar (month 1 to 12).
int days_in_month(std::int64_t year, std::int64_t month);

// Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);

// year * 10000 + month * 100 + day of a date, a datetime or a timestamp (the
// time of day is ignored).
std::int64_t yyyymmdd(py::handle date);

// A caller's date argument as the pandas.Timestamp of its day, at midnight:
// whatever velmio's date reader accepts (a 'YYYY-MM-DD', 'YYYYMMDD' or
// 'YYYY-MM-DD HH:MM[:SS]' text, a YYYYMMDD integer, a date, a datetime, a
// Timestamp or a numpy datetime64, without a time zone), its time of day
// dropped, so that a start or an end at 09:30 means that trading day.
// Anything else is refused with the reader's ValueError "<who> <date> is not
// a date: expected ...", `who` naming the entry and the argument
// ("execute_factor: start_date").
py::object date_argument(py::handle date, const std::string &who);

// Moves a range's ends within the days a trading calendar can hold, those of
// a nanosecond timestamp (1677-09-22 to 2262-04-11): no store holds a day
// outside them, and the engine's dates are nanosecond timestamps.  A start
// before the first day reads from it (pd.Timestamp.min, whose own day is
// 1677-09-21, or 1600-01-01, is "from the beginning"), an end after the last
// up to it; the trading days the range holds are the same.  False, the ends
// left as they are, when the range lies wholly outside those days.
bool within_calendar(py::object &start, py::object &end);

// A table's row labels read as dates: integers as YYYYMMDD days (pandas
// would read 20240102 as nanoseconds since 1970), anything else as
// pandas.to_datetime reads it (texts, dates, datetimes, timestamps).  The
// result is a DatetimeIndex with the labels' name.  A label that is no date
// raises ValueError: pandas' own, or one naming the integer or the missing
// date (NaT) found.
py::object to_datetime_index(py::handle index);

// to_datetime_index of `labels`, or a ValueError (raised from the reader's
// ValueError or TypeError) whose message is `before`, why they are no dates,
// then `after`: why is the reader's message, its first line shortened
// (pandas' may run on with advice on formats, and quotes a label however
// long).
py::object dates_or_refuse(py::handle labels, const std::string &before, const std::string &after);

// The days of a DatetimeIndex's stamps as a data source's answer means
// them.  A stamp without a zone is the day of its wall-clock time (a close
// stamped 2020-01-02 15:00 is of 2020-01-02).  A zoned stamp at midnight of
// its own zone is the day written (00:00Z, 00:00+09:00: how vendors write
// dates); any other zoned stamp is an instant, of the day it falls on at the
// exchange, in Asia/Shanghai: 15:00+08:00, 07:00Z and, as epoch stamps read
// in UTC have it, 16:00Z of the day before are all of that day.  The days
// keep the index's unit and name; `dates` itself when it holds days without
// a zone.  A day outside those a calendar holds (1677-09-22 to 2262-04-11),
// or NaT, raises ValueError, `outside` followed by that day and why.
py::object stamp_days(py::handle dates, const std::string &outside);

}  // namespace ostrel::pyx
