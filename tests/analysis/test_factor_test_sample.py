"""The factor test on the small sample market through our own data source:
its bulk readers answer what its public per-date calls do, and a test read in
bulk gives the same result as one asked date by date; on the default sample
market, the dates before every style exposure exists."""

import logging
import os
import pathlib
import re
import types
import weakref

import numpy as np
import pandas as pd
import pytest

import velmio
from ostrel import Factor, notebook
from ostrel.analysis import pemrith, sarvick
from ostrel.analysis.sarvick import Sarvick
from ostrel.analysis.winsorize import winsorize
from ostrel.engine_v2 import execute_factor

INDEX = "000300.XSHG"


class DateByDate(Sarvick):
    """Our data source asked one date at a time, as any other source is."""


@pytest.fixture(scope="module")
def codes(velmio_store):
    return list(velmio.all_instruments("CS")["order_book_id"])


@pytest.fixture(scope="module", params=["spread", "one date", "unsorted, twice"])
def days(velmio_store, request):
    cal = pd.to_datetime(velmio.get_trading_dates("2019-01-01", "2020-12-31"))
    if request.param == "one date":
        return [cal[61]]
    if request.param == "unsorted, twice":
        return [cal[300], cal[61], pd.Timestamp("2021-03-01"), cal[300], cal[61], cal[120]]
    # Spread over both years, the first trading day (before any constituent
    # list is possible) and a Saturday.
    return list(cal[1::23]) + [cal[0], pd.Timestamp("2020-06-13")]


@pytest.mark.parametrize("ids", [None, ["999999.XSHE"]])
def test_closes_as_a_table(codes, ids):
    ids = codes[::-1] + ["999999.XSHE"] if ids is None else ids
    got = Sarvick._close_price(ids, "2019-03-01", "2019-06-30")
    want = Sarvick.get_close_price(ids, "2019-03-01", "2019-06-30")
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_constituents_in_bulk(codes, days):
    got = Sarvick._index_components_on(INDEX, days)
    assert got == [Sarvick().index_components(INDEX, d) for d in days]


@pytest.mark.parametrize("bulk, public", [("_st_flags", "is_st_stock"), ("_suspended_flags", "is_suspended")])
def test_flags_in_bulk(codes, days, bulk, public):
    ids = codes + ["999999.XSHE"]
    got = getattr(Sarvick, bulk)(ids, days)
    want = np.array([getattr(Sarvick, public)(ids, d) for d in days])
    assert got.dtype == bool and got.shape == (len(days), len(ids))
    np.testing.assert_array_equal(got, want)
    assert want.any()


def test_industries_in_bulk(codes, days):
    names, tags = Sarvick._industry_tags(codes, days)
    for d, row in zip(days, tags):
        want = Sarvick().get_industry_tag(codes, d).reindex(codes)
        got = [names[k] if k >= 0 else np.nan for k in row]
        assert pd.Series(got, dtype=object).equals(pd.Series(list(want), dtype=object))


def test_market_caps_in_bulk(codes, days):
    got = Sarvick._market_caps(codes, days)
    want = [Sarvick.get_market_cap(codes, d).reindex(codes).to_numpy() for d in days]
    np.testing.assert_array_equal(got, np.array(want))


@pytest.mark.parametrize("factors", [None, ["size", "beta"]])
def test_style_exposures_in_bulk(codes, days, factors):
    columns, values, present = Sarvick._style_factors(codes, days, factors)
    for k, d in enumerate(days):
        want = Sarvick.get_style_factor(codes, d, factors)
        if want is None:
            assert not present[k].any()
            continue
        rows = [i for i in range(len(codes)) if present[k, i]]
        got = pd.DataFrame(values[k, rows], index=[codes[i] for i in rows], columns=columns)
        assert list(got.index) == list(want.index)
        np.testing.assert_array_equal(got.to_numpy(), want.to_numpy())
        assert list(got.columns) == list(want.columns)


def test_empty_requests_in_bulk(codes):
    assert Sarvick._index_components_on(INDEX, []) == []
    assert Sarvick._st_flags(codes, []).shape == (0, len(codes))
    assert Sarvick._suspended_flags([], [pd.Timestamp("2020-01-02")]).shape == (1, 0)
    names, tags = Sarvick._industry_tags(codes, [])
    assert names == [] and tags.shape == (0, len(codes))


@pytest.fixture(scope="module")
def factor(codes):
    cal = pd.to_datetime(velmio.get_trading_dates("2019-01-01", "2020-12-31"))
    rng = np.random.default_rng(5)
    values = rng.normal(size=(len(cal), len(codes)))
    values[rng.random(values.shape) < 0.1] = np.nan
    return pd.DataFrame(values, index=cal, columns=codes)


def assert_same_result(got, want):
    for name in got._fields:
        a, b = getattr(got, name), getattr(want, name)
        if isinstance(a, pd.Series):
            pd.testing.assert_series_equal(a, b, check_exact=True)
        elif isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(a, b, check_exact=True)
        else:
            np.testing.assert_equal(a, b)


class Counting:
    """The client, counting the calls made through it."""

    def __init__(self):
        self.calls = 0

    def __getattr__(self, name):
        target = getattr(velmio, name)
        if not callable(target):
            return target

        def call(*args, **kwargs):
            self.calls += 1
            return target(*args, **kwargs)

        return call


@pytest.mark.parametrize(
    "config",
    [
        dict(interval=1, frequency="M", universe=INDEX, neutralization="industry_market"),
        # Beta, momentum and residual volatility need a history the sample
        # market's first months lack: neutralising on them leaves no value.
        dict(interval=-1, frequency="W", neutralization=("industry_style", ["size", "growth"])),
        dict(interval=5, frequency="D", neutralization=("style", ["size", "leverage"]),
             include_st=True, rank_ic=False),
        # All ten: the dates before momentum exists are skipped, both ways.
        dict(interval=5, frequency="D", neutralization="style"),
    ],
)
def test_bulk_and_date_by_date_give_the_same_result(factor, monkeypatch, config):
    counts = {}
    results = {}
    for source in (Sarvick(), DateByDate()):
        counting = Counting()
        monkeypatch.setattr(sarvick, "velmio", counting)
        results[type(source)] = pemrith.factor_analysis(
            factor.copy(), source, start_date="2019-01-02", benchmark=INDEX, **config
        )
        counts[type(source)] = counting.calls
    bulk, by_date = results[Sarvick], results[DateByDate]
    assert len(bulk.ic) > 15
    assert_same_result(bulk, by_date)
    # Date by date: the industries and the neutralising data every date (the
    # flags go to the remote client, not counted); in bulk a handful in all.
    assert counts[DateByDate] >= 2 * len(bulk.ic)
    assert counts[Sarvick] < 12


def stand_in():
    """A client that is not velmio: velmio's answers, except that every stock
    belongs to one industry of its own."""

    def get_instrument_industry(order_book_ids, source="citics_2019", date=None, level=1):
        table = velmio.get_instrument_industry(order_book_ids, source=source, date=date, level=level)
        return table.assign(first_industry_name="替身行业")

    names = ["get_trading_dates", "get_previous_trading_date", "get_price", "index_components",
             "get_factor", "get_style_factor_exposure", "instruments", "client"]  # fmt: skip
    calls = {name: getattr(velmio, name) for name in names}
    return types.SimpleNamespace(**calls, get_instrument_industry=get_instrument_industry)


def test_a_stand_in_client_answers_both_ways_alike(factor, monkeypatch):
    # Its answers, not the store's, whichever way our data source is read.
    monkeypatch.setattr(sarvick, "velmio", stand_in())
    config = dict(interval=1, frequency="M", universe=INDEX, neutralization="industry",
                  start_date="2019-01-02", benchmark=INDEX)  # fmt: skip
    ours = pemrith.factor_analysis(factor.copy(), Sarvick(), **config)
    by_date = pemrith.factor_analysis(factor.copy(), DateByDate(), **config)
    assert list(by_date.ic_industry_distribute.index) == ["替身行业"]
    assert_same_result(ours, by_date)


class Recording(Counting):
    """The client, recording the names of the calls made through it."""

    def __init__(self):
        super().__init__()
        self.names = []

    def __getattr__(self, name):
        self.names.append(name)
        return super().__getattr__(name)


@pytest.mark.parametrize("how", ["market", "industry_style"])
def test_caps_and_exposures_are_read_on_the_tested_dates_alone(factor, monkeypatch, how):
    # A monthly test over two years tests some 24 dates of some 480: a read
    # of the caps or exposures of the whole range cost it most of its time.
    asked = []
    for name, where in [("field_on_dates", 2), ("style_exposures_on", 1)]:
        real = getattr(velmio._history, name)

        def recorded(*args, real=real, where=where, **kwargs):
            asked.append(list(args[where]))
            return real(*args, **kwargs)

        monkeypatch.setattr(velmio._history, name, recorded)
    client = Recording()
    monkeypatch.setattr(sarvick, "velmio", client)
    got = pemrith.factor_analysis(factor.copy(), Sarvick(), 1, "M", start_date="2019-01-02",
                                  neutralization=how)  # fmt: skip
    # Some dates lack exposures; on one, 27 stocks fill the 27 regressors of
    # "industry_style", which then explain the factor entirely.
    assert len(got.ic) > 10 and got.ic.notna().all()
    rebalancing = pemrith.adjust_index_by_frequency(factor.index, 1, "M")
    assert len(asked) == 1 and set(got.ic.index) <= set(asked[0]) <= set(rebalancing)
    assert not {"get_factor", "get_style_factor_exposure"} & set(client.names)


def test_bulk_reads_only_through_velmio_itself(monkeypatch):
    assert Sarvick._own_client()
    monkeypatch.setattr(sarvick, "velmio", Counting())  # passes velmio's answers through
    assert Sarvick._own_client()
    monkeypatch.setattr(sarvick, "velmio", stand_in())
    assert not Sarvick._own_client()
    monkeypatch.setattr(sarvick, "velmio", velmio)
    monkeypatch.setattr(velmio, "get_instrument_industry", stand_in().get_instrument_industry)
    assert not Sarvick._own_client()


@pytest.mark.parametrize("config", [
    dict(interval=1, frequency="M", universe=INDEX, neutralization="industry"),
    dict(interval=5, frequency="D"),  # every stock of the market, weekly by days
], ids=["monthly", "daily"])  # fmt: skip
def test_the_sample_market_against_the_pandas_rendering(factor, reference_rules, caplog, config):
    config = dict(config, start_date="2019-01-02", benchmark=INDEX)
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor.copy(), Sarvick(), **config)
    # Every stock of a pool has its own close on the date (a suspended day
    # holds the close before it): none is left out for want of a return.
    assert not [m for m in caplog.messages if "return" in m]
    want = reference_rules["factor_analysis"](factor.copy(), Sarvick(), velmio, **config)
    for name in ["ic", "ic_decay", "ic_industry_distribute", "benchmark_return", "total_return"]:
        np.testing.assert_allclose(getattr(got, name).to_numpy(), want[name].to_numpy(), rtol=1e-10,
                                   atol=1e-13, err_msg=name)  # fmt: skip
    for name in ["quantile_factor_returns", "quantile_turnover"]:
        np.testing.assert_allclose(getattr(got, name).to_numpy(), want[name].to_numpy(), rtol=1e-10,
                                   atol=1e-13, err_msg=name)  # fmt: skip
    assert got.volatility == pytest.approx(want["volatility"], rel=1e-10)


@pytest.fixture
def default_market(velmio_store, default_sample_market, monkeypatch):
    """The default sample market, for one test (the small one set aside)."""
    monkeypatch.delenv(velmio._store.ENV_VAR, raising=False)
    previous = velmio.set_store(None)
    yield
    velmio.set_store(previous)


@pytest.mark.parametrize("entry, how", [("notebook", "style"), ("analysis", "industry_style")])
def test_dates_before_every_style_exposure_exists_are_skipped_with_a_warning(default_market, caplog,
                                                                            entry, how):
    # No stock has a momentum before 2015-06-29 (it needs 120 traded days):
    # every style test of a range from before then stopped, unable to cut.
    start, end = "2015-06-15", "2015-07-10"
    days = pd.DatetimeIndex(velmio.get_trading_dates(start, end))
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    caplog.set_level(logging.WARNING)
    if entry == "notebook":
        got = notebook.factor_analysis(Factor("inc_revenue"), 1, start, end, neutralization=how)
    else:
        before = velmio.get_previous_trading_date(start)
        table = execute_factor(Factor("inc_revenue"), codes, before, end)
        got = pemrith.factor_analysis(table, Sarvick(), 1, start_date=before, neutralization=how)
    exposures = velmio.get_style_factor_exposure(codes, start, end)
    warned, tested = [], []
    for day in days:
        if day not in exposures.index.get_level_values("date"):
            continue  # no exposures at all: the data source says so itself
        on_day = exposures.xs(day, level="date")
        missing = [name for name in on_day if on_day[name].isna().all()]
        if missing:
            warned.append(f"{day.date()} {', '.join(missing)} 数据缺失")
        else:
            tested.append(day)
    assert warned[-1] == "2015-06-26 momentum 数据缺失" and tested[0] == pd.Timestamp("2015-06-29")
    assert [m for m in caplog.messages if "数据缺失" in m] == warned
    assert list(got.ic.index) == tested and got.ic.notna().all()


def test_a_long_daily_test_reads_its_exposures_a_stretch_at_a_time(default_market, monkeypatch):
    # Fifteen months of dates over the default market's 800 stocks: their ten
    # exposures do not fit in one stretch.  Each stretch read lets go of the
    # one before (two at once were the peak of a daily test), and the test
    # answers as asked date by date, the dates across the stretches' edge too.
    start, end = "2016-01-04", "2017-03-31"
    before = velmio.get_previous_trading_date(start)
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    table = execute_factor(Factor("inc_revenue"), codes, before, end)
    real = velmio._history.style_exposures_on
    asked, held = [], []

    def recorded(order_book_ids, dates, factors=None):
        held_before = [ref() is not None for ref in held]
        asked.append((list(dates), held_before))
        names, values, present = real(order_book_ids, dates, factors)
        held.extend([weakref.ref(values), weakref.ref(present)])
        return names, values, present

    monkeypatch.setattr(velmio._history, "style_exposures_on", recorded)
    config = dict(universe=INDEX, start_date=before, neutralization="industry_style")
    got = pemrith.factor_analysis(table, Sarvick(), 1, **config)
    monkeypatch.setattr(velmio._history, "style_exposures_on", real)
    want = pemrith.factor_analysis(table, DateByDate(), 1, **config)
    assert_same_result(got, want)
    assert len(got.ic) > 250 and got.ic.notna().all()
    stretches = [dates for dates, _ in asked]
    assert len(stretches) > 1 and not any(any(alive) for _, alive in asked)
    assert sorted(sum(stretches, [])) == sum(stretches, []) and set(got.ic.index) <= set(sum(stretches, []))
    assert max(map(len, stretches)) - min(map(len, stretches)) <= 1


class Answering(Sarvick):
    """Our data source with its closes answered from a table."""

    def __init__(self, closes):
        super().__init__()
        self.closes = closes

    def get_close_price(self, order_book_ids, start_date, end_date):
        closes = self.closes[[c for c in order_book_ids if c in self.closes.columns]]
        return closes.loc[pd.Timestamp(start_date):pd.Timestamp(end_date)]


SANITIZED = os.environ.get("OSTREL_SANITIZED") == "1"
# Many times slower under the sanitizers; the monthly test over the index
# takes the same code paths.
slow = pytest.mark.skipif(SANITIZED, reason="the monthly test over the index takes the same code paths")


@pytest.mark.parametrize("interval, frequency, universe", [
    pytest.param(5, "D", INDEX, marks=slow),
    pytest.param(1, "W", INDEX, marks=slow),
    (1, "M", INDEX),
    pytest.param(1, "W", None, marks=slow),
    pytest.param(1, "M", None, marks=slow),
])  # fmt: skip
def test_a_data_source_leaving_suspended_days_empty_gives_the_stores_test(default_market, interval,
                                                                          frequency, universe):
    # Mended: a period ending on a suspended day returned 0, and the stock
    # was left out of the one starting there; so did a period ending on a
    # day a stock was halted after its last close in the answer, up to its
    # delisting or the answer's end, the move to that close lost.
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    days = pd.to_datetime(velmio.get_trading_dates("2016-01-04", "2017-12-29"))
    table = pd.DataFrame(np.random.default_rng(7).normal(size=(len(days), len(codes))), index=days,
                         columns=codes)  # fmt: skip
    # The closes the test reads: to the rebalancing date after the table's
    # last date, which closes its last period.
    first = days[1] if frequency == "D" else days[1].to_period(frequency).start_time
    calendar = pd.to_datetime(velmio.get_trading_dates(first, "2018-03-30"))
    schedule = pemrith.adjust_index_by_frequency(calendar, interval, frequency)
    end = schedule[schedule > days[-1]][0]
    store = Sarvick.get_close_price(codes + [INDEX], days[0], end)
    volume = velmio.get_price(list(store.columns), days[0], end, fields=["volume"])
    traded = volume["volume"].unstack("order_book_id").reindex_like(store) > 0
    # Every suspended day is left empty: between a stock's closes, after its
    # last one up to its delisting, and to the answer's end.  (Not one whose
    # close the store adjusts for a dividend: an empty answer has no such
    # close.)
    empty = ~traded & (store == store.shift())
    after_last = empty & ~traded[::-1].cummax()[::-1]
    assert empty.sum().sum() > 1000 and after_last.any().sum() > 3
    config = dict(universe=universe, benchmark=INDEX, include_new=True, include_st=True)
    got = pemrith.factor_analysis(table.copy(), Answering(store.mask(empty)), interval, frequency,
                                  **config)  # fmt: skip
    want = pemrith.factor_analysis(table.copy(), Answering(store), interval, frequency, **config)
    assert len(got.ic) > 20 and got.ic.notna().all()
    assert_same_result(got, want)


def test_the_readme_figure_of_the_planted_effect_is_what_its_call_gives(default_market):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    call, mean, dates = re.search(
        r"On the default market,\s+`(factor_analysis\(.*?\))`\s+\(the one call above, over every "
        r"stock\) gives a mean rank IC of ([\d.]+) over\s+(\d+) rebalancing dates", readme).groups()
    result = eval(call, {"factor_analysis": notebook.factor_analysis, "Factor": Factor})
    assert f"{result.ic_summary['mean']:.4f}" == mean and len(result.ic) == int(dates)


def test_the_readme_figure_of_a_heavy_tailed_factors_clipping(default_market):
    readme = (pathlib.Path(__file__).parents[2] / "README.md").read_text(encoding="utf-8")
    day, share, stocks = re.search(
        r"`1 / pb_ratio` on (\S+) clips (\d+) %\s+of the default market's (\d+) stocks that have a "
        r"value", readme).groups()
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    values = execute_factor(1 / Factor("pb_ratio"), codes, day, day).iloc[0].dropna()
    clipped = winsorize(values, "mad") != values
    assert len(values) == int(stocks) and round(100 * clipped.mean()) == int(share)


# Blank industry names in the store: three stocks throughout, and one that
# changes industry in its first period only.
BLANK_NAMES = {"000001.XSHE": "", "000008.XSHE": "  ", "000015.XSHE": "\u3000", "300001.XSHE": "\t"}


@pytest.fixture(scope="module")
def blank_markets(tmp_path_factory):
    """The small sample market written twice: once with blank industry names
    where BLANK_NAMES says, once with no name there."""
    from velmio import sample
    from velmio._writer import write_store

    tables = sample.generate(40, "2019-01-01", "2020-12-31", 7)[0]
    industries = tables["industries"]
    rows = industries.index[(industries["source"] == "citics_2019")
                            & industries["order_book_id"].isin(list(BLANK_NAMES))]
    rows = [r for r in rows if not (industries.at[r, "order_book_id"] == "300001.XSHE"
                                    and pd.isna(industries.at[r, "end_date"]))]  # fmt: skip
    assert len(rows) == len(BLANK_NAMES)
    paths = {}
    for kind in ("blank", "none"):
        changed = industries.astype({"first_industry_name": object})
        for r in rows:
            name = BLANK_NAMES[changed.at[r, "order_book_id"]]
            changed.at[r, "first_industry_name"] = name if kind == "blank" else None
        paths[kind] = tmp_path_factory.mktemp("blank") / f"{kind}.duckdb"
        write_store(paths[kind], {**tables, "industries": changed})
    return paths


# Mended: a blank industry name was an industry, in the fit and in the IC by
# industry, read in bulk as date by date.  It is no industry either way: the
# test gives, to the bit, what the same stocks without a name give.
@pytest.mark.parametrize(
    "config",
    [dict(interval=1, frequency="M", neutralization="industry_market"),
     dict(interval=5, frequency="D", neutralization="none")],
)  # fmt: skip
def test_a_blank_industry_name_is_no_industry_read_either_way(blank_markets, config):
    results = {}
    for kind, path in blank_markets.items():
        previous = velmio.set_store(path)
        try:
            codes = list(velmio.all_instruments("CS")["order_book_id"])
            cal = pd.to_datetime(velmio.get_trading_dates("2019-01-01", "2020-12-31"))
            values = np.random.default_rng(5).normal(size=(len(cal), len(codes)))
            factor = pd.DataFrame(values, index=cal, columns=codes)
            if kind == "blank":
                # Our data source answers the names as stored, in bulk as date by date.
                names, tags = Sarvick._industry_tags(codes, list(cal[::40]))
                for d, row in zip(cal[::40], tags):
                    want = Sarvick().get_industry_tag(codes, d)
                    got = [names[k] if k >= 0 else np.nan for k in row]
                    assert pd.Series(got, dtype=object).equals(pd.Series(list(want), dtype=object))
                assert set(BLANK_NAMES.values()) <= set(names)
            for source in (Sarvick(), DateByDate()):
                results[kind, type(source)] = pemrith.factor_analysis(
                    factor.copy(), source, start_date="2019-01-02", benchmark=INDEX, **config
                )
        finally:
            velmio.set_store(previous)
    want = results["none", Sarvick]
    assert len(want.ic) > 15
    assert not set(BLANK_NAMES.values()) & set(want.ic_industry_distribute.index)
    for kind, source in [("none", DateByDate), ("blank", Sarvick), ("blank", DateByDate)]:
        assert_same_result(results[kind, source], want)
