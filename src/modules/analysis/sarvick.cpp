// ostrel.analysis.sarvick: Sarvick, the data source through which the factor
// test reads market data.  Each method asks the market-data client one
// question (two for the change rates) and shapes the answer; any other
// attribute is the client's own.  The client is looked up as this module's
// global `velmio` at every call, so it can be replaced as a whole.
#include <pybind11/numpy.h>

#include <string>
#include <vector>

#include "core/py/pyclass.hpp"
#include "core/py/values.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using ostrel::pyx::def_function;
using ostrel::pyx::PyClass;
using ostrel::pyx::truth;

namespace {

struct Refs {
    py::module_ module;
    py::object pd, np;
};
Refs *refs = nullptr;

py::object global(const char *name) { return refs->module.attr(name); }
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

py::object one_list(py::object ids) {
    if (!py::isinstance<py::str>(ids)) return ids;
    py::list list;
    list.append(ids);
    return list;
}

py::object get_trading_dates(py::object start, py::object end) {
    return refs->pd.attr("to_datetime")(client().attr("get_trading_dates")(start, end));
}

py::object is_st_stock(py::object order_book_ids, py::object date) {
    py::object d = global("ensure_date_int")(date);
    py::object data = remote().attr("execute")("get_st_days", order_book_ids, d, d);
    return flags(order_book_ids, [&](py::handle id) { return truth(data[id]); });
}

py::object get_close_price(py::object order_book_ids, py::object start_date,
                           py::object end_date) {
    py::object price = client().attr("get_price")(order_book_ids, start_date, end_date,
                                                  "fields"_a = "close", "adjust_type"_a = "post",
                                                  "expect_df"_a = true);
    if (price.is_none()) return refs->pd.attr("DataFrame")();
    return price[py::str("close")].attr("unstack")("order_book_id");
}

py::object is_new_stock(py::object order_book_id, py::object date) {
    py::object listed =
        refs->pd.attr("Timestamp")(client().attr("instruments")(order_book_id).attr("listed_date"));
    py::object age = date - listed;
    return py::bool_(py::object(age.attr("days")) < py::int_(180));
}

py::object is_suspended(py::object order_book_ids, py::object date) {
    py::object t = refs->pd.attr("Timestamp")(date);
    py::object day = py::object(t.attr("year")) * py::int_(10000) +
                     py::object(t.attr("month")) * py::int_(100) + py::object(t.attr("day"));
    order_book_ids = one_list(order_book_ids);
    py::object result = remote().attr("execute")("get_suspended_days", order_book_ids, day, day);
    py::set suspended;
    for (py::handle item : result.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (truth(pair[1])) suspended.add(pair[0]);
    }
    return flags(order_book_ids, [&](py::handle id) { return suspended.contains(id); });
}

py::object get_industry_tag(py::object, py::object order_book_ids, py::object date) {
    py::object table = client().attr("get_instrument_industry")(
        order_book_ids, "source"_a = "citics_2019", "date"_a = refs->pd.attr("Timestamp")(date));
    return table[py::str("first_industry_name")];
}

py::object get_price_change_rate(py::object stocks, py::object start_date, py::object end_date) {
    stocks = one_list(stocks);
    py::object velmio = client();
    py::object previous = velmio.attr("get_previous_trading_date")(start_date);
    py::object close = velmio.attr("get_price")(stocks, previous, end_date, "fields"_a = "close",
                                               "adjust_type"_a = "post");
    // A suspended day has no close of its own: the change runs from the last
    // close before it.  pct_change no longer fills by itself.
    py::object change = close.attr("ffill")().attr("pct_change")("axis"_a = 0);
    return change.attr("iloc")[py::slice(1, {}, {})];
}

py::object get_combined_index_components(py::object index_name, py::object start_date,
                                         py::object end_date) {
    py::object ensure_date_int = global("ensure_date_int");
    py::object data = remote().attr("execute")(
        "__internal__index_components", "index_name"_a = index_name,
        "start_date"_a = ensure_date_int(start_date), "end_date"_a = ensure_date_int(end_date));
    py::set ids;
    py::object Timestamp = refs->pd.attr("Timestamp");
    if (!truth(data) ||
        Timestamp(data[py::int_(0)][py::str("trade_date")]) > Timestamp(start_date)) {
        // Before the index's first snapshot the client knows no constituents.
        py::object first = client().attr("index_components")(index_name, start_date);
        if (!first.is_none()) ids = py::set(first);
    }
    for (py::handle record : data)
        for (py::handle id : record[py::str("component_ids")]) ids.add(id);
    return py::module_::import("builtins").attr("sorted")(ids);
}

py::object get_style_factor(py::object stocks, py::object date, py::object factors) {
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
    py::object df = client().attr("get_factor")(stocks, "market_cap", date, date,
                                                "expect_df"_a = true);
    // No answer is no capitalisation: an empty series, which the analysis
    // finds all missing and so skips the date.
    if (df.is_none())
        return refs->pd.attr("Series")("dtype"_a = "float64", "name"_a = "market_cap");
    return df[py::str("market_cap")].attr("droplevel")("date");
}

}  // namespace

OSTREL_MODULE(sarvick, m) {
    refs = new Refs();
    refs->module = m;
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
            py::arg("item"));
}
