"""The chart builders as bokeh models: titles, labels, tooltips and data
columns of every chart, the numbers each one draws, the version gate, and
what the builders leave of the tables they are given."""

import datetime
import math
import re

import bokeh.embed
import numpy as np
import pandas as pd
import pytest
from bokeh.models import (
    BoxZoomTool,
    ColorBar,
    ColumnDataSource,
    DatetimeAxis,
    DatetimeTickFormatter,
    FactorRange,
    GlyphRenderer,
    HoverTool,
    LinearAxis,
    Plot,
    Range1d,
    Span,
)
from bokeh.palettes import Category20_20, Set1_5, Spectral6
from bokeh.plotting import figure

from ostrel.analysis import plot

nan = np.nan
DAY_MS = 86_400_000
DEFAULT = figure()  # bokeh's own colours, for charts that keep them

GROUP_TIPS = [("分组{}".format(i + 1), "@q{}{{0.0000}}".format(i)) for i in range(5)]
CAP_LABELS = ["超小型", "小型", "中型", "大型", "超大型"]

# name: title, tooltips, hover date field, data columns, legend labels,
#       grids set white ("x", "y"), legend settings applied
EXPECTED = {
    "ic_series": (
        "IC 变化图",
        [("日期", "@date{%Y-%m-%d}"), ("IC", "@value{0.0000}"), ("滚动IC", "@rolling{0.0000}")],
        "@date",
        {"date", "value", "rolling"},
        ["IC", "滚动IC(n=12)"],
        "xy",
    ),
    "ic_decay": (
        "IC衰减率",
        [("滞后期数", "@period"), ("衰减率", "@value{0.0000}")],
        None,
        {"period", "value"},
        [],
        "y",
    ),
    "ic_industry_distribute": (
        "IC 行业分布",
        [("申万一级", "@industry"), ("IC", "@value{0.0000}")],
        None,
        {"index", "industry", "value"},
        [],
        "xy",
    ),
    "quantile_factor_returns": (
        "分组累积收益分析",
        [("日期", "@index{%Y-%m-%d}")] + GROUP_TIPS + [("基准", "@benchmark{0.0000}")],
        "@index",
        {"index", "q0", "q1", "q2", "q3", "q4", "benchmark"},
        ["分组1", "分组2", "分组3", "分组4", "分组5", "基准（沪深300）"],
        "xy",
    ),
    "quantile_turnover": (
        "分组换手率",
        [("日期", "@index{%Y-%m-%d}")] + GROUP_TIPS,
        "@index",
        {"index", "q0", "q1", "q2", "q3", "q4"},
        ["分组1", "分组2", "分组3", "分组4", "分组5"],
        "xy",
    ),
    "top_bottom_spread_returns": (
        "高低分组收益分析",
        [("日期", "@date{%Y-%m-%d}"), ("高低分组收益差值", "@diff{0.0000}"), ("高低分组累积收益", "@cumulative{0.0000}")],
        "@date",
        {"date", "diff", "cumulative"},
        ["高低分组收益差值", "高低分组累积收益"],
        "xy",
    ),
    "ic_heatmap": (
        "IC 热度图 (2017-2019)",
        [("日期", "@{year}年@{month}月"), ("IC值", "@ic{0.00}")],
        None,
        {"year", "month", "ic"},
        [],
        "",
    ),
    "ic_histogram": (
        None,  # the title carries the sample's mean and deviation: tested apart
        [("IC", "(@interval)"), ("PDF", "@point{0.000}"), ("频率", "@hist")],
        None,
        {"interval", "point", "hist", "bottom", "left", "right", "x", "pdf"},
        [],
        "y",
    ),
    "factor_distribute": (
        "因子分布箱形图",
        None,  # bokeh's default tools: no hover tool at all
        None,
        {"index", "upper", "lower", "q1", "q2", "q3", "x", "y"},
        [],
        "y",
    ),
    "factor_correlation": (
        "因子自相关性",
        [("滞后期数", "@index"), ("自相关系数", "@correlation")],
        None,
        {"index", "correlation"},
        [],
        "y",
    ),
    "factor_industry_distribute": (
        "因子行业分布",
        [("申万一级", "@industry"), ("因子值", "@value{0.0000}")],
        None,
        {"index", "industry", "value"},
        [],
        "y",
    ),
    "factor_market_cap_distribute": (
        "因子市值分布",
        [("日期", "@index{%Y-%m-%d}")]
        + [(label, "@{}{{0.0000}}".format(key)) for key, label in zip(plot.MARKET_CAP_LABELS, CAP_LABELS)],
        "@index",
        {"index", "smallest", "small", "medium", "large", "largest"},
        CAP_LABELS,
        "xy",
    ),
}

DATE_AXIS = {
    "ic_series",
    "quantile_factor_returns",
    "quantile_turnover",
    "top_bottom_spread_returns",
    "factor_distribute",
    "factor_market_cap_distribute",
}


def renderers(fig):
    return [r for r in fig.renderers if isinstance(r, GlyphRenderer)]


def source_of(fig, k=0):
    return renderers(fig)[k].data_source.data


def legend_labels(fig):
    if not fig.legend:
        return []
    return [item.label.value for item in fig.legend[0].items]


def tooltips(fig):
    tools = fig.select(type=HoverTool)
    return list(tools)[0].tooltips if tools else None


def test_every_builder_is_listed():
    builders = {
        name
        for name in dir(plot)
        if not name.startswith("_") and type(getattr(plot, name)).__name__ == "builtin_function_or_method"
    }
    assert builders == set(EXPECTED)


def test_builder_frame_texts_and_columns(chart_name, build_chart):
    title, tips, date_field, columns, legends, white = EXPECTED[chart_name]
    fig = build_chart(chart_name)

    assert isinstance(fig, Plot)
    assert (fig.width, fig.height, fig.sizing_mode) == (600, 300, "scale_width")
    if title is not None:
        assert fig.title.text == title
    assert tooltips(fig) == tips
    hovers = fig.select(type=HoverTool)
    assert len(list(hovers)) == (0 if tips is None else 1)
    if tips is not None:
        formatters = list(hovers)[0].formatters
        assert formatters == ({date_field: "datetime"} if date_field else {})
    assert set().union(*(source_of(fig, k).keys() for k in range(len(renderers(fig))))) == columns
    assert legend_labels(fig) == legends
    if legends:
        assert (fig.legend[0].location, fig.legend[0].background_fill_alpha) == ("top_left", 0.4)

    if chart_name == "ic_heatmap":
        # Of the finish only the tooltips: bokeh's background, grids and title size.
        assert fig.background_fill_color == DEFAULT.background_fill_color
        assert fig.title.text_font_size == DEFAULT.title.text_font_size
    else:
        assert fig.background_fill_color == "#EFE8E2"
        assert fig.title.text_font_size == "12pt"
    for axis in "xy":
        grid = fig.xgrid if axis == "x" else fig.ygrid
        default = (DEFAULT.xgrid if axis == "x" else DEFAULT.ygrid)[0].grid_line_color
        assert grid[0].grid_line_color == ("white" if axis in white else default)

    if chart_name in DATE_AXIS:
        assert isinstance(fig.xaxis[0], DatetimeAxis)
        formatter = fig.xaxis[0].formatter
        assert isinstance(formatter, DatetimeTickFormatter) and formatter.months == "%Y-%m"
    else:
        assert not isinstance(fig.xaxis[0], DatetimeAxis)
    # The figure serialises as bokeh would write it into a page.
    bokeh.embed.json_item(fig)


def test_tools_of_the_standard_frame(build_chart):
    fig = build_chart("ic_decay")
    kinds = [type(tool).__name__ for tool in fig.tools]
    assert kinds == ["HoverTool", "SaveTool", "PanTool", "BoxZoomTool", "ResetTool", "WheelZoomTool"]
    # Without the module's tools: bokeh's defaults, no hover tool of the frame.
    assert not list(build_chart("factor_distribute").select(type=HoverTool))
    assert any(isinstance(tool, BoxZoomTool) for tool in build_chart("factor_distribute").tools)


# ---------------------------------------------------------------- the IC report


def test_ic_series_bars_and_rolling_mean():
    dates = pd.date_range("2024-01-05", periods=5, freq="7D")
    fig = plot.ic_series(pd.Series([0.1, 0.2, nan, 0.4, 0.5], index=dates))
    bars = renderers(fig)[0].glyph
    assert bars.width == pytest.approx(0.8 * 28 * DAY_MS / 5)  # 4.48 days
    assert (bars.x, bars.top, bars.bottom) == ("date", "value", 0)
    line = renderers(fig)[1].glyph
    assert (line.x, line.y, line.line_color, line.line_width) == ("date", "rolling", "firebrick", 2)
    assert np.isnan(source_of(fig)["rolling"]).all()  # fewer than 12 entries


@pytest.mark.parametrize("nan_at", [None, 3, 20])
def test_ic_series_rolling_mean_against_pandas(nan_at):
    rng = np.random.default_rng(11)
    series = pd.Series(rng.normal(0, 0.1, 40), index=pd.date_range("2020-01-31", periods=40, freq="ME"))
    if nan_at is not None:
        series.iloc[nan_at] = nan
    rolling = source_of(plot.ic_series(series))["rolling"]
    np.testing.assert_allclose(rolling, series.rolling(window=12).mean().to_numpy(), rtol=1e-12)


@pytest.mark.parametrize("size", [0, 1])
def test_ic_series_without_a_span_of_dates(size):
    # Mended: a test whose dates were all skipped still draws, with its titles.
    series = pd.Series([0.05][:size], index=pd.DatetimeIndex(["2024-01-05"][:size]), dtype=float)
    fig = plot.ic_series(series)
    assert fig.title.text == "IC 变化图"
    assert legend_labels(fig) == ["IC", "滚动IC(n=12)"]
    assert renderers(fig)[0].glyph.width == 0
    assert len(source_of(fig)["value"]) == size
    bokeh.embed.json_item(fig)


def test_ic_decay_draws_lag_k_at_k_plus_one(tables):
    fig = plot.ic_decay(tables.ic_decay())
    data = source_of(fig)
    assert list(data["period"]) == list(range(2, 21)) + [1]
    assert data["value"][-1] == tables.ic_decay()[0]
    bars = renderers(fig)[0].glyph
    assert (bars.x, bars.top, bars.width, bars.fill_color) == ("period", "value", 0.5, "purple")


@pytest.mark.parametrize(
    "build, title, values",
    [
        (lambda t: plot.ic_industry_distribute(t.industry_ic(), "IC 行业分布"), "IC 行业分布", [0.1, -0.05, 0.03, 0.07]),
        (
            lambda t: plot.factor_industry_distribute(t.industry_factor(), "行业"),
            "行业",
            lambda t: t.industry_factor().mean(axis=1).to_list(),
        ),
    ],
    ids=["ic", "factor"],
)
def test_industry_bars_stand_on_their_names(tables, build, title, values):
    fig = build(tables)
    data = source_of(fig)
    assert fig.title.text == title
    assert list(data["index"]) == [1, 2, 3, 4]
    assert list(data["industry"]) == ["银行", "非银金融", "医药生物", "电子"]
    expected = values(tables) if callable(values) else values
    np.testing.assert_allclose(data["value"], expected)
    assert isinstance(fig.x_range, FactorRange)
    assert list(fig.x_range.factors) == ["银行", "非银金融", "医药生物", "电子"]
    assert fig.xaxis[0].major_label_overrides == {0: "银行", 1: "非银金融", 2: "医药生物", 3: "电子"}
    assert fig.xaxis[0].major_label_orientation == math.pi / 2
    # Mended: the bars are placed by the industry name, the centre of its
    # category, not by the numbers 1..n that fall on the category borders.
    bars = renderers(fig)[0].glyph
    assert (bars.x, bars.top, bars.width, bars.fill_color, bars.fill_alpha) == ("industry", "value", 0.4, "firebrick", 0.7)


def test_industry_without_values_keeps_its_category():
    table = pd.DataFrame([[1.0, 3.0], [nan, nan]], index=["银行", "电子"])
    fig = plot.factor_industry_distribute(table, "t")
    data = source_of(fig)
    assert data["value"][0] == 2 and np.isnan(data["value"][1])
    assert list(fig.x_range.factors) == ["银行", "电子"] and list(data["index"]) == [1, 2]


# ---------------------------------------------------------------- the quantile report


def test_quantile_returns_lines_with_benchmark(tables, client):
    returns, bench = tables.quantile_returns(), tables.benchmark()
    fig = plot.quantile_factor_returns(returns, bench)
    lines = [r.glyph for r in renderers(fig)]
    assert [(g.x, g.y, g.line_width) for g in lines] == [("index", f"q{i}", 2) for i in range(5)] + [
        ("index", "benchmark", 2)
    ]
    assert [g.line_color for g in lines] == list(Category20_20[:6])
    data = source_of(fig)
    np.testing.assert_array_equal(data["benchmark"], bench.to_numpy())
    np.testing.assert_array_equal(data["q3"], returns.loc["q3"].to_numpy())
    np.testing.assert_array_equal(data["index"], returns.columns.to_numpy())
    assert client.asked == ["000300.XSHG"]


def test_quantile_returns_effects_on_the_callers_objects(tables, client):
    returns, bench = tables.quantile_returns(), tables.benchmark()
    returns.index = pd.CategoricalIndex(returns.index)
    plot.quantile_factor_returns(returns, bench)
    # The row labels become text in place; the benchmark row is never added.
    assert returns.index.tolist() == ["q0", "q1", "q2", "q3", "q4"]
    assert not isinstance(returns.index, pd.CategoricalIndex)
    # Mended: the caller's series keeps its code, so drawing the result and
    # then saving it labels the benchmark the same way both times.
    assert bench.name == "000300.XSHG"
    again = plot.quantile_factor_returns(returns, bench)
    assert client.asked == ["000300.XSHG", "000300.XSHG"]
    assert legend_labels(again)[-1] == "基准（沪深300）"


@pytest.mark.parametrize("record", [None, object()], ids=["unknown", "without-symbol"])
def test_benchmark_name_without_a_symbol(tables, client, record):
    client.records = {"000300.XSHG": record}
    fig = plot.quantile_factor_returns(tables.quantile_returns(), tables.benchmark())
    assert legend_labels(fig)[-1] == "基准（000300_XSHG）"
    assert tooltips(fig)[-1] == ("基准", "@benchmark{0.0000}")


def test_benchmark_lookup_errors_pass_through(tables, monkeypatch):
    class Broken:
        @property
        def symbol(self):
            raise KeyError("symbol")

    monkeypatch.setattr(plot, "velmio", type("Client", (), {"instruments": staticmethod(lambda code: Broken())}))
    with pytest.raises(KeyError):
        plot.quantile_factor_returns(tables.quantile_returns(), tables.benchmark())


def test_benchmark_named_by_the_market_data_client(tables, velmio_store):
    import velmio

    fig = plot.quantile_factor_returns(tables.quantile_returns(), tables.benchmark())
    assert legend_labels(fig)[-1] == "基准（{}）".format(velmio.instruments("000300.XSHG").symbol)


def test_groups_follow_row_position(client):
    table = pd.DataFrame(np.zeros((4, 3)), index=["q0", "q1", "q10", "q2"], columns=pd.date_range("2024-01-01", periods=3))
    fig = plot.quantile_factor_returns(table)
    assert legend_labels(fig) == ["分组1", "分组2", "分组3", "分组4"]
    assert tooltips(fig)[3] == ("分组3", "@q10{0.0000}")
    assert client.asked == []


def test_other_row_without_a_benchmark_is_named_by_its_label(client):
    table = pd.DataFrame(np.zeros((2, 2)), index=["q0", "指数"], columns=pd.date_range("2024-01-01", periods=2))
    fig = plot.quantile_factor_returns(table)
    assert legend_labels(fig) == ["分组1", "基准（指数）"]
    assert tooltips(fig)[-1] == ("基准", "@指数{0.0000}")
    assert client.asked == []


def test_quantile_turnover_draws_every_row_as_a_group(tables):
    table = tables.quantile_turnover()
    table.index = [0, 1, 2, 3, 4]
    fig = plot.quantile_turnover(table)
    assert legend_labels(fig) == ["分组1", "分组2", "分组3", "分组4", "分组5"]
    assert tooltips(fig)[1:] == [("分组{}".format(i + 1), "@{}{{0.0000}}".format(i)) for i in range(5)]
    assert table.index.tolist() == ["0", "1", "2", "3", "4"]


@pytest.mark.parametrize("dtype", [object, "str"])
@pytest.mark.parametrize("builder", ["quantile_factor_returns", "quantile_turnover"])
def test_text_row_labels_are_left_as_they_are(client, builder, dtype):
    index = pd.Index(["q0", "q1", "q2"], dtype=dtype)
    table = pd.DataFrame(np.zeros((3, 2)), index=index, columns=pd.date_range("2024-01-01", periods=2))
    getattr(plot, builder)(table)
    assert table.index is index


@pytest.mark.parametrize(
    "builder, groups, benchmark",
    [("quantile_factor_returns", 20, True), ("quantile_factor_returns", 30, False),
     ("quantile_turnover", 21, False), ("quantile_turnover", 30, False)],
)  # fmt: skip
def test_more_lines_than_colours(client, builder, groups, benchmark):
    # Mended: past the palette's 20 colours the chart raised IndexError (a
    # test of 20 groups and its benchmark, or 30 groups); the lines take the
    # colours again from the first.
    dates = pd.date_range("2024-01-01", periods=3)
    table = pd.DataFrame(np.arange(groups * 3.0).reshape(groups, 3), index=[f"q{i}" for i in range(groups)], columns=dates)
    args = [table] + ([pd.Series([0.0, 0.1, 0.2], index=dates, name="000300.XSHG")] if benchmark else [])
    fig = getattr(plot, builder)(*args)
    lines = renderers(fig)
    assert len(lines) == groups + benchmark
    assert [r.glyph.line_color for r in lines] == [Category20_20[k % 20] for k in range(groups + benchmark)]
    assert legend_labels(fig) == [f"分组{k + 1}" for k in range(groups)] + (["基准（沪深300）"] if benchmark else [])
    np.testing.assert_array_equal(source_of(fig)[f"q{groups - 1}"], table.iloc[-1].to_numpy())
    bokeh.embed.json_item(fig)


# ---------------------------------------------------------------- spread, heat map, histogram


def spread_table(top, bottom, dates=None):
    dates = pd.date_range("2024-01-05", periods=len(top), freq="7D") if dates is None else dates
    return pd.DataFrame([top, [0.3] * len(top), bottom], columns=dates)


@pytest.mark.parametrize(
    "top, bottom, cumulative, left, right",
    [
        ([0.1, -0.05], [0.0, 0.0], [0.1, 0.045], (-0.055, 0.11), (0, 0.11)),
        ([-0.1, -0.2], [0.0, 0.0], [-0.1, -0.28], (-0.22, 0), (-0.308, 0)),
        ([0.1, nan, 0.1], [0.0, 0.0, 0.0], [0.1, nan, 0.21], (0, 0.11), (0, 0.231)),
        ([nan, nan], [0.0, 0.0], [nan, nan], (0, 0), (0, 0)),
    ],
    ids=["worked", "negative", "missing", "empty"],
)
def test_spread_numbers(top, bottom, cumulative, left, right):
    returns = spread_table(top, bottom)
    before = returns.copy()
    fig = plot.top_bottom_spread_returns(returns)
    data = source_of(fig)
    np.testing.assert_allclose(data["diff"], np.subtract(top, bottom))
    np.testing.assert_allclose(data["cumulative"], cumulative)
    assert (fig.y_range.start, fig.y_range.end) == pytest.approx(left)
    extra = fig.extra_y_ranges["Cumulative Returns"]
    assert isinstance(extra, Range1d) and (extra.start, extra.end) == pytest.approx(right)
    pd.testing.assert_frame_equal(returns, before)


def test_spread_axes_and_glyphs(tables):
    returns = tables.group_returns()
    fig = plot.top_bottom_spread_returns(returns)
    diff = returns.iloc[0] - returns.iloc[-1]
    np.testing.assert_allclose(source_of(fig)["cumulative"], ((1 + diff).cumprod() - 1).to_numpy())
    bars, line = (r.glyph for r in renderers(fig))
    span = (returns.columns[-1] - returns.columns[0]).total_seconds()
    assert bars.width == pytest.approx(0.7 * span * 1000 / 24)
    assert (bars.fill_color, bars.fill_alpha) == (Spectral6[-1], 0.7)
    assert renderers(fig)[1].y_range_name == "Cumulative Returns"
    assert (line.line_color, line.line_width) == ("navy", 2)
    right = [axis for axis in fig.right if isinstance(axis, LinearAxis)]
    assert [axis.y_range_name for axis in right] == ["Cumulative Returns"]
    assert fig.toolbar_location == "above"


def test_spread_of_one_row():
    fig = plot.top_bottom_spread_returns(pd.DataFrame([[0.1, 0.2]], columns=pd.date_range("2024-01-01", periods=2)))
    assert list(source_of(fig)["diff"]) == [0, 0]
    assert (fig.y_range.start, fig.y_range.end) == (0, 0)


def test_heatmap_cells_and_ranges():
    dates = pd.date_range("2017-11-01", "2018-02-28", freq="D")
    values = pd.Series(np.arange(len(dates), dtype=float), index=dates)
    values.iloc[0] = nan  # left out of November's mean
    fig = plot.ic_heatmap(values)
    data = source_of(fig)
    assert fig.title.text == "IC 热度图 (2017-2018)"
    assert list(data["year"]) == ["2017", "2017", "2018", "2018"]
    assert list(data["month"]) == ["11", "12", "1", "2"]
    expected = values.groupby(by=lambda d: d.replace(day=1)).mean()
    np.testing.assert_allclose(data["ic"], expected.to_numpy())
    assert list(fig.x_range.factors) == ["1", "2", "11", "12"]
    assert list(fig.y_range.factors) == ["2017", "2018"]
    cells = renderers(fig)[0].glyph
    assert (cells.x, cells.y, cells.width, cells.height, cells.line_color) == ("month", "year", 1, 1, "white")
    assert cells.fill_color.field == "ic"
    assert list(cells.fill_color.transform.palette) == plot.HEATMAP_COLORS
    assert (fig.toolbar_location, fig.xaxis[0].major_label_text_font_size) == ("above", "10pt")


def test_heatmap_colour_bar_reads_the_value():
    fig = plot.ic_heatmap(pd.Series([0.05, -0.02], index=pd.to_datetime(["2018-03-05", "2018-04-05"])))
    (bar,) = [item for item in fig.right if isinstance(item, ColorBar)]
    # Mended: a tick at 0.05 reads 0.05, not "0.05%".
    assert bar.formatter.format == "%.2f"
    assert bar.ticker.desired_num_ticks == 11
    assert (bar.label_standoff, bar.major_label_text_font_size, bar.border_line_color) == (6, "5pt", None)


@pytest.mark.parametrize(
    "index",
    [
        pd.DatetimeIndex(["2018-03-05 09:30", "2018-03-20 09:30", "2018-04-02 09:30"]),
        pd.DatetimeIndex(["2018-03-05", "2018-03-20", "2018-04-02"]).tz_localize("Asia/Shanghai"),
        pd.Index([datetime.date(2018, 3, 5), datetime.date(2018, 3, 20), datetime.date(2018, 4, 2)]),
        pd.DatetimeIndex(["2018-03-05", "2018-03-20", "2018-04-02"]).as_unit("s"),
    ],
    ids=["time-of-day", "time-zone", "dates", "seconds"],
)
def test_heatmap_month_keys(index):
    series = pd.Series([0.1, 0.3, 0.5], index=index)
    data = source_of(plot.ic_heatmap(series))
    assert (list(data["year"]), list(data["month"])) == (["2018", "2018"], ["3", "4"])
    np.testing.assert_allclose(data["ic"], [0.2, 0.5])


def test_heatmap_entries_of_one_month_at_different_times():
    series = pd.Series([0.1, 0.3], index=pd.DatetimeIndex(["2018-03-05 09:30", "2018-03-06 15:00"]))
    fig = plot.ic_heatmap(series)
    assert list(source_of(fig)["month"]) == ["3", "3"]
    assert list(fig.x_range.factors) == ["3"]


@pytest.mark.parametrize(
    "series, error",
    [
        # Mended: an AttributeError of int.replace; now it says what it expects.
        (pd.Series([0.1, 0.2], index=[1, 2]), "ic_heatmap expects a Series of ICs indexed by dates"),
    ],
    ids=["numbers"],
)
def test_heatmap_refuses(series, error):
    with pytest.raises(TypeError, match=error):
        plot.ic_heatmap(series)


# builder, empty input, title, legend labels
EMPTY_INPUTS = [
    (plot.ic_heatmap, pd.Series([], dtype=float, index=pd.DatetimeIndex([])), "IC 热度图", []),
    (plot.factor_distribute, pd.DataFrame(), "因子分布箱形图", []),
    (plot.factor_distribute, pd.DataFrame(index=pd.DatetimeIndex([]), columns=["A", "B"], dtype=float),
     "因子分布箱形图", []),
    (plot.top_bottom_spread_returns, pd.DataFrame(), "高低分组收益分析", ["高低分组收益差值", "高低分组累积收益"]),
    (plot.top_bottom_spread_returns, pd.DataFrame(columns=pd.date_range("2024-01-05", periods=3), dtype=float),
     "高低分组收益分析", ["高低分组收益差值", "高低分组累积收益"]),
]  # fmt: skip


@pytest.mark.parametrize("build, given, title, legends", EMPTY_INPUTS,
                         ids=["heatmap", "box-plot", "box-plot-columns", "spread", "spread-dates"])
def test_empty_input_draws_an_empty_chart_with_its_titles(build, given, title, legends):
    # Mended: these raised IndexError, where the IC series already drew.
    fig = build(given)
    assert fig.title.text == title
    assert legend_labels(fig) == legends
    assert all(len(column) == 0 for column in source_of(fig).values())
    bokeh.embed.json_item(fig)


@pytest.mark.parametrize("build, given, texts", [
    (plot.top_bottom_spread_returns, pd.Series([0.1, 0.2], index=pd.date_range("2024-01-05", periods=2)),
     ["top_bottom_spread_returns expects a DataFrame", "one row per group", "one column per date", "got Series"]),
    (plot.top_bottom_spread_returns, np.zeros((2, 3)), ["expects a DataFrame", "got ndarray"]),
    (plot.factor_distribute, pd.DataFrame(np.ones((3, 2))),
     ["factor_distribute expects a DataFrame indexed by dates", "row labels are 0 (int)"]),
    (plot.factor_distribute, pd.DataFrame(np.ones((2, 2)), index=["2024-01-05", "2024-01-08"]),
     ["indexed by dates", "'2024-01-05' (str)"]),
])  # fmt: skip
def test_input_of_the_wrong_shape_says_what_the_builder_expects(build, given, texts):
    with pytest.raises(TypeError) as raised:
        build(given)
    for text in texts:
        assert text in str(raised.value)


CAP_BUCKETS = "labelled 'smallest', 'small', 'medium', 'large' or 'largest', and one column per date"


def cap_table(labels):
    return pd.DataFrame(np.zeros((len(labels), 2)), index=labels, columns=pd.date_range("2024-01-01", periods=2))


# Mended: each of these raised a bare library error (AttributeError, the
# TypeError of subtracting two labels, numpy's "cannot convert float NaN to
# integer", a KeyError, pandas' DuplicateError, bokeh's validation errors).
# builder call, error, texts of its message
WRONG_INPUTS = [
    (lambda: plot.ic_series(pd.Series([0.1, 0.2], index=[1, 2])), TypeError,
     ["ic_series expects a Series of ICs indexed by dates", "its index labels are", "(int64) and the like"]),
    (lambda: plot.ic_series(pd.Series([0.1, 0.2], index=["2024-01-05", "2024-01-12"])), TypeError,
     ["ic_series expects a Series of ICs indexed by dates", "its index labels are '2024-01-05' (str)"]),
    (lambda: plot.ic_series([0.1, 0.2]), TypeError, ["ic_series expects a Series of ICs indexed by dates; got list"]),
    (lambda: plot.ic_heatmap(pd.Series([0.1, 0.2], index=["a", "b"])), TypeError,
     ["ic_heatmap expects a Series of ICs indexed by dates", "its index labels are 'a' (str)"]),
    (lambda: plot.ic_heatmap(pd.Series([0.1, 0.2], index=pd.period_range("2024-01", periods=2, freq="M"))), TypeError,
     ["ic_heatmap expects a Series of ICs indexed by dates", "Period('2024-01', 'M') (Period)"]),
    (lambda: plot.ic_histogram([-1e308, 1e308]), ValueError,
     ["ic_histogram expects a series of ICs", "its values run from -1e+308 to 1e+308", "cannot be binned"]),
    (lambda: plot.ic_histogram(pd.Series([-1e308, 0.1, nan, np.inf, 1e308])), ValueError,
     ["from -1e+308 to 1e+308"]),
    (lambda: plot.factor_market_cap_distribute(cap_table(["tiny"]), "市值"), ValueError,
     ["factor_market_cap_distribute expects a DataFrame with one row per market-cap bucket", CAP_BUCKETS,
      "; a row is labelled 'tiny' (str)"]),
    (lambda: plot.factor_market_cap_distribute(cap_table(["small", "large", "small"]), "市值"), ValueError,
     [CAP_BUCKETS, "; two rows are labelled 'small'"]),
    (lambda: plot.factor_market_cap_distribute(cap_table([0, 1]), "市值"), ValueError,
     [CAP_BUCKETS, "; a row is labelled 0 (int)"]),
    (lambda: plot.factor_market_cap_distribute(cap_table(["small"]).loc["small"], "市值"), TypeError,
     [CAP_BUCKETS, "; got Series"]),
    (lambda: plot.ic_industry_distribute(pd.Series([0.1], index=["银行"]), None), TypeError,
     ["ic_industry_distribute expects its title as text; got None (NoneType)"]),
    (lambda: plot.factor_industry_distribute(pd.DataFrame([[0.1]], index=["银行"]), 5), TypeError,
     ["factor_industry_distribute expects its title as text; got 5 (int)"]),
    (lambda: plot.factor_market_cap_distribute(cap_table(["small"]), None), TypeError,
     ["factor_market_cap_distribute expects its title as text; got None (NoneType)"]),
]  # fmt: skip


@pytest.mark.parametrize("call, error, texts", WRONG_INPUTS)
def test_builders_say_what_they_expect(client, call, error, texts):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    for text in texts:
        assert text in str(raised.value)


def test_what_the_builders_still_take():
    # Dates as objects, timestamps in an object index, bokeh's own Title.
    from bokeh.models import Title

    days = pd.Index([datetime.date(2024, 1, 5), datetime.date(2024, 1, 12)])
    assert source_of(plot.ic_series(pd.Series([0.1, 0.2], index=days)))["date"].tolist() == days.tolist()
    stamps = pd.Index([pd.Timestamp("2024-01-05"), pd.Timestamp("2024-02-05")], dtype=object)
    assert list(source_of(plot.ic_heatmap(pd.Series([0.1, 0.2], index=stamps)))["month"]) == ["1", "2"]
    fig = plot.ic_industry_distribute(pd.Series([0.1], index=["银行"]), Title(text="IC 行业分布"))
    assert fig.title.text == "IC 行业分布" and fig.title.text_font_size == "12pt"


def test_box_plot_of_date_objects():
    days = [datetime.date(2024, 1, 1), datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)]
    fig = plot.factor_distribute(pd.DataFrame(np.arange(9.0).reshape(3, 3), index=days))
    assert source_of(fig)["index"] == days
    assert renderers(fig)[2].glyph.width == pytest.approx(0.7 * 2 * DAY_MS / 3)


def normal_pdf(x, mu, sigma):
    return 1 / (sigma * np.sqrt(2 * np.pi)) * np.exp(-((x - mu) ** 2) / (2 * sigma**2))


def test_histogram_numbers(tables):
    series = tables.ic()
    series.iloc[[2, 7]] = nan
    fig = plot.ic_histogram(series)
    mu, sigma = series.mean(), series.std()
    assert fig.title.text == "IC频率分布图(mu={:.2f}, sigma={:.2f})".format(mu, sigma)
    bars = source_of(fig, 0)
    hist, edges = np.histogram(series.dropna(), density=True, bins="auto")
    np.testing.assert_allclose(bars["hist"], hist)
    np.testing.assert_array_equal(bars["left"], edges[:-1])
    np.testing.assert_array_equal(bars["right"], edges[1:])
    assert list(bars["bottom"]) == [0] * len(hist)
    assert bars["interval"] == [(round(a, 3), round(b, 3)) for a, b in zip(edges[:-1], edges[1:])]
    # Mended: "PDF" is the fitted density at the middle of each bin.
    np.testing.assert_allclose(bars["point"], normal_pdf((edges[:-1] + edges[1:]) / 2, mu, sigma), rtol=1e-12)
    curve = source_of(fig, 1)
    x = np.linspace(series.min() - 0.05, series.max() + 0.05, 1000)
    np.testing.assert_allclose(curve["x"], x, rtol=1e-15)
    np.testing.assert_allclose(curve["pdf"], normal_pdf(x, mu, sigma), rtol=1e-12)
    (span,) = [item for item in fig.center if isinstance(item, Span)]
    assert span.location == pytest.approx(mu)
    assert (span.dimension, span.line_color, span.line_dash, span.line_width) == ("height", "white", [6], 3)
    # Mended: the hover tool answered over the curve too, with "???" in every field.
    (hover,) = fig.select(type=HoverTool)
    assert hover.renderers == [renderers(fig)[0]] and type(renderers(fig)[0].glyph).__name__ == "Quad"


def test_histogram_title_and_interval_rounding():
    fig = plot.ic_histogram(pd.Series([0.0312 - 0.1, 0.0312 + 0.1] * 1))
    sigma = pd.Series([0.0312 - 0.1, 0.0312 + 0.1]).std()
    assert fig.title.text == "IC频率分布图(mu=0.03, sigma={:.2f})".format(sigma)
    assert source_of(fig)["interval"][0][0] == round(0.0312 - 0.1, 3)


@pytest.mark.parametrize("scale", [1e200, -1e200, 1e-200, 2.0**-900])
def test_histogram_of_values_far_from_one(scale):
    # Values near 1e200 had sigma=inf, a curve of NaN and a title of 201
    # digits; values near 1e-200 had sigma 0.
    ics = pd.Series([0.05, -0.02, 0.11, nan, 0.03, 0.08])
    fig = plot.ic_histogram(ics * scale)
    mu, sigma = ics.mean() * scale, ics.std() * abs(scale)
    # Past 1e16, two decimals in exponent form.
    figures = "mu={:.2e}, sigma={:.2e}" if abs(scale) > 1 else "mu={:.2f}, sigma={:.2f}"
    assert fig.title.text == "IC频率分布图(" + figures.format(mu, sigma) + ")"
    (span,) = [item for item in fig.center if isinstance(item, Span)]
    assert span.location == pytest.approx(mu, rel=1e-14)
    # The densities are those of the values brought back near 1, rescaled.
    bars, curve = source_of(fig, 0), source_of(fig, 1)
    centres = (np.asarray(bars["left"]) + np.asarray(bars["right"])) / 2
    with np.errstate(over="ignore"):
        for x, pdf in [(centres, bars["point"]), (curve["x"], curve["pdf"])]:
            want = normal_pdf(np.asarray(x) / scale, ics.mean(), ics.std()) / abs(scale)
            np.testing.assert_allclose(pdf, want, rtol=1e-12)


@pytest.mark.parametrize("infinities", [[np.inf], [-np.inf], [np.inf, -np.inf]])
def test_histogram_bins_leave_out_infinities(infinities):
    # Mended: numpy refused to bin an infinite value ("autodetected range ... is not finite").
    finite = [0.05, -0.02, 0.11, nan, 0.03]
    fig = plot.ic_histogram(pd.Series(finite + infinities))
    hist, edges = np.histogram(pd.Series(finite).dropna(), density=True, bins="auto")
    bars = source_of(fig, 0)
    np.testing.assert_allclose(bars["hist"], hist)
    np.testing.assert_array_equal(bars["left"], edges[:-1])
    np.testing.assert_array_equal(bars["right"], edges[1:])
    bokeh.embed.json_item(fig)


def test_histogram_without_values_has_no_mean_line():
    with np.errstate(invalid="ignore"):
        fig = plot.ic_histogram(pd.Series([nan, nan]))
    assert not [item for item in fig.center if isinstance(item, Span)]
    assert fig.title.text == "IC频率分布图(mu=nan, sigma=nan)"


# ---------------------------------------------------------------- factor charts


def test_box_plot_worked_example():
    dates = pd.date_range("2024-01-01", periods=5, freq="D")
    table = pd.DataFrame(
        [[1, 2, 3, 4, 100], [1, 2, 3, 4, 7], [nan] * 5, [1, 2, 3, 4, -1], [1, 2, 3, 4, nan]], index=dates, dtype=float
    )
    fig = plot.factor_distribute(table)
    data = source_of(fig)
    assert data["index"] == dates.tolist()
    np.testing.assert_allclose(data["q1"][:2], [2, 2])
    np.testing.assert_allclose(data["q2"][:2], [3, 3])
    np.testing.assert_allclose(data["q3"][:2], [4, 4])
    np.testing.assert_allclose(data["upper"][:2], [7, 7])
    np.testing.assert_allclose(data["lower"][:2], [-1, -1])
    assert np.isnan([data[k][2] for k in ("q1", "q2", "q3", "upper", "lower")]).all()
    # 100 lies out; 7 and -1 are exactly on the whisker ends; NaN never lies out.
    outliers = renderers(fig)[-1]
    assert outliers.data_source.data["x"] == [dates[0]]
    assert outliers.data_source.data["y"] == [100]
    bar_width = 0.7 * 4 * DAY_MS / 5  # 0.56 day
    boxes = [r.glyph for r in renderers(fig)[2:4]]
    assert [b.width for b in boxes] == [pytest.approx(bar_width)] * 2
    assert [(b.bottom, b.top, b.fill_color) for b in boxes] == [("q2", "q3", "#E08E79"), ("q1", "q2", "#3B8686")]
    caps = [r.glyph for r in renderers(fig)[4:6]]
    assert [(c.y, c.width, c.height) for c in caps] == [("lower", pytest.approx(bar_width / 2), 0.01), ("upper", pytest.approx(bar_width / 2), 0.01)]
    stems = [r.glyph for r in renderers(fig)[:2]]
    assert [(s.x0, s.y0, s.x1, s.y1) for s in stems] == [("index", "upper", "index", "q3"), ("index", "lower", "index", "q1")]
    marker = outliers.glyph
    assert (marker.marker, marker.size, marker.fill_color, marker.fill_alpha) == ("circle", 6, "#F38630", 0.6)
    assert fig.grid[0].grid_line_width == 2 and fig.grid[1].grid_line_width == 2


def test_box_plot_against_pandas(tables):
    table = tables.factor_table()
    table.iloc[4] = nan
    table.iloc[6, ::3] = np.inf
    table.iloc[5] = nan
    table.iloc[5, 2] = -np.inf  # a lone infinite value: numpy's quartiles are NaN
    data = source_of(plot.factor_distribute(table))
    q1, q2, q3 = (table.quantile(q, axis=1) for q in (0.25, 0.5, 0.75))
    iqr = q3 - q1
    upper, lower = q3 + 1.5 * iqr, q1 - 1.5 * iqr
    for name, expected in [("q1", q1), ("q2", q2), ("q3", q3), ("upper", upper), ("lower", lower)]:
        np.testing.assert_array_equal(data[name], expected.to_numpy())
    outliers = table[table.gt(upper, axis="index") | table.lt(lower, axis="index")]
    xs, ys = [], []
    for date, row in outliers.iterrows():
        row = row.dropna()
        xs += [date] * len(row)
        ys += row.to_list()
    fig_outliers = renderers(plot.factor_distribute(table))[-1].data_source.data
    assert (fig_outliers["x"], fig_outliers["y"]) == (xs, ys)


@pytest.mark.parametrize(
    "dates, width",
    [
        (pd.DatetimeIndex(["2024-01-01"]), 0),
        # Mended: descending dates keep their order and get the same boxes
        # (bokeh refuses a negative width).
        (pd.date_range("2024-01-05", periods=3, freq="-1D"), 0.7 * 2 * DAY_MS / 3),
    ],
    ids=["one-row", "descending"],
)
def test_box_widths(dates, width):
    fig = plot.factor_distribute(pd.DataFrame(np.ones((len(dates), 3)), index=dates))
    assert renderers(fig)[2].glyph.width == pytest.approx(width)
    assert renderers(fig)[-1].data_source.data["x"] == []


def test_autocorrelation_bars():
    fig = plot.factor_correlation(pd.Series([0.9, 0.5, -0.1], index=[1, 2, 3]))
    data = source_of(fig)
    assert list(data["index"]) == [0, 1, 2]
    np.testing.assert_allclose(data["correlation"], [0.9, 0.5, -0.1])
    assert (fig.y_range.start, fig.y_range.end) == (0, 1.1)
    bars = renderers(fig)[0].glyph
    assert (bars.x, bars.top, bars.width, bars.fill_color, bars.fill_alpha) == ("index", "correlation", 0.5, "#3B8686", 0.7)
    assert len(source_of(plot.factor_correlation([]))["index"]) == 0


def test_market_cap_lines_follow_row_order():
    table = pd.DataFrame(np.zeros((2, 3)), index=["large", "smallest"], columns=pd.date_range("2024-01-01", periods=3))
    fig = plot.factor_market_cap_distribute(table, "市值")
    lines = [r.glyph for r in renderers(fig)]
    assert [(g.y, g.line_color, g.line_width) for g in lines] == [("large", Set1_5[0], 2), ("smallest", Set1_5[1], 2)]
    assert legend_labels(fig) == ["大型", "超小型"]
    assert tooltips(fig) == [("日期", "@index{%Y-%m-%d}"), ("大型", "@large{0.0000}"), ("超小型", "@smallest{0.0000}")]
    # The caller's labels keep their names.
    assert table.columns.name is None


@pytest.mark.parametrize(
    "labels, error",
    # Six rows repeat a bucket, which is refused before any colour runs out.
    # Mended: a DuplicateError and a KeyError, now both say what rows it takes.
    [(list(plot.MARKET_CAP_LABELS) + ["small"], "two rows are labelled 'small'"),
     (["tiny"], "a row is labelled 'tiny' (str)")],
    ids=["six-rows", "unknown-bucket"],
)  # fmt: skip
def test_market_cap_refuses(labels, error):
    table = pd.DataFrame(np.zeros((len(labels), 2)), index=labels, columns=pd.date_range("2024-01-01", periods=2))
    with pytest.raises(ValueError, match=re.escape(error)):
        plot.factor_market_cap_distribute(table, "市值")


# ---------------------------------------------------------------- inputs left as they were


@pytest.mark.parametrize(
    "build, make",
    [
        (plot.ic_series, lambda t: t.ic()),
        (plot.ic_decay, lambda t: t.ic_decay()),
        (lambda s: plot.ic_industry_distribute(s, "t"), lambda t: t.industry_ic()),
        (plot.top_bottom_spread_returns, lambda t: t.group_returns()),
        (plot.ic_heatmap, lambda t: t.daily_ic()),
        (plot.ic_histogram, lambda t: t.ic()),
        (plot.factor_distribute, lambda t: t.factor_table()),
        (plot.factor_correlation, lambda t: t.autocorrelation()),
        (lambda d: plot.factor_industry_distribute(d, "t"), lambda t: t.industry_factor()),
        (lambda d: plot.factor_market_cap_distribute(d, "t"), lambda t: t.market_cap_factor()),
    ],
)
def test_inputs_are_only_read(tables, build, make):
    given, before = make(tables), make(tables)
    build(given)
    assert type(given) is type(before)
    if isinstance(given, pd.DataFrame):
        pd.testing.assert_frame_equal(given, before)
    else:
        pd.testing.assert_series_equal(given, before)


# ---------------------------------------------------------------- module frame


@pytest.mark.parametrize(
    "version, keyword",
    [
        ("0.12.9", ("responsive", True)),
        ("0.12.10b1", ("responsive", True)),
        ("0.12.10a3", ("responsive", True)),
        ("0.12.10", ("sizing_mode", "scale_width")),
        ("0.13", ("sizing_mode", "scale_width")),
        ("1.4.0", ("sizing_mode", "scale_width")),
        ("2.4.3", ("sizing_mode", "scale_width")),
        ("3.9.2", ("sizing_mode", "scale_width")),
    ],
)
def test_version_gate(monkeypatch, version, keyword):
    calls = []
    monkeypatch.setattr(plot, "figure", lambda *args, **kwargs: calls.append((args, kwargs)) or "fig")
    make = plot._pick_figure(version)
    assert make("a", width=600, title="t") == "fig"
    assert calls == [(("a",), {keyword[0]: keyword[1], "width": 600, "title": "t"})]


@pytest.mark.parametrize("version", ["1.0.0dev4", "0.12.10rc1", "1", "1.2.3.4", "1.0a", "v1.0", "", "1..2"])
def test_version_gate_refuses(version):
    with pytest.raises(ValueError, match="invalid version number"):
        plot._pick_figure(version)


def test_figure_helper():
    fig = plot._figure(width=600, height=300, title="t", tools=plot.TOOLS)
    assert fig.sizing_mode == "scale_width"
    assert fig.select_one(HoverTool) is not None
    with pytest.raises(TypeError):
        plot._figure(sizing_mode="fixed")


def test_ensure_column():
    table = pd.DataFrame(np.ones((2, 2)), index=pd.Index(["a", "b"], name="date"))
    table.columns = pd.CategoricalIndex(["q0", "q1"])
    prepared = plot._ensure_column(table)
    assert prepared is not table
    assert list(prepared.columns) == ["q0", "q1"] and not isinstance(prepared.columns, pd.CategoricalIndex)
    assert prepared.index.name == "index"
    assert isinstance(table.columns, pd.CategoricalIndex) and table.index.name == "date"

    plain = pd.DataFrame(np.ones((2, 2)), index=pd.Index(["a", "b"], name="date"))
    assert plot._ensure_column(plain) is plain and plain.index.name == "index"
    assert set(ColumnDataSource(plot._ensure_column(plain.T)).data) == {"index", "a", "b"}


def test_constants():
    assert list(plot.MARKET_CAP_LABELS.items()) == list(zip(["smallest", "small", "medium", "large", "largest"], CAP_LABELS))
    assert len(plot.HEATMAP_COLORS) == 11
    assert (plot.HEATMAP_COLORS[0], plot.HEATMAP_COLORS[-1]) == ("#313695", "#a50026")
    assert plot.TOOLS == "hover, save, pan, box_zoom, reset, wheel_zoom"
