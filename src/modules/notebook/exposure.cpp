// ostrel.notebook.exposure: the factor test in one call, for notebooks.  An
// expression is computed by the engine over the stocks that trade within the
// range; a given table is taken as it is.  Either is aligned to the trading
// calendar and handed to the analysis together with one shared data source.
//
// The data source `_sarvick`, this module's own `execute_factor` and the
// entries of the engine and analysis packages are looked up when a call uses
// them, so a caller may replace any of them.
#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/factor_table.hpp"
#include "core/py/names.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/store_run.hpp"
#include "core/py/values.hpp"
#include "modules/notebook/exposure_docs.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using ostrel::pyx::compare;
using ostrel::pyx::def_function;
using ostrel::pyx::raise;
using ostrel::pyx::truth;

namespace {

py::dict *globals = nullptr;  // the module's namespace; lives as long as the module

py::object global(const char *name) { return ostrel::pyx::lookup(*globals, name); }

[[noreturn]] void value_error(const std::string &message) { raise(PyExc_ValueError, message); }

constexpr const char *kWho = "factor_analysis: ";

std::string day_of(py::handle stamp) { return py::str(stamp.attr("strftime")("%Y-%m-%d")); }

// The shared data source, created on first use.  It holds no data, so one
// serves every call; whatever a caller stored in its place is used as it is.
py::object data_source() {
    py::object source = global("_sarvick");
    if (source.is_none()) {
        source = py::module_::import("ostrel.analysis.sarvick").attr("Sarvick")();
        (*globals)["_sarvick"] = source;
    }
    return source;
}

// Whether a stock trades on some day of a range: listed before its last day
// and not delisted before its first.  Dates are "YYYY-MM-DD" texts, whose text
// order is their date order; "0000-00-00" marks a stock still listed.  A stock
// that lists or delists inside the range thus keeps its values there (leaving
// it out would bias every test towards the survivors); whether it belongs to
// a date's pool is the analysis's own rule.
struct Range {
    py::str first, last;

    bool trades_within(py::handle listed_date, py::handle de_listed_date) const {
        if (!compare(listed_date, last, Py_LT)) return false;
        return compare(de_listed_date, py::str("0000-00-00"), Py_EQ) ||
               compare(de_listed_date, first, Py_GE);
    }
};

// The stocks to compute an expression for: every stock, or the constituents
// an index had at any time from the first to the last trading date, that
// trades within the range.  "all" is every stock, as no universe is.
py::list stock_list(py::object source, py::object universe, py::object trading_dates) {
    py::object first = trading_dates[py::int_(0)], last = trading_dates[py::int_(-1)];
    const Range range{first.attr("strftime")("%Y-%m-%d"), last.attr("strftime")("%Y-%m-%d")};
    py::list order_book_ids;
    const bool every_stock =
        universe.is_none() ||
        (py::isinstance<py::str>(universe) && compare(universe, py::str("all"), Py_EQ));
    if (every_stock) {
        py::object all_stocks = source.attr("all_instruments")("CS");
        py::list codes = all_stocks[py::str("order_book_id")].attr("tolist")();
        py::list listed = all_stocks[py::str("listed_date")].attr("tolist")();
        py::list de_listed = all_stocks[py::str("de_listed_date")].attr("tolist")();
        for (std::size_t i = 0; i < codes.size(); ++i)
            if (range.trades_within(listed[i], de_listed[i])) order_book_ids.append(codes[i]);
    } else {
        py::object members = source.attr("get_combined_index_components")(universe, first, last);
        for (py::handle record : source.attr("instruments")(members))
            if (range.trades_within(record.attr("listed_date"), record.attr("de_listed_date")))
                order_book_ids.append(record.attr("order_book_id"));
    }
    return order_book_ids;
}

// The table on the trading calendar of its range, as the analysis reads it:
// its index converted to timestamps (in the caller's table too), rows on
// other dates dropped, a missing trading day refused.
py::object align(py::object f, py::object source) {
    py::object index;
    try {
        index = ostrel::pyx::to_datetime_index(f.attr("index"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::raise_from(e, PyExc_ValueError, "index must be datetime likely object");
        throw py::error_already_set();
    }
    f.attr("index") = index;
    ostrel::pyx::require_days(index, kWho);
    ostrel::pyx::require_unique(index, kWho, "dates");
    // From the earliest date to the latest, so that a table whose rows run
    // newest first is aligned like any other.
    py::object first = index.attr("min")(), last = index.attr("max")();
    py::object trading_dates = source.attr("get_trading_dates")(first, last);
    if (py::len(trading_dates) == 0)
        value_error(std::string(kWho) + "the factor table's dates, from " + day_of(first) + " to " +
                    day_of(last) + ", hold no trading date");
    py::list out_dates = trading_dates[~trading_dates.attr("isin")(index)].attr("tolist")();
    if (py::len(trading_dates) > py::len(index)) {
        const py::ssize_t more = py::len(out_dates) - 1;
        value_error("not enough trading dates! the factor table has no row for the trading day " +
                    day_of(out_dates[0]) +
                    (more > 0 ? " and " + std::to_string(more) + " more" : std::string()));
    }
    if (!out_dates.empty())
        value_error(ostrel::pyx::format("Ambiguous index! dates {} is outside the index!", out_dates));
    // The first date's values are tested on the second: one date tests nothing.
    if (py::len(trading_dates) < 2)
        value_error(std::string(kWho) + "the factor table holds a single trading date, " +
                    day_of(trading_dates[py::int_(0)]) + "; the test needs two at least");
    return f.attr("reindex")(trading_dates);
}

py::object factor_analysis(py::object f, py::object period, py::object start_date,
                           py::object end_date, py::object frequency, py::object universe,
                           py::object shift, py::object rank_ic, py::object quantile,
                           py::object ascending, py::object winzorization,
                           py::object normalization, py::object neutralization,
                           py::object include_st, py::object include_new, py::object benchmark) {
    // One velmio store from start to end, even when an import replaces it
    // meanwhile: the calendar and the stock list read here, the engine's run
    // and the analysis all join this run.
    const ostrel::pyx::StoreRun store_run(ostrel::pyx::velmio_run_marks());
    py::object source = data_source();
    py::object analysis = py::module_::import("ostrel.analysis").attr("factor_analysis");
    if (benchmark.is_none()) value_error("Benchmark required!");
    const bool table = py::isinstance(f, global("pd").attr("DataFrame"));
    if (f.is_none() || (table && truth(f.attr("empty"))) ||
        (!table && !py::isinstance(f, global("AbstractFactor"))))
        value_error("non-empty dataframe or AbstractFactor object is required!");
    // A misspelt neutralisation is refused before the factor is computed,
    // by the analysis's own rule.  A pair goes on as read: names given as an
    // iterator are spent by the reading, and handed on as its list.
    py::object parsed =
        py::module_::import("ostrel.analysis.pemrith").attr("_parse_neutralization")(neutralization);
    if (PyTuple_Check(neutralization.ptr())) neutralization = parsed;
    // So are counts that are no integers: the analysis would name `period`
    // by its own name, `interval`.
    for (const auto &[value, name] : {std::pair<py::handle, const char *>{period, "period"},
                                      {quantile, "quantile"}, {shift, "shift"}})
        ostrel::pyx::integer_argument(value, kWho, name);

    if (!table) {
        if (start_date.is_none() || end_date.is_none())
            value_error("both start_date and end_date must not be None!");
        py::object first = ostrel::pyx::date_argument(start_date, std::string(kWho) + "start_date"),
                   last = ostrel::pyx::date_argument(end_date, std::string(kWho) + "end_date");
        if (ostrel::pyx::compare(first, last, Py_GT))
            value_error(std::string(kWho) + "start_date " + day_of(first) + " is after end_date " +
                        day_of(last));
        py::object trading_dates = source.attr("get_trading_dates")(start_date, end_date);
        if (py::len(trading_dates) == 0)
            value_error(std::string(kWho) + "no trading date from " + day_of(first) + " to " +
                        day_of(last));
        // The engine starts a day early: the analysis tests each date with
        // the value known the day before.
        py::object prev_start_date =
            source.attr("get_previous_trading_date")(trading_dates[py::int_(0)]);
        end_date = trading_dates[py::int_(-1)];
        py::list order_book_ids = stock_list(source, universe, trading_dates);
        f = global("execute_factor")(f, order_book_ids, "start_date"_a = prev_start_date,
                                     "end_date"_a = end_date, "universe"_a = universe);
    }

    f = align(f, source);
    py::object index = f.attr("index");
    start_date = index[py::int_(1)];
    end_date = index[py::int_(-1)];
    return analysis(f, source, period, "frequency"_a = frequency, "universe"_a = universe,
                    "shift"_a = shift, "start_date"_a = start_date, "end_date"_a = end_date,
                    "rank_ic"_a = rank_ic, "quantile"_a = quantile, "ascending"_a = ascending,
                    "winzorization"_a = winzorization, "normalization"_a = normalization,
                    "neutralization"_a = neutralization, "include_st"_a = include_st,
                    "include_new"_a = include_new, "benchmark"_a = benchmark,
                    "update_class"_a = py::none());
}

py::object execute_factor(py::object factor, py::object order_book_ids, py::object start_date,
                          py::object end_date, py::object universe) {
    py::object engine = py::module_::import("ostrel.engine_v2").attr("execute_factor");
    return engine(factor, order_book_ids, start_date, end_date, "universe"_a = universe);
}

}  // namespace

OSTREL_MODULE(exposure, m) {
    globals = new py::dict(m.attr("__dict__"));
    m.attr("pd") = py::module_::import("pandas");
    m.attr("AbstractFactor") = py::module_::import("ostrel.interface").attr("AbstractFactor");
    m.attr("_sarvick") = py::none();
    def_function(m, "factor_analysis", &factor_analysis, py::arg("f"), py::arg("period"),
                 py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
                 py::arg("frequency") = "D", py::arg("universe") = py::none(),
                 py::arg("shift") = 1, py::arg("rank_ic") = true, py::arg("quantile") = 5,
                 py::arg("ascending") = true, py::arg("winzorization") = "mad",
                 py::arg("normalization") = true, py::arg("neutralization") = "none",
                 py::arg("include_st") = true, py::arg("include_new") = true,
                 py::arg("benchmark") = "000300.XSHG",
                 py::doc(exposure_docs::kFactorAnalysis));
    def_function(m, "execute_factor", &execute_factor, py::arg("factor"),
                 py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"),
                 py::arg("universe") = py::none(), py::doc(exposure_docs::kExecuteFactor));
}
