"""The factor test end to end on a small market in memory (tests/analysis/
conftest.py): every result field against the pandas rendering
(factor_test_reference.py), the data source asked the same questions in the
same order, and the messages, logs and progress."""

import logging
import random

import numpy as np
import pandas as pd
import pytest
import scipy.stats

from ostrel.analysis import pemrith
from ostrel.exception import InvalidArgument, OstrelUserException

INDEX = "000300.XSHG"


def assert_series(got, want, label):
    assert isinstance(got, pd.Series), label
    assert list(got.index) == list(want.index), label
    np.testing.assert_allclose(got.to_numpy(float), want.to_numpy(float), rtol=1e-10, atol=1e-13,
                               err_msg=label)


def assert_frame(got, want, label):
    assert list(got.index) == list(want.index), label
    assert list(got.columns) == list(want.columns), label
    np.testing.assert_allclose(got.to_numpy(float), want.to_numpy(float), rtol=1e-10, atol=1e-13,
                               err_msg=label)


def summary(ic, p):
    """The twelve IC statistics, straight from their definitions."""
    t = scipy.stats.ttest_1samp(ic, 0)
    n = len(ic)
    return {
        "mean": ic.mean(), "std": ic.std(), "positive": int((ic >= 0).sum()),
        "negative": int((ic < 0).sum()), "significance": (p < 0.01).sum() / n,
        "sig_positive": ((ic > 0) & (p < 0.01)).sum() / n,
        "sig_negative": ((ic < 0) & (p < 0.01)).sum() / n, "t_stat": t[0], "p_value": t[1],
        "skew": scipy.stats.skew(ic), "kurtosis": scipy.stats.kurtosis(ic),
        "ir": ic.mean() / ic.std(),
    }  # fmt: skip


CONFIGS = [
    dict(interval=1, frequency="D"),
    dict(interval=3, frequency="D", universe=INDEX, neutralization="industry"),
    dict(interval=1, frequency="W", neutralization="market", rank_ic=False),
    dict(interval=-1, frequency="W", universe="all", quantile=3, ascending=False),
    dict(interval=2, frequency="M", neutralization="industry_market"),
    dict(interval=-2, frequency="M", universe=INDEX, quantile=20),
    dict(interval=1, frequency="D", neutralization=("style", ["size"]), include_st=True,
         include_new=True, winzorization="std", normalization=False),
    dict(interval=2, frequency="D", neutralization=("industry_style", None), quantile=10,
         winzorization="percentile", shift=0),
    dict(interval=1, frequency="D", universe=INDEX, quantile=1, rank_ic=False, shift=3,
         winzorization="none", ascending=False),
    dict(interval=1, frequency="W", quantile=4, values="constant"),
    dict(interval=1, frequency="D", neutralization="industry_style", style_gaps=True),
]  # fmt: skip


@pytest.mark.parametrize("config", CONFIGS)
def test_every_field_matches_the_pandas_rendering(market, source, client, reference, config):
    config = dict(config)
    factor = market.factor()
    if config.pop("values", None) == "constant":
        factor = factor * 0 + 1  # every pool's values equal: groups by code
    if config.pop("style_gaps", False):
        market.style[50, :, 1] = np.nan  # no stock has a beta: the date is skipped
        market.style[60, 3:, 1] = np.nan  # a few have: the others are left out of the fit
    start = market.days[0]
    got = pemrith.factor_analysis(factor.copy(), source, start_date=start, benchmark=INDEX, **config)
    want, calls = reference(factor.copy(), start_date=start, benchmark=INDEX, **config)

    assert source.calls == calls
    assert len(got.ic) > 3
    for name in ["ic", "ic_rolling", "ic_decay", "ic_industry_distribute", "benchmark_return",
                 "total_return"]:  # fmt: skip
        assert_series(getattr(got, name), want[name], name)
    for name in ["quantile_factor_returns", "quantile_turnover"]:
        assert_frame(getattr(got, name), want[name], name)
    assert got.max_drawdown == pytest.approx(want["max_drawdown"], rel=1e-10, abs=1e-14)
    assert got.volatility == pytest.approx(want["volatility"], rel=1e-10)
    expected = summary(want["ic"], want["ic_p_value"])
    assert list(got.ic_summary) == list(expected)
    for key, value in expected.items():
        assert got.ic_summary[key] == pytest.approx(value, rel=1e-9, nan_ok=True), key
    assert type(got.ic_summary["positive"]) is int and type(got.ic_summary["mean"]) is float
    assert got.benchmark_return.name == INDEX


def test_the_record(market, source, client):
    got = pemrith.factor_analysis(market.factor(), source, 1, "W", benchmark=INDEX)
    assert type(got) is pemrith.FactorAnalysisResult
    assert got[0] is got.ic
    assert list(got.ic_decay.index) == list(range(1, 20)) + [0]
    assert list(got.quantile_factor_returns.index) == ["q0", "q1", "q2", "q3", "q4"]
    assert got.benchmark_return.iloc[0] == 0
    assert got.total_return.iloc[0] == 0
    # Lag 0 of the decay is the mean IC.
    assert got.ic_decay[0] == pytest.approx(np.mean(got.ic.to_numpy()), nan_ok=True)


def test_no_benchmark_leaves_its_field_empty(market, source, client):
    got = pemrith.factor_analysis(market.factor(), source, 1, "W")
    assert got.benchmark_return is None
    assert not any(c[0] == "get_close_price" and c[1][0] == [INDEX] for c in source.calls)


@pytest.mark.parametrize(
    "values, quantile, ascending, want",
    [
        (range(11), 5, True, [0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4]),
        (range(11), 5, False, [4, 4, 3, 3, 2, 2, 1, 1, 0, 0, 0]),
        ([1.0] * 6, 3, True, [0, 0, 1, 1, 2, 2]),
        ([1.0] * 6, 3, False, [0, 0, 1, 1, 2, 2]),
        ([3.0, np.nan, 1.0, 2.0], 2, True, [1, None, 0, 0]),
        ([5.0, 1.0, 2.0, 3.0], 5, True, [4, 0, 1, 3]),
    ],
)
def test_the_quantile_rule_checked_against(reference_rules, values, quantile, ascending, want):
    # The rule the pipeline is compared with: the equal-frequency cut of the
    # "first" ranks, ties in code order in both directions.
    f = pd.Series(list(values), dtype=float)
    got = reference_rules["quantile_tags"](f, quantile, ascending).reindex(f.index)
    assert [None if np.isnan(v) else int(v) for v in got] == want


def test_prices_start_no_later_than_the_first_tested_date(market, source, client):
    # A start after the first tested date would leave that date's returns
    # missing (no close to measure from): the prices start there instead.
    got = pemrith.factor_analysis(market.factor(), source, 1, "W", start_date=market.days[30])
    first = got.quantile_factor_returns.columns[0]
    loads = [c[1] for c in source.calls if c[0] == "get_close_price"]
    assert loads[0][1] == first < market.days[30]
    # The first period's quantile returns exist.
    assert got.ic.index[0] == first
    assert np.isfinite(got.quantile_factor_returns.iloc[:, 1]).all()
    pemrith.factor_analysis(market.factor(), source, 1, "W", start_date="2019-06-03")
    assert [c[1] for c in source.calls if c[0] == "get_close_price"][1][1] == "2019-06-03"


def test_the_benchmark_compounds_from_the_first_rebalancing_date(market, source, client):
    # Weekly on the last trading day of the week: the first rebalancing date
    # comes after the calendar's first days, whose returns stay out.
    got = pemrith.factor_analysis(market.factor(), source, -1, "W", benchmark=INDEX)
    close = market.close[INDEX]
    dates = got.benchmark_return.index
    want = close.reindex(dates) / close[dates[0]] - 1
    np.testing.assert_allclose(got.benchmark_return, want, rtol=1e-12, atol=1e-15)
    assert got.benchmark_return.name == INDEX


def test_a_date_without_usable_data_is_skipped_with_one_warning(market, source, client, caplog):
    factor = market.factor()
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, "D", universe=INDEX, neutralization="market")
    d = market.days
    messages = [r.getMessage() for r in caplog.records]
    # Day 15's row is empty; with the default lag it is tested on day 16.
    assert f"{d[16].date()}因子值缺失" in messages
    assert f"has None pool stocks at {d[1]} for universe={INDEX}" in messages
    assert f"{d[33].date()} market_cap 数据缺失" in messages
    for skipped in (d[1], d[16], d[33]):
        assert skipped not in got.ic.index
        assert np.isnan(got.total_return[d[d.get_loc(skipped) + 1]])
    # No request at all for the empty row.
    assert not any(c[1][-1] == d[16] for c in source.calls if c[0] != "get_close_price")
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_the_long_short_return_of_a_period_lies_on_the_date_it_ends(market, source, client):
    # Days 1, 16 and 33 are skipped.  Mended: the series held the tested dates
    # alone, each with the return of the period before the tested date
    # before it, so after a skipped date every value carried the date of the
    # period after its own, and the drawdown stopped at the first gap.
    got = pemrith.factor_analysis(market.factor(), source, 1, "D", universe=INDEX,
                                  neutralization="market")
    total, groups = got.total_return, got.quantile_factor_returns
    assert total.index.equals(groups.columns)
    # Missing where the groups' returns are: the periods that start on a
    # skipped date (and where a weighted stock has no return).
    d = market.days
    assert total.iloc[0] == 0
    gaps = groups.iloc[0].isna()
    assert {d[2], d[17], d[34]} <= set(total.index[gaps]) and total[gaps].isna().all()
    # Each period's return is the long-short return of the date it starts on:
    # a test of that date alone.  The periods that end on a skipped date too.
    for start in (d[15], d[32], d[50]):
        end = d[d.get_loc(start) + 1]
        alone = pemrith.factor_analysis(market.factor().loc[:end], source, 1, "D", universe=INDEX,
                                        neutralization="market", start_date=start)
        assert np.isfinite(total[end]) and total[end] == alone.total_return[end]
    growth = np.exp(np.log1p(total).cumsum())  # passes over a missing period
    peak = growth.cummax()
    assert got.max_drawdown == pytest.approx(((peak - growth) / peak).max(), rel=1e-12)
    assert got.volatility == pytest.approx(total.std() * 252**0.5, rel=1e-12)


def test_a_date_without_style_exposures_is_skipped_with_a_warning(market, source, client, caplog):
    # The data source answers None for day 44, and says nothing of it.
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor(), source, 1, "D", neutralization="style")
    assert market.days[44] not in got.ic.index
    assert market.days[43] in got.ic.index and market.days[45] in got.ic.index
    missing = [m for m in caplog.messages if "数据缺失" in m]
    assert missing == [f"{market.days[44].date()} style factors 数据缺失"]


# One date's exposures as a data source may answer them, the neutralisation
# asked for, and the exposures its warning names; None where the date is
# tested (a stock without an exposure that others have is left out of the fit).
STYLE_GAPS = [
    (lambda t: t * np.nan, "style", "size, beta"),
    (lambda t: t.assign(beta=np.nan), ("industry_style", ["beta", "size"]), "beta"),
    (lambda t: t.assign(size=np.inf), "industry_style", "size"),
    (lambda t: t.iloc[:0], ("style", ["size"]), "size"),
    (lambda t: pd.DataFrame(), ("style", ["size", "beta"]), "size, beta"),
    (lambda t: pd.DataFrame(), "industry_style", "style factors"),
    (lambda t: t.assign(beta=t.beta.where(t.index != t.index[0])), "style", None),
    # A data source may answer only the exposures it has: one asked for and
    # absent is missing, in the order asked, before the table's other columns.
    (lambda t: t[["size"]], ("style", ["size", "beta"]), "beta"),
    (lambda t: t[["beta"]] * np.nan, ("industry_style", ["size", "beta"]), "size, beta"),
    (lambda t: t.rename(columns={"size": "Size"}), ("style", ["size", "beta"]), "size"),
    # Answered and not asked for: not fitted, so never missing.
    (lambda t: t.assign(value=np.nan), ("style", ["beta", "size"]), None),
    (lambda t: t.assign(value=np.nan, beta=np.nan)[["value", "size", "beta"]], ("style", ["size"]),
     None),
    # No answer at all: every exposure asked for is missing.
    (lambda t: None, ("industry_style", ["beta", "size"]), "beta, size"),
    (lambda t: None, "style", "style factors"),
]  # fmt: skip
STYLE_GAP_IDS = ["all-nan", "nan-column", "inf-column", "no-rows", "empty", "empty-unnamed",
                 "one-stock", "one-absent", "absent-and-nan", "renamed", "other-column-nan",
                 "other-columns-nan", "none-asked", "none-every"]  # fmt: skip


@pytest.mark.parametrize("entry", ["analysis", "notebook"])
@pytest.mark.parametrize("gap, how, missing", STYLE_GAPS, ids=STYLE_GAP_IDS)
def test_a_date_without_a_style_exposure_is_skipped_with_a_warning(market, source, client, monkeypatch,
                                                                  caplog, entry, gap, how, missing):
    from ostrel.notebook import exposure

    day = market.days[50]
    answer = source.get_style_factor

    def gapped(stocks, date, factors):
        table = answer(stocks, date, factors)
        return gap(table) if date == day else table

    monkeypatch.setattr(source, "get_style_factor", gapped)
    caplog.set_level(logging.WARNING)
    factor = market.factor().iloc[44:56]  # the days around the gap are enough
    if entry == "analysis":
        got = pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
    else:
        monkeypatch.setattr(exposure, "_sarvick", source)
        got = exposure.factor_analysis(factor, 1, neutralization=how)
    warned = [r for r in caplog.records if "数据缺失" in r.getMessage()]
    assert market.days[49] in got.ic.index and market.days[51] in got.ic.index
    if missing is None:
        assert warned == [] and day in got.ic.index
        return
    assert [r.getMessage() for r in warned] == [f"{day.date()} {missing} 数据缺失"]
    assert warned[0].name == "root" and warned[0].levelno == logging.WARNING
    assert day not in got.ic.index
    # The period that starts on the skipped date has no long-short return.
    assert np.isnan(got.total_return[market.days[51]]) and got.total_return.notna()[day]


@pytest.mark.parametrize("how", [("style", ["beta", "size"]), ("industry_style", ["size"])])
def test_only_the_exposures_asked_for_are_fitted(market, source, client, monkeypatch, how):
    # A data source that answers its whole exposure table, and more, in an
    # order of its own: the fit takes the exposures asked for.  Mended: every
    # column answered was fitted, without a word.
    factor = market.factor().iloc[40:60]
    want = pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
    asked = source.get_style_factor
    noise = np.random.default_rng(3)

    def whole_table(stocks, date, factors):
        table = asked(stocks, date, None)
        if table is None:
            return None
        table = table.assign(noise=noise.normal(size=len(table)))
        return table[table.columns[::-1]]

    monkeypatch.setattr(source, "get_style_factor", whole_table)
    got = pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
    pd.testing.assert_series_equal(got.ic, want.ic)
    pd.testing.assert_series_equal(got.total_return, want.total_return)


# A data source's answer for the style exposures that is no table of stocks,
# and the refusal that names the method and what it should answer.
SHOULD = "factor_analysis: data_source.get_style_factor should answer "
NO_TABLE = (SHOULD + "the pool's style exposures, a pandas DataFrame indexed by stock code with "
            "one column per style factor, or None when it has none; got an object of type ")
STYLE_REFUSALS = [
    (lambda t, day: pd.concat([t, t.iloc[[2, 0, 2]]]), ValueError,
     SHOULD + "one row per stock; its table of {day} repeats '000003.XSHE', '000000.XSHE'"),
    (lambda t, day: t.to_dict(), TypeError, NO_TABLE + "dict"),
    (lambda t, day: t.to_numpy(), TypeError, NO_TABLE + "ndarray"),
    (lambda t, day: t.set_index(pd.Index([day] * len(t), name="date"), append=True), ValueError,
     SHOULD + "a table indexed by stock code alone; its table of {day} has 2 index levels "
     "(a MultiIndex)"),
    # Two tables joined that both hold the size: both columns were fitted.
    (lambda t, day: pd.concat([t, t[["size"]] * 2], axis=1), ValueError,
     SHOULD + "one column per style factor; its table of {day} repeats 'size'"),
]  # fmt: skip


@pytest.mark.parametrize("entry", ["analysis", "notebook"])
@pytest.mark.parametrize("answer, error, message", STYLE_REFUSALS,
                         ids=["repeated-stocks", "dict", "ndarray", "code-and-date",
                              "repeated-exposure"])
def test_a_style_answer_that_is_no_table_of_stocks_is_refused(market, source, client, monkeypatch,
                                                              entry, answer, error, message):
    from ostrel.notebook import exposure

    day = market.days[50]
    asked = source.get_style_factor

    def answering(stocks, date, factors):
        table = asked(stocks, date, factors)
        return answer(table, date) if date == day else table

    monkeypatch.setattr(source, "get_style_factor", answering)
    factor = market.factor().iloc[46:56]
    with pytest.raises(error) as raised:
        if entry == "analysis":
            pemrith.factor_analysis(factor, source, 1, "D", neutralization="style")
        else:
            monkeypatch.setattr(exposure, "_sarvick", source)
            exposure.factor_analysis(factor, 1, neutralization="industry_style")
    assert str(raised.value) == message.format(day=day.date())


# The same for the industry tags and the market caps, which are series: the
# operation, the method the test runs, what the answer should hold.  Mended:
# a dict or an array stopped the test at an attribute it lacks, a repeated
# stock in pandas' reindex, and caps or tags still indexed by (code, date)
# matched no stock, so that every date was skipped as missing them.
SERIES_SOURCES = [("get_market_cap", "market", "market caps"),
                  ("get_industry_tag", "none", "industry names")]
SERIES_REFUSALS = [
    ("repeated-stocks", lambda s, day: pd.concat([s, s.iloc[[2, 0, 2]]]), ValueError,
     "one row per stock; its series of {day} repeats '000003.XSHE', '000000.XSHE'"),
    ("dict", lambda s, day: s.to_dict(), TypeError, "{no_series}dict"),
    ("ndarray", lambda s, day: s.to_numpy(), TypeError, "{no_series}ndarray"),
    ("code-and-date", lambda s, day: s.set_axis(pd.MultiIndex.from_arrays([s.index, [day] * len(s)])),
     ValueError, "a series indexed by stock code alone; its series of {day} has 2 index levels "
     "(a MultiIndex)"),
]  # fmt: skip


@pytest.mark.parametrize("entry", ["analysis", "notebook"])
@pytest.mark.parametrize("operation, how, what", SERIES_SOURCES, ids=["caps", "tags"])
@pytest.mark.parametrize("answer, error, message", [c[1:] for c in SERIES_REFUSALS],
                         ids=[c[0] for c in SERIES_REFUSALS])
def test_a_cap_or_tag_answer_that_is_no_series_of_stocks_is_refused(
        market, source, client, monkeypatch, entry, operation, how, what, answer, error, message):
    from ostrel.notebook import exposure

    day = market.days[50]
    asked = getattr(source, operation)

    def answering(stocks, date):
        got = asked(stocks, date).sort_index()
        return answer(got, date) if date == day else got

    monkeypatch.setattr(source, operation, answering)
    factor = market.factor().iloc[46:56]
    with pytest.raises(error) as raised:
        if entry == "analysis":
            pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
        else:
            monkeypatch.setattr(exposure, "_sarvick", source)
            exposure.factor_analysis(factor, 1, neutralization=how)
    should = f"factor_analysis: data_source.{operation} should answer "
    no_series = (f"the pool's {what}, a pandas Series indexed by stock code, or None when it has "
                 "none; got an object of type ")
    assert str(raised.value) == should + message.format(day=day.date(), no_series=no_series)


def elsewhere(answer):
    """The answer relabelled with codes no pool holds."""
    return answer.set_axis(["X" + code for code in answer.index])


# A data source's industry tags or market caps of one date that give the pool
# none (blank tags, "" or blanks only, are none): the operation, its answer,
# what the date's warning names, and the method.  Every method meets the tags
# (None under each), the industry fits alone need them; only the market fits
# ask for the caps.  Mended: None stopped the test at an attribute
# ("reindex", "isna"), caps of other codes, or caps without a logarithm (0,
# negative), stopped it with "can not cut factor value to 5 quantiles", and
# tags of no stock let "industry" run as "none" without a word.
INDUSTRY_METHODS = ["industry", "industry_market", "industry_style"]
POOL_GAPS = [
    *[pytest.param("get_industry_tag", lambda a: None, "industry_tag", how, id=f"tags-none-{how}")
      for how in ["none", "market", "style", *INDUSTRY_METHODS]],
    *[pytest.param("get_industry_tag", gap, "industry_tag", how, id=f"tags-{name}-{how}")
      for name, gap in [("missing", lambda a: a.map(lambda v: np.nan)), ("elsewhere", elsewhere),
                        ("blank", lambda a: a.map(lambda v: "")),
                        ("spaces", lambda a: a.map(lambda v: " \u3000 "))]
      for how in INDUSTRY_METHODS],
    *[pytest.param("get_market_cap", gap, "market_cap", how, id=f"caps-{name}-{how}")
      for name, gap in [("none", lambda a: None), ("elsewhere", elsewhere),
                        ("zero", lambda a: a * 0.0), ("negative", lambda a: -a)]
      for how in ["market", "industry_market"]],
]  # fmt: skip


def answering(source, monkeypatch, operation, day, change):
    """The data source with its answer to `operation` on `day` changed."""
    answer = getattr(source, operation)

    def changed(stocks, date):
        got = answer(stocks, date)
        return change(got) if date == day else got

    monkeypatch.setattr(source, operation, changed)


@pytest.mark.parametrize("operation, gap, what, how", POOL_GAPS)
def test_a_date_without_tags_or_caps_on_its_pool(market, source, client, monkeypatch, caplog,
                                                  operation, gap, what, how):
    day = market.days[50]
    factor = market.factor().iloc[44:56]
    with monkeypatch.context() as patch:
        answering(source, patch, operation, day, gap)
        caplog.set_level(logging.WARNING)
        got = pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
    assert market.days[49] in got.ic.index and market.days[51] in got.ic.index
    warned = [m for m in caplog.messages if "数据缺失" in m]
    if operation == "get_market_cap" or how in INDUSTRY_METHODS:
        assert warned == [f"{day.date()} {what} 数据缺失"]
        assert day not in got.ic.index
        return
    # A fit that needs no industry tests the date, its stocks in no industry:
    # as if each stock's tag were missing.
    assert warned == [] and day in got.ic.index
    answering(source, monkeypatch, operation, day, lambda a: a.map(lambda v: np.nan))
    untagged = pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
    pd.testing.assert_series_equal(got.ic, untagged.ic)
    pd.testing.assert_series_equal(got.ic_industry_distribute, untagged.ic_industry_distribute)


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
def test_a_test_of_no_tagged_pool_says_so(market, source, client, caplog):
    market.industry[:] = -1
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor(), source, 1, "W", neutralization="industry")
    dates = len(got.quantile_factor_returns.columns)
    assert len(got.ic) == 0
    assert caplog.messages[-1] == (f"factor_analysis: no date could be tested: all {dates} rebalancing "
                                   "dates were skipped for missing industry tags")  # fmt: skip


# Mended: a blank industry tag ("" or blanks only) was an industry: its
# stocks had a dummy of their own beside the untagged ones, and an IC of
# their own among the industries'.  It is no industry, under every method:
# the test gives, to the bit, what the same stocks without a tag give.
@pytest.mark.parametrize("blank", ["", "   ", "\u3000"], ids=["empty", "spaces", "ideographic"])
@pytest.mark.parametrize("how", ["none", "industry", "industry_market", ("industry_style", ["size"])],
                         ids=["none", "industry", "industry_market", "industry_style"])
def test_a_blank_tag_is_no_industry(market, source, client, monkeypatch, how, blank):
    market.industry[:, 11] = -1  # a second stock without a tag, beside the sixth
    run = lambda: pemrith.factor_analysis(market.factor(), source, 1, "D",  # noqa: E731
                                          neutralization=how, benchmark=INDEX)
    untagged = run()
    answer = source.get_industry_tag
    monkeypatch.setattr(source, "get_industry_tag", lambda *a: answer(*a).fillna(blank))
    got = run()
    assert len(got.ic) > 100 and blank not in got.ic_industry_distribute.index
    for name, value in zip(got._fields, got):
        if isinstance(value, pd.Series):
            pd.testing.assert_series_equal(value, getattr(untagged, name), check_exact=True)
        elif isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(value, getattr(untagged, name), check_exact=True)
        else:
            np.testing.assert_equal(value, getattr(untagged, name))


# Factors that the neutralisation's regressors explain, on each date's own
# values (shift 0) and unclipped: the log of the market cap (the fixture's
# stock without a tag then in an industry of its own), a size exposure.
EXPLAINED = [
    ("market", lambda m: np.log(m.market_cap)),
    ("industry_market", lambda m: np.log(m.market_cap)),
    (("style", ["size"]), lambda m: m.style[:, :, 0]),
    (("industry_style", ["beta", "size"]), lambda m: 3.0 * m.style[:, :, 0] - m.style[:, :, 1]),
]


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("how, values", EXPLAINED,
                         ids=["market", "industry_market", "style", "industry_style"])
def test_a_factor_the_regressors_explain_is_not_tested(market, source, client, caplog, how, values):
    # Mended: the residuals, rounding noise of some 1e-15, were ranked,
    # giving ICs and t-statistics of noise.
    factor = pd.DataFrame(values(market), index=market.days, columns=market.codes)
    options = dict(shift=0, winzorization="none", neutralization=how)
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, "D", **options)
    method = how if isinstance(how, str) else how[0]
    explained = [m for m in caplog.messages if "explained" in m]
    assert len(got.ic) == 0 and len(explained) > 100
    assert explained[0] == (f"{market.days[0].date()} factor values explained by the {method} "
                            "neutralization: its residuals are rounding noise")  # fmt: skip
    assert caplog.messages[-1].endswith(
        f"most often ({len(explained)} dates) for factor values the neutralization explains")
    # A real signal of 1e-9 of the factor's scale on top is tested on each of those dates.
    noise = np.random.default_rng(4).normal(size=factor.shape)
    signal = factor + 1e-9 * np.nanmax(np.abs(factor.to_numpy())) * noise
    got = pemrith.factor_analysis(signal, source, 1, "D", **options)
    assert len(got.ic) == len(explained) and got.ic.notna().all()


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")
def test_drawdown_and_volatility_need_a_period_with_a_return(market, source, client):
    full = market.factor()
    tested = pemrith.factor_analysis(full, source, 1, "D", shift=0).ic.index

    def on_the_last(k):
        factor = full.copy()
        factor.loc[~factor.index.isin(tested[-k:])] = np.nan
        got = pemrith.factor_analysis(factor, source, 1, "D", shift=0)
        assert list(got.ic.index) == list(tested[-k:])
        return got

    # The last tested date alone: its period's return drops out at the
    # test's end, so no period has one.  Mended: 0.0 and 0.0, which read as
    # a test that never lost.
    got = on_the_last(1)
    assert np.isnan(got.max_drawdown) and np.isnan(got.volatility)
    # The last two: one period.
    got = on_the_last(2)
    r = got.total_return.iloc[-1]
    assert got.total_return.iloc[1:].count() == 1 and got.total_return.iloc[0] == 0
    assert got.max_drawdown == max(0.0, -r) and got.volatility == np.std([0.0, r], ddof=1) * 252**0.5


def test_an_empty_pool_is_skipped_with_a_warning(market, source, client, caplog):
    # Every member of the index suspended on day 50.
    market.suspended[50] = True
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor(), source, 1, "D", universe=INDEX)
    assert f"has empty pool stocks at {market.days[50]} for universe={INDEX}" in caplog.messages
    assert market.days[50] not in got.ic.index


def test_start_and_return_logs(market, source, client, caplog):
    factor = market.factor()
    text = str(factor)  # as passed, before its infinities are replaced
    caplog.set_level(logging.INFO)
    pemrith.factor_analysis(factor, source, 2, "W", start_date="2020-01-02", end_date="2020-06-30")
    begin = (
        f"Begin factor analysis: \nfactor: {text}\ninterval: 2\nfrequency=W\npool: None\n"
        "start_date: 2020-01-02, \nend_data: 2020-06-30\nrank_ic: True\nquantile: 5, \n"
        "ascending: True\nwinzorization: mad, \nnormalization: True\nneutralization: none, \n"
        "include_st: False\ninclude_new: False"
    )
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos[0] == begin
    assert infos[1].startswith("load_returns from 2020-01-02 to ")
    assert infos[1].endswith(" 00:00:00 with interval=2, frequency=W")
    assert all(r.name == "root" for r in caplog.records)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(frequency="d"), InvalidArgument, "frequency only support D/W/M"),
        (dict(frequency="M", interval=23), InvalidArgument,
         "expect 1 <= abs(interval) <= 22 for M frequency."),
        (dict(interval=0), InvalidArgument, "expect interval >= 1 for D frequency, got 0."),
        (dict(shift=-1), InvalidArgument, "expect shift >= 0, got -1."),
        (dict(neutralization=("industry", ["size"])), ValueError, "invalid neutralization method"),
        (dict(neutralization="industy"), ValueError, "invalid neutralization method"),
        (dict(winzorization="MAD"), InvalidArgument,
         "invalid winsorize method: MAD. valid methods: ['std', 'percentile', 'mad', 'none']"),
        (dict(quantile=0), OstrelUserException, "can not cut factor value to 0 quantiles"),
    ],
)  # fmt: skip
def test_refused_arguments(market, source, client, caplog, kwargs, error, message):
    caplog.set_level(logging.INFO)
    args = dict(interval=1, frequency="D") | kwargs
    with pytest.raises(error) as raised:
        pemrith.factor_analysis(market.factor(), source, **args)
    assert str(raised.value) == message
    assert caplog.messages[0].startswith("Begin factor analysis: ")


@pytest.mark.parametrize("quantile", [0, -3, 2**16 + 1, 10**9, 2**31 + 1, 2**70])
def test_group_count_is_checked_before_anything_is_read(market, source, client, quantile):
    # Every group costs a tag and a row of each dates x groups table: a count
    # out of range is refused before the data source is asked anything (and
    # before the caller's table is touched), however many dates would pass.
    factor = market.factor()
    with pytest.raises(OstrelUserException) as raised:
        pemrith.factor_analysis(factor, source, 1, "D", quantile=quantile)
    assert str(raised.value) == f"can not cut factor value to {quantile} quantiles"
    assert source.calls == [] and client.calls == []
    assert np.isinf(factor.to_numpy()).sum() == 2


@pytest.mark.parametrize("how", ["industy", "Industry", "", ("styles", ["size"]), None])
def test_an_unknown_neutralization_is_refused_before_anything_is_read(market, source, client, how):
    # A misspelt method would test the factor unneutralised, without a word.
    factor = market.factor()
    with pytest.raises(ValueError) as raised:
        pemrith.factor_analysis(factor, source, 1, "D", neutralization=how)
    assert type(raised.value) is ValueError and str(raised.value) == "invalid neutralization method"
    assert source.calls == [] and client.calls == []
    assert np.isinf(factor.to_numpy()).sum() == 2


def test_too_few_values_to_cut(market, source, client):
    factor = market.factor() * np.nan
    factor.iloc[10, 0] = 1.0  # one value on one date
    with pytest.raises(OstrelUserException, match=r"^can not cut factor value to 5 quantiles$"):
        pemrith.factor_analysis(factor, source, 1, "D", include_new=True, include_st=True)


def test_one_value_per_date_has_no_pearson_ic(market, source, client):
    factor = market.factor() * np.nan
    factor.iloc[:, 0] = 1.0
    got = pemrith.factor_analysis(factor, source, 1, "D", quantile=1, rank_ic=False,
                                  normalization=False)
    # NaN, not an error; NaN too on the days stock 0 is suspended and no value is left.
    assert len(got.ic) > 10 and got.ic.isna().all()


def only(factor, columns):
    """The factor with values left in the given columns alone."""
    kept = factor * np.nan
    kept[columns] = factor[columns]
    return kept


@pytest.mark.parametrize("rank_ic", [True, False])
@pytest.mark.parametrize(
    "case, columns, options",
    [
        # One stock: its z-score is missing, so no value is left.
        ("one stock", ["000010.XSHE"], {}),
        # One stock's raw value: one pair.
        ("one value", ["000010.XSHE"], dict(normalization=False)),
        # Values only for a code that is no stock: every pool holds none.
        ("all missing", ["888888.XSHE"], {}),
    ],
)
def test_a_cross_section_of_fewer_than_two_values_has_no_ic(market, source, client, case, columns,
                                                            options, rank_ic):
    factor = only(market.factor(), columns)
    got = pemrith.factor_analysis(factor, source, 1, "W", quantile=1, rank_ic=rank_ic,
                                  include_new=True, include_st=True, **options)
    assert len(got.ic) > 10 and got.ic.isna().all()
    assert got.ic_decay.isna().all()
    if case != "one value":
        assert len(got.ic_industry_distribute) > 0 and got.ic_industry_distribute.isna().all()
    # An IC that does not exist is counted nowhere (it was 0 with p-value 0:
    # "positive" and "significance" 1.0).
    summary = got.ic_summary
    assert summary["positive"] == summary["negative"] == 0
    assert summary["significance"] == summary["sig_positive"] == summary["sig_negative"] == 0.0
    assert np.isnan(summary["mean"]) and np.isnan(summary["t_stat"])


def test_turnover_rows_are_in_tag_order_after_an_early_empty_group(market, source, client):
    # Four stocks with values and closes on the first dates: five groups cut
    # four ranks as 0, 1, 3, 4, so "q2" has its first turnover after "q3"
    # and "q4".
    factor = market.factor()
    factor.iloc[:40] = np.nan
    factor.iloc[:40, 10:14] = np.random.default_rng(3).normal(size=(40, 4))
    market.suspended[:40, 10:14] = False
    four = market.codes[10:14]
    market.close[four] = market.close[four].ffill()
    got = pemrith.factor_analysis(factor, source, 1, "D", include_new=True, include_st=True)
    turnover = got.quantile_turnover
    tags = ["q0", "q1", "q2", "q3", "q4"]
    assert list(turnover.index) == tags
    early = turnover.columns[turnover.columns < market.days[30]]
    assert len(early) > 5 and (turnover.loc["q2", early] == 0.0).all()
    assert (turnover.loc["q3", early] > 0).any()
    # The chart names its lines by position: "分组3" is then "q2".
    from ostrel.analysis import plot

    fig = plot.quantile_turnover(turnover)
    lines = {item.label.value: item.renderers[0].glyph.y for item in fig.legend[0].items}
    assert lines == {f"分组{k + 1}": tag for k, tag in enumerate(tags)}


def test_no_rebalancing_date(market, source, client, monkeypatch):
    # A calendar of two short weeks has no week of five trading days.
    monkeypatch.setattr(client, "get_previous_trading_date", lambda d: market.days[3])
    with pytest.raises(OstrelUserException) as raised:
        pemrith.factor_analysis(market.factor(), source, 5, "W", start_date="2020-01-02")
    assert str(raised.value) == (
        "No valid dates for factor analysis from 2020-01-02 to None with interval 5 @ W frequency"
    )


@pytest.mark.parametrize(
    "rows, interval, frequency, end",
    [(0, 1, "D", "x"), (1, 1, "D", "x"), (6, -1, "M", "2020-01-31")],
)
def test_not_enough_trading_days(market, source, client, rows, interval, frequency, end):
    # No rows to lag, or no rebalancing date closing a period inside the factor.
    factor = market.factor().iloc[:rows]
    with pytest.raises(OstrelUserException) as raised:
        pemrith.factor_analysis(factor, source, interval, frequency, start_date=20200102,
                                end_date="x")  # fmt: skip
    assert str(raised.value) == (
        f"Not enough trading days from 20200102 to {end} for period {interval} @ {frequency} "
        "frequency. "
    )


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
def test_a_factor_without_any_value_tests_no_date(market, source, client, caplog):
    factor = market.factor() * np.nan
    factor.iloc[2, 2] = np.inf
    got = pemrith.factor_analysis(factor, source, 5, "D", benchmark=INDEX)
    assert np.isnan(factor.iloc[2, 2])
    assert len(got.ic) == len(got.ic_rolling) == len(got.total_return) == 0
    assert len(got.ic_industry_distribute) == 0
    assert list(got.ic_decay.index) == [0] and np.isnan(got.ic_decay[0])
    assert got.quantile_factor_returns.shape == (0, len(got.benchmark_return))
    assert got.quantile_turnover.empty
    # No period: no drawdown and no volatility (a drawdown of 0 is a result).
    assert np.isnan(got.max_drawdown) and np.isnan(got.volatility)
    assert got.ic_summary["positive"] == got.ic_summary["negative"] == 0
    assert all(np.isnan(v) for k, v in got.ic_summary.items() if k not in ("positive", "negative"))
    assert not any(c[0] == "is_suspended" for c in source.calls)
    assert caplog.messages[-1] == (f"factor_analysis: no date could be tested: all "
                                   f"{len(got.benchmark_return)} rebalancing dates were skipped "
                                   "for missing factor values")  # fmt: skip


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
def test_a_test_of_no_date_says_what_most_dates_lacked(market, source, client, caplog):
    # No market cap at all; day 1 has no constituent list and day 16 no
    # factor values besides.  Mended: such a test returned in silence.
    market.market_cap[:] = np.nan
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor().iloc[:40], source, 1, "D", universe=INDEX,
                                  neutralization="market")
    assert len(got.ic) == 0
    dates = len(got.quantile_factor_returns.columns)
    lacking = sum("market_cap 数据缺失" in m for m in caplog.messages)
    assert 0 < lacking < dates
    assert caplog.messages[-1] == (
        f"factor_analysis: no date could be tested: all {dates} rebalancing dates were skipped, "
        f"most often ({lacking} dates) for missing market caps")


def test_infinities_are_replaced_in_the_callers_table(market, source, client):
    factor = market.factor()
    finite = factor.to_numpy()[np.isfinite(factor.to_numpy())]
    pemrith.factor_analysis(factor, source, 1, "W")
    assert factor.iloc[3, 0] == finite.max() and factor.iloc[7, 1] == finite.min()
    # Also when the call fails afterwards.
    factor = market.factor()
    with pytest.raises(InvalidArgument):
        pemrith.factor_analysis(factor, source, 1, "W", shift=-1)
    assert np.isfinite(factor.iloc[3, 0])


class Progress:
    def __init__(self, end=100):
        self.end, self.current, self.calls = end, 0, []

    def more(self, value):
        self.calls.append(("more", value))
        self.current += value

    def update_state(self, value):
        self.calls.append(("update_state", value))
        self.current = value


def test_progress_protocol(market, source, client):
    progress = Progress()
    got = pemrith.factor_analysis(market.factor(), source, 1, "D", update_class=progress,
                                  neutralization="market")  # fmt: skip
    kind, head = progress.calls[0]
    assert kind == "more" and 0.01 <= head < 0.04
    steps = progress.calls[1:-1]
    tested = len(pemrith.adjust_index_by_frequency(market.days[1:-1]))
    assert len(steps) == len(got.ic)
    for kind, value in steps:
        assert kind == "more" and value == pytest.approx((100 - head - 0.02) / tested)
    assert progress.calls[-1] == ("update_state", 100)


def test_default_progress_bar_and_falsy_objects(market, source, client, monkeypatch):
    made = []

    class Recording(pemrith.ProgressBar):
        def update_state(self, value):
            made.append(self.current)
            super().update_state(value)

    monkeypatch.setattr(pemrith, "random", type("R", (), {"random": staticmethod(lambda: 0.5)}))

    class Empty(Progress):
        def __len__(self):
            return 0

    falsy = Empty()
    pemrith.factor_analysis(market.factor(), source, 1, "D", update_class=falsy)
    assert falsy.calls == []
    progress = Recording()
    pemrith.factor_analysis(market.factor(), source, 1, "D", update_class=progress)
    # No date skipped but day 16: the head start 0.025 plus every step.
    assert made[0] < 0.98 and progress.current == 1


@pytest.mark.parametrize("stream", [random, np.random], ids=["random", "numpy"])
def test_a_factor_test_leaves_the_shared_random_streams_alone(market, source, client, stream):
    # A seeded script draws the same numbers whether or not a test ran between.
    stream.seed(7)
    want = stream.random()
    stream.seed(7)
    pemrith.factor_analysis(market.factor(), source, 1, "W")
    assert stream.random() == want


def test_a_progress_class_fails_at_the_head_start(market, source, client):
    with pytest.raises(TypeError):
        pemrith.factor_analysis(market.factor(), source, 1, "D", update_class=pemrith.ProgressBar)
    assert not any(c[0] == "is_suspended" for c in source.calls)
