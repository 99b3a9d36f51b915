// ostrel.analysis.sarvick: Sarvick, the data source through which the factor
// test reads market data.  Each method asks the market-data client one
// question (two for the change rates) and shapes the answer; any other
// attribute is the client's own.  The client is looked up as this module's
// global `velmio` at every call, so it can be replaced as a whole.
//
// Every date argument is read as the client and the engine read it (velmio's
// one date reader), and refused with its message, naming the method and the
// argument.  Dates the client is handed go to it as the caller gave them: the
// client reads them the same way.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/names.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/values.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using ostrel::pyx::one_list;
using ostrel::pyx::PyClass;
using ostrel::pyx::truth;

namespace {

struct Refs {
    py::dict globals;  // the module's namespace
    py::object pd, np;
};
Refs *refs = nullptr;

py::object global(const char *name) { return ostrel::pyx::lookup(refs->globals, name); }
py::object client() { return global("velmio"); }
py::object remote() { return client().attr("client").attr("get_client")(); }

// One flag per id, in the order given, as a boolean array even when there is
// no id: the analysis inverts the flags and masks its pool with them.
template <typename Flag>
py::array_t<bool> flags(py::handle order_book_ids, Flag &&flag) {
    std::vector<char> out;
    for (py::handle id : order_book_ids) out.push_back(flag(id) ? 1 : 0);
    py::array_t<bool> array(static_cast<py::ssize_t>(out.size()));
    bool *data = array.mutable_data();
    for (std::size_t i = 0; i < out.size(); ++i) data[i] = out[i] != 0;
    return array;
}

// The day of a date argument as a pandas Timestamp at midnight; anything
// the reader refuses raises "Sarvick.<method>: <argument> <value> is not a
// date: expected ...".  pandas alone would read 20240102 as nanoseconds in
// 1970, and '02/01/2024' as 1 February.
py::object day(py::handle date, const char *method, const char *argument) {
    return ostrel::pyx::date_argument(date, std::string("Sarvick.") + method + ": " + argument);
}

// The day of a date argument as the YYYYMMDD integer of the remote calls.
py::int_ day_int(py::handle date, const char *method, const char *argument) {
    return py::int_(ostrel::pyx::yyyymmdd(day(date, method, argument)));
}

py::object get_trading_dates(py::object start, py::object end) {
    day(start, "get_trading_dates", "start");
    day(end, "get_trading_dates", "end");
    return refs->pd.attr("to_datetime")(client().attr("get_trading_dates")(start, end));
}

py::object is_st_stock(py::object order_book_ids, py::object date) {
    const py::int_ d = day_int(date, "is_st_stock", "date");
    // One code as text is a list of that code, as for is_suspended: iterated
    // as it is, its characters were looked up in the answer ("KeyError '0'").
    order_book_ids = one_list(order_book_ids);
    py::object data = remote().attr("execute")("get_st_days", order_book_ids, d, d);
    return flags(order_book_ids, [&](py::handle id) { return truth(data[id]); });
}

py::object get_close_price(py::object order_book_ids, py::object start_date,
                           py::object end_date) {
    day(start_date, "get_close_price", "start_date");
    day(end_date, "get_close_price", "end_date");
    py::object price = client().attr("get_price")(order_book_ids, start_date, end_date,
                                                  "fields"_a = "close", "adjust_type"_a = "post",
                                                  "expect_df"_a = true);
    if (price.is_none()) return refs->pd.attr("DataFrame")();
    return price[py::str("close")].attr("unstack")("order_book_id");
}

py::object is_new_stock(py::object order_book_id, py::object date) {
    py::object today = day(date, "is_new_stock", "date");
    // The question is about one stock the market data knows: the client
    // answers a list with a list of records, and an unknown code with None.
    const char *who = "Sarvick.is_new_stock: order_book_id ";
    if (!py::isinstance<py::str>(order_book_id))
        ostrel::pyx::raise(PyExc_ValueError, who + ostrel::pyx::shorten(order_book_id) +
                                                 " is not one code: expected the code of one "
                                                 "stock as text, such as '000001.XSHE'");
    py::object record = client().attr("instruments")(order_book_id);
    if (record.is_none())
        ostrel::pyx::raise(PyExc_ValueError, who + ostrel::pyx::shorten(order_book_id) +
                                                 " is not a code the market data knows: expected "
                                                 "the code of one of its stocks, such as "
                                                 "'000001.XSHE'");
    py::object listed = refs->pd.attr("Timestamp")(record.attr("listed_date"));
    py::object age = today - listed;
    return py::bool_(py::object(age.attr("days")) < py::int_(180));
}

py::object is_suspended(py::object order_book_ids, py::object date) {
    const py::int_ d = day_int(date, "is_suspended", "date");
    order_book_ids = one_list(order_book_ids);
    py::object result = remote().attr("execute")("get_suspended_days", order_book_ids, d, d);
    py::set suspended;
    for (py::handle item : result.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (truth(pair[1])) suspended.add(pair[0]);
    }
    return flags(order_book_ids, [&](py::handle id) { return suspended.contains(id); });
}

py::object get_industry_tag(py::object, py::object order_book_ids, py::object date) {
    py::object when = day(date, "get_industry_tag", "date");
    py::object table = client().attr("get_instrument_industry")(order_book_ids,
                                                                "source"_a = "citics_2019",
                                                                "date"_a = when);
    return table[py::str("first_industry_name")];
}

py::object get_price_change_rate(py::object stocks, py::object start_date, py::object end_date) {
    day(start_date, "get_price_change_rate", "start_date");
    day(end_date, "get_price_change_rate", "end_date");
    stocks = one_list(stocks);
    py::object velmio = client();
    py::object previous = velmio.attr("get_previous_trading_date")(start_date);
    py::object close = velmio.attr("get_price")(stocks, previous, end_date, "fields"_a = "close",
                                               "adjust_type"_a = "post");
    // No prices (codes the market data does not know, a range before their
    // listing) are no changes: an empty table, as get_close_price answers.
    if (close.is_none()) return refs->pd.attr("DataFrame")();
    // A suspended day has no close of its own: the change runs from the last
    // close before it.  pct_change no longer fills by itself.
    py::object change = close.attr("ffill")().attr("pct_change")("axis"_a = 0);
    return change.attr("iloc")[py::slice(1, {}, {})];
}

py::object get_combined_index_components(py::object index_name, py::object start_date,
                                         py::object end_date) {
    py::object first = day(start_date, "get_combined_index_components", "start_date");
    const py::int_ last = day_int(end_date, "get_combined_index_components", "end_date");
    py::object data = remote().attr("execute")(
        "__internal__index_components", "index_name"_a = index_name,
        "start_date"_a = py::int_(ostrel::pyx::yyyymmdd(first)), "end_date"_a = last);
    py::set ids;
    if (!truth(data) ||
        refs->pd.attr("Timestamp")(data[py::int_(0)][py::str("trade_date")]) > first) {
        // Before the index's first snapshot the client knows no constituents.
        py::object first = client().attr("index_components")(index_name, start_date);
        if (!first.is_none()) ids = py::set(first);
    }
    for (py::handle record : data)
        for (py::handle id : record[py::str("component_ids")]) ids.add(id);
    return py::module_::import("builtins").attr("sorted")(ids);
}

py::object get_style_factor(py::object stocks, py::object date, py::object factors) {
    day(date, "get_style_factor", "date");
    py::object df = client().attr("get_style_factor_exposure")(stocks, date, date, factors);
    if (df.is_none()) {
        // The root logger itself: the module-level logging functions would
        // configure logging on the caller's behalf.
        global("logging").attr("getLogger")().attr("warning")(
            py::str("got none style factors at date: {}, ignore.").format(date));
        return py::none();
    }
    // The client's own table, indexed by id alone (reset_index's inplace is
    // on its way out of pandas).
    df.attr("index") = df.attr("index").attr("droplevel")("date");
    return df;
}

py::object get_market_cap(py::object stocks, py::object date) {
    day(date, "get_market_cap", "date");
    py::object df = client().attr("get_factor")(stocks, "market_cap", date, date,
                                                "expect_df"_a = true);
    // No answer is no capitalisation: an empty series, which the analysis
    // finds all missing and so skips the date.
    if (df.is_none())
        return refs->pd.attr("Series")("dtype"_a = "float64", "name"_a = "market_cap");
    return df[py::str("market_cap")].attr("droplevel")("date");
}

// ---------------------------------------------------------------- bulk readers
//
// What the public methods answer date by date, for many dates at once: one
// request over the dates' range, or on the dates alone where reading every
// day between would cost most, instead of one per date.  The factor test
// uses them for its own Sarvick while its client is velmio's own
// (own_client); each then answers, for every date and id, exactly what the
// public method gives for that id on that date.

// Whether the bulk readers answer what the public methods would: the client
// is velmio or passes its attributes through (a wrapper that counts calls),
// reaching velmio's private readers and so velmio's store, and velmio's public
// calls are still its own.  A stand-in client, or a call replaced on velmio,
// would answer the public methods differently from the store the bulk readers
// read.
bool own_client() {
    py::object history, api;
    try {
        history = py::module_::import("velmio._history");
        api = py::module_::import("velmio._api");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return false;
    }
    if (!py::getattr(client(), "_history", py::none()).is(history)) return false;
    return ostrel::pyx::same_members(py::module_::import("velmio"), api,
                                     {"get_trading_dates", "get_price", "index_components",
                                      "get_instrument_industry", "get_factor",
                                      "get_style_factor_exposure"});
}

py::object earliest(py::handle dates) { return py::module_::import("builtins").attr("min")(dates); }
py::object latest(py::handle dates) { return py::module_::import("builtins").attr("max")(dates); }

std::vector<std::int64_t> yyyymmdd(py::handle dates) {
    std::vector<std::int64_t> out;
    for (py::handle d : dates) out.push_back(ostrel::pyx::yyyymmdd(refs->pd.attr("Timestamp")(d)));
    return out;
}

// get_close_price, read as the table it answers without going through the
// client's long (id, date) form.
py::object close_price(py::object order_book_ids, py::object start_date, py::object end_date) {
    py::object price = client().attr("get_price")(order_book_ids, start_date, end_date,
                                                  "fields"_a = "close", "adjust_type"_a = "post");
    if (price.is_none()) return refs->pd.attr("DataFrame")();
    return price;
}

// index_components(index_name, date) for each date.
py::list index_components_on(py::object index_name, py::object dates) {
    py::list out;
    if (py::len(dates) == 0) return out;
    py::object velmio = client();
    py::dict ranged = velmio.attr("index_components")(index_name, "start_date"_a = earliest(dates),
                                                      "end_date"_a = latest(dates));
    py::object trading = py::set(velmio.attr("get_trading_dates")(earliest(dates), latest(dates)));
    for (py::handle d : dates) {
        py::object day = refs->pd.attr("Timestamp")(d);
        if (ranged.contains(day)) {
            out.append(ranged[day]);
        } else if (trading.contains(day)) {
            out.append(py::none());  // a trading date before the first constituent list
        } else {
            out.append(velmio.attr("index_components")(index_name, d));
        }
    }
    return out;
}

// Flags (dates x ids) from a server answer {id: [YYYYMMDD of each flagged day]},
// `day` the YYYYMMDD of each date.  Each id's flagged days are looked up among
// the dates, as a set of them would be asked for each date.
template <typename Days>
py::array_t<bool> day_flags(py::handle order_book_ids, const std::vector<std::int64_t> &day,
                            Days &&days_of) {
    const py::ssize_t n = py::len(order_book_ids);
    py::array_t<bool> out({static_cast<py::ssize_t>(day.size()), n});
    auto f = out.mutable_unchecked<2>();
    for (py::ssize_t d = 0; d < f.shape(0); ++d)
        for (py::ssize_t i = 0; i < n; ++i) f(d, i) = false;
    py::dict rows_of;  // YYYYMMDD -> the rows of that date
    for (py::ssize_t d = 0; d < f.shape(0); ++d) {
        py::int_ key(day[d]);
        if (!rows_of.contains(key)) rows_of[key] = py::list();
        rows_of[key].cast<py::list>().append(d);
    }
    py::ssize_t i = 0;
    for (py::handle id : order_book_ids) {
        py::object flagged = days_of(id);
        if (!flagged.is_none()) {
            for (py::handle x : py::set(flagged)) {
                PyObject *rows = PyDict_GetItemWithError(rows_of.ptr(), x.ptr());
                if (rows == nullptr) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    continue;
                }
                for (py::handle r : py::reinterpret_borrow<py::list>(rows))
                    f(r.cast<py::ssize_t>(), i) = true;
            }
        }
        ++i;
    }
    return out;
}

py::object st_flags(py::object order_book_ids, py::object dates) {
    py::object data = py::none();
    if (py::len(dates) > 0 && py::len(order_book_ids) > 0) {
        py::object ensure_date_int = global("ensure_date_int");
        data = remote().attr("execute")("get_st_days", order_book_ids,
                                        ensure_date_int(earliest(dates)), ensure_date_int(latest(dates)));
    }
    return day_flags(order_book_ids, yyyymmdd(dates), [&](py::handle id) {
        return data.is_none() ? py::object(py::none()) : py::object(data[id]);
    });
}

py::object suspended_flags(py::object order_book_ids, py::object dates) {
    py::dict data;
    const std::vector<std::int64_t> day = yyyymmdd(dates);
    if (!day.empty() && py::len(order_book_ids) > 0) {
        data = remote().attr("execute")("get_suspended_days", order_book_ids,
                                        *std::min_element(day.begin(), day.end()),
                                        *std::max_element(day.begin(), day.end()));
    }
    return day_flags(order_book_ids, day, [&](py::handle id) {
        return data.contains(id) ? py::object(data[id]) : py::object(py::none());
    });
}

// get_industry_tag(ids, date) for each date: (names, ids (dates x ids) of
// those names, -1 where the id has no industry that date).
py::tuple industry_tags(py::object order_book_ids, py::object dates) {
    const py::ssize_t nd = py::len(dates), n = py::len(order_book_ids);
    py::array_t<std::int32_t> out({nd, n});
    auto tag = out.mutable_unchecked<2>();
    for (py::ssize_t d = 0; d < nd; ++d)
        for (py::ssize_t i = 0; i < n; ++i) tag(d, i) = -1;
    py::list names;
    if (nd == 0 || n == 0) return py::make_tuple(names, out);
    std::vector<std::int64_t> day;
    for (py::handle d : dates)
        day.push_back(py::object(refs->pd.attr("Timestamp")(d).attr("toordinal")()).cast<std::int64_t>());
    py::dict id_of;
    // Through the client, as every other read: velmio's own periods reader.
    py::object rows = client().attr("_history").attr("industry_periods")(
        order_book_ids, "citics_2019", earliest(dates), latest(dates));
    // Rows come by id, then start date: a later period overwrites an earlier
    // one where they overlap, as the per-date answer takes the newest.
    for (py::handle row : rows) {
        const auto k = row[py::int_(0)].cast<py::ssize_t>();
        const auto start = py::object(row[py::int_(1)].attr("toordinal")()).cast<std::int64_t>();
        py::object end_date = row[py::int_(2)];
        const std::int64_t end = end_date.is_none()
                                     ? std::numeric_limits<std::int64_t>::max()
                                     : py::object(end_date.attr("toordinal")()).cast<std::int64_t>();
        py::object name = row[py::int_(3)];
        std::int32_t id = -1;
        if (!name.is_none()) {
            if (!id_of.contains(name)) {
                id_of[name] = py::len(names);
                names.append(name);
            }
            id = id_of[name].cast<std::int32_t>();
        }
        for (py::ssize_t d = 0; d < nd; ++d)
            if (start <= day[d] && day[d] <= end) tag(d, k) = id;
    }
    return py::make_tuple(names, out);
}

// get_market_cap(ids, date) for each date, reindexed to the ids: dates x ids.
// Read on those dates alone: a monthly test over ten years asks for some 120
// dates, not the 2,400 of its range.
py::object market_caps(py::object order_book_ids, py::object dates) {
    return client().attr("_history").attr("field_on_dates")(order_book_ids, "market_cap", dates);
}

// get_style_factor(ids, date, factors) for each date: (columns, values
// (dates x ids x columns), present (dates x ids): the id has a row that date),
// read on those dates alone.
py::tuple style_factors(py::object order_book_ids, py::object dates, py::object factors) {
    return client().attr("_history").attr("style_exposures_on")(order_book_ids, dates, factors);
}

}  // namespace

OSTREL_MODULE(sarvick, m) {
    refs = new Refs();
    refs->globals = m.attr("__dict__");
    refs->pd = py::module_::import("pandas");
    refs->np = py::module_::import("numpy");
    m.attr("velmio") = py::module_::import("velmio");
    m.attr("logging") = py::module_::import("logging");
    m.attr("pd") = refs->pd;
    m.attr("np") = refs->np;
    m.attr("ensure_date_int") = py::module_::import("velmio.validators").attr("ensure_date_int");

    PyClass cls(m, "Sarvick", py::make_tuple());
    cls.def("__init__", [](py::object) { return py::none(); })
        .def_static("get_trading_dates", &get_trading_dates, py::arg("start"), py::arg("end"))
        .def_static("is_st_stock", &is_st_stock, py::arg("order_book_ids"), py::arg("date"))
        .def_static("get_close_price", &get_close_price, py::arg("order_book_ids"),
                    py::arg("start_date"), py::arg("end_date"))
        .def_static("is_new_stock", &is_new_stock, py::arg("order_book_id"), py::arg("date"))
        .def_static("is_suspended", &is_suspended, py::arg("order_book_ids"), py::arg("date"))
        .def("get_industry_tag", &get_industry_tag, py::arg("order_book_ids"), py::arg("date"))
        .def_static("get_price_change_rate", &get_price_change_rate, py::arg("stocks"),
                    py::arg("start_date"), py::arg("end_date"))
        .def_static("get_combined_index_components", &get_combined_index_components,
                    py::arg("index_name"), py::arg("start_date"), py::arg("end_date"))
        .def_static("get_style_factor", &get_style_factor, py::arg("stocks"), py::arg("date"),
                    py::arg("factors"))
        .def_static("get_market_cap", &get_market_cap, py::arg("stocks"), py::arg("date"))
        .def(
            "__getattr__", [](py::object, py::object item) { return py::getattr(client(), item); },
            py::arg("item"))
        .def_static("_own_client", &own_client)
        .def_static("_close_price", &close_price, py::arg("order_book_ids"),
                    py::arg("start_date"), py::arg("end_date"))
        .def_static("_index_components_on", &index_components_on, py::arg("index_name"),
                    py::arg("dates"))
        .def_static("_st_flags", &st_flags, py::arg("order_book_ids"), py::arg("dates"))
        .def_static("_suspended_flags", &suspended_flags, py::arg("order_book_ids"),
                    py::arg("dates"))
        .def_static("_industry_tags", &industry_tags, py::arg("order_book_ids"), py::arg("dates"))
        .def_static("_market_caps", &market_caps, py::arg("order_book_ids"), py::arg("dates"))
        .def_static("_style_factors", &style_factors, py::arg("order_book_ids"), py::arg("dates"),
                    py::arg("factors"));
}
