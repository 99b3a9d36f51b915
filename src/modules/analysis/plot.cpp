// ostrel.analysis.plot: the charts of a factor test as bokeh figures.
//
// One builder per chart, every figure made by `_figure`.  The numbers behind
// a chart (rolling means, box-plot statistics, spreads, densities, monthly
// cells) come from core/analysis; this file gathers the arrays and builds the
// bokeh objects.  Builders look the module's names up each time they run, so
// a name rebound on the module (a test's stand-in `figure` or `velmio`) takes
// effect at once.
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/analysis/chart_data.hpp"
#include "core/buffer.hpp"
#include "core/py/errors.hpp"
#include "core/py/module.hpp"
#include "core/py/pyclass.hpp"
#include "core/py/series.hpp"
#include "modules/analysis/plot_docs.hpp"

namespace py = pybind11;
namespace chart = ostrel::chart;
namespace buf = ostrel::buf;
using namespace pybind11::literals;
using ostrel::pyx::def_function;
using ostrel::pyx::describe;
using ostrel::pyx::float_values;
using ostrel::pyx::shorten;
using ostrel::pyx::to_array;

namespace {

// The module itself, alive for the life of the process.
py::handle self;

py::object get(const char *name) { return self.attr(name); }

constexpr int kWidth = 600;
constexpr int kHeight = 300;
constexpr const char *kBackground = "#EFE8E2";

// ---------------------------------------------------------------- the version gate

// A release number the strict way: two or three dot-separated numbers,
// optionally followed by "a" or "b" and a number (a pre-release, which sorts
// before the release itself).  Anything else is refused.
struct Release {
    std::vector<long long> number;  // three parts, a missing third one 0
    char stage = 0;                 // 0 for a release, 'a' or 'b'
    long long stage_number = 0;

    bool operator<(const Release &o) const {
        if (number != o.number) return number < o.number;
        if (stage == o.stage) return stage_number < o.stage_number;
        if (stage == 0) return false;
        if (o.stage == 0) return true;
        return stage < o.stage;
    }
};

Release parse_release(const std::string &text) {
    Release r;
    std::size_t i = 0;
    const auto digits = [&](long long &out) {
        const std::size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i == start) return false;
        out = std::stoll(text.substr(start, i - start));
        return true;
    };
    bool ok = true;
    for (int part = 0; ok && part < 3; ++part) {
        long long value = 0;
        if (part > 0) {
            if (i == text.size() || text[i] != '.') {
                ok = part == 2;  // the third number is optional
                break;
            }
            ++i;
        }
        ok = digits(value);
        r.number.push_back(value);
    }
    while (ok && r.number.size() < 3) r.number.push_back(0);
    if (ok && i < text.size() && (text[i] == 'a' || text[i] == 'b')) {
        r.stage = text[i++];
        ok = digits(r.stage_number);
    }
    if (!ok || i != text.size())
        ostrel::pyx::raise(PyExc_ValueError, "invalid version number '" + text + "'");
    return r;
}

// The two ways of asking bokeh for a figure that follows the page's width:
// `sizing_mode` from 0.12.10 on, `responsive` before.
py::object figure_scale_width(py::args args, py::kwargs kwargs) {
    return get("figure")(*args, "sizing_mode"_a = "scale_width", **kwargs);
}
py::object figure_responsive(py::args args, py::kwargs kwargs) {
    return get("figure")(*args, "responsive"_a = true, **kwargs);
}

py::object pick_figure(const std::string &version) {
    const bool current = !(parse_release(version) < parse_release("0.12.10"));
    return current ? get("_figure_scale_width") : get("_figure_responsive");
}

// ---------------------------------------------------------------- shared frame and finish

// Tooltip fields as bokeh reads them: a number format is a numeral.js
// pattern, so four decimals are {0.0000} ({0.4f} would show two), and a field
// name followed by letters is braced, @{year}年 (bokeh would read @year年 as
// one name).
py::list tips(std::initializer_list<std::pair<const char *, const char *>> pairs) {
    py::list out;
    for (const auto &[label, field] : pairs) out.append(py::make_tuple(label, field));
    return out;
}

enum class Axis { Plain, Date };
enum class Tools { Module, Default };

// The standard frame: a 600 x 300 figure with the module's tools (one hover
// tool among them), plus the chart's own keywords; a date axis shows months.
py::object frame(py::object title, Axis axis, py::dict extra = py::dict(),
                 Tools tools = Tools::Module) {
    py::dict kw;
    kw["width"] = kWidth;
    kw["height"] = kHeight;
    kw["title"] = std::move(title);
    if (tools == Tools::Module) kw["tools"] = get("TOOLS");
    if (axis == Axis::Date) kw["x_axis_type"] = "datetime";
    for (auto item : extra) kw[item.first] = item.second;
    py::object fig = get("_figure")(**kw);
    if (axis == Axis::Date)
        fig.attr("xaxis").attr("formatter") = get("DatetimeTickFormatter")("months"_a = "%Y-%m");
    return fig;
}

// The figure's own hover tool gets the chart's tooltips; a date column
// (written "@date" or "@index") is shown as a date.
void hover(py::handle fig, py::list tooltips, const char *date_field = nullptr) {
    py::object tool = fig.attr("select_one")(get("HoverTool"));
    if (date_field) {
        py::dict formatters;
        formatters[date_field] = "datetime";
        tool.attr("formatters") = formatters;
    }
    tool.attr("tooltips") = std::move(tooltips);
}

enum class Grids { Y, XY };
enum class Legend { None, TopLeft };

// A legend stands inside its plot, whose frame may be small: in a grid, a
// row's frames are as high as the lowest, and the industry chart's upright
// names leave its neighbour about 420 by 120 pixels.  Six entries one above
// the other (five groups and the benchmark) took 160 and were cut off, so
// the entries go three to a column, in compact rows; past six columns (18
// entries), which take about the frame's width, the columns grow longer.
constexpr py::ssize_t kLegendRows = 3, kLegendColumns = 6;

void fit_legend(py::handle fig) {
    py::object legend = fig.attr("legend");
    const py::ssize_t entries = py::len(legend[py::int_(0)].attr("items"));
    const py::ssize_t rows = std::max(kLegendRows, (entries + kLegendColumns - 1) / kLegendColumns);
    legend.attr("nrows") = std::max<py::ssize_t>(1, std::min(entries, rows));
    legend.attr("label_text_font_size") = "12px";
    legend.attr("label_height") = 16;
    legend.attr("glyph_height") = 16;
    legend.attr("glyph_width") = 16;
    legend.attr("spacing") = 2;
    legend.attr("padding") = 6;
}

void style(py::handle fig, Grids grids, Legend legend) {
    fig.attr("background_fill_color") = kBackground;
    if (grids == Grids::XY) fig.attr("xgrid").attr("grid_line_color") = "white";
    fig.attr("ygrid").attr("grid_line_color") = "white";
    if (legend == Legend::TopLeft) {
        fig.attr("legend").attr("location") = "top_left";
        fig.attr("legend").attr("background_fill_alpha") = 0.4;
        fit_legend(fig);
    }
    fig.attr("title").attr("text_font_size") = "12pt";
}

// ---------------------------------------------------------------- arrays

py::list positions(py::ssize_t first, py::ssize_t n) {
    py::list out;
    for (py::ssize_t i = 0; i < n; ++i) out.append(first + i);
    return out;
}

// Bar width on a date axis, in milliseconds: `share` of the time from the
// first to the last date, divided among all the dates (not the gaps between).
// Dates in descending order give the same width: bokeh refuses a negative one.
// No dates, no bars: width 0.
double bar_width(py::handle dates, double share) {
    const py::ssize_t n = py::len(dates);
    if (n == 0) return 0.0;
    const py::object span = py::object(dates[py::int_(-1)]) - py::object(dates[py::int_(0)]);
    const double seconds = std::abs(span.attr("total_seconds")().cast<double>());
    return share * seconds * 1000 / static_cast<double>(n);
}

// Bars over a categorical axis of names: one bar per name, standing on it.
// The `index` column keeps each bar's position counted from 1; the x-axis
// overrides are keyed by positions counted from 0.
py::object category_bars(py::handle data, py::object title, const char *value_label,
                         Grids grids) {
    py::list names = data.attr("index").attr("tolist")();
    const py::ssize_t n = py::len(names);
    py::dict columns;
    columns["index"] = positions(1, n);
    columns["industry"] = names;
    columns["value"] = data.attr("values");
    py::object source = get("ColumnDataSource")(columns);
    py::dict extra;
    extra["x_range"] = data.attr("index").attr("tolist")();
    py::object fig = frame(std::move(title), Axis::Plain, extra);
    // On bokeh's factor ranges category k is centred at k + 0.5, so a bar at
    // the number k would stand on the border after it; a bar placed by its
    // name stands on the name.
    fig.attr("vbar")("x"_a = "industry", "top"_a = "value", "color"_a = "firebrick", "width"_a = 0.4,
                     "alpha"_a = 0.7, "source"_a = source);
    py::object xaxis = fig.attr("xaxis");
    xaxis.attr("major_label_orientation") = M_PI / 2;
    py::dict overrides;
    for (py::ssize_t i = 0; i < n; ++i) overrides[py::int_(i)] = names[i];
    xaxis.attr("major_label_overrides") = overrides;
    hover(fig, tips({{"申万一级", "@industry"}, {value_label, "@value{0.0000}"}}));
    style(fig, grids, Legend::None);
    return fig;
}

// ---------------------------------------------------------------- arguments

[[noreturn]] void refuse(PyObject *type, const std::string &message) { ostrel::pyx::raise(type, message); }

std::string type_name(py::handle value) { return py::str(py::type::of(value).attr("__name__")); }

// A pandas object of class `kind` whose labels (its "index" or "row" labels,
// `labels`) are dates: placed on a date axis, sized by the time they span or
// grouped by month.  Anything else is refused up front, saying what the
// builder `expects`, rather than failing in the subtraction of two labels or
// in a label's replace(day=1).
void require_dated(py::handle data, const char *kind, const char *labels, const std::string &expects) {
    if (!py::isinstance(data, get("pd").attr(kind))) refuse(PyExc_TypeError, expects + "; got " + type_name(data));
    py::object index = data.attr("index");
    if (py::len(index) == 0 || py::isinstance(index, get("pd").attr("DatetimeIndex"))) return;
    const std::string inferred = py::str(index.attr("inferred_type"));
    if (inferred == "date" || inferred == "datetime") return;  // date or datetime objects
    refuse(PyExc_TypeError, expects + "; its " + labels + " labels are " + describe(index[py::int_(0)]) +
                                " and the like");
}

// A chart's title: text, or bokeh's own Title.  None or a number would fail
// only once the figure is made, in bokeh's words.
py::object title_argument(const char *builder, py::object title) {
    py::object own = py::module_::import("bokeh.models").attr("Title");
    if (py::isinstance<py::str>(title) || py::isinstance(title, own)) return title;
    refuse(PyExc_TypeError, std::string(builder) + " expects its title as text; got " + describe(title));
}

// ---------------------------------------------------------------- factor charts

py::object factor_distribute(py::object factors) {
    require_dated(factors, "DataFrame", "row",
                  "factor_distribute expects a DataFrame indexed by dates, one row per date and one column "
                  "per instrument");
    py::array values = factors.attr("to_numpy")("dtype"_a = "float64");
    const buf::Mat<double> table = buf::mat<double>(values);
    chart::Boxes boxes;
    buf::without_gil([&] { boxes = chart::boxes(table); });

    py::list dates = factors.attr("index").attr("tolist")();
    py::list outliers_x, outliers_y;
    for (std::size_t k = 0; k < boxes.outlier_row.size(); ++k) {
        outliers_x.append(dates[boxes.outlier_row[k]]);
        outliers_y.append(boxes.outlier_value[k]);
    }
    const double width = bar_width(factors.attr("index"), 0.7);
    const double cap_width = 0.5 * width;

    py::dict columns;
    columns["index"] = dates;
    columns["upper"] = to_array(boxes.upper);
    columns["lower"] = to_array(boxes.lower);
    columns["q1"] = to_array(boxes.q1);
    columns["q2"] = to_array(boxes.q2);
    columns["q3"] = to_array(boxes.q3);
    py::object source = get("ColumnDataSource")(columns);

    py::object fig = frame(py::str("因子分布箱形图"), Axis::Date, py::dict(), Tools::Default);
    fig.attr("segment")("index", "upper", "index", "q3", "line_color"_a = "black", "source"_a = source);
    fig.attr("segment")("index", "lower", "index", "q1", "line_color"_a = "black", "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "width"_a = width, "bottom"_a = "q2", "top"_a = "q3",
                     "fill_color"_a = "#E08E79", "line_color"_a = "black", "source"_a = source);
    fig.attr("vbar")("x"_a = "index", "width"_a = width, "bottom"_a = "q1", "top"_a = "q2",
                     "fill_color"_a = "#3B8686", "line_color"_a = "black", "source"_a = source);
    fig.attr("rect")("x"_a = "index", "y"_a = "lower", "width"_a = cap_width, "height"_a = 0.01,
                     "line_color"_a = "black", "source"_a = source);
    fig.attr("rect")("x"_a = "index", "y"_a = "upper", "width"_a = cap_width, "height"_a = 0.01,
                     "line_color"_a = "black", "source"_a = source);
    fig.attr("scatter")(outliers_x, outliers_y, "marker"_a = "circle", "size"_a = 6,
                        "color"_a = "#F38630", "fill_alpha"_a = 0.6);

    fig.attr("background_fill_color") = kBackground;
    fig.attr("ygrid").attr("grid_line_color") = "white";
    fig.attr("grid").attr("grid_line_width") = 2;
    fig.attr("title").attr("text_font_size") = "12pt";
    return fig;
}

py::object factor_correlation(py::object corr) {
    py::dict extra;
    extra["y_range"] = py::make_tuple(0, 1.1);
    py::object fig = frame(py::str("因子自相关性"), Axis::Plain, extra);
    py::dict columns;
    columns["index"] = positions(0, py::len(corr));
    columns["correlation"] = py::module_::import("numpy").attr("array")(corr);
    py::object source = get("ColumnDataSource")(columns);
    fig.attr("vbar")("x"_a = "index", "top"_a = "correlation", "color"_a = "#3B8686",
                     "width"_a = 0.5, "alpha"_a = 0.7, "source"_a = source);
    hover(fig, tips({{"滞后期数", "@index"}, {"自相关系数", "@correlation"}}));
    style(fig, Grids::Y, Legend::None);
    return fig;
}

py::object factor_industry_distribute(py::object distribute, py::object title) {
    title = title_argument("factor_industry_distribute", std::move(title));
    return category_bars(distribute.attr("mean")("axis"_a = 1), std::move(title), "因子值", Grids::Y);
}

// One line per market-cap bucket: every row is labelled by a bucket of
// `labels`, none twice (a line and a data column per bucket).
void require_buckets(py::handle distribute, py::handle labels) {
    std::vector<std::string> keys;
    for (py::handle key : labels) keys.push_back(shorten(key));
    std::string buckets;
    for (std::size_t i = 0; i < keys.size(); ++i)
        buckets += (i == 0 ? "" : i + 1 == keys.size() ? " or " : ", ") + keys[i];
    const std::string expects =
        "factor_market_cap_distribute expects a DataFrame with one row per market-cap bucket, labelled " +
        buckets + ", and one column per date";
    if (!py::isinstance(distribute, get("pd").attr("DataFrame")))
        refuse(PyExc_TypeError, expects + "; got " + type_name(distribute));
    py::set seen;
    for (py::handle row : distribute.attr("index")) {
        if (!py::isinstance<py::str>(row) || !labels.attr("__contains__")(row).cast<bool>())
            refuse(PyExc_ValueError, expects + "; a row is labelled " + describe(row));
        if (seen.contains(row)) refuse(PyExc_ValueError, expects + "; two rows are labelled " + shorten(row));
        seen.add(row);
    }
}

py::object factor_market_cap_distribute(py::object distribute, py::object title) {
    title = title_argument("factor_market_cap_distribute", std::move(title));
    py::object labels = get("MARKET_CAP_LABELS"), palette = get("Set1_5");
    require_buckets(distribute, labels);
    py::object fig = frame(std::move(title), Axis::Date);
    py::object source = get("ColumnDataSource")(get("_ensure_column")(distribute.attr("T")));
    py::list tooltips = tips({{"日期", "@index{%Y-%m-%d}"}});
    py::ssize_t i = 0;
    for (py::handle bucket : distribute.attr("index")) {
        fig.attr("line")("x"_a = "index", "y"_a = bucket, "legend_label"_a = labels[bucket],
                         "line_width"_a = 2, "color"_a = palette[py::int_(i++)], "source"_a = source);
    }
    for (py::handle bucket : distribute.attr("index"))
        tooltips.append(py::make_tuple(labels[bucket], py::str("@") + py::str(bucket) + py::str("{0.0000}")));
    hover(fig, tooltips, "@index");
    style(fig, Grids::XY, Legend::TopLeft);
    return fig;
}

// ---------------------------------------------------------------- IC charts

py::object ic_series(py::object series) {
    require_dated(series, "Series", "index", "ic_series expects a Series of ICs indexed by dates");
    py::object fig = frame(py::str("IC 变化图"), Axis::Date);
    py::array values = float_values(series);
    const buf::Vec<double> v = buf::vec<double>(values);
    py::array_t<double> rolling(v.size());
    double *out = rolling.mutable_data();
    buf::without_gil([&] {
        const buf::Dense<double> x(v);
        chart::rolling_mean(x.data(), x.size(), 12, out);
    });
    py::dict columns;
    columns["date"] = series.attr("index");
    columns["value"] = series.attr("values");
    columns["rolling"] = rolling;
    py::object source = get("ColumnDataSource")(columns);
    // A test whose dates were all skipped still gets its (empty) chart.
    const double width = v.size() > 0 ? bar_width(series.attr("index"), 0.8) : 0.0;
    fig.attr("vbar")("x"_a = "date", "top"_a = "value", "bottom"_a = 0, "width"_a = width,
                     "legend_label"_a = "IC", "source"_a = source);
    fig.attr("line")("x"_a = "date", "y"_a = "rolling", "legend_label"_a = "滚动IC(n=12)",
                     "color"_a = "firebrick", "line_width"_a = 2, "source"_a = source);
    hover(fig, tips({{"日期", "@date{%Y-%m-%d}"}, {"IC", "@value{0.0000}"}, {"滚动IC", "@rolling{0.0000}"}}),
          "@date");
    style(fig, Grids::XY, Legend::TopLeft);
    return fig;
}

py::object ic_decay(py::object decay) {
    py::object fig = frame(py::str("IC衰减率"), Axis::Plain);
    py::dict columns;
    columns["period"] = py::object(decay.attr("index")) + py::int_(1);
    columns["value"] = decay.attr("values");
    py::object source = get("ColumnDataSource")(columns);
    fig.attr("vbar")("x"_a = "period", "top"_a = "value", "bottom"_a = 0, "width"_a = 0.5,
                     "color"_a = "purple", "source"_a = source);
    hover(fig, tips({{"滞后期数", "@period"}, {"衰减率", "@value{0.0000}"}}));
    style(fig, Grids::Y, Legend::None);
    return fig;
}

py::object ic_industry_distribute(py::object distribute, py::object title) {
    title = title_argument("ic_industry_distribute", std::move(title));
    return category_bars(distribute, std::move(title), "IC", Grids::XY);
}

// Wall-clock nanoseconds of each index entry, month keys being taken on the
// calendar the dates are written in.  Entries that are not timestamps go
// through their own replace(day=1), which refuses what is not a date.
py::array wall_clock(py::object index) {
    py::object pd = py::module_::import("pandas");
    if (!py::isinstance(index, pd.attr("DatetimeIndex"))) {
        py::cpp_function first_day([](py::object d) { return d.attr("replace")("day"_a = 1); });
        index = pd.attr("DatetimeIndex")(index.attr("map")(first_day));
    }
    if (!index.attr("tz").is_none()) index = index.attr("tz_localize")(py::none());
    return index.attr("as_unit")("ns").attr("asi8");
}

py::object ic_heatmap(py::object series) {
    require_dated(series, "Series", "index", "ic_heatmap expects a Series of ICs indexed by dates");
    py::array stamps = wall_clock(series.attr("index"));
    py::array values = float_values(series);
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> dense(stamps);
    const buf::Vec<double> v = buf::vec<double>(values);
    chart::MonthCells cells;
    buf::without_gil([&] { cells = chart::month_cells(dense.data(), v); });

    py::list years, months;
    for (std::size_t i = 0; i < cells.mean.size(); ++i) {
        years.append(py::str(std::to_string(cells.year[i])));
        months.append(py::str(std::to_string(cells.month[i])));
    }
    py::dict columns;
    columns["year"] = years;
    columns["month"] = months;
    columns["ic"] = to_array(cells.mean);
    py::object source = get("ColumnDataSource")(columns);
    py::object colours = get("HEATMAP_COLORS");
    py::object mapper = get("LinearColorMapper")("palette"_a = colours);

    py::object builtins = py::module_::import("builtins");
    py::dict extra;
    extra["x_range"] = builtins.attr("sorted")(py::set(months), "key"_a = builtins.attr("int"));
    extra["y_range"] = builtins.attr("sorted")(py::set(years));
    extra["toolbar_location"] = "above";
    extra["x_axis_location"] = "below";
    // Without a month there is no span of years to name: the chart is empty.
    py::object title = cells.mean.empty() ? py::str("IC 热度图")
                                          : py::str("IC 热度图 ({}-{})").format(years[0], years[py::len(years) - 1]);
    py::object fig = frame(title, Axis::Plain, extra);

    py::dict fill;
    fill["field"] = "ic";
    fill["transform"] = mapper;
    fig.attr("rect")("x"_a = "month", "y"_a = "year", "width"_a = 1, "height"_a = 1, "source"_a = source,
                     "fill_color"_a = fill, "line_color"_a = "white");
    // Tick labels show the mean IC as it is: 0.05 reads 0.05.
    py::object color_bar = get("ColorBar")(
        "color_mapper"_a = mapper, "ticker"_a = get("BasicTicker")("desired_num_ticks"_a = py::len(colours)),
        "formatter"_a = get("PrintfTickFormatter")("format"_a = "%.2f"), "label_standoff"_a = 6,
        "major_label_text_font_size"_a = "5pt", "border_line_color"_a = py::none(),
        "location"_a = py::make_tuple(0, 0));
    fig.attr("add_layout")(color_bar, "right");
    hover(fig, tips({{"日期", "@{year}年@{month}月"}, {"IC值", "@ic{0.00}"}}));
    fig.attr("xaxis").attr("major_label_text_font_size") = "10pt";
    fig.attr("yaxis").attr("major_label_text_font_size") = "10pt";
    return fig;
}

// A figure of the histogram's title, rounded to two decimals.  From 1e16 on
// a double has no digit after the point, and two decimals would spell out its
// whole integer part (201 digits near 1e200): such a figure keeps two
// decimals in exponent form (1.00e+200), where Python's own str() of a float
// turns to exponent form too.
py::str two_decimals(double v) {
    return py::str(std::isfinite(v) && std::fabs(v) >= 1e16 ? "{:.2e}" : "{:.2f}").format(v);
}

py::object ic_histogram(py::object series) {
    py::object np = py::module_::import("numpy");
    py::array values = float_values(series);
    const chart::Summary s = chart::summarise(buf::vec<double>(values));

    // The bins span the finite values: numpy cannot bin towards an infinity,
    // nor across a range wider than a double holds (-1e308 to 1e308).
    py::object finite = py::array(values)[np.attr("isfinite")(values)];
    if (py::len(finite) > 0) {
        const double low = finite.attr("min")().cast<double>(), high = finite.attr("max")().cast<double>();
        if (!std::isfinite(high - low))
            refuse(PyExc_ValueError,
                   ostrel::pyx::format("ic_histogram expects a series of ICs; its values run from {} to {}, "
                                       "farther apart than a float can hold, so they cannot be binned",
                                       low, high));
    }
    py::tuple histogram = np.attr("histogram")(finite, "density"_a = true, "bins"_a = "auto");
    py::array hist = histogram[0].cast<py::array>(), edges_any = histogram[1].cast<py::array>();
    const py::array_t<double, py::array::c_style | py::array::forcecast> edges(edges_any);
    const py::ssize_t bins = py::len(hist);

    constexpr py::ssize_t kCurvePoints = 1000;
    py::array_t<double> x(kCurvePoints), pdf(kCurvePoints), point(bins), centres(bins);
    chart::linspace(s.min - 0.05, s.max + 0.05, kCurvePoints, x.mutable_data());
    chart::normal_density(x.data(), kCurvePoints, s.mean, s.sd, pdf.mutable_data());
    // The tooltip's density is the fitted curve's at the middle of the bin.
    chart::bin_centres(edges.data(), bins, centres.mutable_data());
    chart::normal_density(centres.data(), bins, s.mean, s.sd, point.mutable_data());

    py::object round = py::module_::import("builtins").attr("round");
    py::list interval;
    for (py::ssize_t i = 0; i < bins; ++i)
        interval.append(py::make_tuple(round(edges_any[py::int_(i)], 3), round(edges_any[py::int_(i + 1)], 3)));
    py::object slice = py::module_::import("builtins").attr("slice");
    py::dict columns;
    columns["interval"] = interval;
    columns["point"] = point;
    columns["hist"] = hist;
    columns["bottom"] = np.attr("zeros")(bins);
    columns["left"] = edges_any[slice(py::none(), -1)];
    columns["right"] = edges_any[slice(1, py::none())];
    py::dict curve;
    curve["x"] = x;
    curve["pdf"] = pdf;
    py::object source = get("ColumnDataSource")(columns);
    py::object source_curve = get("ColumnDataSource")(curve);

    py::object title = py::str("IC频率分布图(mu={}, sigma={})").format(two_decimals(s.mean), two_decimals(s.sd));
    py::object fig = frame(title, Axis::Plain, py::dict(), Tools::Default);
    py::object bars = fig.attr("quad")("top"_a = "hist", "bottom"_a = "bottom", "left"_a = "left",
                                       "right"_a = "right", "fill_color"_a = get("Spectral6")[py::int_(-2)],
                                       "line_color"_a = "firebrick", "alpha"_a = 0.7, "source"_a = source);
    fig.attr("line")("x"_a = "x", "y"_a = "pdf", "line_color"_a = "purple", "line_width"_a = 2,
                     "alpha"_a = 0.7, "source"_a = source_curve);
    if (!std::isnan(s.mean)) {
        fig.attr("add_layout")(get("Span")("location"_a = s.mean, "dimension"_a = "height",
                                           "line_color"_a = "white", "line_dash"_a = "dashed",
                                           "line_width"_a = 3));
    }
    // The tooltips name the bars' columns: over the curve, whose source has
    // none of them, they would read "???".
    fig.attr("add_tools")(get("HoverTool")(
        "tooltips"_a = tips({{"IC", "(@interval)"}, {"PDF", "@point{0.000}"}, {"频率", "@hist"}}),
        "renderers"_a = py::list(py::make_tuple(bars))));
    fig.attr("background_fill_color") = kBackground;
    fig.attr("ygrid").attr("grid_line_color") = "white";
    fig.attr("title").attr("text_font_size") = "12pt";
    return fig;
}

// ---------------------------------------------------------------- return charts

// The table's row labels as text ("q0", "q1", ... whatever their type).
// The caller's table gets its row labels as text, in place.  An index whose
// labels are all text already is left as it is: converting it again would
// only give it another type (object to str) and a new object, which a reader
// of the result would see change under a draw.
void label_rows_as_text(py::handle table) {
    py::object index = table.attr("index");
    if (!py::isinstance(index, py::module_::import("pandas").attr("CategoricalIndex"))) {
        bool text = true;
        for (py::handle label : index) text = text && PyUnicode_Check(label.ptr());
        if (text) return;
    }
    table.attr("index") = index.attr("astype")(py::module_::import("builtins").attr("str"));
}

// One line per row of `table` (its labels text already), coloured by position.
// Rows labelled "q…" are the groups 1, 2, … by position; any other row is the
// benchmark, shown under `benchmark_name` (its own label when none is given).
// A test may cut any number of groups: past the palette's twenty colours the
// lines take them again from the first.
py::object quantile_lines(py::object fig, py::object table, py::object benchmark_name,
                          bool groups_only) {
    py::object source = get("ColumnDataSource")(get("_ensure_column")(table.attr("T")));
    py::object palette = get("Category20_20");
    const py::ssize_t colours = py::len(palette);
    py::list tooltips = tips({{"日期", "@index{%Y-%m-%d}"}});
    py::ssize_t p = 0;
    for (py::handle label : table.attr("index")) {
        const bool group = groups_only || label.attr("startswith")("q").cast<bool>();
        py::str group_name = py::str("分组{}").format(p + 1);
        py::object legend = group ? group_name
                                  : py::str("基准（") + py::str(benchmark_name.is_none() ? label : benchmark_name) +
                                        py::str("）");
        fig.attr("line")("x"_a = "index", "y"_a = label, "legend_label"_a = legend,
                         "color"_a = palette[py::int_(p % colours)], "line_width"_a = 2,
                         "source"_a = source);
        tooltips.append(py::make_tuple(group ? group_name : py::str("基准"),
                                       py::str("@") + py::str(label) + py::str("{0.0000}")));
        ++p;
    }
    hover(fig, tooltips, "@index");
    style(fig, Grids::XY, Legend::TopLeft);
    return fig;
}

// The benchmark's display name: the symbol of the client's record for its
// code, or the code with "." written "_" when the record has no symbol.
py::object benchmark_display_name(py::handle code) {
    py::object record = get("velmio").attr("instruments")(code);
    try {
        return record.attr("symbol");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    return py::str(code).attr("replace")(".", "_");
}

py::object quantile_factor_returns(py::object cumulative_returns, py::object benchmark) {
    py::object fig = frame(py::str("分组累积收益分析"), Axis::Date);
    label_rows_as_text(cumulative_returns);
    py::object table = cumulative_returns;
    py::object display = py::none();
    if (!benchmark.is_none()) {
        display = benchmark_display_name(benchmark.attr("name"));
        // The caller's series keeps its code: a later call (drawing, then
        // saving, the same result) looks the benchmark up again by it.
        py::object row = benchmark.attr("rename")("benchmark").attr("to_frame")().attr("T");
        table = py::module_::import("pandas").attr("concat")(py::make_tuple(cumulative_returns, row));
    }
    return quantile_lines(fig, table, display, false);
}

py::object quantile_turnover(py::object turnover) {
    py::object fig = frame(py::str("分组换手率"), Axis::Date);
    label_rows_as_text(turnover);
    return quantile_lines(fig, turnover, py::none(), true);
}

py::object top_bottom_spread_returns(py::object returns) {
    // The groups are rows and the dates columns: a Series has neither, and its
    // first and last entries would be taken for two groups.
    if (!py::isinstance(returns, get("pd").attr("DataFrame")))
        ostrel::pyx::raise(PyExc_TypeError,
                           "top_bottom_spread_returns expects a DataFrame of returns, one row per "
                           "group in group order and one column per date; got " +
                               std::string(py::str(py::type::of(returns).attr("__name__"))));
    py::dict extra;
    extra["toolbar_location"] = "above";
    py::object fig = frame(py::str("高低分组收益分析"), Axis::Date, extra);
    // Without groups there is no spread on any date: the chart is empty.
    py::object iloc = returns.attr("iloc");
    const bool groups = py::len(returns) > 0;
    py::object first = groups ? py::object(iloc[py::int_(0)]) : get("pd").attr("Series")("dtype"_a = "float64");
    py::object last = groups ? py::object(iloc[py::int_(-1)]) : first;
    py::array top = float_values(first.attr("to_numpy")("dtype"_a = "float64"));
    py::array bottom = float_values(last.attr("to_numpy")("dtype"_a = "float64"));
    chart::Spread s;
    const buf::Vec<double> tv = buf::vec<double>(top), bv = buf::vec<double>(bottom);
    buf::without_gil([&] { s = chart::spread(tv, bv); });

    py::object dates = first.attr("index");
    py::dict columns;
    columns["date"] = dates;
    columns["diff"] = to_array(s.diff);
    columns["cumulative"] = to_array(s.cumulative);
    py::object source = get("ColumnDataSource")(columns);
    const double width = bar_width(dates, 0.7);
    fig.attr("vbar")("x"_a = "date", "top"_a = "diff", "width"_a = width, "bottom"_a = 0,
                     "color"_a = get("Spectral6")[py::int_(-1)], "alpha"_a = 0.7,
                     "legend_label"_a = "高低分组收益差值", "source"_a = source);
    py::object range = get("Range1d");
    fig.attr("y_range") = range(s.diff_low, s.diff_high);
    py::dict extra_ranges;
    extra_ranges["Cumulative Returns"] = range(s.cumulative_low, s.cumulative_high);
    fig.attr("extra_y_ranges") = extra_ranges;
    fig.attr("add_layout")(get("LinearAxis")("y_range_name"_a = "Cumulative Returns"), "right");
    fig.attr("line")("x"_a = "date", "y"_a = "cumulative", "y_range_name"_a = "Cumulative Returns",
                     "legend_label"_a = "高低分组累积收益", "color"_a = "navy", "line_width"_a = 2,
                     "source"_a = source);
    hover(fig,
          tips({{"日期", "@date{%Y-%m-%d}"},
                {"高低分组收益差值", "@diff{0.0000}"},
                {"高低分组累积收益", "@cumulative{0.0000}"}}),
          "@date");
    style(fig, Grids::XY, Legend::TopLeft);
    return fig;
}

// ---------------------------------------------------------------- tables for data sources

py::object ensure_column(py::object df) {
    py::object pd = py::module_::import("pandas");
    if (py::isinstance(df.attr("columns"), pd.attr("CategoricalIndex"))) {
        df = df.attr("copy")();
        df.attr("columns") = py::list(df.attr("columns"));
    }
    // A renamed copy of the index rather than a new name on the index object
    // itself: a transposed table shares that object with the caller's column
    // labels, which would be renamed with it.
    df.attr("index") = df.attr("index").attr("rename")("index");
    return df;
}

}  // namespace

OSTREL_MODULE(plot, m) {
    m.doc() =
        "Charts of factor and IC reports as interactive bokeh figures: the IC series, IC decay,\n"
        "IC by industry, IC heat map and histogram; quantile returns against a benchmark,\n"
        "quantile turnover and the first-minus-last group spread; a factor's distribution,\n"
        "autocorrelation, industry means and market-cap buckets.  Each builder returns a new\n"
        "figure and neither shows nor saves it.";
    namespace docs = ostrel::plot_docs;
    self = m;
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("velmio") = py::module_::import("velmio");
    m.attr("figure") = py::module_::import("bokeh.plotting").attr("figure");
    py::module_ models = py::module_::import("bokeh.models");
    for (const char *name : {"ColumnDataSource", "HoverTool", "DatetimeTickFormatter", "Span", "Range1d",
                             "LinearAxis", "LinearColorMapper", "ColorBar", "BasicTicker",
                             "PrintfTickFormatter"})
        m.attr(name) = models.attr(name);
    py::module_ palettes = py::module_::import("bokeh.palettes");
    for (const char *name : {"Set1_5", "Spectral5", "Spectral6", "Category20_20"})
        m.attr(name) = palettes.attr(name);
    m.attr("bokeh") = py::module_::import("bokeh");

    def_function(m, "_figure_scale_width", &figure_scale_width);
    def_function(m, "_figure_responsive", &figure_responsive);
    def_function(m, "_pick_figure", &pick_figure, py::arg("version"), py::doc(docs::PICK_FIGURE));
    m.attr("_figure") = pick_figure(m.attr("bokeh").attr("__version__").cast<std::string>());

    m.attr("TOOLS") = "hover, save, pan, box_zoom, reset, wheel_zoom";
    py::dict labels;
    for (const auto &[key, label] : {std::pair{"smallest", "超小型"}, {"small", "小型"}, {"medium", "中型"},
                                     {"large", "大型"}, {"largest", "超大型"}})
        labels[key] = label;
    m.attr("MARKET_CAP_LABELS") = labels;
    m.attr("HEATMAP_COLORS") =
        py::list(py::make_tuple("#313695", "#4575b4", "#74add1", "#abd9e9", "#e0f3f8", "#ffffbf", "#fee090",
                                "#fdae61", "#f46d43", "#d73027", "#a50026"));
    def_function(m, "_ensure_column", &ensure_column, py::arg("df"), py::doc(docs::ENSURE_COLUMN));

    def_function(m, "factor_distribute", &factor_distribute, py::arg("factors"), py::pos_only(),
                 py::doc(docs::FACTOR_DISTRIBUTE));
    def_function(m, "factor_correlation", &factor_correlation, py::arg("corr"), py::pos_only(),
                 py::doc(docs::FACTOR_CORRELATION));
    def_function(m, "factor_industry_distribute", &factor_industry_distribute, py::arg("distribute"),
                 py::arg("title"), py::doc(docs::FACTOR_INDUSTRY_DISTRIBUTE));
    def_function(m, "factor_market_cap_distribute", &factor_market_cap_distribute, py::arg("distribute"),
                 py::arg("title"), py::doc(docs::FACTOR_MARKET_CAP_DISTRIBUTE));
    def_function(m, "ic_series", &ic_series, py::arg("series"), py::pos_only(), py::doc(docs::IC_SERIES));
    def_function(m, "ic_heatmap", &ic_heatmap, py::arg("series"), py::pos_only(), py::doc(docs::IC_HEATMAP));
    def_function(m, "ic_histogram", &ic_histogram, py::arg("series"), py::pos_only(),
                 py::doc(docs::IC_HISTOGRAM));
    def_function(m, "ic_industry_distribute", &ic_industry_distribute, py::arg("distribute"), py::arg("title"),
                 py::doc(docs::IC_INDUSTRY_DISTRIBUTE));
    def_function(m, "ic_decay", &ic_decay, py::arg("decay"), py::pos_only(), py::doc(docs::IC_DECAY));
    def_function(m, "quantile_factor_returns", &quantile_factor_returns, py::arg("cumulative_returns"),
                 py::arg("benchmark") = py::none(), py::doc(docs::QUANTILE_FACTOR_RETURNS));
    def_function(m, "top_bottom_spread_returns", &top_bottom_spread_returns, py::arg("returns"), py::pos_only(),
                 py::doc(docs::TOP_BOTTOM_SPREAD_RETURNS));
    def_function(m, "quantile_turnover", &quantile_turnover, py::arg("turnover"), py::pos_only(),
                 py::doc(docs::QUANTILE_TURNOVER));
}
