// ostrel.analysis.pemrith: the factor test.  A factor table is tested over
// rebalancing dates against forward returns: each date's stock pool is
// filtered, winsorised, normalised and neutralised, then the IC, the quantile
// returns and turnover, the long-short return, the IC decay and the industry
// ICs are accumulated into a FactorAnalysisResult, which can be drawn or
// saved as HTML.
//
// The data source is asked one question per operation per date, as any data
// source expects; with our own Sarvick every per-date fact is read once for
// all dates instead (its private bulk readers), with the same numbers.  Its
// answers are read in pemrith_answers.cpp.  The per-date figures are computed
// in core/analysis once the loop has gathered every date's cross-section.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/analysis/factor_test.hpp"
#include "core/analysis/neutralize.hpp"
#include "core/analysis/summary.hpp"
#include "core/buffer.hpp"
#include "core/py/dates.hpp"
#include "core/py/errors.hpp"
#include "core/py/factor_table.hpp"
#include "core/py/module.hpp"
#include "core/py/names.hpp"
#include "core/py/neutralization.hpp"
#include "core/py/numbers.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/series.hpp"
#include "core/py/store_run.hpp"
#include "core/py/values.hpp"
#include "core/stats/stats.hpp"
#include "modules/analysis/pemrith_answers.hpp"
#include "modules/analysis/pemrith_docs.hpp"
#include "modules/analysis/pemrith_module.hpp"

namespace py = pybind11;
namespace an = ostrel::analysis;
namespace buf = ostrel::buf;
using namespace pybind11::literals;
using ostrel::pyx::asked_exposures;
using ostrel::pyx::asked_names;
using ostrel::pyx::def_function;
using ostrel::pyx::format;
using ostrel::pyx::float_values;
using ostrel::pyx::frame_values;
using ostrel::pyx::one_list;
using ostrel::pyx::parse_neutralization;
using ostrel::pyx::raise;
using ostrel::pyx::series_like;
using ostrel::pyx::to_array;
using ostrel::pyx::truth;

namespace ostrel::pemrith {

Refs *refs = nullptr;

py::object global(const char *name) { return ostrel::pyx::lookup(refs->globals, name); }

void log(const char *level, py::handle message) {
    global("logging").attr("getLogger")().attr(level)(message);
}
void log(const char *level, const std::string &message) { log(level, py::str(message)); }

py::object series(py::handle values, py::handle index, py::handle name) {
    return refs->pd.attr("Series")(values, "index"_a = index, "name"_a = name, "copy"_a = false);
}

std::vector<std::int64_t> nanoseconds(py::handle index) {
    py::array a = refs->np.attr("asarray")(index.attr("to_numpy")("dtype"_a = "datetime64[ns]"))
                      .attr("view")("int64")
                      .cast<py::array>();
    const auto v = buf::vec<std::int64_t>(a);
    std::vector<std::int64_t> out(static_cast<std::size_t>(v.size()));
    for (py::ssize_t i = 0; i < v.size(); ++i) out[i] = v[i];
    return out;
}

namespace {

bool is_date(py::handle d) {
    return py::isinstance(d, global("datetime").attr("date"));
}

}  // namespace

py::object date2str(py::object d) {
    if (is_date(d)) return d.attr("strftime")("%Y-%m-%d");
    return d;
}

std::string day_text(py::handle date) {
    return py::str(date2str(py::reinterpret_borrow<py::object>(date)));
}

}  // namespace ostrel::pemrith

using namespace ostrel::pemrith;

namespace {

[[noreturn]] void user_error(const std::string &message) { raise(refs->user_exception, message); }
[[noreturn]] void invalid_argument(const std::string &message) {
    raise(refs->invalid_argument, message);
}

bool equals(py::handle a, const char *text) { return ostrel::pyx::compare(a, py::str(text), Py_EQ); }

bool less(py::handle a, py::handle b) { return ostrel::pyx::compare(a, b, Py_LT); }

// operator.index(x): an integer argument, refusing floats as range() does.
py::object as_index(py::handle x) {
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(x.ptr()));
    if (!i) throw py::error_already_set();
    return i;
}
py::ssize_t index_value(py::handle x) { return as_index(x).cast<py::ssize_t>(); }

// The same for a count that is only compared with its bounds: one past the
// range of a C++ count is clipped to that range's end, where the bounds
// refuse it.
py::ssize_t bounded_index_value(py::handle x) {
    return PyNumber_AsSsize_t(as_index(x).ptr(), nullptr);
}

// An integer argument as a count, and where it lies when no count can hold
// it: `side` is -1 below the range, +1 above, 0 within.  The caller names
// the argument and its limits; pybind11 would only say it cannot cast.
struct Count {
    py::ssize_t value;
    int side;
};
Count count_of(py::handle x, const std::string &who, const char *name) {
    static_assert(sizeof(long long) == sizeof(py::ssize_t));
    int side = 0;
    const long long v =
        PyLong_AsLongLongAndOverflow(ostrel::pyx::integer_argument(x, who, name).ptr(), &side);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return {static_cast<py::ssize_t>(v), side};
}
constexpr py::ssize_t kMostCount = std::numeric_limits<py::ssize_t>::max();


// ---------------------------------------------------------------- dates

py::object date2int(py::object d) {
    if (!is_date(d)) return d;
    return py::int_(ostrel::pyx::yyyymmdd(d));
}

// ---------------------------------------------------------------- returns

// The end-date check of both loaders: prices that end before the end date
// (or none at all) have no return at it.  `answered` names the data source's
// method, `what` what it answers.  The day is named as a date, whatever form
// the caller gave it in.
void check_returns_end(py::handle table, py::handle end_date, const char *answered,
                       const char *what) {
    py::object index = table.attr("index");
    // The end date's day: prices that end on it reach it, at whatever time.
    py::object end_day = ostrel::pyx::date_argument(end_date, "end_date");
    std::string answer = std::string("data_source.") + answered + " answered no " + what;
    if (py::len(index) > 0) {
        py::object last = index[py::int_(-1)];
        if (!less(last, end_day)) return;
        answer += " after " + day_text(last);
    }
    user_error(format("daily return @ {} is missing! {}", day_text(end_day), answer));
}

// The returns table of a close table (see load_returns_v2) and its values as
// numbers (close_values).  `own_start`, when given, receives whether each
// period starts on a close of the stock's; `listed_rows`, when given, how
// many dates of `index` lie before each close column's delisting
// (an::index_returns).
py::object index_returns(py::object close, py::array values, py::object index, py::object shift,
                         an::FlagTable *own_start = nullptr,
                         const std::vector<std::int64_t> *listed_rows = nullptr) {
    // Where each date finds its close: its own row, and the last row on or
    // before it, which a date the answer has no row for (a day no stock
    // traded, a lost row) takes its close from.  The close table's rows are
    // days in order (close_table); an index of anything but days without a
    // zone finds its own rows alone.
    py::object close_index = close.attr("index");
    py::array_t<std::int64_t> rows =
        refs->np.attr("asarray")(close_index.attr("get_indexer")(index), "dtype"_a = "int64");
    py::array_t<std::int64_t> at = rows;
    if (py::isinstance(index, refs->pd.attr("DatetimeIndex")) && index.attr("tz").is_none())
        at = refs->np.attr("asarray")(close_index.attr("searchsorted")(index, "side"_a = "right"),
                                      "dtype"_a = "int64") -
             py::int_(1);
    const auto view = buf::mat<double>(values);
    const std::int64_t n = rows.shape(0);
    std::vector<char> exact(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) exact[i] = rows.data()[i] >= 0;
    const std::int64_t lag = index_value(shift);
    auto out = buf::empty_columns<double>(n, view.cols);
    const std::int64_t *from = at.data();
    const std::int64_t *listed = listed_rows ? listed_rows->data() : nullptr;
    double *data = out.mutable_data();
    buf::without_gil(
        [&] { an::index_returns(view, from, exact.data(), n, lag, data, own_start, listed); });
    return refs->pd.attr("DataFrame")(out, "index"_a = index, "columns"_a = close.attr("columns"),
                                      "copy"_a = false);
}

py::object load_returns_v2(py::object order_book_ids, py::object start_date, py::object end_date,
                           py::object index, py::object shift, py::object data_source) {
    const std::string who = "load_returns_v2: ";
    py::object close = close_table(
        data_source.attr("get_close_price")(one_list(order_book_ids), start_date, end_date), who);
    check_returns_end(close, end_date, "get_close_price", "closes");
    return index_returns(close, close_values(close, who), index, shift);
}

py::object load_returns(py::object data_source, py::object order_book_ids, py::object start_date,
                        py::object end_date, py::object interval) {
    py::object returns =
        data_source.attr("get_price_change_rate")(order_book_ids, start_date, end_date);
    check_returns_end(returns, end_date, "get_price_change_rate", "returns");
    py::object df = (returns.attr("fillna")(0) + py::int_(1)).attr("cumprod")();
    py::object taken = df.attr("iloc")[py::slice(py::none(), py::none(), interval)];
    py::object change = taken.attr("ffill")().attr("pct_change")();
    return change.attr("shift")(-1);
}

// ---------------------------------------------------------------- helpers

void filter_inf_inplace(py::object df) {
    py::array values = ostrel::pyx::table_values(df, kWho);
    const auto view = buf::mat<double>(values);
    an::FiniteRange range;
    buf::without_gil([&] { range = an::finite_range(view); });
    // With no finite value the extremes are undefined: an infinity then
    // becomes a missing value.
    const py::float_ inf(std::numeric_limits<double>::infinity());
    if (range.plus_inf) df.attr("replace")(inf, range.highest, "inplace"_a = true);
    if (range.minus_inf) df.attr("replace")(-inf, range.lowest, "inplace"_a = true);
}

py::object normalize(py::object data) {
    py::array values = float_values(data);
    auto view = buf::vec<double>(values);
    // A z-score does not depend on the values' scale, but their squares
    // overflow near 1e160 and underflow to 0 near 1e-165: values that far out
    // are z-scored brought near 1 by a power of two, which changes no bit of
    // the result.
    const ostrel::PowerOfTwo scale = ostrel::stats::safe_scale(view, view.size());
    py::object scaled = data;
    if (!scale.identity()) {
        auto near_one = buf::empty<double>(view.size());
        double *v = near_one.mutable_data();
        for (py::ssize_t i = 0; i < view.size(); ++i) v[i] = scale.down(view[i]);
        scaled = series_like(data, near_one, py::none());
        values = near_one;
        view = buf::vec<double>(values);
    }
    // pandas' own mean and deviation: the z-scores are then its numbers to the
    // last bit, which the pooled industry ICs, ranked across dates, depend on.
    const double mean = scaled.attr("mean")().cast<double>();
    const double std = scaled.attr("std")().cast<double>();
    auto out = buf::empty<double>(view.size());
    double *o = out.mutable_data();
    buf::without_gil([&] { an::normalize(view, mean, std, o); });
    return series_like(data, out, data.attr("name"));
}

py::object wrapped_ic_func(py::object f) {
    return py::cpp_function(
        [f](py::object x, py::object y) -> py::object {
            py::object np = refs->np;
            py::object mask = np.attr("isnan")(np.attr("asarray")(x, "dtype"_a = "float64"))
                                  .attr("__invert__")();
            py::object kept_x = x[mask];
            py::object kept_y = y[mask];
            // Fewer than two pairs have no correlation: NaN, which no count of
            // the summary takes for a positive or significant IC.
            if (py::len(kept_x) < 2) return py::make_tuple(kNaN, kNaN);
            return f(kept_x, kept_y);
        },
        py::name("wrap"), py::arg("x"), py::arg("y"));
}

py::dict ic_summary(py::object ic, py::object ic_p_value) {
    py::object stats = py::module_::import("scipy.stats");
    // Too few ICs (none, when no date could be tested) give NaN statistics,
    // which is the answer; scipy's warnings about the small sample would only
    // repeat the test's own word on it.
    py::object quiet = py::module_::import("warnings").attr("catch_warnings")();
    quiet.attr("__enter__")();
    py::module_::import("warnings").attr("simplefilter")("ignore");
    py::object test, skew, kurtosis;
    try {
        test = stats.attr("ttest_1samp")(ic, 0);
        skew = stats.attr("skew")(ic);
        kurtosis = stats.attr("kurtosis")(ic);
    } catch (...) {
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    const double mean = ic.attr("mean")().cast<double>();
    const double std = ic.attr("std")().cast<double>();
    auto count = [](py::object mask) { return mask.attr("sum")().cast<long long>(); };
    py::object significant = ic_p_value.attr("__lt__")(0.01);
    const double n_ic = static_cast<double>(py::len(ic));
    const double n_p = static_cast<double>(py::len(ic_p_value));
    py::dict out;
    out["mean"] = mean;
    out["std"] = std;
    out["positive"] = count(ic.attr("__ge__")(0));
    out["negative"] = count(ic.attr("__lt__")(0));
    out["significance"] = static_cast<double>(count(significant)) / n_p;
    out["sig_positive"] =
        static_cast<double>(count(ic.attr("__gt__")(0).attr("__and__")(significant))) / n_ic;
    out["sig_negative"] =
        static_cast<double>(count(ic.attr("__lt__")(0).attr("__and__")(significant))) / n_ic;
    out["t_stat"] = test[py::int_(0)].cast<double>();
    out["p_value"] = test[py::int_(1)].cast<double>();
    out["skew"] = skew.cast<double>();
    out["kurtosis"] = kurtosis.cast<double>();
    out["ir"] = mean / std;
    return out;
}

// ---------------------------------------------------------------- rebalancing dates

// Trading days in a week and in a month: the longest interval of those
// frequencies, and a period's length when annualising.
constexpr int kWeekDays = 5, kMonthDays = 22;

constexpr const char *kAdjustWho = "adjust_index_by_frequency: ";

// The trading dates of a period, asked from its first day at midnight to
// the end of its last day, as an ascending date index.
using PeriodDays = std::function<py::object(py::object start, py::object end)>;

// The rebalancing dates of `index` (see adjust_index_by_frequency); a
// negative weekly or monthly interval asks `period_days` for the trading
// dates of the last period.
py::object rebalancing_dates(py::object index, py::object interval, py::object frequency,
                             const PeriodDays &period_days) {
    if (equals(frequency, "D")) {
        const Count k = count_of(interval, kAdjustWho, "interval");
        if (k.side > 0)
            invalid_argument(format("expect 1 <= interval <= {} for D frequency, got {}.", kMostCount,
                                    interval));
        if (k.side < 0 || k.value < 1)
            invalid_argument(format("expect interval >= 1 for D frequency, got {}.", interval));
        return index[py::slice(py::none(), py::none(), interval)];
    }
    py::ssize_t limit;
    if (equals(frequency, "W")) {
        limit = kWeekDays;
    } else if (equals(frequency, "M")) {
        limit = kMonthDays;
    } else {
        invalid_argument("frequency only support D/W/M");
    }
    const Count c = count_of(interval, kAdjustWho, "interval");
    if (c.side != 0 || c.value == 0 || c.value < -limit || c.value > limit)
        invalid_argument(format("expect 1 <= abs(interval) <= {mx} for {freq} frequency.",
                                "mx"_a = limit, "freq"_a = frequency));
    const py::ssize_t k = c.value, span = k < 0 ? -k : k;
    if (py::len(index) == 0) return py::none();
    py::object index_end = index[py::int_(-1)];
    py::object extended = index;
    if (k < 0) {
        // The last period's trading days after the index's end take part, so
        // that "the last day of the period" means that day, not the last given.
        py::object period = index_end.attr("to_period")(frequency);
        extended = index.attr("append")(period_days(period.attr("start_time"), period.attr("end_time")));
        extended = extended[extended.attr("duplicated")().attr("__invert__")()];
    }
    py::array_t<std::int64_t> keys = refs->np.attr("asarray")(
        extended.attr("to_period")(frequency).attr("asi8"), "dtype"_a = "int64");
    const std::int64_t *key = keys.data();
    const py::ssize_t n = keys.shape(0);
    std::vector<py::ssize_t> order(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [key](py::ssize_t a, py::ssize_t b) { return key[a] < key[b]; });
    std::vector<std::int64_t> chosen;
    for (py::ssize_t i = 0, j; i < n; i = j) {
        for (j = i; j < n && key[order[j]] == key[order[i]];) ++j;
        const py::ssize_t size = j - i;
        if (size < span) continue;
        chosen.push_back(order[k > 0 ? i + k - 1 : j + k]);
    }
    if (chosen.empty()) return py::none();
    py::object valid = extended.attr("take")(to_array(chosen));
    if (less(index_end, valid[py::int_(-1)])) {
        valid = valid[py::slice(py::none(), py::int_(-1), py::none())];
        if (py::len(valid) == 0) return py::none();
    }
    return refs->pd.attr("DatetimeIndex")(valid);
}

py::object adjust_index_by_frequency(py::object index, py::object interval, py::object frequency) {
    return rebalancing_dates(index, interval, frequency, [](py::object start, py::object end) {
        return refs->pd.attr("to_datetime")(global("velmio").attr("get_trading_dates")(start, end));
    });
}

// ---------------------------------------------------------------- drawing and saving

void check_mode(py::handle mode) {
    const int split = PyObject_RichCompareBool(mode.ptr(), py::str("split").ptr(), Py_NE);
    if (split < 0) throw py::error_already_set();
    if (split && !equals(mode, "column") && !equals(mode, "grid"))
        invalid_argument(format("Invalid mode {}, support [split/column/grid] only.", mode));
}

// The drawing library and the five chart builders, imported at each call
// before anything is reset or drawn.
struct Charts {
    py::module_ io = py::module_::import("bokeh.io");
    py::object show = py::module_::import("bokeh.plotting").attr("show");
    py::module_ layouts = py::module_::import("bokeh.layouts");
    py::module_ plot = py::module_::import("ostrel.analysis.plot");
    py::object ic_series = plot.attr("ic_series");
    py::object ic_decay = plot.attr("ic_decay");
    py::object ic_industry = plot.attr("ic_industry_distribute");
    py::object quantile_returns = plot.attr("quantile_factor_returns");
    py::object quantile_turnover = plot.attr("quantile_turnover");

    // The five figures of a result in their fixed order, keyed by file-name
    // ending; all are made before anything is shown or written.
    std::vector<std::pair<const char *, py::object>> figures(py::handle result) const {
        std::vector<std::pair<const char *, py::object>> out;
        out.emplace_back("_ic", ic_series(result.attr("ic")));
        out.emplace_back("_ic_decay", ic_decay(result.attr("ic_decay")));
        out.emplace_back("_ic_industry_distribute",
                         ic_industry(result.attr("ic_industry_distribute"), "IC 行业分布"));
        out.emplace_back("_quantile_factor_returns",
                         quantile_returns(result.attr("quantile_factor_returns"),
                                          result.attr("benchmark_return")));
        out.emplace_back("_quantile_turnover", quantile_turnover(result.attr("quantile_turnover")));
        return out;
    }

    // The one layout of a mode other than "split".
    py::object layout(py::handle mode, const std::vector<std::pair<const char *, py::object>> &figs,
                      py::dict config) const {
        py::list children;
        for (const auto &f : figs) children.append(f.second);
        if (equals(mode, "column")) return layouts.attr("column")(children, **config);
        if (!config.contains("ncols")) config["ncols"] = 2;
        return layouts.attr("gridplot")(children, **config);
    }

    // Where pages take BokehJS from: from the page itself, so that a report
    // opens offline and loads no third-party script, unless the user chose
    // otherwise through bokeh's own resources setting (BOKEH_RESOURCES).
    static py::object resources_mode() {
        py::object setting = py::module_::import("bokeh.settings").attr("settings").attr("resources");
        return setting("default"_a = "inline");
    }
};

// The layout options: bokeh's sizing by default, the caller's over it.  A
// grid's `ncols` is checked before anything is reset or built: bokeh failed
// on 0 with "'figure' object is not iterable" and laid out -1 columns as an
// empty page, every chart lost.
py::dict layout_config(py::handle mode, const py::kwargs &kwargs) {
    py::dict config;
    config["sizing_mode"] = "stretch_both";
    if (py::len(kwargs) > 0) config.attr("update")(kwargs);
    if (equals(mode, "grid") && config.contains("ncols")) {
        py::object ncols = config["ncols"];
        bool whole = !PyBool_Check(ncols.ptr()) && PyIndex_Check(ncols.ptr());
        if (whole) {
            ncols = ostrel::pyx::checked(PyNumber_Index(ncols.ptr()));  // bokeh takes a Python int only
            whole = ostrel::pyx::compare(ncols, py::int_(1), Py_GE);
        }
        if (!whole)
            invalid_argument(format("Invalid ncols {!r}, support a whole number >= 1 only.", config["ncols"]));
        config["ncols"] = ncols;
    }
    return config;
}

// The stem of the files to write: text, or any path (a pathlib.Path, bytes,
// an os.PathLike), as text.
py::object file_stem(py::handle to) {
    py::module_ os = py::module_::import("os");
    if (!py::isinstance<py::str>(to) && !py::isinstance<py::bytes>(to) && !py::isinstance(to, os.attr("PathLike")))
        invalid_argument(format("Invalid to {!r}, support a file name (text or a path) only.", to));
    return os.attr("fsdecode")(to);
}

// The page's BokehJS already loaded into the notebook by a report, and from
// where: (resources mode, the cell and the request that loaded it), or None.
constexpr const char *kLoaded = "_bokehjs_loaded";

// The request the kernel runs now: the cell it comes from and the cells
// deleted since the last request, as JupyterLab and Notebook 7 send them,
// and the request's own id.  None and no cells where nobody says.
struct Request {
    py::object cell = py::none(), id = py::none(), deleted = py::list();
};
Request running_request() {
    Request now;
    try {
        py::object shell = py::module_::import("IPython").attr("get_ipython")();
        py::object parent = shell.attr("kernel").attr("get_parent")("shell");
        py::object metadata = parent.attr("get")("metadata", py::dict());
        now.cell = metadata.attr("get")("cellId");
        now.deleted = py::list(metadata.attr("get")("deletedCells", py::list()));
        now.id = parent.attr("get")("header", py::dict()).attr("get")("msg_id");
    } catch (py::error_already_set &) {
        // No kernel, or one that keeps no request: once per kernel it is.
    }
    return now;
}

// In a notebook, reports draw with BokehJS loaded into the page once per
// kernel, as bokeh's own output_notebook() called once does.  Its loader
// carries the whole library, twice (3.9 MB for the classic notebook and as
// much for JupyterLab); one per report made a saved notebook 8 MB larger a
// report.  Later reports use the copy already loaded.  It is loaded again
// where that copy may be gone from the saved notebook or the page: after a
// kernel restart (the module loads anew), under another resources setting,
// and, where the front-end names its cells, once the cell whose output
// carried it runs again (which replaces that output) or has been deleted.
void output_notebook(const Charts &charts) {
    py::object mode = Charts::resources_mode();
    const Request now = running_request();
    py::object loaded = global(kLoaded);
    bool load = loaded.is_none();
    if (!load) {
        py::object loaded_mode = loaded[py::int_(0)], cell = loaded[py::int_(1)], id = loaded[py::int_(2)];
        const auto same = [](py::handle a, py::handle b) { return ostrel::pyx::compare(a, b, Py_EQ); };
        load = !same(loaded_mode, mode) ||
               (!cell.is_none() && ((same(cell, now.cell) && !same(id, now.id)) || now.deleted.contains(cell)));
    }
    if (!load) {
        py::module_::import("bokeh.io.state").attr("curstate")().attr("output_notebook")();
        return;
    }
    py::object resources = py::module_::import("bokeh.resources").attr("Resources");
    charts.io.attr("output_notebook")("resources"_a = resources("mode"_a = mode));
    refs->globals[kLoaded] = py::make_tuple(mode, now.cell, now.id);
}

// Outside a notebook bokeh would write the page beside the script (or as
// "<stdin>.html", or a temporary file, by bokeh's rule) taking BokehJS from
// the web, so blank offline, and all five charts of the split mode under that
// one name, four lost.  The page is the one save_figs writes, under bokeh's
// name; in the split mode one page per chart, named as save_figs names them.
void draw_analysis_result(py::object result, py::object mode, py::kwargs kwargs) {
    check_mode(mode);
    py::dict config = layout_config(mode, kwargs);
    const Charts charts;
    charts.io.attr("reset_output")();
    const bool notebook = truth(global("USE_JUPYTER_NOTEBOOK"));
    if (notebook) output_notebook(charts);
    const auto figures = charts.figures(result);
    py::object page = py::none();
    if (!notebook) page = py::module_::import("bokeh.io.util").attr("default_filename")("html");
    const auto show = [&](py::handle figure, const char *key) {
        if (!page.is_none()) {
            py::object stem = page[py::slice(py::none(), py::int_(-5), py::none())];  // without ".html"
            py::object name = key ? stem + py::str(key) + py::str(".html") : page;
            charts.io.attr("output_file")(name, "mode"_a = Charts::resources_mode());
        }
        charts.show(figure);
    };
    if (equals(mode, "split")) {
        for (const auto &f : figures) show(f.second, f.first);
        return;
    }
    show(charts.layout(mode, figures, config), nullptr);
}

void save_analysis_figs(py::object result, py::object mode, py::object to, py::object filetype,
                        py::object silent, py::kwargs kwargs) {
    check_mode(mode);
    if (!equals(filetype, "html"))
        invalid_argument(format("Invalid filetype {}, support [html] only.", filetype));
    to = file_stem(to);
    py::dict config = layout_config(mode, kwargs);
    py::object re = py::module_::import("re");
    const Charts charts;
    charts.io.attr("reset_output")();
    py::object browser = truth(silent) ? py::object(py::str("none")) : py::object(py::none());
    py::object suffix = py::str(".") + filetype;
    to = re.attr("sub")(py::str("\\.{}$").attr("format")(filetype), "", to);
    py::object resources = Charts::resources_mode();
    auto save = [&](py::handle figure, py::object filename) {
        charts.io.attr("output_file")(filename + suffix, "mode"_a = resources);
        charts.show(figure, "browser"_a = browser);
    };
    const auto figures = charts.figures(result);
    if (equals(mode, "split")) {
        for (const auto &f : figures) save(f.second, to + py::str(f.first));
        return;
    }
    save(charts.layout(mode, figures, config), to);
}

// ---------------------------------------------------------------- progress

void define_progress_bar(py::module_ &m) {
    ostrel::pyx::PyClass cls(m, "ProgressBar", py::make_tuple(py::module_::import("builtins").attr("object")));
    cls.def("__init__", [](py::object self) {
           self.attr("current") = 0;
           self.attr("end") = 1;
       })
        .def(
            "more",
            [](py::object self, py::object value) {
                py::object current = self.attr("current");
                self.attr("current") = current + value;
            },
            py::arg("value"))
        .def(
            "update_state", [](py::object self, py::object value) { self.attr("current") = value; },
            py::arg("value"))
        .property("progress", [](py::object self) { return self.attr("current"); });
    refs->progress_bar = cls.type();
}

// ---------------------------------------------------------------- the factor test

constexpr const char *kBeginLog =
    "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\n"
    "frequency={frequency}\npool: {universe}\nstart_date: {start_date}, \nend_data: {end_date}\n"
    "rank_ic: {rank_ic}\nquantile: {quantile}, \nascending: {ascending}\n"
    "winzorization: {winzorization}, \nnormalization: {normalization}\n"
    "neutralization: {neutralization}, \ninclude_st: {include_st}\ninclude_new: {include_new}";

constexpr std::int64_t kNewStockNs = 180LL * 86400 * 1000000000;  // 180 days



void keep_unflagged(std::vector<std::int32_t> &pool, const std::vector<char> &flags) {
    std::size_t k = 0;
    for (std::size_t j = 0; j < pool.size(); ++j)
        if (!flags[j]) pool[k++] = pool[j];
    pool.resize(k);
}


// Why a rebalancing date was skipped: each skip is warned of with its date,
// and a test that could test no date at all says so once more, with the
// reason most of its dates were skipped for (a test of nothing otherwise
// answered 0 dates and NaN statistics in silence, its cause lost among the
// dates' warnings).
enum class Skip {
    FactorValues, Constituents, EmptyPool, Returns, Exposures, MarketCaps, IndustryTags, Explained
};
constexpr const char *kSkipReasons[] = {"missing factor values", "no constituent list of the universe",
                                        "an empty stock pool", "missing returns",
                                        "missing style exposures", "missing market caps",
                                        "missing industry tags",
                                        "factor values the neutralization explains"};
constexpr std::size_t kSkips = std::size(kSkipReasons);

void warn_nothing_tested(const std::array<std::int64_t, kSkips> &skipped, std::int64_t dates) {
    const auto most = std::max_element(skipped.begin(), skipped.end());
    const char *reason = kSkipReasons[most - skipped.begin()];
    std::string message = std::string(kWho) + "no date could be tested: ";
    if (dates == 1)
        message += "its one rebalancing date was skipped for ";
    else if (*most == dates)
        message += "all " + std::to_string(dates) + " rebalancing dates were skipped for ";
    else
        message += "all " + std::to_string(dates) + " rebalancing dates were skipped, most often (" +
                   std::to_string(*most) + " dates) for ";
    log("warning", message + reason);
}

// p-values of the dates' ICs: scipy's distribution function between the two
// halves of an::ic_p_values (Student's t for the rank correlation, the beta
// distribution for Pearson's).
std::vector<double> ic_p_values(const std::vector<an::Ic> &ics, an::Correlation how) {
    if (ics.empty()) return {};
    an::TailArguments args;
    buf::without_gil([&] { args = an::ic_tail_arguments(ics, how); });
    py::object special = py::module_::import("scipy.special");
    py::array_t<double> a = to_array(args.a), x = to_array(args.x);
    py::object tail;
    {
        py::object quiet = refs->np.attr("errstate")("all"_a = "ignore");
        quiet.attr("__enter__")();
        tail = how == an::Correlation::Spearman ? special.attr("stdtr")(a, x)
                                                : special.attr("betaincc")(a, a, x);
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
    }
    py::array_t<double, py::array::c_style | py::array::forcecast> t = tail;
    std::vector<double> p;
    const double *values = t.data();
    buf::without_gil([&] { p = an::ic_p_values(ics, how, values); });
    return p;
}


// Which store velmio reads, for a message: ", <its path>", or nothing where
// the client cannot say.
std::string velmio_store() {
    py::object client = global("velmio");
    if (!py::hasattr(client, "store_path")) return "";
    return ", " + std::string(py::str(client.attr("store_path")()));
}

py::object factor_analysis(py::object full_factor_value, py::object data_source,
                           py::object interval, py::object frequency, py::object universe,
                           py::object shift, py::object start_date, py::object end_date,
                           py::object rank_ic, py::object quantile, py::object ascending,
                           py::object winzorization, py::object normalization,
                           py::object neutralization, py::object include_st,
                           py::object include_new, py::object update_class,
                           py::object benchmark) {
    // The whole test reads one velmio store, the one its first read finds,
    // even when an import replaces the store meanwhile: prices, every date's
    // facts, and whatever the data source or the progress object reads
    // through velmio.  Within an engine run or the notebook's test, theirs.
    const ostrel::pyx::StoreRun store_run(ostrel::pyx::velmio_run_marks());
    py::object pd = refs->pd;
    log("info", py::str(kBeginLog).attr("format")(
        "full_factor_value"_a = full_factor_value, "interval"_a = interval,
        "frequency"_a = frequency, "universe"_a = universe, "start_date"_a = start_date,
        "end_date"_a = end_date, "rank_ic"_a = rank_ic, "quantile"_a = quantile,
        "ascending"_a = ascending, "winzorization"_a = winzorization,
        "normalization"_a = normalization, "neutralization"_a = neutralization,
        "include_st"_a = include_st, "include_new"_a = include_new));
    if (!equals(frequency, "D") && !equals(frequency, "W") && !equals(frequency, "M"))
        invalid_argument("frequency only support D/W/M");
    for (const auto &[value, name] : {std::pair<py::handle, const char *>{interval, "interval"},
                                      {quantile, "quantile"}, {shift, "shift"}})
        ostrel::pyx::integer_argument(value, kWho, name);
    py::tuple parsed = parse_neutralization(neutralization);
    const py::object start_day =
        start_date.is_none() ? py::object(py::none())
                             : ostrel::pyx::date_argument(start_date, "factor_analysis: start_date");
    // The groups are counted before anything is read: the tags and every
    // dates x groups table grow with their number.
    const std::int64_t q = bounded_index_value(quantile);
    if (q < 1 || q > an::kMostQuantiles)
        user_error(format("can not cut factor value to {} quantiles", quantile));
    if (!truth(update_class)) update_class = refs->progress_bar();
    require_data_source(data_source);

    // The table as the test reads it, checked before anything is read or
    // changed: days in ascending order, each date and each column once,
    // columns labelled by codes, numbers for values.  The caller's table
    // keeps its own index.
    if (!py::isinstance(full_factor_value, pd.attr("DataFrame")))
        ostrel::pyx::raise(PyExc_TypeError,
                           std::string(kWho) + "full_factor_value should be a factor table, a "
                                               "pandas DataFrame of dates by stocks; got " +
                               an_object_of(full_factor_value));
    py::object columns = full_factor_value.attr("columns");
    if (py::len(columns) == 0)
        invalid_argument(std::string(kWho) +
                         "the factor table has no columns; give one column per stock");
    ostrel::pyx::require_codes(columns, kWho);
    ostrel::pyx::require_unique(columns, kWho, "columns");
    py::object given_index = full_factor_value.attr("index");
    py::object days = ostrel::pyx::factor_dates(given_index, kWho);
    py::list order_book_ids(columns);
    filter_inf_inplace(full_factor_value);
    py::object table = full_factor_value;
    if (!py::isinstance(given_index, pd.attr("DatetimeIndex")) ||
        !truth(days.attr("equals")(given_index)))
        table = table.attr("set_axis")(days);
    if (!truth(days.attr("is_monotonic_increasing"))) table = table.attr("sort_index")();

    // The factor lagged by `shift` rows: date i is tested with row i - shift.
    const Count shifted = count_of(shift, kWho, "shift");
    if (shifted.side > 0)
        invalid_argument(format("expect 0 <= shift <= {}, got {}.", kMostCount, shift));
    if (shifted.side < 0 || shifted.value < 0)
        invalid_argument(format("expect shift >= 0, got {}.", shift));
    const py::ssize_t lag = shifted.value;
    auto not_enough = [&](py::handle end) {
        user_error(format("Not enough trading days from {} to {} for period {} @ {} frequency. ",
                          date2str(start_date), date2str(py::reinterpret_borrow<py::object>(end)),
                          interval, frequency));
    };
    py::object full_index = table.attr("index");
    const py::ssize_t nrows = py::len(full_index);
    if (lag >= nrows) not_enough(end_date);
    py::object first = full_index[py::int_(lag)], last = full_index[py::int_(nrows - 1)];

    // Calendar and rebalancing dates.  The calendar's days after the last
    // day the data source has closes for are days not yet traded, once the
    // closes tell (`traded_until`): the test ends there, as a store's
    // calendar ends on its newest bar.
    py::object date_start = first;
    if (!equals(frequency, "D")) date_start = date_start.attr("to_period")(frequency).attr("start_time");
    py::object date_end = market_call(data_source, "get_previous_trading_date")
                              .call(global("datetime").attr("date").attr("today")());
    py::object traded_until = py::none();
    const PeriodDays trading_dates = [&data_source, &traded_until](py::object start, py::object end) {
        py::object days = trading_dates_of(data_source.attr("get_trading_dates")(start, end));
        if (!traded_until.is_none()) days = days[days.attr("__le__")(traded_until)];
        return days;
    };
    py::object ori_index = trading_dates(date_start, date_end);
    const std::vector<std::int64_t> calendar_ns = nanoseconds(ori_index);
    const py::object given_end = end_date;
    // The rebalancing dates of a calendar: `value_index` the tested ones,
    // `more_index` with the one after them, which closes the last period.
    py::object value_index, more_index;
    py::ssize_t n_le = 0;
    const auto schedule = [&] {
        value_index = rebalancing_dates(ori_index, interval, frequency, trading_dates);
        if (value_index.is_none())
            user_error(format("No valid dates for factor analysis from {} to {} with interval {} @ "
                              "{} frequency",
                              start_date, given_end, interval, frequency));
        if (py::len(value_index) == 0) not_enough(given_end);
        if (less(value_index[py::int_(0)], first)) {
            value_index = value_index[py::slice(1, py::len(value_index), 1)];
            if (py::len(value_index) == 0) not_enough(given_end);
        }
        // A date is tested when a later rebalancing date closes its period.
        n_le = value_index.attr("searchsorted")(last, "side"_a = "right").cast<py::ssize_t>();
        if (n_le >= static_cast<py::ssize_t>(py::len(value_index))) --n_le;
        more_index = value_index[py::slice(0, n_le + 1, 1)];
        value_index = value_index[py::slice(0, n_le, 1)];
        end_date = more_index[py::int_(-1)];
        if (n_le == 0) not_enough(end_date);
    };
    schedule();
    warn_values_off_calendar(table, full_index, calendar_ns);

    // The stocks the pools are drawn from, the data source's.  A table that
    // names none of them has nothing to test: each of its columns is an
    // unknown code.  A column of a code the list does not know is not
    // tested, and said so once.
    const MarketCall stock_list = market_call(data_source, "all_instruments");
    if (stock_list.who.rfind("velmio.", 0) == 0)
        log("warning", std::string(kWho) +
                           "the data source has no all_instruments: the stock list and its "
                           "listing days come from velmio's store" + velmio_store());
    const Instruments inst(stock_list.call("CS"), stock_list.who);
    {
        py::list unknown;
        bool any_listed = false;
        for (py::handle code : columns) {
            const std::int64_t p = inst.at(code);
            if (p < 0) unknown.append(code);
            any_listed = any_listed || (p >= 0 && static_cast<std::size_t>(p) < inst.size());
        }
        if (!any_listed)
            invalid_argument(std::string(kWho) +
                             "no column of the factor table is a stock code the market knows: " +
                             ostrel::pyx::shorten(order_book_ids));
        if (!unknown.empty())
            log("warning", format("{}{} of the factor table's {} columns are not in the stock list "
                                  "({}) and are not tested: {}",
                                  kWho, py::len(unknown), py::len(columns), stock_list.who,
                                  ostrel::pyx::first_labels(unknown)));
    }

    // Forward returns of every instrument for every tested date, one load;
    // the prices start no later than the first tested date.
    log("info", format("load_returns from {} to {} with interval={}, frequency={}", start_date,
                       end_date, interval, frequency));
    const auto price_start_of = [&](py::handle first_tested) -> py::object {
        if (start_day.is_none() || less(first_tested, start_day))
            return py::reinterpret_borrow<py::object>(first_tested);
        return start_date;
    };
    py::object price_start = price_start_of(more_index[py::int_(0)]);
    // Our own Sarvick reads every date's facts at once through its private
    // readers; any other source is asked date by date.
    const bool bulk = reads_in_bulk(data_source);
    auto closes_of = [&](py::object ids) {
        py::object reader = data_source.attr(bulk ? "_close_price" : "get_close_price");
        return close_table(reader(one_list(ids), price_start, end_date), kWho);
    };
    // A stock is tested on a date only with its own close on it (see the
    // loop); the end of a period carries (a stock whose closes stop returns
    // 0 over it, and is then left out).  The closes go once the returns are
    // made: the whole market's over a daily test is megabytes the loop
    // never reads.
    // A close table with its values as numbers.
    struct Closes {
        py::object table;
        py::array values;
    };
    const auto with_values = [&](py::object table) {
        Closes c{std::move(table), py::array()};
        c.values = close_values(c.table, kWho);
        require_calendar_days(c.table, c.values, calendar_ns);
        return c;
    };
    // The day of a close table's last price, None without any.
    const auto last_price_day = [](const Closes &c) -> py::object {
        std::int64_t row = -1;
        const auto view = buf::mat<double>(c.values);
        buf::without_gil([&] { row = an::last_priced_row(view); });
        return row < 0 ? py::object(py::none()) : c.table.attr("index")[py::int_(row)];
    };
    // The rows of a close table within the test's range, as the data source
    // answers that range.
    const auto within_range = [&](Closes &c) {
        py::object index = c.table.attr("index");
        const auto from = index.attr("searchsorted")(price_start, "side"_a = "left").cast<py::ssize_t>();
        const auto to = index.attr("searchsorted")(end_date, "side"_a = "right").cast<py::ssize_t>();
        c.table = c.table.attr("iloc")[py::slice(from, to, 1)];
        c.values = c.values[py::slice(from, to, 1)];
    };
    // Whether a stock of the table is listed on a day: a day without any
    // close after the delisting of every stock asked says nothing of the
    // market.
    const auto any_listed_on = [&](py::handle day) {
        const std::vector<std::int64_t> listed = dates_before_delisting(
            columns, inst, nanoseconds(refs->pd.attr("DatetimeIndex")(py::make_tuple(day))));
        return std::any_of(listed.begin(), listed.end(), [](std::int64_t n) { return n > 0; });
    };

    an::FlagTable own_start;
    py::object returns;
    Closes benchmark_closes;
    {
        Closes stocks{closes_of(order_book_ids), py::array()};
        if (py::len(stocks.table.attr("columns")) == 0 || py::len(stocks.table.attr("index")) == 0)
            raise(PyExc_ValueError,
                  closes_should(kWho) +
                      format("it answered no closes for any of the factor table's {} stocks from "
                             "{} to {}, so no return can be measured",
                             py::len(order_book_ids), date2str(price_start), date2str(end_date)));
        require_table_codes(stocks.table.attr("columns"), columns);
        stocks = with_values(stocks.table);
        if (!benchmark.is_none()) benchmark_closes = with_values(closes_of(benchmark));
        // Days of the calendar after the last close answered, of the stocks
        // or the benchmark, have not been traded yet: a historical data set
        // whose exchange calendar goes on, a day before today whose closes
        // are not in yet.
        py::object traded = last_price_day(stocks);
        if (!benchmark.is_none()) {
            py::object also = last_price_day(benchmark_closes);
            if (traded.is_none() || (!also.is_none() && less(traded, also))) traded = also;
        }
        py::object untraded = py::none();
        if (!traded.is_none() && less(traded, end_date)) {
            untraded = ori_index[ori_index.attr("__gt__")(traded)];
            if (!any_listed_on(untraded[py::int_(0)])) untraded = py::none();
        }
        if (!untraded.is_none()) {
            log("warning",
                format("{}data_source.get_close_price answered no close after {}: the calendar's {} "
                       "days after it, {} to {}, are not traded yet and not tested",
                       kWho, day_text(traded), py::len(untraded), day_text(untraded[py::int_(0)]),
                       day_text(untraded[py::int_(-1)])));
            traded_until = traded;
            ori_index = ori_index[ori_index.attr("__le__")(traded)];
            py::object asked_start = price_start;
            schedule();
            price_start = price_start_of(more_index[py::int_(0)]);
            if (less(price_start, asked_start)) {
                stocks = with_values(closes_of(order_book_ids));
                if (!benchmark.is_none()) benchmark_closes = with_values(closes_of(benchmark));
            } else {
                within_range(stocks);
                if (!benchmark.is_none()) within_range(benchmark_closes);
            }
        }
        check_returns_end(stocks.table, end_date, "get_close_price", "closes");
        // After a stock's last close, a date before its delisting holds that
        // close, as a suspended day does.
        const std::vector<std::int64_t> listed_rows =
            dates_before_delisting(stocks.table.attr("columns"), inst, nanoseconds(more_index));
        returns = index_returns(stocks.table, stocks.values, more_index, py::int_(-1), &own_start,
                                &listed_rows);
    }
    const std::int64_t T = n_le;
    // The benchmark is checked before the loop, so that a code without
    // prices is named now rather than after the whole test.
    py::object benchmark_daily = py::none();
    if (!benchmark.is_none()) {
        py::object close = benchmark_closes.table;
        const bool priced = truth(close.attr("columns").attr("__contains__")(benchmark)) &&
                            truth(close[benchmark].attr("notna")().attr("any")());
        if (!priced)
            invalid_argument(format("{}benchmark {!r} has no prices from {} to {}: a code the data "
                                    "source does not know, or one not traded then",
                                    kWho, benchmark, date2str(price_start), date2str(end_date)));
        py::object last_priced = close.attr("index")[py::int_(-1)];
        if (less(last_priced, end_date))
            invalid_argument(format("{}benchmark {!r} has no prices after {}; the test runs to {}", kWho,
                                    benchmark, date2str(last_priced), date2str(end_date)));
        benchmark_daily =
            index_returns(close, benchmark_closes.values, ori_index, py::int_(0))[benchmark];
        benchmark_closes = Closes();
    }

    const an::Correlation how = truth(rank_ic) ? an::Correlation::Spearman : an::Correlation::Pearson;
    update_class.attr("more")(0.01 + 0.03 * global("random").attr("random")().cast<double>());
    py::object end = update_class.attr("end"), current = update_class.attr("current");
    py::object update_interval = (end - current - py::float_(0.02)) / py::int_(T);
    neutralization = parsed[0];
    py::object style_factors = parsed[1];
    const py::object wanted = asked_names(style_factors);
    if (py::isinstance<py::str>(universe) && equals(universe, "all")) universe = py::none();
    py::list tags;
    for (std::int64_t i = 0; i < q; ++i) tags.append(py::str("q{}").format(i));

    // Every table the loop slices, as arrays over the instruments.
    const std::size_t N = inst.size();
    py::array factor_values = ostrel::pyx::table_values(table, kWho);
    const auto factor = buf::mat<double>(factor_values);
    py::array_t<std::int64_t> factor_col = refs->np.attr("asarray")(
        columns.attr("get_indexer")(inst.codes), "dtype"_a = "int64");
    py::array_t<std::int64_t> tested_row = refs->np.attr("asarray")(
        full_index.attr("get_indexer")(value_index), "dtype"_a = "int64");
    py::array returns_values = frame_values(returns);
    const auto ret = buf::mat<double>(returns_values);
    py::array_t<std::int64_t> returns_col = refs->np.attr("asarray")(
        returns.attr("columns").attr("get_indexer")(inst.codes), "dtype"_a = "int64");
    an::TestedRows tested;
    std::vector<double> block;
    {
        const std::int64_t *rows = tested_row.data(), *columns = returns_col.data();
        buf::without_gil([&] {
            tested = an::tested_rows(factor, rows, T, lag);
            block = an::gather_returns(ret, columns, N, T);
        });
    }
    const std::vector<std::int64_t> &source_row = tested.source;
    // The day of each tested date's factor row.
    std::vector<std::int64_t> row_ns(static_cast<std::size_t>(T), kNoDate);
    {
        const std::vector<std::int64_t> days_ns = nanoseconds(full_index);
        for (std::int64_t t = 0; t < T; ++t)
            if (source_row[t] >= 0) row_ns[t] = days_ns[source_row[t]];
    }
    const std::vector<char> &has_value = tested.has_value;

    const bool style = equals(neutralization, "style") || equals(neutralization, "industry_style");
    const bool market = equals(neutralization, "market") || equals(neutralization, "industry_market");
    const bool by_industry = equals(neutralization, "industry") ||
                             equals(neutralization, "industry_market") ||
                             equals(neutralization, "industry_style");
    const bool fitted = !equals(neutralization, "none");
    py::list dates = value_index.attr("tolist")();
    const std::vector<std::int64_t> date_ns = nanoseconds(value_index);
    Industries industries;
    std::unique_ptr<Facts> facts;
    if (bulk) {
        std::vector<std::size_t> wanted;
        for (std::int64_t t = 0; t < T; ++t)
            if (has_value[t]) wanted.push_back(static_cast<std::size_t>(t));
        facts = bulk_facts(data_source, inst, industries, dates, wanted, universe,
                           truth(include_st), market, style_factors);
    } else {
        facts = public_facts(data_source, inst, industries, dates, universe, style_factors);
    }

    py::object winsorize = global("winsorize"), neutralize = global("neutralize");
    const bool keep_new = truth(include_new), keep_st = truth(include_st);
    const bool normalizing = truth(normalization), up = truth(ascending);
    py::object index_class = pd.attr("Index");
    an::CrossSections sections;  // its rows are the processed dates
    std::array<std::int64_t, kSkips> skipped{};
    const auto skip = [&skipped](Skip why) { ++skipped[static_cast<std::size_t>(why)]; };
    for (std::int64_t t = 0; t < T; ++t) {
        py::object date = dates[t];
        if (!has_value[t]) {
            log("warning", format("{}因子值缺失", date2str(date)));
            skip(Skip::FactorValues);
            continue;
        }
        std::vector<std::int32_t> members;
        if (!universe.is_none()) {
            py::object answer = facts->constituents(t);
            if (answer.is_none()) {
                log("warning", format("has None pool stocks at {} for universe={}", date, universe));
                skip(Skip::Constituents);
                continue;
            }
            Instruments::Named named = constituents_of(answer, date, inst);
            // A code the stock list does not know has no listing to test
            // the stock by: it is left out, and said so.
            if (!named.unknown.empty())
                log("warning", format("{}: {} of the {} constituents of {} are not in the stock "
                                      "list ({}) and are left out: {}",
                                      date2str(date), py::len(named.unknown), named.codes, universe,
                                      stock_list.who, ostrel::pyx::first_labels(named.unknown)));
            members = std::move(named.members);
        } else {
            members.resize(N);
            for (std::size_t i = 0; i < N; ++i) members[i] = static_cast<std::int32_t>(i);
        }
        const std::int64_t day = date2int(date).cast<std::int64_t>();
        std::vector<char> out(members.size(), 0);
        for (std::size_t j = 0; j < members.size(); ++j) {
            const std::int32_t i = members[j];
            bool listed = inst.de_listed[i] == 0 || inst.de_listed[i] > day;
            // A stock that lists after the date has no price on it to be
            // tested with, new stocks kept or not.
            if (listed && keep_new) listed = inst.listed[i] <= date_ns[t];
            if (listed && !keep_new)
                listed = inst.listed[i] != kNoDate && inst.listed[i] <= date_ns[t] - kNewStockNs;
            out[j] = !listed;
        }
        keep_unflagged(members, out);
        // An empty pool has nothing to test.
        auto empty = [&] {
            if (!members.empty()) return false;
            log("warning", format("has empty pool stocks at {} for universe={}", date, universe));
            skip(Skip::EmptyPool);
            return true;
        };
        if (empty()) continue;
        if (!keep_st) {
            keep_unflagged(members, facts->st(t, members));
            if (empty()) continue;
        }
        keep_unflagged(members, facts->suspended(t, members));
        if (empty()) continue;
        std::sort(members.begin(), members.end(),
                  [&inst](std::int32_t a, std::int32_t b) { return inst.rank[a] < inst.rank[b]; });

        Pool pool;
        pool.index = inst.index.attr("take")(to_array(members));
        pool.members = std::move(members);
        const std::size_t m = pool.members.size();
        py::array_t<double> values(static_cast<py::ssize_t>(m));
        // A value the table holds for a stock before it lists is none (the
        // factor is read `shift` rows before the date); a stock without a
        // return for the period (no close of its own at its start: none, or
        // one not above 0) is tested as one without a value, so that it
        // takes no part in the preprocessing, the IC, the groups or the
        // long-short return.  (The returns are read for the table's stocks
        // alone.)
        std::vector<std::int32_t> unpriced;
        std::size_t valued = 0, priced = 0, in_table = 0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::int32_t i = pool.members[j];
            const std::int64_t c = factor_col.data()[i];
            double v = c < 0 || inst.listed[i] > row_ns[t] ? kNaN : factor(source_row[t], c);
            const std::int64_t r = returns_col.data()[i];
            const bool has_return = r >= 0 &&
                                    !std::isnan(block[static_cast<std::size_t>(i) * T + t]) &&
                                    own_start(t, r);
            in_table += c >= 0;
            priced += has_return;
            if (!std::isnan(v) && !has_return) {
                unpriced.push_back(i);
                v = kNaN;
            }
            valued += !std::isnan(v);
            values.mutable_data()[j] = v;
        }
        if (valued == 0 && (!unpriced.empty() || (in_table > 0 && priced == 0))) {
            log("warning", format("{} return 数据缺失: no stock of the pool{} has a return for the "
                                  "period to {}",
                                  date2str(date), unpriced.empty() ? "" : " with a factor value",
                                  date2str(more_index[py::int_(t + 1)])));
            skip(Skip::Returns);
            continue;
        }
        if (!unpriced.empty())
            log("warning", format("{}: {} of the pool's {} stocks with a factor value have no "
                                  "return for the period to {} and are left out: {}",
                                  date2str(date), unpriced.size(), valued + unpriced.size(),
                                  date2str(more_index[py::int_(t + 1)]),
                                  ostrel::pyx::first_labels(inst.codes_of(unpriced))));
        py::object series_on_pool = series(values, pool.index, date);
        std::vector<std::int32_t> ids;
        py::object industry_tag = facts->industry_tag(t, pool, ids);
        // Without a tag on the pool the industry dummies are one constant:
        // the fit would neutralise nothing it was asked to.
        if (by_industry && std::all_of(ids.begin(), ids.end(), [](std::int32_t k) { return k < 0; })) {
            log("warning", format("{} industry_tag 数据缺失", date2str(date)));
            skip(Skip::IndustryTags);
            continue;
        }
        py::object winsorized = winsorize(series_on_pool, winzorization);
        py::object normalized = normalizing ? normalize(winsorized) : winsorized;
        py::object data = py::none();
        if (style) {
            data = facts->style_factor(t, pool);
            // None: the data source has no exposures for the date.
            if (!data.is_none()) require_exposures(data, date);
            const std::vector<std::string> missing = missing_exposures(data, pool.index, wanted);
            if (!missing.empty()) {
                std::string names;
                for (const std::string &name : missing) names += (names.empty() ? "" : ", ") + name;
                log("warning", format("{} {} 数据缺失", date2str(date), names));
                skip(Skip::Exposures);
                continue;
            }
            data = asked_exposures(data, wanted, kWho);
        } else if (market) {
            data = market_caps_on_pool(facts->market_cap(t, pool), pool.index);
            if (data.is_none()) {
                log("warning", format("{} market_cap 数据缺失", date2str(date)));
                skip(Skip::MarketCaps);
                continue;
            }
        }
        py::object neutralized = neutralize(normalized, neutralization, industry_tag, data);
        py::object on_pool = neutralized;
        if (!py::object(neutralized.attr("index")).is(pool.index))
            on_pool = neutralized.attr("reindex")(pool.index);
        py::array f_s = float_values(on_pool);
        const auto f = buf::vec<double>(f_s);
        if (fitted) {
            py::object fitted_values = normalized;
            if (!py::object(normalized.attr("index")).is(pool.index))
                fitted_values = normalized.attr("reindex")(pool.index);
            py::array y = float_values(fitted_values);
            const double *yv = static_cast<const double *>(y.data());
            const double *fv = static_cast<const double *>(f_s.data());
            bool noise = false;
            buf::without_gil([&] { noise = an::explained(yv, fv, m); });
            if (noise) {
                log("warning", format("{} factor values explained by the {} neutralization: its "
                                      "residuals are rounding noise",
                                      date2str(date), neutralization));
                skip(Skip::Explained);
                continue;
            }
        }
        std::size_t valid = 0;
        for (std::size_t j = 0; j < m; ++j) valid += !std::isnan(f[j]);
        if (q > 1 && valid < 2)
            user_error(format("can not cut factor value to {} quantiles", quantile));

        sections.row.push_back(t);
        for (std::size_t j = 0; j < m; ++j) {
            sections.column.push_back(pool.members[j]);
            sections.factor.push_back(f[j]);
            sections.industry.push_back(ids[j]);
        }
        sections.offset.push_back(static_cast<std::int64_t>(sections.factor.size()));
        update_class.attr("more")(update_interval);
    }

    if (sections.row.empty()) warn_nothing_tested(skipped, T);

    // The figures of every processed date at once.
    an::FactorTestOptions options;
    options.quantile = q;
    options.ascending = up;
    options.how = how;
    options.industries = static_cast<std::int64_t>(py::len(industries.names));
    options.industry_order.assign(options.industries, 0);
    {
        py::list order = py::module_::import("builtins").attr("sorted")(
            py::module_::import("builtins").attr("range")(options.industries),
            "key"_a = industries.names.attr("__getitem__"));
        std::int64_t k = 0;
        for (py::handle i : order) options.industry_order[i.cast<std::size_t>()] = k++;
    }
    const an::ReturnsBlock returns_block{block.data(), T, static_cast<std::int64_t>(N)};
    an::FactorTestFigures figures;
    buf::without_gil([&] { figures = an::factor_test_figures(sections, returns_block, options); });

    // The result's fields.
    const std::vector<std::int64_t> &processed = sections.row;
    const std::size_t D = processed.size();
    py::object processed_index = value_index.attr("take")(to_array(processed));
    std::vector<double> ic(D);
    for (std::size_t d = 0; d < D; ++d) ic[d] = figures.ic[d].coef;
    const std::vector<double> p = ic_p_values(figures.ic, how);
    an::Decay decay;
    buf::without_gil([&] { decay = an::ic_decay(figures); });

    py::list industry_names;
    std::vector<double> industry_ic;
    for (std::int64_t k : figures.industry_seen) {
        industry_names.append(industries.names[k]);
        industry_ic.push_back(figures.industry_ic[k]);
    }

    // Quantile returns of the period ending on each rebalancing date,
    // compounded from the first one; a skipped date's period is missing.
    const std::int64_t rows = D > 0 ? q : 0;
    py::array_t<double> quantile_returns({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(T)});
    if (rows > 0) {
        double *o = quantile_returns.mutable_data();
        buf::without_gil([&] { an::compound_quantile_returns(figures, processed, T, q, o); });
    }
    py::object quantile_index = index_class(rows > 0 ? py::object(tags) : py::object(py::list()),
                                            "dtype"_a = "object");

    // Turnover: the tags that have one, in order of first appearance.
    py::object turnover_table;
    if (D < 2) {
        turnover_table = pd.attr("DataFrame")();
    } else {
        const an::TurnoverRows turnover = an::turnover_rows(figures, D, q);
        py::list names;
        for (const std::int64_t k : turnover.quantile) names.append(tags[k]);
        py::array_t<double> values({static_cast<py::ssize_t>(turnover.quantile.size()),
                                    static_cast<py::ssize_t>(D - 1)});
        std::copy(turnover.values.begin(), turnover.values.end(), values.mutable_data());
        turnover_table = pd.attr("DataFrame")(
            values, "index"_a = index_class(names, "dtype"_a = "object"),
            "columns"_a = processed_index[py::slice(1, static_cast<py::ssize_t>(D), 1)], "copy"_a = false);
    }

    // The benchmark compounded from the first rebalancing date.
    py::object benchmark_return = py::none();
    if (!benchmark.is_none()) {
        py::array r = float_values(benchmark_daily);
        const auto rv = buf::vec<double>(r);
        py::array_t<std::int64_t> at = refs->np.attr("asarray")(
            ori_index.attr("get_indexer")(value_index), "dtype"_a = "int64");
        py::array_t<double> values(static_cast<py::ssize_t>(T));
        const std::int64_t *days = at.data();
        double *o = values.mutable_data();
        buf::without_gil([&] { an::compound_benchmark(rv, days, T, o); });
        benchmark_return = series(values, value_index, benchmark);
    }

    const double period = equals(frequency, "D")   ? static_cast<double>(index_value(interval))
                          : equals(frequency, "W") ? kWeekDays
                                                   : kMonthDays;
    an::LongShort long_short;
    buf::without_gil([&] { long_short = an::long_short(figures, processed, T, period); });

    py::object series_ic = series(to_array(ic), processed_index);
    py::object series_p = series(to_array(p), processed_index);
    py::dict result;
    result["ic"] = series_ic;
    result["ic_rolling"] = series_ic.attr("rolling")(12).attr("mean")();
    result["ic_summary"] = ic_summary(series_ic, series_p);
    result["ic_decay"] = series(to_array(decay.mean), to_array(decay.lag));
    result["quantile_factor_returns"] = pd.attr("DataFrame")(
        quantile_returns, "index"_a = quantile_index, "columns"_a = value_index, "copy"_a = false);
    result["quantile_turnover"] = turnover_table;
    result["ic_industry_distribute"] = series(
        to_array(industry_ic), index_class(industry_names, "dtype"_a = "object"));
    result["benchmark_return"] = benchmark_return;
    result["total_return"] =
        series(to_array(long_short.total), D > 0 ? value_index : processed_index);
    result["max_drawdown"] = long_short.max_drawdown;
    result["volatility"] = long_short.volatility;
    update_class.attr("update_state")(update_class.attr("end"));
    return refs->result_type(**result);
}

// Whether the module runs in a notebook kernel: the shell's class comes from
// ipykernel.  Any failure (no IPython, no shell) leaves the flag as it is.
void probe_notebook(py::module_ &m) {
    try {
        py::object ipython = py::module_::import("IPython");
        m.attr("IPython") = ipython;
        py::object shell = ipython.attr("get_ipython")();
        py::str where = py::type::handle_of(shell).attr("__module__");
        if (where.attr("startswith")("ipykernel.").cast<bool>()) m.attr("USE_JUPYTER_NOTEBOOK") = true;
    } catch (py::error_already_set &) {
    }
}

}  // namespace

OSTREL_MODULE(pemrith, m) {
    refs = new Refs();  // lives as long as the module
    refs->globals = m.attr("__dict__");
    // The head start's draws come from a generator of the module's own,
    // seeded from the system: drawing from the process's shared one would
    // give a user's seeded script other numbers whenever a factor test ran
    // between its draws.
    m.attr("random") = py::module_::import("random").attr("Random")();
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("logging") = py::module_::import("logging");
    refs->pd = py::module_::import("pandas");
    m.attr("pd") = refs->pd;
    refs->np = py::module_::import("numpy");
    m.attr("np") = refs->np;
    py::module_ collections = py::module_::import("collections");
    m.attr("defaultdict") = collections.attr("defaultdict");
    m.attr("namedtuple") = collections.attr("namedtuple");
    m.attr("stats") = py::module_::import("scipy.stats");
    m.attr("velmio") = py::module_::import("velmio");
    refs->date_int = py::module_::import("velmio.validators").attr("ensure_date_int");
    m.attr("winsorize") = py::module_::import("ostrel.analysis.winsorize").attr("winsorize");
    m.attr("neutralize") = py::module_::import("ostrel.analysis.neutralize").attr("neutralize");
    refs->user_exception = ostrel::pyx::ostrel_exception("OstrelUserException");
    refs->invalid_argument = ostrel::pyx::ostrel_exception("InvalidArgument");
    m.attr("OstrelUserException") = refs->user_exception;
    m.attr("InvalidArgument") = refs->invalid_argument;
    m.attr("USE_JUPYTER_NOTEBOOK") = false;
    probe_notebook(m);
    m.attr(kLoaded) = py::none();

    py::list fields;
    for (const char *name : {"ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
                             "quantile_turnover", "ic_industry_distribute", "benchmark_return",
                             "total_return", "max_drawdown", "volatility"})
        fields.append(name);
    refs->result_type = collections.attr("namedtuple")("FactorAnalysisResult", fields,
                                                       "module"_a = m.attr("__name__"));
    m.attr("FactorAnalysisResult") = refs->result_type;

    py::object draw = def_function(m, "draw_analysis_result", &draw_analysis_result,
                                   py::arg("result"), py::arg("mode") = "column",
                                   py::doc(pemrith_docs::kDrawAnalysisResult));
    py::object save = def_function(
        m, "save_analysis_figs", &save_analysis_figs, py::arg("result"), py::arg("mode") = "split",
        py::arg("to") = "factor_analysis", py::arg("filetype") = "html", py::arg("silent") = true,
        py::doc(pemrith_docs::kSaveAnalysisFigs));
    // Methods of the record: the record arrives as `result`.
    py::object as_method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(draw.ptr()));
    refs->result_type.attr("draw") = as_method;
    refs->result_type.attr("show") = as_method;
    refs->result_type.attr("save_figs") =
        py::reinterpret_steal<py::object>(PyInstanceMethod_New(save.ptr()));

    def_function(m, "normalize", &normalize, py::arg("data"));
    def_function(m, "ic_summary", &ic_summary, py::arg("ic"), py::arg("ic_p_value"));
    def_function(m, "date2str", &date2str, py::arg("d"), py::pos_only());
    def_function(m, "date2int", &date2int, py::arg("d"), py::pos_only());
    def_function(m, "load_returns", &load_returns, py::arg("data_source"), py::arg("order_book_ids"),
                 py::arg("start_date"), py::arg("end_date"), py::arg("interval"));
    def_function(m, "load_returns_v2", &load_returns_v2, py::arg("order_book_ids"),
                 py::arg("start_date"), py::arg("end_date"), py::arg("index"),
                 py::arg("shift") = -1, py::arg("data_source") = py::none());
    def_function(m, "_filter_inf_inplace", &filter_inf_inplace, py::arg("df"));
    def_function(m, "wrapped_ic_func", &wrapped_ic_func, py::arg("f"));
    define_progress_bar(m);
    def_function(m, "_parse_neutralization", &parse_neutralization, py::arg("how"));
    def_function(m, "adjust_index_by_frequency", &adjust_index_by_frequency, py::arg("index"),
                 py::arg("interval") = 1, py::arg("frequency") = "D");
    def_function(m, "factor_analysis", &factor_analysis, py::arg("full_factor_value"),
                 py::arg("data_source"), py::arg("interval"), py::arg("frequency") = "D",
                 py::arg("universe") = py::none(), py::arg("shift") = 1,
                 py::arg("start_date") = py::none(), py::arg("end_date") = py::none(),
                 py::arg("rank_ic") = true, py::arg("quantile") = 5, py::arg("ascending") = true,
                 py::arg("winzorization") = "mad", py::arg("normalization") = true,
                 py::arg("neutralization") = "none", py::arg("include_st") = false,
                 py::arg("include_new") = false, py::arg("update_class") = py::none(),
                 py::arg("benchmark") = py::none(), py::doc(pemrith_docs::kFactorAnalysis));
}
