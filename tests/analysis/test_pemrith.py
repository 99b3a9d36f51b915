"""The analysis module's frame and helpers: the result record and progress
counter, rebalancing dates, forward returns, date conversion and the
cross-section helpers."""

import datetime
import pickle
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from ostrel.analysis import pemrith
from ostrel.exception import InvalidArgument, OstrelUserException

nan, inf = np.nan, np.inf

FIELDS = [
    "ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns", "quantile_turnover",
    "ic_industry_distribute", "benchmark_return", "total_return", "max_drawdown", "volatility",
]  # fmt: skip


# ----------------------------------------------------------------- frame


def test_module_names_in_load_order():
    names = list(vars(pemrith))
    bound = ["random", "datetime", "logging", "pd", "np", "defaultdict", "namedtuple", "stats",
             "velmio", "winsorize", "neutralize", "OstrelUserException", "InvalidArgument",
             "USE_JUPYTER_NOTEBOOK", "FactorAnalysisResult", "draw_analysis_result",
             "save_analysis_figs", "normalize", "ic_summary", "date2str", "date2int",
             "load_returns", "load_returns_v2", "_filter_inf_inplace", "wrapped_ic_func",
             "ProgressBar", "_parse_neutralization", "adjust_index_by_frequency",
             "factor_analysis"]  # fmt: skip
    assert [n for n in names if n in bound] == bound
    assert pemrith.__doc__ is None and not hasattr(pemrith, "__all__")
    from ostrel.analysis.neutralize import neutralize
    from ostrel.analysis.winsorize import winsorize

    assert pemrith.winsorize is winsorize and pemrith.neutralize is neutralize


def test_the_package_offers_the_entry_and_the_record():
    import ostrel.analysis as analysis

    assert analysis.factor_analysis is pemrith.factor_analysis
    assert analysis.FactorAnalysisResult is pemrith.FactorAnalysisResult
    assert analysis.__all__ == ["factor_analysis", "FactorAnalysisResult"]
    assert pemrith.__file__.endswith(".so")


def test_result_record():
    R = pemrith.FactorAnalysisResult
    assert R._fields == tuple(FIELDS)
    assert R.__module__ == "ostrel.analysis.pemrith"
    assert R.show is R.draw is pemrith.draw_analysis_result
    assert R.save_figs is pemrith.save_analysis_figs
    assert not hasattr(R, "save")
    record = R(*range(11))
    assert record.ic == 0 and list(record) == list(range(11))
    assert pickle.loads(pickle.dumps(record)) == record
    with pytest.raises(TypeError):
        R(*range(10))
    with pytest.raises(TypeError):
        R(**dict(zip(FIELDS, range(11))), other=1)


def test_record_methods_receive_the_record():
    record = pemrith.FactorAnalysisResult(*range(11))
    # The record arrives as `result`, so the first argument given is the mode.
    with pytest.raises(InvalidArgument, match=r"^Invalid mode False, support \[split/column/grid\] only\.$"):
        record.show(False)
    with pytest.raises(InvalidArgument, match="Invalid mode Split"):
        record.save_figs("Split")


def test_help_texts_are_the_documented_ones():
    doc = pemrith.draw_analysis_result.__doc__
    assert doc.splitlines()[1] == "    绘制因子检验结果"
    assert "    @params mode: 绘制方式，支持 column（默认）, grid, split" in doc.splitlines()
    assert "    >>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')" in doc.splitlines()
    doc = pemrith.save_analysis_figs.__doc__
    assert doc.splitlines()[1] == "    保存因子检验结果"
    assert "    @params silent: 仅保存，不打开, 默认True" in doc.splitlines()
    assert "draw_analysis_result(" not in pemrith.draw_analysis_result.__doc__


def test_notebook_flag_outside_a_kernel():
    assert pemrith.USE_JUPYTER_NOTEBOOK is False


def test_notebook_flag_inside_a_kernel_and_without_ipython():
    script = (
        "import sys, types\n"
        "{setup}\n"
        "from ostrel.analysis import pemrith\n"
        "print(pemrith.USE_JUPYTER_NOTEBOOK, hasattr(pemrith, 'IPython'))\n"
    )
    kernel = (
        "shell_module = types.ModuleType('ipykernel.zmqshell')\n"
        "Shell = type('ZMQInteractiveShell', (), {'__module__': 'ipykernel.zmqshell'})\n"
        "sys.modules['IPython'] = types.SimpleNamespace(get_ipython=lambda: Shell())\n"
    )
    missing = "sys.modules['IPython'] = None\n"
    runs = {}
    for name, setup in (("kernel", kernel), ("missing", missing)):
        out = subprocess.run([sys.executable, "-c", script.format(setup=setup)], cwd="/",
                             capture_output=True, text=True, check=True)  # fmt: skip
        runs[name] = out.stdout.split()
    assert runs == {"kernel": ["True", "True"], "missing": ["False", "False"]}


def test_progress_bar():
    bar = pemrith.ProgressBar()
    assert (bar.current, bar.end, bar.progress) == (0, 1, 0)
    bar.more(0.25)
    bar.more(value=0.25)
    assert bar.progress == 0.5
    bar.update_state(1)
    assert bar.progress == 1
    with pytest.raises(AttributeError):
        bar.progress = 3
    with pytest.raises(TypeError):
        pemrith.ProgressBar(1)
    with pytest.raises(TypeError):
        pemrith.ProgressBar.more(0.1)


# ----------------------------------------------------------------- rebalancing dates

JAN = pd.bdate_range("2021-01-04", periods=5)  # J1..J5
FEB = pd.bdate_range("2021-02-01", periods=18)  # F1..F18
INDEX = JAN.append(FEB[:3])


@pytest.fixture
def calendar(monkeypatch):
    calls = []

    def get_trading_dates(start, end):
        calls.append((start, end))
        days = JAN.append(FEB)
        return list(days[(days >= start) & (days <= end)])

    monkeypatch.setattr(pemrith, "velmio", types.SimpleNamespace(get_trading_dates=get_trading_dates))
    return calls


@pytest.mark.parametrize(
    "index, interval, frequency, want",
    [
        (INDEX, 2, "M", [JAN[1], FEB[1]]),
        (INDEX, 4, "M", [JAN[3]]),
        (INDEX, -1, "M", [JAN[4]]),
        (INDEX, -2, "M", [JAN[3]]),
        (FEB[:3], -1, "M", None),
        (INDEX, 3, "D", [JAN[0], JAN[3], FEB[1]]),
        (INDEX, 1, "D", list(INDEX)),
        (INDEX, 50, "D", [JAN[0]]),
        (INDEX, 1, "W", [JAN[0], FEB[0]]),
        (INDEX, 5, "W", [JAN[4]]),
        (INDEX, -1, "W", [JAN[4]]),
        (INDEX.delete(2), 5, "W", None),
    ],
)
def test_rebalancing_dates(calendar, index, interval, frequency, want):
    got = pemrith.adjust_index_by_frequency(index, interval, frequency)
    if want is None:
        assert got is None
    else:
        assert isinstance(got, pd.DatetimeIndex) and list(got) == want
    assert bool(calendar) == (interval < 0)


def test_negative_interval_asks_for_the_last_period(calendar):
    pemrith.adjust_index_by_frequency(INDEX, -1, "M")
    start, end = calendar[0]
    assert start == pd.Timestamp("2021-02-01") and end.date() == datetime.date(2021, 2, 28)
    assert end > pd.Timestamp("2021-02-28 23:59")


@pytest.mark.parametrize(
    "interval, frequency, message",
    [
        (0, "D", "expect interval >= 1 for D frequency, got 0."),
        (-3, "D", "expect interval >= 1 for D frequency, got -3."),
        (23, "M", "expect 1 <= abs(interval) <= 22 for M frequency."),
        (0, "M", "expect 1 <= abs(interval) <= 22 for M frequency."),
        (6, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
        (-6, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
        (1, "w", "frequency only support D/W/M"),
    ],
)
def test_rebalancing_interval_limits(calendar, interval, frequency, message):
    with pytest.raises(InvalidArgument) as raised:
        pemrith.adjust_index_by_frequency(INDEX, interval, frequency)
    assert str(raised.value) == message
    assert calendar == []


# ----------------------------------------------------------------- returns and dates


class Closes:
    """A data source answering get_close_price from a table; records calls."""

    def __init__(self, close):
        self.close, self.calls = close, []

    def get_close_price(self, order_book_ids, start_date, end_date):
        self.calls.append((order_book_ids, start_date, end_date))
        return self.close[[c for c in order_book_ids if c in self.close.columns]]

    def get_price_change_rate(self, stocks, start_date, end_date):
        self.calls.append((stocks, start_date, end_date))
        return self.close


D = pd.DatetimeIndex(["2021-01-04", "2021-01-05", "2021-01-06"])


@pytest.mark.parametrize(
    "closes, shift, want",
    [
        ([10, 11, 12.1], -1, [0.1, 0.1, 0]),
        ([10, 11, 12.1], 0, [nan, 0.1, 0.1]),
        ([10, nan, 12.1], -1, [0, 0.21, 0]),
        ([10, nan, 12.1], 0, [nan, 0, 0.21]),
        ([10, 11, 12.1], 1, [0, nan, 0.1]),
        ([nan, 11, 12.1], -1, [nan, 0.1, 0]),
    ],
)
def test_forward_returns_worked_example(closes, shift, want):
    source = Closes(pd.DataFrame({"A": closes}, index=D))
    got = pemrith.load_returns_v2("A", "2021-01-04", D[-1], D, shift, source)
    assert source.calls == [(["A"], "2021-01-04", D[-1])]
    assert list(got.columns) == ["A"] and list(got.index) == list(D)
    np.testing.assert_allclose(got["A"], want, rtol=1e-12)


FIVE_DAYS = pd.bdate_range("2021-01-04", periods=5)
# A's closes on the five days (None: the answer has no row for the day), and
# its returns between days 0, 2 and 4; B closes at 1, 2, 3, 4 and 5.
CLOSES_BETWEEN_DATES = [
    # A close missing between two of the stock's closes is the close before
    # it, as a store keeps a suspended day: day 1's, though no date of the
    # index.  Mended: the period to day 2 returned 0, the next one 4.
    ("missing inside", [10, 20, nan, 40, 50], [1, 1.5, 0]),
    ("no row inside", [10, 20, None, 40, 50], [1, 1.5, 0]),  # B's too: [1, 1.5, 0]
    ("not above 0 inside", [10, 20, 0, 40, 50], [1, 1.5, 0]),
    # Before its first close a stock has none; after its last, the period's
    # start carries to its end.
    ("before the first", [nan, 20, 30, 40, 50], [nan, 2 / 3, 0]),
    ("after the last", [10, 20, 30, nan, nan], [2, 0, 0]),
    ("every close", [10, 20, 30, 40, 50], [2, 2 / 3, 0]),
]  # fmt: skip


@pytest.mark.parametrize("case, closes, want", CLOSES_BETWEEN_DATES,
                         ids=[c[0] for c in CLOSES_BETWEEN_DATES])  # fmt: skip
def test_forward_returns_between_the_index_dates(case, closes, want):
    close = pd.DataFrame({"A": [nan if c is None else c for c in closes], "B": [1, 2, 3, 4, 5.0]},
                         index=FIVE_DAYS)  # fmt: skip
    close = close[[c is not None for c in closes]]
    index = FIVE_DAYS[[0, 2, 4]]
    got = pemrith.load_returns_v2(["A", "B", "C"], FIVE_DAYS[0], FIVE_DAYS[4], index,
                                  data_source=Closes(close))  # fmt: skip
    np.testing.assert_allclose(got["A"], want)
    np.testing.assert_allclose(got["B"], [1, 1.5, 0] if None in closes else [2, 2 / 3, 0])
    assert list(got.columns) == ["A", "B"]


@pytest.mark.parametrize("end", ["2021-01-07", 20210107, datetime.date(2021, 1, 7), "2021-01-07 15:00"])
def test_forward_returns_refuse_prices_ending_early(end):
    # The day as a date, whatever form it was given in, and what the data
    # source answered instead.
    source = Closes(pd.DataFrame({"A": [1.0, 2, 3]}, index=D))
    with pytest.raises(OstrelUserException) as raised:
        pemrith.load_returns_v2(["A"], D[0], end, D, data_source=source)
    assert str(raised.value) == (f"daily return @ 2021-01-07 is missing! data_source.get_close_price "
                                 f"answered no closes after {D[-1].date()}")  # fmt: skip
    with pytest.raises(OstrelUserException) as raised:
        pemrith.load_returns(source, ["A"], D[0], end, 1)
    assert str(raised.value) == (f"daily return @ 2021-01-07 is missing! "
                                 f"data_source.get_price_change_rate answered no returns after "
                                 f"{D[-1].date()}")  # fmt: skip


@pytest.mark.parametrize("end", ["A" * 1000, "2021-01-07" + " " * 60])
def test_forward_returns_refuse_a_text_too_long_to_be_a_date(end):
    # pandas' parsing would take time growing with the square of its length
    source = Closes(pd.DataFrame({"A": [1.0, 2, 3]}, index=D))
    with pytest.raises(ValueError) as raised:
        pemrith.load_returns_v2(["A"], D[0], end, D, data_source=source)
    shown = repr(end) if len(repr(end)) <= 80 else repr(end)[:77] + "..."
    assert str(raised.value).startswith(f"end_date {shown} is not a date: expected")


def test_no_prices_at_all_is_a_missing_return():
    source = Closes(pd.DataFrame())
    with pytest.raises(OstrelUserException, match=r"^daily return @ 2021-01-06 is missing! "
                                                  r"data_source.get_close_price answered no closes$"):
        pemrith.load_returns_v2(["A"], "2021-01-04", "2021-01-06", D, data_source=source)


def test_load_returns_over_a_step_of_days():
    days = pd.bdate_range("2021-01-04", periods=5)
    daily = pd.DataFrame({"A": [0.1, nan, 0.1, -0.5, 0.2]}, index=days)
    got = pemrith.load_returns(Closes(daily), ["A"], days[0], days[-1], 2)
    growth = np.cumprod([1.1, 1, 1.1, 0.5, 1.2])
    want = [growth[2] / growth[0] - 1, growth[4] / growth[2] - 1, nan]
    assert list(got.index) == list(days[[0, 2, 4]])
    np.testing.assert_allclose(got["A"], want, rtol=1e-12)


@pytest.mark.parametrize(
    "d, text, number",
    [
        (datetime.date(2017, 1, 1), "2017-01-01", 20170101),
        (pd.Timestamp("2017-01-01 15:30"), "2017-01-01", 20170101),
        (datetime.datetime(2017, 1, 1, 9), "2017-01-01", 20170101),
        ("2017-01-01", "2017-01-01", "2017-01-01"),
        (20170101, 20170101, 20170101),
        (None, None, None),
    ],
)
def test_date_conversions(d, text, number):
    assert pemrith.date2str(d) == text and pemrith.date2int(d) == number


# ----------------------------------------------------------------- cross-section helpers


def test_infinities_take_the_tables_extremes_in_place():
    df = pd.DataFrame({"a": [3.0, inf, nan], "b": [-inf, 7.0, 5.0]})
    assert pemrith._filter_inf_inplace(df) is None
    pd.testing.assert_frame_equal(df, pd.DataFrame({"a": [3.0, 7.0, nan], "b": [3.0, 7.0, 5.0]}))
    df = pd.DataFrame({"a": [-3.0, inf], "b": [-1.0, -2.0]})
    pemrith._filter_inf_inplace(df)
    assert df.loc[1, "a"] == -1.0


def test_infinities_without_a_finite_value_become_missing():
    df = pd.DataFrame({"a": [inf, nan], "b": [-inf, nan]})
    pemrith._filter_inf_inplace(df)
    assert df.isna().all().all()
    empty = pd.DataFrame()
    pemrith._filter_inf_inplace(empty)


def test_wrapped_ic_leaves_out_missing_factor_values():
    calls = []

    def f(x, y):
        calls.append((list(x), list(y)))
        return "pair"

    wrap = pemrith.wrapped_ic_func(f)
    assert wrap(np.array([1, nan, 3]), np.array([10, 20, nan])) == "pair"
    np.testing.assert_equal(calls, [([1, 3], [10, nan])])
    assert pemrith.wrapped_ic_func(f) is not wrap


@pytest.mark.parametrize(
    "x, y",
    [
        (pd.Series([nan, nan]), pd.Series([1.0, 2.0])),  # no factor value
        (pd.Series([nan, 0.5, nan]), pd.Series([1.0, 2.0, 3.0])),  # one pair
        (np.array([], dtype=float), np.array([], dtype=float)),
    ],
)
def test_wrapped_ic_of_fewer_than_two_pairs_is_missing(x, y):
    # No correlation to measure: NaN and NaN, never a 0 with p-value 0 that
    # the summary would count as a positive, significant date.
    calls = []
    wrap = pemrith.wrapped_ic_func(lambda a, b: calls.append(1))
    got = wrap(x=x, y=y)
    assert len(got) == 2 and all(np.isnan(v) for v in got) and calls == []


def test_wrapped_scipy_correlations():
    x = pd.Series([1.0, 2, nan, 4, 5], index=list("abcde"))
    y = pd.Series([2.0, 1, 9, 5, 4], index=list("abcde"))
    got = pemrith.wrapped_ic_func(scipy.stats.spearmanr)(x, y)
    want = scipy.stats.spearmanr([1, 2, 4, 5], [2, 1, 5, 4])
    assert tuple(got) == tuple(want)


@pytest.mark.parametrize(
    "how, want",
    [
        ("industry", ("industry", None)),
        (("style", ["size", "beta"]), ("style", ["size", "beta"])),
        (("industry_style", None), ("industry_style", None)),
        (("market", None), ("market", None)),
        ("none", ("none", None)),
        ("industry_market", ("industry_market", None)),
    ],
)
def test_parse_neutralization(how, want):
    assert pemrith._parse_neutralization(how) == want


@pytest.mark.parametrize(
    "how, message",
    [
        (("industry", ["size"]), "invalid neutralization method"),
        # Mended: a tuple that is no pair names no method (it failed to unpack).
        (("style",), "invalid neutralization method"),
        (("industry",), "invalid neutralization method"),
        ((), "invalid neutralization method"),
        (("style", None, 1), "invalid neutralization method"),
        # A method that is no text, with style factors: compared with a text,
        # an array gives no truth value.
        ((np.array(["style", "industry"]), ["size"]), "invalid neutralization method"),
        ((["style"], ["size"]), "invalid neutralization method"),
        # Names the factor test does not know (which would run unneutralised).
        ("industy", "invalid neutralization method"),
        ("Industry", "invalid neutralization method"),
        ("", "invalid neutralization method"),
        (None, "invalid neutralization method"),
        (["style", ["size"]], "invalid neutralization method"),
        (("styles", ["size"]), "invalid neutralization method"),
        # Mended: no style factor named fitted the constant alone.
        (("style", []), "invalid neutralization method: ('style', []) names no style factor; name "
                        "at least one, or None for every style factor of the data source"),
        (("industry_style", ()), "invalid neutralization method: ('industry_style', ()) names no "
                                 "style factor; name at least one, or None for every style factor "
                                 "of the data source"),
    ],
)
def test_parse_neutralization_refuses(how, message):
    with pytest.raises(ValueError) as raised:
        pemrith._parse_neutralization(how)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "values, want",
    [
        ([1, 2, 3], [-1, 0, 1]),
        ([5, 5, 5], [0, 0, 0]),
        ([5, nan, 5], [0, 0, 0]),
        ([0.1, 0.1, 0.1], [0, 0, 0]),
        ([4, nan], [nan, nan]),
        ([nan, nan], [nan, nan]),
        ([1, inf, 2], [nan, nan, nan]),
        ([2, 4, nan, 9], None),
    ],
)
def test_normalize(values, want):
    data = pd.Series(values, index=list("abcd")[: len(values)], dtype=float, name="x")
    got = pemrith.normalize(data)
    if want is None:
        want = (data - data.mean()) / data.std()
    assert got.name == "x" and list(got.index) == list(data.index) and got is not data
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)
    np.testing.assert_equal(data.to_numpy(), np.array(values, dtype=float))


@pytest.mark.parametrize("scale", [2.0**900, 2.0**-900, 1e152, 1e-165, 1e307, -1e152, -1e307])
def test_normalize_does_not_depend_on_the_values_scale(scale):
    # Mended: the squares of values near 1e-165 underflowed, z-scoring them to
    # all 0; near 1e307 they overflowed, to NaN.
    data = pd.Series([2, 4, nan, 9, -3, 0.5, 0.5], index=list("abcdefg"), dtype=float, name="x")
    want = pemrith.normalize(data) * np.sign(scale)
    got = pemrith.normalize(data * scale)
    exact = np.log2(abs(scale)).is_integer()
    pd.testing.assert_series_equal(got, want, check_exact=exact, rtol=1e-14, atol=0)


def test_ic_summary_of_known_values():
    ic = pd.Series([0.1, -0.05, 0.0, 0.2, nan])
    p = pd.Series([0.001, 0.002, 0.5, 0.2, nan])
    got = pemrith.ic_summary(ic, p)
    assert list(got) == ["mean", "std", "positive", "negative", "significance", "sig_positive",
                         "sig_negative", "t_stat", "p_value", "skew", "kurtosis", "ir"]  # fmt: skip
    assert got["positive"] == 3 and got["negative"] == 1
    assert got["significance"] == pytest.approx(2 / 5)
    assert got["sig_positive"] == pytest.approx(1 / 5) and got["sig_negative"] == pytest.approx(1 / 5)
    assert got["mean"] == pytest.approx(0.0625) and got["ir"] == pytest.approx(got["mean"] / got["std"])
    assert all(np.isnan(got[k]) for k in ("t_stat", "p_value", "skew", "kurtosis"))
    with pytest.raises(TypeError):
        pemrith.ic_summary(ic)
