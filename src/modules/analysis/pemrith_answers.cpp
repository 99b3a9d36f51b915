// A data source's answers as the factor test reads them (see
// pemrith_answers.hpp).
#include "modules/analysis/pemrith_answers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/analysis/factor_test.hpp"
#include "core/analysis/neutralize.hpp"
#include "core/buffer.hpp"
#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/factor_table.hpp"
#include "core/py/names.hpp"
#include "core/py/neutralization.hpp"
#include "core/py/numbers.hpp"
#include "core/py/series.hpp"
#include "core/py/values.hpp"

namespace an = ostrel::analysis;
namespace buf = ostrel::buf;
using namespace pybind11::literals;
using ostrel::pyx::float_values;
using ostrel::pyx::frame_values;
using ostrel::pyx::raise;
using ostrel::pyx::to_array;
using ostrel::pyx::truth;

namespace ostrel::pemrith {

// How a refusal of a data source's closes begins.
std::string closes_should(const std::string &who) {
    return who + "data_source.get_close_price should answer the closes, a pandas DataFrame of "
                 "dates by stock codes (empty where it has none); ";
}

// A close table's values as numbers.  numpy refuses pd.NA (in a column of
// objects or a nullable one), which is a missing close like None; a column
// of Decimals reads as the numbers it holds.  Yes/no values are no closes:
// read as 1 and 0, they gave a return of 0 or none on every date.
py::array close_values(py::handle close, const std::string &who) {
    return ostrel::pyx::numbers_or_refuse(
        close, closes_should(who) + "its values should be closes, numbers or NaN where missing; ",
        true);
}


std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

// What an object is, for a message refusing it: "None", or its type.
std::string an_object_of(py::handle value) {
    if (value.is_none()) return "None";
    return "an object of type " + type_name(value);
}

// A data source's closes as the returns are made from them: a table of
// days by stock codes, empty where it has none, its rows in date order
// whatever order they came in.  Stamps with a time zone or a time of day
// (a vendor's 15:00 close) are the days they fall on.  None, a list or a
// dict stopped the test at an attribute it lacks; a table still indexed by
// (code, date), as velmio.get_price answers, or with columns of (field,
// code) matched no date or no stock; a day or a code twice ended in
// pandas' InvalidIndexError.
py::object close_table(py::object answer, const std::string &who) {
    const std::string should = closes_should(who);
    if (!py::isinstance(answer, refs->pd.attr("DataFrame")))
        raise(PyExc_TypeError, should + "got " + an_object_of(answer));
    py::object columns = answer.attr("columns");
    const auto column_levels = py::int_(columns.attr("nlevels")).cast<py::ssize_t>();
    if (column_levels > 1)
        raise(PyExc_ValueError, should + "its table's columns have " +
                                    std::to_string(column_levels) +
                                    " levels (a MultiIndex), not one per stock code");
    const std::string codes = ostrel::pyx::repeated_labels(columns);
    if (!codes.empty())
        raise(PyExc_ValueError, should + "its table repeats stock codes: " + codes +
                                    "; give one column per stock");
    py::object index = answer.attr("index");
    if (py::len(index) == 0) return answer;
    py::object dates = index;
    if (!py::isinstance(index, refs->pd.attr("DatetimeIndex"))) {
        const auto levels = py::int_(index.attr("nlevels")).cast<py::ssize_t>();
        if (levels > 1)
            raise(PyExc_ValueError, should + "its table has " + std::to_string(levels) +
                                        " index levels (a MultiIndex), not one of dates");
        dates = ostrel::pyx::dates_or_refuse(index, should + "its table's index is not dates (", ")");
    }
    py::object days = ostrel::pyx::stamp_days(dates, should + "its table has a row for ");
    const std::string twice = ostrel::pyx::repeated_labels(days);
    if (!twice.empty())
        raise(PyExc_ValueError, should + "its table has more than one row for a day: " + twice +
                                    "; give one row per day");
    py::object table = days.is(index) ? answer : answer.attr("set_axis")(days);
    if (!truth(days.attr("is_monotonic_increasing"))) table = table.attr("sort_index")();
    return table;
}

namespace {

// A few of a table's days, by row, as a message names them: "2020-01-05,
// 2020-01-12, 2020-01-19 and 9 more".
std::string some_days(py::handle index, const std::vector<std::int64_t> &rows) {
    constexpr std::size_t kShown = 3;
    std::string out;
    for (std::size_t k = 0; k < rows.size() && k < kShown; ++k)
        out += (k ? ", " : "") + day_text(index[py::int_(rows[k])]);
    if (rows.size() > kShown) out += " and " + std::to_string(rows.size() - kShown) + " more";
    return out;
}

}  // namespace

void require_table_codes(py::handle close_codes, py::handle table_codes) {
    // (get_indexer: isin of texts takes milliseconds for a market's codes.)
    py::array_t<std::int64_t> in_table = refs->np.attr("asarray")(
        table_codes.attr("get_indexer")(close_codes), "dtype"_a = "int64");
    py::list outside;
    const std::int64_t *at = in_table.data();
    for (py::ssize_t c = 0; c < in_table.size(); ++c)
        if (at[c] < 0) outside.append(close_codes[py::int_(c)]);
    if (py::len(outside) == 0) return;
    // Closes of other codes (000001.SZ for 000001.XSHE, codes as bytes) are
    // closes of no stock of the table: every date would be skipped for
    // missing returns, or the stocks whose codes differ left out of each.
    if (py::len(outside) == static_cast<std::size_t>(in_table.size()))
        raise(PyExc_ValueError,
              closes_should(kWho) + "its columns name none of the factor table's stocks: it "
                                    "answered closes of " +
                  ostrel::pyx::first_labels(close_codes) + " for " +
                  ostrel::pyx::first_labels(table_codes));
    log("warning", std::string(kWho) + std::to_string(py::len(outside)) + " of the " +
                       std::to_string(in_table.size()) +
                       " codes data_source.get_close_price answered closes for are no column of "
                       "the factor table, whose stocks it was asked for, and are not read: " +
                       ostrel::pyx::first_labels(outside));
}

namespace {

// The rows of a table on days within the calendar's range that it does not
// hold, where some column holds a value: a price (`prices`), or anything but
// NaN.  `values()` gives the table's numbers, asked only where such days are.
template <typename Values>
std::vector<std::int64_t> valued_rows_off_calendar(py::handle index,
                                                   const std::vector<std::int64_t> &calendar,
                                                   bool prices, const Values &values) {
    const std::vector<std::int64_t> days = nanoseconds(index);
    std::vector<std::int64_t> off =
        an::rows_off_calendar(days.data(), static_cast<std::int64_t>(days.size()), calendar.data(),
                              static_cast<std::int64_t>(calendar.size()));
    if (off.empty()) return off;
    const py::array numbers = values();
    const auto view = buf::mat<double>(numbers);
    buf::without_gil([&] { off = an::rows_with_values(view, off, prices); });
    return off;
}

// "12 days that ... (2020-01-05, ...): ...", of a table's rows `off`.
std::string off_calendar_days(py::handle index, const std::vector<std::int64_t> &off) {
    return std::to_string(off.size()) +
           " days that data_source.get_trading_dates does not hold as trading days (" +
           some_days(index, off) + "): its stamps, or the calendar's, may be a day off";
}

}  // namespace

void require_calendar_days(py::handle close, py::array values,
                           const std::vector<std::int64_t> &calendar) {
    py::object index = close.attr("index");
    const std::vector<std::int64_t> off =
        valued_rows_off_calendar(index, calendar, true, [&] { return values; });
    if (off.empty()) return;
    raise(PyExc_ValueError,
          closes_should(kWho) + "it answered closes on " + off_calendar_days(index, off));
}

void warn_values_off_calendar(py::handle table, py::handle index,
                              const std::vector<std::int64_t> &calendar) {
    const std::vector<std::int64_t> off = valued_rows_off_calendar(
        index, calendar, false, [&] { return ostrel::pyx::table_values(table, kWho); });
    if (off.empty()) return;
    log("warning", std::string(kWho) + "the factor table has values on " + off_calendar_days(index, off));
}

std::vector<std::int64_t> dates_before_delisting(py::handle close_codes, const Instruments &inst,
                                                 const std::vector<std::int64_t> &dates) {
    const auto n = static_cast<std::int64_t>(dates.size());
    std::vector<std::int64_t> out;
    out.reserve(py::len(close_codes));
    for (py::handle code : close_codes) {
        const std::int64_t p = inst.at(code);
        // A code the list does not know, or one not listed yet, is tested on
        // no date: its closes stop where they stop.
        if (p < 0 || static_cast<std::size_t>(p) >= inst.size()) {
            out.push_back(0);
            continue;
        }
        const std::int64_t off = inst.de_listed[p];
        if (off == 0) {
            out.push_back(n);
            continue;
        }
        const std::int64_t day =
            ostrel::pyx::days_from_civil(off / 10000, off / 100 % 100, off % 100) * kDayNs;
        out.push_back(std::lower_bound(dates.begin(), dates.end(), day) - dates.begin());
    }
    return out;
}

// A data source's trading dates as an ascending index of days, each once:
// the calendar's order means nothing, a stamp is the day it falls on (see
// close_table), a date listed twice is one date.  Anything but a sequence
// of dates is refused, and so are two times on one day, which are no
// calendar.
py::object trading_dates_of(py::object answer) {
    const std::string should = std::string(kWho) +
                               "data_source.get_trading_dates should answer the trading dates of "
                               "the range, a list or a pandas index of dates; ";
    py::object dates = answer;
    if (!py::isinstance(answer, refs->pd.attr("DatetimeIndex"))) {
        const bool sequence = py::isinstance<py::list>(answer) || py::isinstance<py::tuple>(answer) ||
                              py::isinstance<py::array>(answer) ||
                              py::isinstance(answer, refs->pd.attr("Index")) ||
                              py::isinstance(answer, refs->pd.attr("Series"));
        if (!sequence) raise(PyExc_TypeError, should + "got " + an_object_of(answer));
        dates = ostrel::pyx::dates_or_refuse(answer, should + "its answer holds something else (",
                                             ")");
    }
    const std::string outside = should + "its answer holds ";
    py::object days = ostrel::pyx::stamp_days(dates, outside);
    if (!truth(days.attr("is_unique"))) {
        py::object stamps = dates.attr("unique")();
        const std::string timed =
            ostrel::pyx::repeated_labels(ostrel::pyx::stamp_days(stamps, outside));
        if (!timed.empty())
            raise(PyExc_ValueError, should + "its answer has more than one time on a day: " +
                                        timed + "; give each trading date once");
        days = days.attr("unique")();
    }
    if (!truth(days.attr("is_monotonic_increasing"))) days = days.attr("sort_values")();
    return days;
}

MarketCall market_call(py::handle data_source, const char *name) {
    PyObject *own = PyObject_GetAttrString(data_source.ptr(), name);
    if (own != nullptr)
        return {py::reinterpret_steal<py::object>(own), std::string("data_source.") + name};
    // As hasattr() has it: only an AttributeError says it has none.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return {global("velmio").attr(name), std::string("velmio.") + name};
}

namespace {

// A cell of the stock list's date columns: a day (YYYYMMDD), a missing
// value, "0000-00-00", or no date.
struct ListDay {
    enum Kind { kDay, kMissing, kZero, kNone } kind;
    std::int64_t yyyymmdd = 0;
};

ListDay list_day(py::handle cell) {
    PyObject *p = cell.ptr();
    if (PyUnicode_Check(p)) {
        // The list's own form, YYYY-MM-DD, read here; any other is read by
        // velmio's reader below, a Python call a cell.
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(p, &n);
        if (s == nullptr) throw py::error_already_set();
        const auto digits = [s](int from, int count) {
            std::int64_t v = 0;
            for (int i = from; i < from + count; ++i) {
                if (s[i] < '0' || s[i] > '9') return std::int64_t{-1};
                v = v * 10 + (s[i] - '0');
            }
            return v;
        };
        if (n == 10 && s[4] == '-' && s[7] == '-') {
            const std::int64_t y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
            if (y == 0 && m == 0 && d == 0) return {ListDay::kZero};
            if (y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= ostrel::pyx::days_in_month(y, m))
                return {ListDay::kDay, y * 10000 + m * 100 + d};
            if (y >= 0 && m >= 0 && d >= 0) return {ListDay::kNone};
        }
    } else if (ostrel::pyx::missing_value(cell)) {
        return {ListDay::kMissing};
    }
    // Any other form of a date (a date, a Timestamp, a YYYYMMDD text or
    // integer) as every entry reads one.
    PyObject *day = PyObject_CallOneArg(refs->date_int.ptr(), p);
    if (day == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return {ListDay::kNone};
    }
    return {ListDay::kDay, py::reinterpret_steal<py::object>(day).cast<std::int64_t>()};
}

}  // namespace

// The stock list's dates are texts YYYY-MM-DD, "0000-00-00" (or a missing
// value) for a stock still listed; a user's may hold dates.  Read as any
// other table, a date of another form stopped the test in pandas' words, a
// repeated code made the later row win in silence, a table without a column
// ended in a KeyError.
Instruments::Instruments(py::object table, const std::string &who) {
    const std::string should =
        kWho + who +
        " should answer the stock list, a pandas DataFrame with the columns order_book_id, "
        "listed_date and de_listed_date, one row per stock, its dates YYYY-MM-DD texts or dates "
        "(\"0000-00-00\" or a missing value as the de_listed_date of a stock still listed, "
        "\"2999-12-31\" as the listed_date of one not listed yet); ";
    if (!py::isinstance(table, refs->pd.attr("DataFrame")))
        raise(PyExc_TypeError, should + "got " + an_object_of(table));
    std::string lacking;
    for (const char *name : {"order_book_id", "listed_date", "de_listed_date"})
        if (!truth(table.attr("columns").attr("__contains__")(name)))
            lacking += (lacking.empty() ? "'" : ", '") + std::string(name) + "'";
    if (!lacking.empty()) raise(PyExc_ValueError, should + "its table has no column " + lacking);
    const py::list all_codes = table["order_book_id"].attr("tolist")();
    const py::list on = table["listed_date"].attr("tolist")();
    const py::list off = table["de_listed_date"].attr("tolist")();
    const std::size_t n = py::len(all_codes);
    const auto refuse_date = [&](const char *column, py::handle code, py::handle value) {
        raise(PyExc_ValueError, should + "the " + column + " of " + ostrel::pyx::shorten(code) +
                                    " is " + ostrel::pyx::describe(value) + ", no date");
    };
    std::vector<std::size_t> later;  // not listed yet
    for (std::size_t i = 0; i < n; ++i) {
        py::handle code = all_codes[i];
        if (!PyUnicode_Check(code.ptr()))
            raise(PyExc_ValueError, should + "its order_book_id column holds " +
                                        ostrel::pyx::describe(code) + ", no stock code");
        const ListDay from = list_day(on[i]), to = list_day(off[i]);
        if (from.kind == ListDay::kZero || from.kind == ListDay::kNone)
            refuse_date("listed_date", code, on[i]);
        if (to.kind == ListDay::kNone) refuse_date("de_listed_date", code, off[i]);
        std::int64_t ns = kNoDate;  // a missing listing day: unknown
        if (from.kind == ListDay::kDay) {
            const std::int64_t y = from.yyyymmdd / 10000, m = from.yyyymmdd / 100 % 100,
                               d = from.yyyymmdd % 100;
            const std::int64_t day = ostrel::pyx::days_from_civil(y, m, d);
            // A listing after every day a timestamp holds is none yet; one
            // before them all is as long ago as the first.
            if (from.yyyymmdd == 29991231 || day > ostrel::pyx::kLastCalendarDay) {
                later.push_back(i);
                continue;
            }
            ns = std::max(day, ostrel::pyx::kFirstCalendarDay) * kDayNs;
        }
        position[code] = codes.size();
        codes.append(code);
        listed.push_back(ns);
        de_listed.push_back(to.kind == ListDay::kDay ? to.yyyymmdd : 0);
    }
    for (std::size_t k = 0; k < later.size(); ++k) position[all_codes[later[k]]] = codes.size() + k;
    if (py::len(position) != n)
        raise(PyExc_ValueError,
              should + "its table lists " +
                  ostrel::pyx::repeated_labels(refs->pd.attr("Index")(all_codes, "dtype"_a = "object")) +
                  " more than once");
    index = refs->pd.attr("Index")(codes, "dtype"_a = "object", "name"_a = "order_book_id");
    const std::size_t m = py::len(codes);
    std::vector<std::string> text(m);
    for (std::size_t i = 0; i < m; ++i) text[i] = py::str(codes[i]).cast<std::string>();
    std::vector<std::size_t> order(m);
    for (std::size_t i = 0; i < m; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&text](std::size_t a, std::size_t b) { return text[a] < text[b]; });
    rank.resize(m);
    for (std::size_t i = 0; i < m; ++i) rank[order[i]] = static_cast<std::int64_t>(i);
}

std::int64_t Instruments::at(py::handle code) const {
    PyObject *found = PyDict_GetItemWithError(position.ptr(), code.ptr());
    if (found != nullptr) return PyLong_AsLongLong(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return -1;
}

Instruments::Named Instruments::named(py::handle answer) const {
    Named out;
    std::vector<char> seen(py::len(position), 0);
    py::set unknown_texts;
    for (py::handle code : answer) {
        if (!PyUnicode_Check(code.ptr())) {
            out.unknown.append(code);
            ++out.codes;
            continue;
        }
        out.any_text = true;
        const std::int64_t p = at(code);
        if (p < 0) {
            if (unknown_texts.contains(code)) continue;
            unknown_texts.add(code);
            out.unknown.append(code);
            ++out.codes;
            continue;
        }
        if (seen[p]) continue;
        seen[p] = 1;
        ++out.codes;
        if (static_cast<std::size_t>(p) < size()) out.members.push_back(static_cast<std::int32_t>(p));
    }
    return out;
}

py::list Instruments::codes_of(const std::vector<std::int32_t> &members) const {
    py::list out(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) out[j] = codes[members[j]];
    return out;
}

std::int32_t Industries::id(py::handle value) {
    if (ostrel::pyx::no_industry(value)) return -1;
    PyObject *found = PyDict_GetItemWithError(id_of.ptr(), value.ptr());
    if (found != nullptr) return static_cast<std::int32_t>(PyLong_AsLong(found));
    if (PyErr_Occurred()) throw py::error_already_set();
    const auto k = static_cast<std::int32_t>(py::len(names));
    names.append(value);
    id_of[value] = k;
    return k;
}

namespace {

// What a data source answered, for a message refusing it: an_object_of's
// words, but a generator or another iterator is named as one.
std::string answer_of(py::handle answer) {
    if (PyGen_Check(answer.ptr())) return "a generator";
    if (PyIter_Check(answer.ptr())) return "an iterator of type " + type_name(answer);
    return an_object_of(answer);
}

// A refusal of a data source's constituent list of one date: `got` says
// what it answered.
[[noreturn]] void refuse_constituents(const std::string &got, py::handle date) {
    ostrel::pyx::raise(PyExc_TypeError,
                       std::string(kWho) +
                           "data_source.index_components should answer the index's constituent "
                           "codes on the date, a list, tuple, set, array or pandas Index or "
                           "Series of codes, or None when it has no list for the date; got " +
                           got + " for " + day_text(date));
}

// A pyarrow Array or ChunkedArray of codes as the list of its values: its
// items are pyarrow's scalars, no texts.  pyarrow is looked up only when
// already loaded, as it is when an answer is one.
py::object arrow_values(py::object answer) {
    py::object pyarrow = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("pyarrow").ptr()));
    if (!pyarrow) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return answer;
    }
    if (py::isinstance(answer, pyarrow.attr("Array")) ||
        py::isinstance(answer, pyarrow.attr("ChunkedArray")))
        return answer.attr("to_pylist")();
    return answer;
}

// A data source's constituent list of one date, as the pool is drawn from
// it: the codes in a list, tuple or set, a 1-D array, a pandas Index or a
// Series (its values), or any other iterable of them, read once.  A text
// read as codes gave its letters, a table its column labels, a dict its
// keys, and numbers (a Series of weights by code) no code at all: a pool of
// no stock on every date, without a word.  (An empty array of numbers is an
// empty list, as numpy makes one.)  An answer whose items hold no text at
// all (bytes, numbers in a list or a Series of objects) is refused as the
// pool is read (constituents_of).
void require_constituents(py::handle answer, py::handle date) {
    std::string got;
    PyObject *p = answer.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyDict_Check(p) ||
        py::isinstance(answer, refs->pd.attr("DataFrame"))) {
        got = an_object_of(answer);
    } else if (py::isinstance(answer, refs->np.attr("ndarray")) ||
               py::isinstance(answer, refs->pd.attr("Index")) ||
               py::isinstance(answer, refs->pd.attr("Series"))) {
        const bool series = py::isinstance(answer, refs->pd.attr("Series"));
        const char *what = py::isinstance(answer, refs->np.attr("ndarray")) ? "array"
                           : series                                       ? "Series"
                                                                          : "Index";
        const auto ndim = py::int_(answer.attr("ndim")).cast<py::ssize_t>();
        const std::string kind = py::str(answer.attr("dtype").attr("kind"));
        if (ndim != 1)
            got = "a " + std::to_string(ndim) + "-D " + what;
        else if (py::isinstance(answer, refs->pd.attr("MultiIndex")))
            got = "a MultiIndex";
        else if (kind.find_first_of("biufcmM") != std::string::npos && py::len(answer) > 0)
            got = std::string(series ? "a " : "an ") + what + " of " +
                  std::string(py::str(answer.attr("dtype"))) + " values";
    } else if (!py::isinstance<py::iterable>(answer)) {
        got = an_object_of(answer);
    }
    if (!got.empty()) refuse_constituents(got, date);
}

}  // namespace

// The pool a constituent list names.  A list of items none of which is a
// text (bytes, numbers) names no stock: it is refused, not read as a pool
// of no stock.
Instruments::Named constituents_of(py::handle answer, py::handle date, const Instruments &inst) {
    Instruments::Named named = inst.named(answer);
    if (named.codes > 0 && !named.any_text)
        refuse_constituents(an_object_of(answer) + " whose items hold no code text, such as " +
                                ostrel::pyx::describe(named.unknown[0]),
                            date);
    return named;
}

namespace {

// A data source's yes/no answer for the stocks asked (is_st_stock,
// is_suspended): one flag per stock, as a pandas series indexed by code
// (read by code: each stock asked in it once, in any order) or as any
// sequence of flags in the order asked, whatever its memory layout (a
// reversed or strided view, a column of a table).  Anything else is refused:
// read as a mask of the pool, it would drop the wrong stocks, or fail in
// numpy's words, naming neither the method nor the date.
std::vector<char> flags_of(py::handle answer, const py::list &asked, const char *operation,
                           py::handle date) {
    const std::size_t n = py::len(asked);
    const auto refuse = [&](const std::string &why, PyObject *type = PyExc_ValueError) {
        ostrel::pyx::raise(type,
                           std::string(kWho) + "data_source." + operation +
                               " should answer one flag per stock asked, a boolean array in the "
                               "order asked or a pandas Series indexed by stock code; " +
                               why);
    };
    const auto of_date = [&] { return " of " + day_text(date); };
    py::object flags = py::reinterpret_borrow<py::object>(answer);
    if (py::isinstance(answer, refs->pd.attr("Series"))) {
        py::object index = answer.attr("index");
        const std::string repeated = ostrel::pyx::repeated_labels(index);
        if (!repeated.empty()) refuse("its answer" + of_date() + " repeats " + repeated);
        py::object wanted = refs->pd.attr("Index")(asked, "dtype"_a = "object");
        py::object missing = wanted[wanted.attr("isin")(index).attr("__invert__")()];
        if (py::len(missing) > 0)
            refuse("its answer" + of_date() + " has no flag for " + ostrel::pyx::first_labels(missing));
        flags = answer.attr("reindex")(wanted).attr("to_numpy")();
    } else if (answer.is_none() || PyUnicode_Check(answer.ptr()) || PyBytes_Check(answer.ptr()) ||
               PyDict_Check(answer.ptr()) || PyAnySet_Check(answer.ptr()) ||
               PyIter_Check(answer.ptr()) || py::isinstance(answer, refs->pd.attr("DataFrame"))) {
        // An iterator (a generator) would be one object to numpy, not flags.
        refuse("got " + answer_of(answer) + " for " + day_text(date), PyExc_TypeError);
    }
    py::array given = refs->np.attr("asarray")(flags);
    // Flags are booleans or numbers (0 is no); a missing flag (NaN, None,
    // pd.NA) or a text is none: numpy would read NaN and "False" as yes.
    const char kind = given.dtype().kind();
    bool readable = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'O';
    if (readable && (kind == 'f' || kind == 'O')) {
        py::object isnan = refs->pd.attr("isna")(given);
        readable = !truth(isnan.attr("any")());
        if (readable && kind == 'O') {
            const py::object np_bool = refs->np.attr("bool_"), np_integer = refs->np.attr("integer");
            for (py::handle v : given.attr("ravel")())
                if (!PyBool_Check(v.ptr()) && !PyLong_Check(v.ptr()) &&
                    !py::isinstance(v, np_bool) && !py::isinstance(v, np_integer))
                    readable = false;
        }
    }
    if (!readable)
        refuse("its answer" + of_date() + " holds values that are no flags, such as a missing "
                                          "value or a text");
    py::array values = refs->np.attr("asarray")(given, "dtype"_a = "bool");
    if (values.ndim() != 1 || static_cast<std::size_t>(values.shape(0)) != n) {
        const std::string shape = values.ndim() == 1
                                      ? std::to_string(values.shape(0)) + " flags"
                                      : "flags of shape " + std::string(py::str(values.attr("shape")));
        refuse("its answer" + of_date() + " has " + shape + " for " + std::to_string(n) + " stocks");
    }
    // Strides as they are: one flag every stride bytes.
    std::vector<char> out(n);
    const auto view = values.unchecked<bool, 1>();
    for (std::size_t j = 0; j < n; ++j) out[j] = view(static_cast<py::ssize_t>(j));
    return out;
}

// A data source's answer of one date by stock, as the test takes it: a pandas
// series (or, where `tables`, a table) indexed by stock code, each stock
// once.  A dict or an array stopped the test at an attribute it lacks, a
// repeated stock in pandas' reindex, and an answer still indexed by (code,
// date) matched no stock, as if the data source had nothing on every date.
void require_by_stock(py::handle data, py::object date, const char *operation,
                      const char *expected, const char *noun, bool tables) {
    const std::string should = std::string(kWho) + "data_source." + operation + " should answer ";
    const auto day = [&date] { return std::string(py::str(date2str(date))); };
    if (!py::isinstance(data, refs->pd.attr("Series")) &&
        !(tables && py::isinstance(data, refs->pd.attr("DataFrame"))))
        ostrel::pyx::raise(PyExc_TypeError, should + expected + "; got " + an_object_of(data));
    py::object index = data.attr("index");
    const auto levels = py::int_(index.attr("nlevels")).cast<py::ssize_t>();
    if (levels > 1)
        ostrel::pyx::raise(PyExc_ValueError, should + "a " + noun + " indexed by stock code alone; its " +
                                                 noun + " of " + day() + " has " + std::to_string(levels) +
                                                 " index levels (a MultiIndex)");
    const std::string repeated = ostrel::pyx::repeated_labels(index);
    if (!repeated.empty())
        ostrel::pyx::raise(PyExc_ValueError, should + "one row per stock; its " + noun + " of " +
                                                 day() + " repeats " + repeated);
}

// Any data source: one public call per operation per date, with the pool.
class PublicFacts : public Facts {
public:
    PublicFacts(py::object source, const Instruments &instruments, Industries &industries,
                py::list dates, py::object universe, py::object style_factors)
        : source_(std::move(source)), inst_(instruments), industries_(industries),
          dates_(std::move(dates)), universe_(std::move(universe)),
          style_factors_(std::move(style_factors)) {}

    py::object constituents(std::size_t t) override {
        py::object answer = arrow_values(source_.attr("index_components")(universe_, dates_[t]));
        if (!answer.is_none()) require_constituents(answer, dates_[t]);
        return answer;
    }
    std::vector<char> st(std::size_t t, const std::vector<std::int32_t> &pool) override {
        return flags("is_st_stock", t, pool);
    }
    std::vector<char> suspended(std::size_t t, const std::vector<std::int32_t> &pool) override {
        return flags("is_suspended", t, pool);
    }
    py::object industry_tag(std::size_t t, const Pool &pool,
                            std::vector<std::int32_t> &ids) override {
        py::object tag = source_.attr("get_industry_tag")(pool.stocks(), dates_[t]);
        ids.clear();
        // None: the source has no tag for any stock of the pool.
        if (tag.is_none()) {
            ids.assign(pool.members.size(), -1);
            return tag;
        }
        require_by_stock(tag, dates_[t], "get_industry_tag",
                         "the pool's industry names, a pandas Series indexed by stock code, or None "
                         "when it has none",
                         "series", false);
        py::list aligned = tag.attr("reindex")(pool.index).attr("tolist")();
        for (py::handle v : aligned) ids.push_back(industries_.id(v));
        return tag;
    }
    py::object style_factor(std::size_t t, const Pool &pool) override {
        return source_.attr("get_style_factor")(pool.stocks(), dates_[t], style_factors_);
    }
    py::object market_cap(std::size_t t, const Pool &pool) override {
        py::object caps = source_.attr("get_market_cap")(pool.stocks(), dates_[t]);
        if (!caps.is_none())
            require_by_stock(caps, dates_[t], "get_market_cap",
                             "the pool's market caps, a pandas Series indexed by stock code, or None "
                             "when it has none",
                             "series", true);
        return caps;
    }

private:
    std::vector<char> flags(const char *operation, std::size_t t,
                            const std::vector<std::int32_t> &pool) {
        const py::list codes = inst_.codes_of(pool);
        return flags_of(source_.attr(operation)(codes, dates_[t]), codes, operation, dates_[t]);
    }

    py::object source_;
    const Instruments &inst_;
    Industries &industries_;
    py::list dates_;
    py::object universe_, style_factors_;
};

// Our own Sarvick: every fact of every tested date read at once through its
// private bulk readers, which answer what the public calls would.
class BulkFacts : public Facts {
public:
    BulkFacts(py::object source, const Instruments &instruments, Industries &industries,
              py::list dates, const std::vector<std::size_t> &wanted, py::object universe,
              bool include_st, bool market, py::object style_factors)
        : source_(std::move(source)), inst_(instruments), industries_(industries),
          dates_(std::move(dates)), style_factors_(std::move(style_factors)),
          row_(py::len(dates_), -1) {
        py::list asked;
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            row_[wanted[k]] = static_cast<std::int64_t>(k);
            asked.append(dates_[wanted[k]]);
        }
        const py::list codes = inst_.codes;
        if (!universe.is_none()) components_ = source_.attr("_index_components_on")(universe, asked);
        if (!include_st) st_ = source_.attr("_st_flags")(codes, asked);
        suspended_ = source_.attr("_suspended_flags")(codes, asked);
        py::tuple tags = source_.attr("_industry_tags")(codes, asked);
        py::list names(tags[0]);
        for (py::handle name : names) industry_id_.push_back(industries_.id(name));
        names.append(py::float_(kNaN));
        names_ = refs->np.attr("array")(names, "dtype"_a = "object");
        industry_ = py::object(tags[1]);
        if (market) market_cap_ = source_.attr("_market_caps")(codes, asked);
        asked_ = asked;
    }

    py::object constituents(std::size_t t) override { return components_[py::int_(row_[t])]; }
    std::vector<char> st(std::size_t t, const std::vector<std::int32_t> &pool) override {
        return take_flags(st_, t, pool);
    }
    std::vector<char> suspended(std::size_t t, const std::vector<std::int32_t> &pool) override {
        return take_flags(suspended_, t, pool);
    }
    py::object industry_tag(std::size_t t, const Pool &pool,
                            std::vector<std::int32_t> &ids) override {
        const auto tags = industry_.unchecked<2>();
        const std::size_t m = pool.members.size();
        py::array_t<std::int64_t> local(static_cast<py::ssize_t>(m));
        ids.clear();
        for (std::size_t j = 0; j < m; ++j) {
            const std::int32_t k = tags(row_[t], pool.members[j]);
            ids.push_back(k < 0 ? -1 : industry_id_[k]);
            local.mutable_data()[j] = k;  // -1 takes the missing name at the end
        }
        return refs->pd.attr("Series")(names_.attr("take")(local), "index"_a = pool.index,
                                       "name"_a = "first_industry_name", "dtype"_a = "object",
                                       "copy"_a = false);
    }
    py::object style_factor(std::size_t t, const Pool &pool) override {
        // Exposures are read for a stretch of dates at a time: all ten style
        // factors of every stock over years of dates would take hundreds of MB.
        // Each read scans the whole exposure table, so the stretches are as
        // few as fit in kStyleBytes each, and of even length: a test of a few
        // hundred stocks reads the table once, a daily test of two years over
        // the whole market twice, holding half its exposures at a time.
        const std::int64_t per_date =
            std::max<std::int64_t>(static_cast<std::int64_t>(inst_.size()) * kStyleDateBytes, 1);
        const std::int64_t longest = std::max<std::int64_t>(kStyleBytes / per_date, 1);
        const std::int64_t total = static_cast<std::int64_t>(py::len(asked_));
        const std::int64_t reads = (total + longest - 1) / longest;
        const std::int64_t stretch = (total + reads - 1) / reads;
        const std::int64_t chunk = row_[t] / stretch, at = row_[t] % stretch;
        if (chunk != style_chunk_) {
            // The stretch read before goes first, so that two are never held.
            style_ = py::array_t<double>();
            style_present_ = py::array_t<bool>();
            const std::int64_t from = chunk * stretch;
            py::list dates = asked_[py::slice(from, std::min<std::int64_t>(from + stretch, total), 1)];
            py::tuple block = source_.attr("_style_factors")(inst_.codes, dates, style_factors_);
            style_columns_ = refs->pd.attr("Index")(block[0]);  // once, not per date
            style_ = py::object(block[1]);
            style_present_ = py::object(block[2]);
            style_chunk_ = chunk;
        }
        const auto present = style_present_.unchecked<2>();
        const auto values = style_.unchecked<3>();
        std::vector<std::int32_t> rows;
        for (std::int32_t i : pool.members)
            if (present(at, i)) rows.push_back(i);
        // No exposures for the pool: the public call says so and answers None.
        if (rows.empty())
            return source_.attr("get_style_factor")(pool.stocks(), dates_[t], style_factors_);
        const py::ssize_t k = values.shape(2);
        py::array_t<double> out({static_cast<py::ssize_t>(rows.size()), k});
        auto o = out.mutable_unchecked<2>();
        for (std::size_t j = 0; j < rows.size(); ++j)
            for (py::ssize_t c = 0; c < k; ++c) o(j, c) = values(at, rows[j], c);
        // The pool's order is ascending codes, as the public call's rows.  A
        // pool whose every stock has exposures (most) takes the pool's own
        // index, which the test's alignments to the pool then find at once.
        py::object index = rows.size() == pool.members.size()
                               ? pool.index
                               : inst_.index.attr("take")(to_array(rows));
        return refs->pd.attr("DataFrame")(out, "index"_a = index, "columns"_a = style_columns_,
                                          "copy"_a = false);
    }
    py::object market_cap(std::size_t t, const Pool &pool) override {
        const auto caps = market_cap_.unchecked<2>();
        py::array_t<double> out(static_cast<py::ssize_t>(pool.members.size()));
        for (std::size_t j = 0; j < pool.members.size(); ++j)
            out.mutable_data()[j] = caps(row_[t], pool.members[j]);
        return series(out, pool.index, py::str("market_cap"));
    }

private:
    std::vector<char> take_flags(const py::array_t<bool> &flags, std::size_t t,
                                 const std::vector<std::int32_t> &pool) const {
        const auto f = flags.unchecked<2>();
        std::vector<char> out(pool.size());
        for (std::size_t j = 0; j < pool.size(); ++j) out[j] = f(row_[t], pool[j]);
        return out;
    }

    py::object source_;
    const Instruments &inst_;
    Industries &industries_;
    py::list dates_;
    py::object style_factors_;
    std::vector<std::int64_t> row_;  // tested date -> row of the bulk answers
    py::list asked_;                 // the dates of the bulk answers
    // A stretch's exposures: ten values and a presence flag per stock and date,
    // 16 MB at most.  On top of the blocks of the exposure table that its scan
    // leaves cached (some 50 MB for ten years of 800 stocks), a daily test
    // then peaks lower than it did reading 64 dates at a time with their copies.
    static constexpr std::int64_t kStyleBytes = 16 << 20, kStyleDateBytes = 10 * 8 + 1;
    std::int64_t style_chunk_ = -1;
    py::object components_;
    py::array_t<bool> st_, suspended_, style_present_;
    py::array_t<std::int32_t> industry_;
    std::vector<std::int32_t> industry_id_;
    py::object names_;  // the bulk answer's industry names, then NaN
    py::array_t<double> market_cap_, style_;
    py::object style_columns_;
};

}  // namespace

std::unique_ptr<Facts> public_facts(py::object source, const Instruments &instruments,
                                    Industries &industries, py::list dates, py::object universe,
                                    py::object style_factors) {
    return std::make_unique<PublicFacts>(std::move(source), instruments, industries,
                                         std::move(dates), std::move(universe),
                                         std::move(style_factors));
}

std::unique_ptr<Facts> bulk_facts(py::object source, const Instruments &instruments,
                                  Industries &industries, py::list dates,
                                  const std::vector<std::size_t> &wanted, py::object universe,
                                  bool include_st, bool market, py::object style_factors) {
    return std::make_unique<BulkFacts>(std::move(source), instruments, industries,
                                       std::move(dates), wanted, std::move(universe), include_st,
                                       market, std::move(style_factors));
}

// Our own data source while its client is velmio's own: its bulk readers then
// answer what its public calls would.  A subclass may answer differently, and
// another client is asked through the public calls alone, so either is asked
// date by date.
bool reads_in_bulk(py::handle data_source) {
    py::object sarvick;
    try {
        sarvick = py::module_::import("ostrel.analysis.sarvick").attr("Sarvick");
    } catch (py::error_already_set &) {
        return false;
    }
    return py::type::handle_of(data_source).is(sarvick) && truth(data_source.attr("_own_client")());
}

// A data source's style exposures of one date, as the fit takes them: a table
// (or one exposure as a series) indexed by stock code, each stock once and
// each exposure once.
void require_exposures(py::handle data, py::object date) {
    require_by_stock(data, date, "get_style_factor",
                     "the pool's style exposures, a pandas DataFrame indexed by stock code with one "
                     "column per style factor, or None when it has none",
                     "table", true);
    // A name answered twice (two tables joined that both hold it) would have
    // both columns fitted, or be taken twice when asked for.
    if (py::isinstance(data, refs->pd.attr("DataFrame"))) {
        const std::string twice = ostrel::pyx::repeated_labels(data.attr("columns"));
        if (!twice.empty())
            ostrel::pyx::raise(PyExc_ValueError,
                               std::string(kWho) +
                                   "data_source.get_style_factor should answer one column per style "
                                   "factor; its table of " +
                                   std::string(py::str(date2str(date))) + " repeats " + twice);
    }
}

// The style exposures a date's neutralisation needs and no stock of the pool
// has: an exposure without a finite value on the pool (the fit leaves out NaN
// and +-inf alike, so such an exposure leaves no stock to fit and the date no
// factor value to test), or one asked for that the table lacks (a data source
// may answer only the exposures it has), in the order asked.  Asked for every
// exposure (None), the data source answers those it offers: its columns are
// what was asked, in its order, and a table without any (or no table at all)
// lacks "style factors".  A stock without an exposure that others have is
// only left out of that date's fit; a column answered but not asked for is
// not fitted, and so never missing.
std::vector<std::string> missing_exposures(py::object data, py::handle pool_index,
                                           py::handle wanted) {
    py::list columns;
    std::vector<char> present;
    if (!data.is_none()) {
        if (py::isinstance(data, refs->pd.attr("Series"))) data = data.attr("to_frame")();
        py::object on_pool = data.attr("reindex")(pool_index);
        columns = py::list(on_pool.attr("columns"));
        if (py::len(columns) > 0) {
            py::array values = frame_values(on_pool);
            const auto block = buf::mat<double>(values);
            buf::without_gil([&] { present = an::columns_with_values(block); });
        }
    }
    std::vector<std::string> missing;
    if (wanted.is_none()) {
        for (std::size_t j = 0; j < present.size(); ++j)
            if (!present[j]) missing.push_back(py::str(columns[j]));
        if (present.empty()) missing.push_back("style factors");
        return missing;
    }
    for (py::handle name : wanted) {
        bool held = false, valued = true;
        for (std::size_t j = 0; j < present.size(); ++j) {
            if (!ostrel::pyx::compare(columns[j], name, Py_EQ)) continue;
            held = true;
            valued = valued && present[j];
        }
        if (!held || !valued) missing.push_back(py::str(name));
    }
    return missing;
}

// A data source's market caps on the pool, or None where they give the fit
// no cap to take: no positive finite cap of a pool stock (caps of other codes
// are no caps of the pool, and a cap of 0 has no logarithm), or no answer at
// all.  Aligned once here, the fit finds them aligned.
py::object market_caps_on_pool(py::object caps, py::handle pool_index) {
    if (caps.is_none()) return caps;
    if (!py::object(caps.attr("index")).is(pool_index)) caps = caps.attr("reindex")(pool_index);
    // A table of caps (one column) is read as the series it holds.
    py::array column = float_values(caps).attr("reshape")(-1);
    const auto values = buf::vec<double>(column);
    bool present = false;
    buf::without_gil([&] { present = an::any_logarithm(values); });
    return present ? caps : py::none();
}

// What the test asks of any data source on every run, whatever its options.
void require_data_source(py::handle source) {
    // Our class itself has every operation, but get_industry_tag needs an
    // instance: given the class, the first date would fail with pybind11's
    // list of signatures.
    if (PyType_Check(source.ptr())) {
        py::object sarvick = py::module_::import("ostrel.analysis.sarvick").attr("Sarvick");
        const int family = PyObject_IsSubclass(source.ptr(), sarvick.ptr());
        if (family < 0) throw py::error_already_set();
        if (family) {
            const std::string name = py::str(source.attr("__name__"));
            ostrel::pyx::raise(PyExc_TypeError,
                               std::string(kWho) + "data_source should be an analysis data source "
                                                   "such as Sarvick(); got the class " +
                                   name + " itself: pass an instance, " + name + "()");
        }
    }
    for (const char *name :
         {"get_trading_dates", "get_close_price", "is_suspended", "get_industry_tag"}) {
        if (!py::hasattr(source, name))
            ostrel::pyx::raise(PyExc_TypeError,
                               std::string(kWho) +
                                   "data_source should be an analysis data source such as Sarvick(), "
                                   "answering get_trading_dates, get_close_price, is_suspended and "
                                   "get_industry_tag; got " +
                                   ostrel::pyx::describe(source));
    }
}
}  // namespace ostrel::pemrith
