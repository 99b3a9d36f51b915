"""The notebook factor test: its checks and messages, the stock list it
computes an expression for, the calendar alignment of a table, the exact
hand-off to the engine and to the analysis, and one run on the sample market
against a direct call of the analysis."""

import decimal
import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

import ostrel.analysis
import ostrel.engine_v2
from ostrel import MA, Factor
from ostrel.analysis.sarvick import Sarvick
from ostrel.notebook import exposure

INDEX = "000300.XSHG"
# The trading days of a small market: weekdays of January and February 2020.
CALENDAR = pd.bdate_range("2019-12-02", "2020-02-28")

# (code, listed_date, de_listed_date, trades from 2020-01-06 to 2020-01-31)
STOCKS = [
    ("A", "2010-01-04", "0000-00-00", True),
    ("B", "2020-01-06", "0000-00-00", True),   # lists on the first day
    ("C", "2020-01-15", "0000-00-00", True),   # lists inside the range
    ("D", "2020-01-31", "0000-00-00", False),  # lists on the last day
    ("E", "2020-02-03", "0000-00-00", False),  # lists after the range
    ("F", "2999-12-31", "0000-00-00", False),  # not listed yet
    ("G", "2010-01-04", "2020-01-31", True),   # delists on the last day
    ("H", "2010-01-04", "2020-02-03", True),   # delists the day after
    ("I", "2010-01-04", "2020-01-15", True),   # delists inside the range
    ("J", "2010-01-04", "2020-01-06", True),   # delists on the first day
    ("K", "2010-01-04", "2020-01-03", False),  # delisted before the range
]  # fmt: skip
MEMBERS = ["A", "C", "D", "G", "K", "Z"]  # Z: a code the client has no record of


class FakeSource:
    """The notebook's calls on its data source, answered from CALENDAR and
    STOCKS and recorded as (name, args)."""

    def __init__(self):
        self.calls = []

    def get_trading_dates(self, start, end):
        self.calls.append(("get_trading_dates", start, end))
        return CALENDAR[(CALENDAR >= pd.Timestamp(start)) & (CALENDAR <= pd.Timestamp(end))]

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return CALENDAR[CALENDAR < date][-1]

    def all_instruments(self, type):
        self.calls.append(("all_instruments", type))
        rows = [s[:3] for s in STOCKS]
        return pd.DataFrame(rows, columns=["order_book_id", "listed_date", "de_listed_date"])

    def get_combined_index_components(self, universe, start_date, end_date):
        self.calls.append(("get_combined_index_components", universe, start_date, end_date))
        return list(MEMBERS)

    def instruments(self, order_book_ids):
        self.calls.append(("instruments", list(order_book_ids)))
        known = {s[0]: s for s in STOCKS}
        return [types.SimpleNamespace(order_book_id=c, listed_date=known[c][1],
                                      de_listed_date=known[c][2])
                for c in reversed(order_book_ids) if c in known]  # fmt: skip


@pytest.fixture
def run(monkeypatch):
    """factor_analysis with a fake data source, engine and analysis entry;
    gives the result and what each of them was asked."""
    source = FakeSource()
    engine_calls, analysis_calls = [], []

    def engine(f, ids, **kwargs):
        engine_calls.append((f, ids, kwargs))
        days = CALENDAR[(CALENDAR >= kwargs["start_date"]) & (CALENDAR <= kwargs["end_date"])]
        return pd.DataFrame(1.0, index=days, columns=ids)

    def analysis(*args, **kwargs):
        analysis_calls.append((args, kwargs))
        return "result"

    monkeypatch.setattr(exposure, "_sarvick", source)
    monkeypatch.setattr(exposure, "execute_factor", engine)
    monkeypatch.setattr(ostrel.analysis, "factor_analysis", analysis)

    def call(*args, **kwargs):
        result = exposure.factor_analysis(*args, **kwargs)
        return types.SimpleNamespace(result=result, source=source.calls, engine=engine_calls,
                                     analysis=analysis_calls)

    # What was asked, also after a call that raised.
    call.calls = types.SimpleNamespace(source=source.calls, engine=engine_calls, analysis=analysis_calls)
    return call


def table(days, columns=("A", "B")):
    return pd.DataFrame(np.arange(len(days) * len(columns), dtype=float).reshape(-1, len(columns)),
                        index=days, columns=list(columns))  # fmt: skip


def in_january(*drop, extra=()):
    days = [d for d in CALENDAR if d.month == 1 and str(d.date()) not in drop]
    return sorted(days + [pd.Timestamp(d) for d in extra])


# ----------------------------------------------------------------- module


def test_module_names_in_load_order():
    names = [n for n in vars(exposure) if not n.startswith("__")]
    assert names == ["pd", "AbstractFactor", "_sarvick", "factor_analysis", "execute_factor"]
    from ostrel.interface import AbstractFactor

    assert exposure.AbstractFactor is AbstractFactor and exposure.pd is pd
    assert exposure.__file__.endswith(".so")


def test_loading_the_module_loads_neither_the_engine_nor_the_analysis():
    script = (
        "import sys\n"
        "import ostrel.notebook\n"
        "print(sorted(m for m in sys.modules if m.startswith(('ostrel.engine_v2', 'ostrel.analysis'))))\n"
        "print(ostrel.notebook.exposure._sarvick)\n"
    )  # fmt: skip
    out = subprocess.run([sys.executable, "-c", script], cwd="/", capture_output=True, text=True,
                         check=True).stdout.split("\n")  # fmt: skip
    assert out[:2] == ["[]", "None"]


def test_the_package_offers_both_functions():
    import ostrel.notebook as notebook

    assert notebook.factor_analysis is exposure.factor_analysis
    assert notebook.execute_factor is exposure.execute_factor
    assert notebook.__all__ == ["factor_analysis", "execute_factor"]


def test_help_texts():
    lines = exposure.factor_analysis.__doc__.splitlines()
    assert lines[:2] == ["", "    因子检验"]  # no generated signature line
    body = lines[lines.index("    Parameters") + 2 : lines.index("    Returns")]
    parameters = [line[4:] for line in body if line.strip() and not line.startswith("     ")]
    assert parameters == [
        "f : pandas.DataFrame, ostrel.interface.AbstractFactor",
        "period : int",
        "frequency : string",
        "start_date : date_like, str, int, float, datetime, 默认 None",
        "end_date : date_like, str, int, float, datetime, 默认 None",
        "universe : str, 默认 None",
        "shift : int, 默认 1",
        "rank_ic : boolean, 默认 True,",
        "quantile : int, 默认 5",
        "ascending : boolean, 默认 True",
        "winzorization : {'mad', 'percentile', 'std', 'none'}, 默认 'mad'",
        "normalization : boolean, 默认 True",
        "neutralization : {'none', 'industry', 'style', 'industry_style'}, 默认 'none'",
        "include_st : boolean, 默认 True",
        "include_new: boolean, 默认 True",
        "benchmark: str, 默认 '000300.XSHG'",
    ]
    assert body[1:3] == ["    period : int", "        调仓周期"]
    assert lines[lines.index("    Returns") + 2 :][:2] == [
        "    ostrel.analysis.FactorAnalysisResult",
        "        通过show或draw绘制基于bokeh的图形，默认在jupyter notebook中绘制",
    ]
    assert lines[lines.index("    Examples") + 2 :] == [
        "    进行因子检验并且输出图像",
        "",
        "    >>> from ostrel import Factor",
        "    >>> from ostrel.notebook import factor_analysis",
        "    >>> factor = Factor('close')",
        "    >>> result = factor_analysis(factor, period=5, start_date='20170101', end_date='20170601')",
        "    ",
    ]
    doc = exposure.execute_factor.__doc__.splitlines()
    assert doc[:2] == ["", "    因子计算"]
    assert doc[3:5] == ["    Parameters", "    ----------"]
    assert doc[5:15] == [
        "    factor : ostrel.interface.AbstractFactor", "        因子对象",
        "    order_book_ids : list", "        股票列表",
        "    start_date : date_like, str, int, float, datetime", "        开始日期",
        "    end_date : date_like, str, int, float, datetime", "        结束日期",
        "    universe: str, 默认 None", "        股票池",
    ]  # fmt: skip
    assert doc[-3:] == ["    -------", "    pandas.DataFrame", "    "]


@pytest.mark.parametrize("args, kwargs", [
    ((Factor("close"),), {}),
    ((Factor("close"),) + (None,) * 16, {}),
    ((Factor("close"), 1), {"period": 1}),
    ((Factor("close"), 1), {"brenlow_class": None}),
])  # fmt: skip
def test_argument_errors_name_the_function(args, kwargs):
    with pytest.raises(TypeError, match="factor_analysis"):
        exposure.factor_analysis(*args, **kwargs)


# ----------------------------------------------------------------- checks


EXPR = MA(Factor("close"), 5) / Factor("close")


@pytest.mark.parametrize("f, kwargs, message", [
    (None, {"benchmark": None}, "Benchmark required!"),
    (EXPR, {"benchmark": None, "start_date": "2020-01-06", "end_date": "2020-01-31"}, "Benchmark required!"),
    (None, {}, "non-empty dataframe or AbstractFactor object is required!"),
    (pd.DataFrame(), {}, "non-empty dataframe or AbstractFactor object is required!"),
    (pd.DataFrame(index=CALENDAR), {}, "non-empty dataframe or AbstractFactor object is required!"),
    ([1.0, 2.0], {}, "non-empty dataframe or AbstractFactor object is required!"),
    (pd.Series(1.0, index=CALENDAR), {}, "non-empty dataframe or AbstractFactor object is required!"),
    ("close", {}, "non-empty dataframe or AbstractFactor object is required!"),
    (EXPR, {"start_date": "2020-01-06"}, "both start_date and end_date must not be None!"),
    (EXPR, {"end_date": "2020-01-31"}, "both start_date and end_date must not be None!"),
    (table(in_january("2020-01-08")), {},
     "not enough trading dates! the factor table has no row for the trading day 2020-01-08"),
    (table(in_january("2020-01-08", "2020-01-20", "2020-01-21")), {},
     "not enough trading dates! the factor table has no row for the trading day 2020-01-08 and 2 more"),
    (table(in_january("2020-01-08", extra=["2020-01-11"])), {},
     "Ambiguous index! dates [Timestamp('2020-01-08 00:00:00')] is outside the index!"),
    (table(in_january("2020-01-08", "2020-01-20", extra=["2020-01-11", "2020-01-12"])), {},
     "Ambiguous index! dates [Timestamp('2020-01-08 00:00:00'), Timestamp('2020-01-20 00:00:00')]"
     " is outside the index!"),
])  # fmt: skip
def test_bad_input_is_refused(run, f, kwargs, message):
    with pytest.raises(ValueError) as raised:
        run(f, 5, **kwargs)
    assert type(raised.value) is ValueError and raised.value.args == (message,)


@pytest.mark.parametrize("f, kwargs", [
    (EXPR, {"start_date": "2020-01-06", "end_date": "2020-01-31"}),
    (table(in_january()), {}),
])  # fmt: skip
def test_a_misspelt_neutralization_is_refused_before_the_factor_is_computed(run, f, kwargs):
    with pytest.raises(ValueError) as raised:
        run(f, 5, neutralization="industy", **kwargs)
    assert type(raised.value) is ValueError and raised.value.args == ("invalid neutralization method",)
    # Neither the calendar nor the stock list asked, nothing computed.
    assert run.calls.source == [] and run.calls.engine == [] and run.calls.analysis == []


@pytest.mark.parametrize("name", ["period", "quantile", "shift"])
@pytest.mark.parametrize("value", [1.0, "1", None])
@pytest.mark.parametrize("f, kwargs", [
    (EXPR, {"start_date": "2020-01-06", "end_date": "2020-01-31"}),
    (table(in_january()), {}),
], ids=["expression", "table"])  # fmt: skip
def test_counts_that_are_no_integers_are_refused_before_the_factor_is_computed(run, f, kwargs, name,
                                                                               value):
    # Mended: "'float' object cannot be interpreted as an integer", naming no
    # argument, and for an expression only after it was computed.
    kwargs = {"period": 5} | kwargs | {name: value}
    with pytest.raises(TypeError) as raised:
        run(f, **kwargs)
    assert raised.value.args == (
        f"factor_analysis: {name} should be an integer; got {value!r} ({type(value).__name__})",)
    assert run.calls.source == [] and run.calls.engine == [] and run.calls.analysis == []


def test_an_index_of_texts_becomes_timestamps_in_the_callers_table(run):
    given = table([str(d.date()) for d in in_january()])
    got = run(given, 5)
    assert isinstance(given.index, pd.DatetimeIndex)
    assert list(got.analysis[0][0][0].index) == in_january()


@pytest.mark.filterwarnings("ignore:Could not infer format")
def test_an_index_that_is_no_dates_is_refused_and_kept(run):
    given = table(["a", "b", "c"])
    with pytest.raises(ValueError) as raised:
        run(given, 5)
    assert raised.value.args == ("index must be datetime likely object",)
    assert list(given.index) == ["a", "b", "c"]


PASS_DATES = "pass dates, such as 2020-01-02 or 20200102"


def stamped(days, **shift):
    return pd.DatetimeIndex(days) + pd.Timedelta(**shift)


# (f, arguments, texts the ValueError holds)
REFUSED_RANGES = [
    (EXPR, {"start_date": "2020-01-31", "end_date": "2020-01-06"},
     ["factor_analysis: start_date 2020-01-31 is after end_date 2020-01-06"]),
    (EXPR, {"start_date": "2020-01-04", "end_date": "2020-01-05"},  # a weekend
     ["factor_analysis: no trading date from 2020-01-04 to 2020-01-05"]),
    (EXPR, {"start_date": 19900101, "end_date": "1990-02-01"},  # before the calendar
     ["factor_analysis: no trading date from 1990-01-01 to 1990-02-01"]),
    (EXPR, {"start_date": "garbage", "end_date": "2020-01-31"}, ["start_date 'garbage' is not a date"]),
    (EXPR, {"start_date": "2020-01-06", "end_date": 20200230}, ["end_date 20200230 is not a date"]),
    (EXPR, {"start_date": "2020-01-06", "end_date": "NaT"}, ["end_date 'NaT' is not a date"]),
    (table(["2020-01-06"]), {}, ["the factor table holds a single trading date, 2020-01-06",
                                 "the test needs two at least"]),
    (table(["2020-01-06", "2020-01-04"]), {}, ["a single trading date, 2020-01-06"]),
    (table(pd.bdate_range("1990-01-01", periods=5)), {},
     ["the factor table's dates, from 1990-01-01 to 1990-01-05, hold no trading date"]),
    (table(in_january() + [pd.Timestamp("2020-01-08"), pd.Timestamp("2020-01-02")]), {},
     ["the factor table repeats dates: 2020-01-08, 2020-01-02; give each once"]),
    (table(pd.DatetimeIndex(in_january()).tz_localize("Asia/Shanghai")), {},
     ["the factor table's dates carry a time zone (Asia/Shanghai)", PASS_DATES]),
    (table(stamped(in_january(), hours=9, minutes=30)), {},
     ["the factor table's dates have times of day, such as 2020-01-01 09:30:00", PASS_DATES]),
]  # fmt: skip


@pytest.mark.parametrize("f, kwargs, texts", REFUSED_RANGES, ids=[
    "start-after-end", "weekend", "before-the-calendar", "start-no-date", "end-no-day", "end-NaT",
    "one-row", "one-trading-date", "outside-the-calendar", "repeated-dates", "time-zone", "time-of-day",
])  # fmt: skip
def test_ranges_and_dates_that_test_nothing_are_named(run, f, kwargs, texts):
    # Mended: a bare IndexError, a pandas error about duplicate labels, or an
    # "Ambiguous index" listing every day of a table stamped 09:30.
    with pytest.raises(ValueError) as raised:
        run(f.copy() if isinstance(f, pd.DataFrame) else f, 5, **kwargs)
    for text in texts:
        assert text in str(raised.value)


@pytest.mark.parametrize("form", [
    lambda days: [d.year * 10000 + d.month * 100 + d.day for d in days],
    lambda days: [str(d.date()) for d in days],
    lambda days: [d.date() for d in days],
    lambda days: pd.DatetimeIndex(days),
], ids=["YYYYMMDD integers", "texts", "dates", "timestamps"])  # fmt: skip
def test_every_form_of_dates_indexes_a_table(run, form):
    # Mended: YYYYMMDD integers were read as nanoseconds since 1970.
    given = table(form(in_january()))
    got = run(given, 5)
    [(args, kwargs)] = got.analysis
    assert list(args[0].index) == in_january()
    assert isinstance(given.index, pd.DatetimeIndex) and list(given.index) == in_january()
    assert kwargs["start_date"] == pd.Timestamp("2020-01-02")


def test_an_integer_that_is_no_day_is_no_date(run):
    given = table(list(range(len(in_january()))))
    with pytest.raises(ValueError) as raised:
        run(given, 5)
    assert raised.value.args == ("index must be datetime likely object",)
    assert list(given.index) == list(range(len(in_january())))


def test_the_data_source_and_the_analysis_load_before_any_check(monkeypatch):
    monkeypatch.setattr(exposure, "_sarvick", None)
    with pytest.raises(ValueError, match="Benchmark required!"):
        exposure.factor_analysis(None, 5, benchmark=None)
    first = exposure._sarvick
    assert type(first) is Sarvick
    with pytest.raises(ValueError, match="non-empty"):
        exposure.factor_analysis(None, 5)
    assert exposure._sarvick is first


# ----------------------------------------------------------------- stock list


def trading_within():
    return [code for code, _, _, within in STOCKS if within]


@pytest.mark.parametrize("universe, asked, stocks", [
    (None, [("all_instruments", "CS")], trading_within()),
    ("all", [("all_instruments", "CS")], trading_within()),
    (INDEX, [("get_combined_index_components", INDEX, pd.Timestamp("2020-01-06"), pd.Timestamp("2020-01-31")),
             ("instruments", MEMBERS)], ["G", "C", "A"]),
])  # fmt: skip
def test_the_stocks_that_trade_within_the_range(run, universe, asked, stocks):
    # 2020-01-04 is a Saturday: the range starts on Monday the 6th, and the
    # engine a trading day earlier.
    got = run(EXPR, 5, "2020-01-04", "2020-02-01", universe=universe)
    assert got.source[:2] == [("get_trading_dates", "2020-01-04", "2020-02-01"),
                              ("get_previous_trading_date", pd.Timestamp("2020-01-06"))]  # fmt: skip
    assert got.source[2:-1] == asked
    [(f, ids, kwargs)] = got.engine
    assert f is EXPR and ids == stocks
    assert kwargs == {"start_date": pd.Timestamp("2020-01-03"),
                      "end_date": pd.Timestamp("2020-01-31"), "universe": universe}  # fmt: skip


@pytest.mark.parametrize("period", [5, 1, 0, -3])
def test_constituents_are_gathered_over_the_whole_range_whatever_the_period(run, period):
    # Twelve trading days; the constituents of all of them count.
    got = run(EXPR, period, "2020-01-06", "2020-01-21", universe=INDEX)
    assert ("get_combined_index_components", INDEX, pd.Timestamp("2020-01-06"),
            pd.Timestamp("2020-01-21")) in got.source  # fmt: skip
    assert got.analysis[0][0][2] == period


# ----------------------------------------------------------------- hand-off


ANALYSIS_KEYWORDS = ["frequency", "universe", "shift", "start_date", "end_date", "rank_ic",
                     "quantile", "ascending", "winzorization", "normalization", "neutralization",
                     "include_st", "include_new", "benchmark", "update_class"]  # fmt: skip


def test_the_hand_off_with_the_notebooks_own_defaults(run):
    got = run(EXPR, 5, "2020-01-06", "2020-01-31")
    assert got.result == "result"
    [(args, kwargs)] = got.analysis
    computed = got.engine[0]
    assert args[1] is exposure._sarvick and args[2] == 5
    assert list(args[0].columns) == computed[1]
    assert list(kwargs) == ANALYSIS_KEYWORDS
    assert kwargs == {
        "frequency": "D", "universe": None, "shift": 1,
        # The engine's first row is the day before the range; the test starts
        # on the range's first day.
        "start_date": pd.Timestamp("2020-01-06"), "end_date": pd.Timestamp("2020-01-31"),
        "rank_ic": True, "quantile": 5, "ascending": True, "winzorization": "mad",
        "normalization": True, "neutralization": "none",
        "include_st": True, "include_new": True, "benchmark": "000300.XSHG", "update_class": None,
    }  # fmt: skip


def test_every_option_is_handed_on(run):
    options = dict(frequency="W", universe="000905.XSHG", shift=2, rank_ic=False, quantile=3,
                   ascending=False, winzorization="std", normalization=False,
                   neutralization=("style", ["size"]), include_st=False, include_new=False,
                   benchmark="000905.XSHG")  # fmt: skip
    got = run(EXPR, -1, "2020-01-06", "2020-01-31", *options.values())
    [(args, kwargs)] = got.analysis
    assert args[2] == -1
    assert {k: kwargs[k] for k in options} == options


@pytest.mark.parametrize("days", [
    in_january(),
    in_january(extra=["2020-01-11", "2020-01-12"]),  # a weekend
    in_january()[::-1],  # newest first
])  # fmt: skip
def test_a_table_is_aligned_to_the_calendar(run, days):
    given = table(days)
    # The given range is ignored: the table's own dates rule.
    got = run(given, 5, "2019-12-02", "2020-02-28")
    assert got.engine == []
    assert got.source == [("get_trading_dates", pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-31"))]
    [(args, kwargs)] = got.analysis
    pd.testing.assert_frame_equal(args[0], given.loc[in_january()], check_freq=False)
    assert kwargs["start_date"] == pd.Timestamp("2020-01-02")
    assert kwargs["end_date"] == pd.Timestamp("2020-01-31")


def test_execute_factor_forwards_to_the_engine(monkeypatch):
    calls = []

    def engine(*args, **kwargs):
        calls.append((args, kwargs))
        return "table"

    monkeypatch.setattr(ostrel.engine_v2, "execute_factor", engine)
    assert exposure.execute_factor(EXPR, ["A"], "2020-01-06", "2020-01-31") == "table"
    exposure.execute_factor(EXPR, ["A"], 20200106, 20200131, INDEX)
    exposure.execute_factor(factor=EXPR, order_book_ids=["A"], start_date=1, end_date=2, universe="all")
    assert calls == [
        ((EXPR, ["A"], "2020-01-06", "2020-01-31"), {"universe": None}),
        ((EXPR, ["A"], 20200106, 20200131), {"universe": INDEX}),
        ((EXPR, ["A"], 1, 2), {"universe": "all"}),
    ]
    for args, kwargs in [((EXPR, ["A"], 1), {}), ((EXPR, ["A"], 1, 2, None, None), {}),
                         ((EXPR, ["A"], 1, 2), {"brenlow_class": None})]:  # fmt: skip
        with pytest.raises(TypeError, match="execute_factor"):
            exposure.execute_factor(*args, **kwargs)


# ----------------------------------------------------------------- sample market


def reference_stocks(first, last):
    """The stock-list rule in pandas: listed before the last day, not
    delisted before the first."""
    import velmio

    stocks = velmio.all_instruments("CS")
    keep = (stocks.listed_date < last) & ((stocks.de_listed_date == "0000-00-00")
                                          | (stocks.de_listed_date >= first))  # fmt: skip
    return stocks, list(stocks.order_book_id[keep])


@pytest.mark.parametrize("factor, universe", [
    (MA(Factor("close"), 5) / Factor("close"), None),
    (Factor("pe_ratio"), "all"),  # a bare stored field
    (MA(Factor("close"), 5) / Factor("close"), INDEX),
])  # fmt: skip
def test_on_the_sample_market_as_a_direct_analysis_call(velmio_store, monkeypatch, factor, universe):
    monkeypatch.setattr(exposure, "_sarvick", None)
    computed = []

    def engine(*args, **kwargs):
        computed.append((args, kwargs, ostrel.engine_v2.execute_factor(*args, **kwargs)))
        return computed[-1][2]

    monkeypatch.setattr(exposure, "execute_factor", engine)
    got = exposure.factor_analysis(factor, 5, "2019-06-01", "2020-06-30", universe=universe)

    [((_, ids), kwargs, full)] = computed
    assert kwargs["start_date"] == pd.Timestamp("2019-05-31")
    assert kwargs["end_date"] == pd.Timestamp("2020-06-30")
    stocks, expected = reference_stocks("2019-06-03", "2020-06-30")
    if universe == INDEX:
        members = Sarvick.get_combined_index_components(INDEX, "2019-06-03", "2020-06-30")
        expected = [c for c in expected if c in members]
    assert sorted(ids) == sorted(expected)
    # Stocks that list or delist inside the range are in the list (the small
    # market's index holds none of them).
    inside = stocks.order_book_id[(stocks.de_listed_date > "2019-06-03")
                                  & (stocks.de_listed_date < "2020-06-30")
                                  | (stocks.listed_date > "2019-06-03")
                                  & (stocks.listed_date < "2020-06-30")]  # fmt: skip
    assert universe == INDEX or set(inside) & set(ids)

    direct = ostrel.analysis.factor_analysis(
        full, Sarvick(), 5, universe=universe, start_date=full.index[1], end_date=full.index[-1],
        include_st=True, include_new=True, benchmark=INDEX)  # fmt: skip
    assert len(got.ic) > 10
    pd.testing.assert_series_equal(got.ic, direct.ic)
    pd.testing.assert_frame_equal(got.quantile_factor_returns, direct.quantile_factor_returns)
    assert got.ic_summary == direct.ic_summary


def sample_table():
    import velmio

    days = pd.to_datetime(velmio.get_trading_dates("2019-06-03", "2019-12-31"))
    codes = list(velmio.all_instruments("CS").order_book_id[:12])
    values = np.random.default_rng(5).normal(size=(len(days), len(codes)))
    return pd.DataFrame(values, index=days, columns=codes)


def with_repeated_column(f):
    return pd.concat([f, f.iloc[:, [4]]], axis=1)


def holding(value):
    def change(f):
        f = f.astype(object)
        f.iloc[5, 2] = value
        return f

    return change


@pytest.mark.parametrize("change, kwargs, error, texts", [
    (None, {"benchmark": "NOPE.XSHG"}, "InvalidArgument", ["benchmark 'NOPE.XSHG' has no prices from"]),
    (lambda f: f.add_prefix("X"), {}, "InvalidArgument", ["no column of the factor table is a stock code"]),
    (with_repeated_column, {}, "ValueError", ["the factor table repeats columns: '"]),
    (None, {"shift": 2**63}, "InvalidArgument", ["expect 0 <= shift <= 9223372036854775807"]),
    (None, {"neutralization": ("industry",)}, "ValueError", ["invalid neutralization method"]),
    (lambda f: f.set_axis(pd.MultiIndex.from_product([f.columns, ["x"]]), axis=1), {}, "ValueError",
     ["factor_analysis: the factor table's columns have 2 levels (a MultiIndex)"]),
    (lambda f: f.set_axis(pd.Index([None, *f.columns[1:]], dtype=object), axis=1), {}, "ValueError",
     ["factor_analysis: the factor table's columns should be stock codes", "column 0 is labelled None"]),
    (lambda f: f.astype(object).where(f > -2, "n/a"), {}, "ValueError",
     ["factor_analysis: the factor table's values should be numbers, NaN where missing; column '",
      "holds 'n/a' (str)"]),
    # numpy would read these as counts of days or as real parts
    (lambda f: f.assign(**{f.columns[2]: f.index.as_unit("ns")}), {}, "ValueError",
     ["factor_analysis: the factor table's values should be numbers, NaN where missing; column '",
      "holds values of type datetime64[ns]"]),
    (lambda f: f.astype(complex), {}, "ValueError", ["holds values of type complex128"]),
    (holding(np.array(np.datetime64("2020-01-01"))), {}, "ValueError",
     ["factor_analysis: the factor table's values should be numbers, NaN where missing; column '",
      "holds array('2020-01-01', dtype='datetime64[D]') (ndarray)"]),
    (holding(np.complex128(1 + 2j)), {}, "ValueError",
     ["holds np.complex128(1+2j) (complex128)"]),
    (holding(decimal.Decimal("sNaN")), {}, "ValueError",
     ["holds Decimal('sNaN') (Decimal)"]),
], ids=["benchmark", "unknown-columns", "repeated-columns", "shift", "neutralization", "two-levels",
        "column-none", "text-value", "date-column", "complex-columns", "0-d-date-value",
        "complex-value", "signalling-nan-value"])  # fmt: skip
def test_the_analysis_names_what_is_wrong_through_the_notebook(velmio_store, monkeypatch, change, kwargs,
                                                                error, texts):
    monkeypatch.setattr(exposure, "_sarvick", None)
    f = sample_table() if change is None else change(sample_table())
    with pytest.raises(Exception) as raised:
        exposure.factor_analysis(f, 5, **kwargs)
    assert type(raised.value).__name__ == error
    for text in texts:
        assert text in str(raised.value)


def test_missing_values_of_an_object_table_read_as_missing(velmio_store, monkeypatch):
    # Mended: pd.NA in an object column raised float()'s bare TypeError.
    monkeypatch.setattr(exposure, "_sarvick", None)
    f = sample_table()
    f[f > 1.5] = np.nan
    want = exposure.factor_analysis(f.copy(), 5)
    got = exposure.factor_analysis(f.astype(object).where(f.notna(), pd.NA), 5)
    pd.testing.assert_series_equal(got.ic, want.ic)
    pd.testing.assert_frame_equal(got.quantile_factor_returns, want.quantile_factor_returns)
