"""Who is tested on a date, on the small market in memory (conftest.py) and on
the default sample market: a stock only once it lists, and only with a return
for the period; and the data source's answers in the shapes pandas and numpy
give them."""

import datetime
import decimal
import logging
import os

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import velmio
from ostrel.analysis import pemrith
from ostrel.analysis.sarvick import Sarvick
from ostrel.notebook import factor_analysis

INDEX = "000300.XSHG"
# Under the sanitizers, where every test runs many times slower, a table of
# cases keeps those that reach native code in ways the others do not.
same_native_paths = pytest.mark.skipif(os.environ.get("OSTREL_SANITIZED") == "1",
                                       reason="another case takes the same native code paths")
FIELDS = ["ic", "ic_rolling", "ic_decay", "ic_industry_distribute", "total_return",
          "quantile_factor_returns", "quantile_turnover"]  # fmt: skip


def assert_same_test(got, want):
    for name in FIELDS:
        a, b = getattr(got, name), getattr(want, name)
        if isinstance(a, pd.Series):
            pd.testing.assert_series_equal(a, b, check_exact=True, obj=name)
        else:
            pd.testing.assert_frame_equal(a, b, check_exact=True, obj=name)
    assert got.ic_summary == pytest.approx(want.ic_summary, nan_ok=True)
    for name in ["max_drawdown", "volatility"]:
        a, b = getattr(got, name), getattr(want, name)
        assert a == b or (np.isnan(a) and np.isnan(b)), name


def with_new_stocks(source, factor, **options):
    options = {"include_new": True, "include_st": True, **options}
    return pemrith.factor_analysis(factor, source, 1, "D", **options)


# ---------------------------------------------------------------- listing


def test_a_stock_is_tested_from_its_listing_day_on(market, source, client):
    # Mended: with new stocks kept the listing date was not looked at, so a
    # stock listing later was in every pool with the table's values and no
    # close, and every IC it took part in was missing.
    lists_on = 50
    code = market.codes[10]
    market.instruments.loc[10, "listed_date"] = str(market.days[lists_on].date())
    market.close.loc[market.days[:lists_on], code] = np.nan
    factor = finite(market.factor())
    got = with_new_stocks(source, factor.copy())
    pools = [(args[1], args[0]) for name, args in source.calls if name == "is_suspended"]
    assert [d for d, pool in pools if code in pool][0] == market.days[lists_on]
    # The values the table holds for it before it lists are not tested: the
    # factor of a date is read the row before it, so the listing day's own
    # test has none of it either.
    blank = factor.copy()
    blank.loc[market.days[:lists_on], code] = np.nan
    want = with_new_stocks(source, blank)
    assert_same_test(got, want)
    assert got.ic.notna().all()


def test_a_stock_listing_on_the_date_it_is_read_is_tested(market, source, client):
    # shift=0 reads the date's own row: the listing day's value is tested.
    code = market.codes[10]
    market.instruments.loc[10, "listed_date"] = str(market.days[50].date())
    market.close.loc[market.days[:50], code] = np.nan
    got = with_new_stocks(source, market.factor(), shift=0)
    pools = [(args[1], args[0]) for name, args in source.calls if name == "is_suspended"]
    assert [d for d, pool in pools if code in pool][0] == market.days[50]
    assert got.ic.notna().all()


@pytest.fixture(scope="module")
def whole_market_table(default_sample_market):
    """A random factor over every stock of the default sample market, listed or
    not, on every trading day of 2016 and 2017."""
    previous = velmio.set_store(default_sample_market)
    codes = velmio.all_instruments("CS").order_book_id
    days = pd.to_datetime(velmio.get_trading_dates("2016-01-04", "2017-12-29"))
    values = np.random.default_rng(0).normal(size=(len(days), len(codes)))
    yield pd.DataFrame(values, index=days, columns=list(codes))
    velmio.set_store(previous)


@pytest.fixture
def default_market(whole_market_table, default_sample_market):
    previous = velmio.set_store(default_sample_market)
    yield
    velmio.set_store(previous)


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("entry", ["notebook", "analysis"])
def test_a_random_factor_over_every_stock_is_tested_on_every_date(default_market, whole_market_table,
                                                                   caplog, entry):
    # Mended: every IC was NaN, and so were the drawdown, the volatility and
    # 24 of 25 long-short returns, without a word.
    table = whole_market_table
    caplog.set_level(logging.WARNING)
    if entry == "notebook":
        got = factor_analysis(table.copy(), 20, "2016-01-04", "2017-12-29")
    else:
        got = pemrith.factor_analysis(table.copy(), Sarvick(), 1, "M", include_new=True)
    assert len(got.ic) > 20 and got.ic.notna().all()
    assert got.total_return.notna().all()
    assert np.isfinite(got.max_drawdown) and np.isfinite(got.volatility)
    assert np.isfinite(list(got.ic_summary.values())).all()
    assert caplog.messages == []
    # The values before a stock lists are not tested.
    listed = pd.to_datetime(velmio.all_instruments("CS").set_index("order_book_id").listed_date,
                            errors="coerce").reindex(table.columns)  # fmt: skip
    before = table.index.to_numpy()[:, None] < listed.to_numpy()[None, :]
    assert before.any()
    blank = table.mask(before)
    if entry == "notebook":
        want = factor_analysis(blank, 20, "2016-01-04", "2017-12-29")
    else:
        want = pemrith.factor_analysis(blank, Sarvick(), 1, "M", include_new=True)
    assert_same_test(got, want)


# ---------------------------------------------------------------- the data source's market


def with_stock_list(source, form=lambda table: table):
    """The data source answering its own market's stock list (in `form`) and
    the trading day before today too, as a user's over a market of their own."""

    def all_instruments(type="CS"):
        source._log("all_instruments", type)
        return form(source.market.instruments.copy())

    def get_previous_trading_date(date):
        source._log("get_previous_trading_date", date)
        return source.market.days[-1]

    source.all_instruments = all_instruments
    source.get_previous_trading_date = get_previous_trading_date
    return source


@pytest.fixture
def to_the_sample_market(default_sample_market, monkeypatch):
    """Makes velmio, at the default sample market, the client the test reads,
    when called: another market than the data source's, which knows 4 of its
    24 codes."""
    chosen = []

    def switch():
        chosen.append(velmio.set_store(default_sample_market))
        monkeypatch.setattr(pemrith, "velmio", velmio)

    yield switch
    for previous in chosen:
        velmio.set_store(previous)


@pytest.mark.parametrize("options", [
    dict(interval=1, frequency="D"),
    dict(interval=-1, frequency="W", universe=INDEX, neutralization="industry"),
    dict(interval=-2, frequency="M", include_new=True),
], ids=["daily", "weekly index", "monthly new"])  # fmt: skip
def test_the_stock_list_is_the_data_sources(market, source, client, to_the_sample_market, options):
    # Mended: velmio's list was read, whatever the data source: over a
    # market of its own, the pools held the few stocks both share, with
    # velmio's listing days.  The same test as with velmio at that market.
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), type(source)(market), **options)
    to_the_sample_market()
    got = pemrith.factor_analysis(factor.copy(), with_stock_list(source), **options)
    assert_same_test(got, want)
    assert len(got.ic) > 3
    # Its listing days: stock 1 joins 180 days after its listing, stock 2 is
    # not listed yet, stock 3 leaves on its delisting day.
    pools = [(args[1], args[0]) for name, args in source.calls if name == "is_suspended"]
    assert not [d for d, pool in pools if market.codes[2] in pool]
    assert not [d for d, pool in pools if market.codes[3] in pool and d >= market.days[60]]
    if "universe" not in options and "include_new" not in options:
        listed = pd.Timestamp(market.instruments.listed_date[1])
        first = [d for d, pool in pools if market.codes[1] in pool][0]
        assert first - listed >= pd.Timedelta(days=180) > first - listed - pd.Timedelta(days=7)


@pytest.mark.parametrize("interval, frequency", [(-1, "W"), (-2, "W"), (-1, "M"), (-3, "M")])
def test_the_last_periods_calendar_is_asked_of_the_data_source(market, source, client, interval,
                                                                frequency):
    # Mended: velmio's calendar was asked for the days of the last week or
    # month, whatever the data source's market; here its calendar runs on
    # after the data source's ends, and the last period's date was dropped
    # as lying after the calendar.
    got = pemrith.factor_analysis(market.factor(), source, interval, frequency)
    period = market.days[-1].to_period(frequency)
    asked = [args for name, args in source.calls if name == "get_trading_dates"]
    assert asked[-1] == (period.start_time, period.end_time)
    assert "get_trading_dates" not in [call[0] for call in client.calls]
    days = pd.Series(market.days, index=market.days)
    picks = [g.iloc[interval] for _, g in days.groupby(market.days.to_period(frequency))
             if len(g) >= -interval]  # fmt: skip
    # The first is dropped when it lies before the first tested value, and
    # the last (the data source's last day) closes the last period.
    tested = picks[1 if picks[0] < market.days[1] else 0 : -1]
    assert list(got.quantile_factor_returns.columns) == tested


def test_the_day_before_today_is_asked_of_the_data_source(market, source, client):
    # Mended: velmio's was asked, whatever the data source's market.
    end = market.days[99]
    asked = []
    source.get_previous_trading_date = lambda date: asked.append(date) or end
    got = pemrith.factor_analysis(market.factor(), source, 1, "D")
    assert asked == [datetime.date.today()]
    assert "get_previous_trading_date" not in [call[0] for call in client.calls]
    assert [args for name, args in source.calls if name == "get_trading_dates"][0][1] == end
    # The last date closes the last period.
    assert got.quantile_factor_returns.columns[-1] == market.days[98]


def dates_of(column, still_listed=None):
    """A column of the stock list as dates, "0000-00-00" as `still_listed`."""
    return column.map(lambda d: still_listed if d == "0000-00-00" else datetime.date.fromisoformat(d))


STOCK_LISTS = {
    "nullable texts": lambda t: t.astype("string"),
    "dates, None while listed": lambda t: t.assign(listed_date=dates_of(t.listed_date),
                                                   de_listed_date=dates_of(t.de_listed_date)),
    "Timestamps, NaT while listed": lambda t: t.assign(
        listed_date=pd.to_datetime(t.listed_date),
        de_listed_date=pd.to_datetime(t.de_listed_date.replace("0000-00-00", None))),
    "NaN while listed": lambda t: t.assign(de_listed_date=t.de_listed_date.replace("0000-00-00", np.nan)),
    "YYYYMMDD texts": lambda t: t.assign(listed_date=t.listed_date.str.replace("-", "")),
    "rows shuffled, columns of its own": lambda t: shuffled(t).assign(board="main").iloc[:, ::-1],
}  # fmt: skip


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("form", list(STOCK_LISTS))
def test_a_stock_list_in_every_form_gives_the_same_test(market, source, client, to_the_sample_market, form,
                                                       universe):
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), type(source)(market), 1, "W", universe=universe,
                                   include_new=True)  # fmt: skip
    to_the_sample_market()
    got = pemrith.factor_analysis(factor.copy(), with_stock_list(source, STOCK_LISTS[form]), 1, "W",
                                  universe=universe, include_new=True)  # fmt: skip
    assert len(got.ic) > 10
    assert_same_test(got, want)


def changed(column, row, value):
    def change(table):
        table[column] = table[column].astype(object)
        table.loc[row, column] = value
        return table

    return change


BAD_STOCK_LISTS = [
    ("None", lambda t: None, TypeError, "got None"),
    ("a list of records", lambda t: t.to_dict("records"), TypeError, "got an object of type list"),
    ("indexed by code", lambda t: t.set_index("order_book_id"), ValueError,
     "its table has no column 'order_book_id'"),
    ("without its dates", lambda t: t.drop(columns=["listed_date", "de_listed_date"]), ValueError,
     "its table has no column 'listed_date', 'de_listed_date'"),
    ("a code twice", lambda t: pd.concat([t, t.iloc[[3, 5]]]), ValueError,
     "its table lists '000003.XSHE', '000005.XSHE' more than once"),
    ("a code that is no text", changed("order_book_id", 4, 4.0), ValueError,
     "its order_book_id column holds 4.0 (float), no stock code"),
    ("a listing that is no date", changed("listed_date", 5, "someday"), ValueError,
     "the listed_date of '000005.XSHE' is 'someday' (str), no date"),
    ("a listing on 0000-00-00", changed("listed_date", 5, "0000-00-00"), ValueError,
     "the listed_date of '000005.XSHE' is '0000-00-00' (str), no date"),
    ("a delisting on no day", changed("de_listed_date", 6, "2020-02-30"), ValueError,
     "the de_listed_date of '000006.XSHE' is '2020-02-30' (str), no date"),
    ("a delisting that is a number", changed("de_listed_date", 6, 1.5), ValueError,
     "the de_listed_date of '000006.XSHE' is 1.5 (float), no date"),
]  # fmt: skip


@pytest.mark.parametrize("case, form, error, text", BAD_STOCK_LISTS, ids=[c[0] for c in BAD_STOCK_LISTS])
def test_a_stock_list_of_another_kind_is_refused(market, source, to_the_sample_market, case, form, error,
                                                 text):
    # Mended: never asked of the data source; read as velmio's, a list of
    # another kind ended in pandas' words, a code twice as its last row.
    to_the_sample_market()
    with pytest.raises(error) as raised:
        pemrith.factor_analysis(market.factor(), with_stock_list(source, form), 1, "W")
    message = str(raised.value)
    assert message.startswith("factor_analysis: data_source.all_instruments should answer the stock "
                              "list, a pandas DataFrame with the columns order_book_id, listed_date "
                              "and de_listed_date, one row per stock, ")  # fmt: skip
    assert message.endswith("; " + text)


def test_factor_table_codes_the_stock_list_does_not_know_are_named_once(market, source, client, caplog):
    # Mended: not tested, without a word.  A stock the list knows but has
    # not listed yet is no unknown code.
    factor = market.factor()
    factor["X1"] = factor["777777.XSHE"] = 0.5
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, "W")
    named = [m for m in caplog.messages if "factor table's" in m]
    assert named == ["factor_analysis: 3 of the factor table's 27 columns are not in the stock list "
                     "(velmio.all_instruments) and are not tested: '888888.XSHE', 'X1', "
                     "'777777.XSHE'"]  # fmt: skip
    assert len(got.ic) > 10


def test_a_stock_list_read_from_velmio_is_said_once(market, source, client, caplog,
                                                   to_the_sample_market):
    # Mended: a data source without all_instruments had its pools drawn from
    # velmio's store without a word, whatever market that store holds.
    to_the_sample_market()
    caplog.set_level(logging.WARNING)
    pemrith.factor_analysis(market.factor(), source, 1, "W", universe=INDEX)
    said = [m for m in caplog.messages if "has no all_instruments" in m]
    assert said == ["factor_analysis: the data source has no all_instruments: the stock list and its "
                    f"listing days come from velmio's store, {velmio.store_path()}"]  # fmt: skip
    caplog.clear()
    pemrith.factor_analysis(market.factor(), with_stock_list(source), 1, "W", universe=INDEX)
    assert not [m for m in caplog.messages if "has no all_instruments" in m]


# ---------------------------------------------------------------- returns


def closes_without(codes):
    return lambda close: close.drop(columns=codes, errors="ignore")


def closes_of(code, value):
    def change(close):
        close = close.copy()
        if code in close:
            close[code] = value
        return close

    return change


def finite(factor):
    """The factor without its infinities: they are replaced by the table's
    extremes, which blanking a column may change."""
    return factor.replace([np.inf, -np.inf], np.nan)


def with_closes(source, change):
    answer = source.get_close_price

    def get_close_price(order_book_ids, start_date, end_date):
        return change(answer(order_book_ids, start_date, end_date))

    source.get_close_price = get_close_price
    return source


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("how", ["left out", "all NaN", "all 0", "negative"])
@pytest.mark.parametrize("options", [{}, dict(neutralization="industry", frequency="W")],
                         ids=["daily", "weekly industry"])
def test_a_stock_without_closes_is_tested_as_one_without_values(market, source, client, caplog, how,
                                                               options):
    # Mended: every IC of a date with that stock in its pool was NaN, without
    # a word; a close of 0 counted -100 % and +inf.
    code = market.codes[10]
    change = {"left out": closes_without([code]), "all NaN": closes_of(code, np.nan),
              "all 0": closes_of(code, 0.0), "negative": closes_of(code, -1.0)}[how]  # fmt: skip
    options = {"include_new": True, "include_st": True, "benchmark": INDEX, "frequency": "D", **options}
    factor = finite(market.factor())
    blank = factor.copy()
    blank[code] = np.nan
    want = pemrith.factor_analysis(blank, source, 1, **options)
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, with_closes(source, change), 1, **options)
    assert_same_test(got, want)
    naming = [m for m in caplog.messages if "left out" in m and f"'{code}'" in m]
    assert len(naming) > len(got.ic) // 2
    assert np.isfinite(got.quantile_factor_returns.to_numpy()[~np.isnan(got.quantile_factor_returns)]).all()


def test_the_warning_of_stocks_left_out_names_them(market, source, client, caplog):
    # On the first tested date every stock of the market is in the pool, all
    # but stock 4 (which has no prices) with a value and all but 10-16 with
    # a close.
    market.suspended[:3] = False
    market.close.iloc[:3] = market.close.iloc[:3].fillna(10.0)
    factor = finite(market.factor())
    factor.iloc[0] = factor.iloc[0].fillna(0.5)
    factor.iloc[0, 4] = np.nan
    caplog.set_level(logging.WARNING)
    with_closes(source, closes_without(market.codes[10:17]))
    got = pemrith.factor_analysis(factor, source, 1, "D", include_new=True, include_st=True)
    first, second = market.days[1].date(), market.days[2].date()
    assert got.ic.index[0].date() == first
    message = next(m for m in caplog.messages if m.startswith(f"{first}:"))
    assert message == (f"{first}: 7 of the pool's 22 stocks with a factor value have no return for "
                       f"the period to {second} and are left out: '000010.XSHE', '000011.XSHE', "
                       "'000012.XSHE', '000013.XSHE', '000014.XSHE' and 2 more")  # fmt: skip


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("answer", ["all NaN", "all 0"])
def test_a_date_where_no_stock_has_a_return_is_skipped(market, source, client, caplog, answer):
    def change(close):
        return close * (np.nan if answer == "all NaN" else 0.0)

    caplog.set_level(logging.WARNING)
    with_closes(source, change)
    got = pemrith.factor_analysis(market.factor(), source, 1, "W")
    assert len(got.ic) == 0
    skipped = [m for m in caplog.messages if "return 数据缺失" in m]
    dates = got.quantile_factor_returns.columns
    assert skipped[0] == (f"{dates[0].date()} return 数据缺失: no stock of the pool with a factor "
                          f"value has a return for the period to {dates[1].date()}")  # fmt: skip
    assert caplog.messages[-1].startswith("factor_analysis: no date could be tested: ")
    assert caplog.messages[-1].endswith(" for missing returns")


OTHER_CODES = {
    "suffixed .SZ and .SH": (lambda c: c.replace(".XSHE", ".SZ").replace(".XSHG", ".SH"),
                             "'000000.SZ', '000001.SZ', '000002.SZ', '000003.SZ', '000005.SZ' and 18 more"),
    "as bytes": (str.encode, "b'000000.XSHE', b'000001.XSHE', b'000002.XSHE', b'000003.XSHE', "
                             "b'000005.XSHE' and 18 more"),
    "without a suffix": (lambda c: c.split(".")[0], "'000000', '000001', '000002', '000003', '000005' "
                                                    "and 18 more"),
}  # fmt: skip


@pytest.mark.parametrize("form", list(OTHER_CODES))
def test_closes_of_none_of_the_tables_codes_are_refused(market, source, client, form):
    # Mended: every date was skipped for missing returns, and the test
    # answered no IC.
    rename, shown = OTHER_CODES[form]
    with_closes(source, lambda close: close.rename(columns=rename))
    with pytest.raises(ValueError) as raised:
        pemrith.factor_analysis(market.factor(), source, 1, "W")
    assert str(raised.value) == (
        "factor_analysis: data_source.get_close_price should answer the closes, a pandas DataFrame "
        "of dates by stock codes (empty where it has none); its columns name none of the factor "
        f"table's stocks: it answered closes of {shown} for '000000.XSHE', '000001.XSHE', "
        "'000002.XSHE', '000003.XSHE', '000004.XSHE' and 20 more")  # fmt: skip


def test_closes_of_codes_the_table_lacks_are_named_once(market, source, client, caplog):
    # Mended: the stocks whose closes came under other codes were left out
    # of every date for want of a return, and those codes never named.
    renamed = {c: c.replace(".XSHE", ".SZ") for c in market.codes[::2]}
    factor = market.factor()
    blank = factor.copy()
    blank[market.codes[::2]] = np.nan
    want = pemrith.factor_analysis(blank, source, 1, "W")
    with_closes(source, lambda close: close.rename(columns=renamed))
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, "W")
    assert_same_test(got, want)
    answered = [c for c in market.close.columns if c in factor.columns]  # the codes asked for
    named = [m for m in caplog.messages if "get_close_price answered" in m]
    assert named == [f"factor_analysis: 11 of the {len(answered)} codes data_source.get_close_price "
                     "answered closes for are no column of the factor table, whose stocks it was "
                     "asked for, and are not read: '000000.SZ', '000002.SZ', '000006.SZ', "
                     "'000008.SZ', '000010.SZ' and 6 more"]  # fmt: skip


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
def test_a_pool_without_any_return_or_value_is_skipped(market, source, client, caplog):
    # Values only for a code that is no stock, and no close: the pool has
    # neither, and the date is skipped for its returns.
    with_closes(source, lambda close: close * np.nan)
    factor = market.factor() * np.nan
    factor["888888.XSHE"] = 1.0
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, "W", include_new=True, include_st=True)
    assert len(got.ic) == 0
    dates = got.quantile_factor_returns.columns
    skipped = [m for m in caplog.messages if "return 数据缺失" in m]
    assert skipped[0] == (f"{dates[0].date()} return 数据缺失: no stock of the pool has a return for "
                          f"the period to {dates[1].date()}")  # fmt: skip


def rebalancing_dates(market, frequency):
    days = pd.Series(market.days, index=market.days)
    return days if frequency == "D" else days.groupby(market.days.to_period(frequency)).first()


def one_stock_with_every_close(market, k=10):
    """Stock k, never suspended, with a value on every date, in a market
    where every listed stock has a close on every day after its first: the
    only stock left out of a date is one the test makes so."""
    code = market.codes[k]
    market.suspended[:, k] = False
    market.close = market.close.ffill()
    factor = finite(market.factor())
    dated = factor.notna().any(axis=1)  # not the empty date
    factor.loc[dated, code] = factor.loc[dated, code].fillna(0.3)
    return code, factor


def value_tested_on(market, date):
    """The factor row a date is tested with (the row before it: shift 1)."""
    return market.days[market.days.get_loc(date) - 1]


def left_out_on(messages, code):
    """The dates whose warning of stocks left out names the code."""
    return [pd.Timestamp(m.split(":")[0]) for m in messages if "left out" in m and f"'{code}'" in m]


NOT_A_CLOSE = [np.nan, 0.0, -1.0, np.inf, None]
NOT_A_CLOSE_IDS = ["NaN", "0", "negative", "inf", "pd.NA"]


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("bad", NOT_A_CLOSE, ids=NOT_A_CLOSE_IDS)
@pytest.mark.parametrize("frequency", ["D", "W"])
def test_a_close_missing_between_a_stocks_closes_is_the_close_before_it(market, source, client,
                                                                      caplog, bad, frequency):
    # A data source leaves a suspended day empty, or loses a value, where the
    # store keeps the close before it.  Mended: the period ending there
    # counted 0, and the stock was left out of the one starting there.
    code, factor = one_stock_with_every_close(market)
    date = rebalancing_dates(market, frequency).iloc[12]
    before = market.days[market.days.get_loc(date) - 1]
    options = dict(include_new=True, include_st=True, benchmark=INDEX)
    market.close.loc[date, code] = market.close.loc[before, code]
    want = pemrith.factor_analysis(factor.copy(), source, 1, frequency, **options)
    market.close.loc[date, code] = np.nan
    if bad is None:
        market.close[code] = market.close[code].astype(object).where(market.close[code].notna(), pd.NA)
    else:
        market.close.loc[date, code] = bad
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor.copy(), source, 1, frequency, **options)
    assert_same_test(got, want)
    assert left_out_on(caplog.messages, code) == []


@pytest.mark.parametrize("frequency", ["D", "W"])
@pytest.mark.parametrize("missing", ["no row", "a row of NaN"])
def test_a_day_without_closes_holds_the_closes_before_it(market, source, client, frequency, missing):
    # Mended: a rebalancing date the answer has no close of (a day its API
    # skipped) carried the closes of the rebalancing date before: every
    # stock's return over that period was 0, and its IC NaN.
    date = rebalancing_dates(market, frequency).iloc[12]
    before = market.days[market.days.get_loc(date) - 1]
    factor = market.factor()
    held = market.close.copy()
    held.loc[date] = held.loc[before]
    answer = market.close.copy()
    answer.loc[date] = np.nan
    if missing == "no row":
        answer = answer.drop(index=date)
    market.close = held
    want = pemrith.factor_analysis(factor.copy(), source, 1, frequency, benchmark=INDEX)
    market.close = answer
    got = pemrith.factor_analysis(factor.copy(), source, 1, frequency, benchmark=INDEX)
    assert_same_test(got, want)
    pd.testing.assert_series_equal(got.benchmark_return, want.benchmark_return, check_exact=True)


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("bad", NOT_A_CLOSE[:4], ids=NOT_A_CLOSE_IDS[:4])
@pytest.mark.parametrize("frequency", ["D", "W"])
def test_a_period_before_the_stocks_first_close_leaves_it_out(market, source, client, caplog, bad,
                                                             frequency):
    # Mended: the close of the date before stood in, so the stock was tested
    # on its first date with the move of two periods, without a word.
    code, factor = one_stock_with_every_close(market)
    dates = rebalancing_dates(market, frequency)
    first = dates.iloc[12]
    options = dict(include_new=True, include_st=True, benchmark=INDEX)
    market.close.loc[market.close.index <= first, code] = np.nan
    blank = factor.copy()
    for date in dates[dates <= first]:
        blank.loc[value_tested_on(market, date), code] = np.nan
    want = pemrith.factor_analysis(blank, source, 1, frequency, **options)
    market.close.loc[market.close.index <= first, code] = bad
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, frequency, **options)
    assert_same_test(got, want)
    assert left_out_on(caplog.messages, code) == [d for d in got.ic.index if d <= first]
    assert first in got.ic.index


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("frequency", ["D", "W"])
def test_a_stock_whose_closes_stop_returns_0_once_then_is_left_out(market, source, client, caplog,
                                                                  frequency):
    # Mended: its last close carried, it stayed in every later pool with a
    # return of 0, though it is not delisted.
    code, factor = one_stock_with_every_close(market)
    dates = rebalancing_dates(market, frequency)
    last, after = dates.iloc[12], dates.iloc[13]
    options = dict(include_new=True, include_st=True, benchmark=INDEX)
    stopped = market.close.copy()
    stopped.loc[stopped.index > last, code] = np.nan
    # The same as a flat close to the next date and no value from then on.
    market.close = stopped.copy()
    market.close.loc[after, code] = market.close.loc[last, code]
    blank = factor.copy()
    blank.loc[blank.index >= value_tested_on(market, after), code] = np.nan
    want = pemrith.factor_analysis(blank, source, 1, frequency, **options)
    market.close = stopped
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor, source, 1, frequency, **options)
    assert_same_test(got, want)
    assert left_out_on(caplog.messages, code) == [d for d in got.ic.index if d > last]
    assert last in got.ic.index


# A halt of a stock still listed after its last close in the answer: from
# the first halted day (a market day's position, or the last rebalancing
# date, up to which the test asks closes) to the answer's end, or to the
# delisting day, when there is one.
HALTS = {
    "to the answer's end": (-15, None),
    "from the last rebalancing date": ("last", None),
    "for weeks before its delisting": (-45, -12),
}


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("bad", [pytest.param(b, marks=[same_native_paths] if i else [])
                                 for i, b in enumerate(NOT_A_CLOSE)], ids=NOT_A_CLOSE_IDS)
@pytest.mark.parametrize("frequency", ["W", "M"])  # periods longer than a day, over the halt's start
@pytest.mark.parametrize("halt", list(HALTS))
def test_a_stock_halted_after_its_last_close_holds_it_as_a_store_does(market, source, client, caplog,
                                                                      halt, frequency, bad):
    # A store keeps each halted day at the close before it, up to the
    # delisting, and says the stock is suspended on it; a data source may
    # say the same and leave the days empty.  Mended: a period ending on
    # such a day returned 0, the move to the last close lost.
    code, factor = one_stock_with_every_close(market)
    k = market.codes.index(code)
    start, off = HALTS[halt]
    if start == "last":
        start = market.days.get_loc(rebalancing_dates(market, frequency).iloc[-1])
    start %= len(market.days)
    halted = slice(start, None if off is None else off)
    if off is not None:
        market.instruments.loc[k, "de_listed_date"] = str(market.days[off].date())
    market.suspended[halted, k] = True
    store = market.close.copy()
    store.iloc[halted, store.columns.get_loc(code)] = store[code].iloc[start - 1]
    if off is not None:
        store.iloc[off:, store.columns.get_loc(code)] = np.nan
    options = dict(include_new=True, include_st=True, benchmark=INDEX)
    market.close = store
    want = pemrith.factor_analysis(factor.copy(), source, 1, frequency, **options)
    answer = store.copy()
    if bad is None:
        answer[code] = answer[code].astype(object)
    answer.iloc[halted, answer.columns.get_loc(code)] = pd.NA if bad is None else bad
    market.close = answer
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor.copy(), source, 1, frequency, **options)
    assert_same_test(got, want)
    assert left_out_on(caplog.messages, code) == []


@pytest.mark.parametrize("missing", ["NaN", "0", "-1"])
def test_a_close_of_zero_is_a_missing_close(market, source, client, missing):
    # A vendor's 0 for a missing close is read as the missing close it is: the
    # close before it carries, as it does over an empty cell.
    market.close.iloc[60:63, 10] = np.nan
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "D", benchmark=INDEX)
    market.close = market.close.fillna(float(missing))
    got = pemrith.factor_analysis(factor.copy(), source, 1, "D", benchmark=INDEX)
    assert_same_test(got, want)
    pd.testing.assert_series_equal(got.benchmark_return, want.benchmark_return, check_exact=True)


def test_load_returns_reads_no_return_from_a_close_of_zero(market, source):
    index = market.days[:6]
    market.close.iloc[:6, 0] = [10.0, 0.0, 12.0, 0.0, 0.0, 15.0]
    got = pemrith.load_returns_v2([market.codes[0]], index[0], index[-1], index, data_source=source)
    np.testing.assert_allclose(got.iloc[:, 0], [0.0, 0.2, 0.0, 0.0, 0.25, 0.0])


# ---------------------------------------------------------------- yes/no answers

FLAG_SHAPES = {
    "a list": lambda f, codes: list(f),
    "a reversed Series": lambda f, codes: pd.Series(f, index=codes)[::-1],
    "a shuffled Series with more codes": lambda f, codes: pd.concat(
        [pd.Series(f, index=codes), pd.Series([True], index=["999999.XSHE"])]).sample(frac=1, random_state=1),
    "a strided view": lambda f, codes: np.stack([f, ~f], axis=1).ravel()[::2],
    "a reversed view": lambda f, codes: f[::-1].copy()[::-1],
    "a column of a table": lambda f, codes: np.column_stack([~f, f, ~f])[:, 1],
    "a column of a Fortran table": lambda f, codes: np.asfortranarray(np.column_stack([~f, f]))[:, 1],
    "0 and 1": lambda f, codes: f.astype(np.int8),
    "floats": lambda f, codes: f.astype(float),
    "nullable booleans": lambda f, codes: pd.Series(pd.array(f, dtype="boolean"), index=codes),
    "objects": lambda f, codes: np.array([bool(x) for x in f], dtype=object),
}  # fmt: skip


def with_flags(source, method, shape):
    answer = getattr(source, method)

    def flags(order_book_ids, date):
        return shape(answer(order_book_ids, date), list(order_book_ids))

    setattr(source, method, flags)
    return source


@pytest.mark.parametrize("method", ["is_st_stock", "is_suspended"])
@pytest.mark.parametrize("shape", list(FLAG_SHAPES))
def test_flags_in_every_shape_give_the_same_test(market, source, client, method, shape):
    # Mended: a strided answer was read past its end, and a Series by position.
    market.st[:] = market.suspended[:] = False
    market.st[::3, ::2] = market.suspended[1::3, 1::2] = True
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "D")
    got = pemrith.factor_analysis(factor.copy(), with_flags(source, method, FLAG_SHAPES[shape]), 1, "D")
    assert_same_test(got, want)


def test_every_stock_suspended_in_a_strided_answer_skips_every_date(market, source, client):
    market.suspended[:] = True
    with_flags(source, "is_suspended", FLAG_SHAPES["a strided view"])
    got = pemrith.factor_analysis(market.factor(), source, 1, "D")
    assert len(got.ic) == 0


BAD_FLAGS = [
    ("None", lambda f, codes: None, TypeError, "got None for {date}"),
    ("a dict", lambda f, codes: dict(zip(codes, f)), TypeError, "got an object of type dict for {date}"),
    ("a text", lambda f, codes: "False", TypeError, "got an object of type str for {date}"),
    ("a table", lambda f, codes: pd.DataFrame({"flag": f}, index=codes), TypeError,
     "got an object of type DataFrame for {date}"),
    ("a set", lambda f, codes: {c for c, flag in zip(codes, f) if flag}, TypeError,
     "got an object of type set for {date}"),
    ("a generator", lambda f, codes: (bool(x) for x in f), TypeError, "got a generator for {date}"),
    ("an iterator", lambda f, codes: iter(f.tolist()), TypeError,
     "got an iterator of type list_iterator for {date}"),
    ("a map", lambda f, codes: map(bool, f), TypeError, "got an iterator of type map for {date}"),
    ("empty", lambda f, codes: np.array([], dtype=bool), ValueError, "has 0 flags for {n} stocks"),
    ("one too few", lambda f, codes: f[:-1], ValueError, "has {n-1} flags for {n} stocks"),
    ("one too many", lambda f, codes: np.append(f, False), ValueError, "has {n+1} flags for {n} stocks"),
    ("a 2-D array", lambda f, codes: np.column_stack([f, f]), ValueError,
     "has flags of shape ({n}, 2) for {n} stocks"),
    ("a Series by position", lambda f, codes: pd.Series(f), ValueError, "has no flag for '{first}'"),
    ("a Series lacking a stock", lambda f, codes: pd.Series(f, index=codes).iloc[1:], ValueError,
     "has no flag for '{first}'"),
    ("a Series repeating a stock", lambda f, codes: pd.Series(f, index=codes).iloc[[0, *range(len(f))]],
     ValueError, "repeats '{first}'"),
    ("a missing flag", lambda f, codes: pd.array([None, *f[1:]], dtype="boolean"), ValueError,
     "holds values that are no flags, such as a missing value or a text"),
    ("NaN", lambda f, codes: np.where(np.arange(len(f)) == 0, np.nan, f), ValueError,
     "holds values that are no flags"),
    ("texts", lambda f, codes: np.where(f, "True", "False"), ValueError, "holds values that are no flags"),
]  # fmt: skip


@pytest.mark.parametrize("method", ["is_st_stock", "is_suspended"])
@pytest.mark.parametrize("case, shape, error, text", BAD_FLAGS, ids=[c[0] for c in BAD_FLAGS])
def test_flags_without_one_per_stock_are_refused(market, source, client, method, case, shape, error,
                                                 text):
    # Mended: numpy's "boolean index did not match", naming neither the
    # method nor the date, or an attribute None lacks; None, a dict or a table
    # without the date; a generator as holding "a missing value or a text".
    with_flags(source, method, shape)
    with pytest.raises(error) as raised:
        pemrith.factor_analysis(market.factor(), source, 1, "D")
    asked = [args for name, args in source.calls if name == method][0]
    codes, date = asked
    n = len(codes)
    expected = text.replace("{n-1}", str(n - 1)).replace("{n+1}", str(n + 1)).replace(
        "{n}", str(n)).replace("{first}", codes[0]).replace("{date}", str(date.date()))
    should = (f"factor_analysis: data_source.{method} should answer one flag per stock asked, a "
              "boolean array in the order asked or a pandas Series indexed by stock code; ")  # fmt: skip
    message = str(raised.value)
    assert message.startswith(should) and expected in message
    assert str(date.date()) in message
    if error is ValueError:
        assert f" of {date.date()} " in message


# ---------------------------------------------------------------- constituents


def with_constituents(source, shape):
    answer = source.index_components

    def index_components(universe, date):
        codes = answer(universe, date)
        return None if codes is None else shape(codes)

    source.index_components = index_components
    return source


# The containers users keep codes in; the fixture's lists hold a code the
# market does not know, and none before day 5.
POOL_SHAPES = {
    "a tuple": tuple,
    "a set": set,
    "a frozenset": frozenset,
    "an array of texts": np.array,
    "an array of objects": lambda c: np.array(c, dtype=object),
    "a pandas Index": lambda c: pd.Index(c, name="order_book_id"),
    "a Series of codes": lambda c: pd.Series(c, index=range(100, 100 + len(c)), name="order_book_id"),
    "a Series of strings": lambda c: pd.Series(c, dtype="string"),
    "a generator": lambda c: (code for code in c),
    "a dict's keys": lambda c: dict.fromkeys(c).keys(),
    # Mended: iterated, their items are pyarrow's scalars, no codes: a pool
    # of no stock on every date.
    "a pyarrow Array": pa.array,
    "a pyarrow ChunkedArray": lambda c: pa.chunked_array([c[:5], c[5:]]),
}


@pytest.mark.parametrize("shape", list(POOL_SHAPES))
def test_constituents_in_every_container_give_the_same_test(market, source, client, shape):
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "D", universe=INDEX)
    with_constituents(source, POOL_SHAPES[shape])
    got = pemrith.factor_analysis(factor.copy(), source, 1, "D", universe=INDEX)
    assert len(got.ic) > 100
    assert_same_test(got, want)


@pytest.mark.filterwarnings("error")  # the test's own warnings only, on the logger
@pytest.mark.parametrize("empty", [[], np.array([]), pd.Index([]), pd.Series([], dtype=float)],
                         ids=["a list", "an array of floats", "an Index", "a Series of floats"])
def test_an_empty_answer_is_an_empty_pool(market, source, client, caplog, empty):
    with_constituents(source, lambda codes: empty)
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor(), source, 1, "W", universe=INDEX)
    assert len(got.ic) == 0
    assert any(m.startswith("has empty pool stocks at ") for m in caplog.messages)


BAD_POOLS = [
    ("a table of codes", lambda c: pd.DataFrame({"order_book_id": c}), "an object of type DataFrame"),
    ("one code as a text", lambda c: c[0], "an object of type str"),
    ("one code as bytes", lambda c: c[0].encode(), "an object of type bytes"),
    ("a dict of weights", lambda c: dict.fromkeys(c, 1 / len(c)), "an object of type dict"),
    ("a Series of weights by code", lambda c: pd.Series(1 / len(c), index=c), "a Series of float64 values"),
    ("an array of numbers", lambda c: np.arange(len(c)), "an array of int64 values"),
    ("an Index of numbers", lambda c: pd.Index(range(len(c))), "an Index of int64 values"),
    ("a 2-D array", lambda c: np.array([c, c]), "a 2-D array"),
    ("a MultiIndex", lambda c: pd.MultiIndex.from_arrays([c, c]), "a MultiIndex"),
    ("NaN", lambda c: np.nan, "an object of type float"),
    # Mended: items that are no texts named no stock, a pool of no stock on
    # every date.
    ("codes as bytes", lambda c: [code.encode() for code in c],
     "an object of type list whose items hold no code text, such as b'000000.XSHE' (bytes)"),
    ("a list of numbers", lambda c: list(range(len(c))),
     "an object of type list whose items hold no code text, such as 0 (int)"),
    ("a tuple of floats", lambda c: (0.5,) * len(c),
     "an object of type tuple whose items hold no code text, such as 0.5 (float)"),
    ("a set of numbers", lambda c: {7}, "an object of type set whose items hold no code text, such as 7 (int)"),
    ("weights by code as objects", lambda c: pd.Series(0.5, index=c, dtype=object),
     "an object of type Series whose items hold no code text, such as 0.5 (float)"),
]  # fmt: skip


@pytest.mark.parametrize("case, shape, what", BAD_POOLS, ids=[c[0] for c in BAD_POOLS])
def test_constituents_of_another_kind_are_refused(market, source, client, case, shape, what):
    # Mended: a table, a text or a dict of codes gave a pool of no stock on
    # every date, without a word.
    with_constituents(source, shape)
    with pytest.raises(TypeError) as raised:
        pemrith.factor_analysis(market.factor(), source, 1, "D", universe=INDEX)
    date = [args[1] for name, args in source.calls if name == "index_components"][-1]
    assert market.members[market.day(date)] is not None
    assert str(raised.value) == (
        "factor_analysis: data_source.index_components should answer the index's constituent codes "
        "on the date, a list, tuple, set, array or pandas Index or Series of codes, or None when it "
        f"has no list for the date; got {what} for {date.date()}")  # fmt: skip
    assert "is_suspended" not in source.names()


@pytest.mark.parametrize("frequency", ["D", "W"])
def test_constituents_the_stock_list_does_not_know_are_named(market, source, client, caplog, frequency):
    # Mended: left out of the pool without a word (a data source over a
    # market of its own, whose list velmio lacks, lost most of its index so).
    # A stock the list knows but has not listed yet is no unknown code, nor
    # is a code given twice two.
    extra = ["777777.XSHE", b"000001.XSHE", 5, "777777.XSHE", market.codes[2], "X1", "X2", "X3"]
    want = pemrith.factor_analysis(market.factor(), type(source)(market), 1, frequency, universe=INDEX)
    with_constituents(source, lambda codes: [*codes, *extra])
    caplog.clear()
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor(), source, 1, frequency, universe=INDEX)
    assert_same_test(got, want)
    asked = [args[1] for name, args in source.calls if name == "index_components"]
    named = [m for m in caplog.messages if f"constituents of {INDEX} are not in the stock list" in m]
    listed = [d for d in asked if market.members[market.day(d)] is not None]
    assert len(listed) > 10 and [pd.Timestamp(m.split(":")[0]) for m in named] == listed
    day = listed[0]
    n = len(set(market.members[market.day(day)]) | {market.codes[2]}) + 6
    assert named[0] == (f"{day.date()}: 7 of the {n} constituents of {INDEX} are not in the stock "
                        "list (velmio.all_instruments) and are left out: '999999.XSHE', "
                        "'777777.XSHE', b'000001.XSHE', 5, 'X1' and 2 more")  # fmt: skip


# ---------------------------------------------------------------- industry tags

# A missing industry tag in each form numpy and pandas give one.
MISSING_TAGS = {
    "None": None,
    "float NaN": float("nan"),
    "float32 NaN": np.float32("nan"),
    "float16 NaN": np.float16("nan"),
    "longdouble NaN": np.longdouble("nan"),
    "datetime64 NaT": np.datetime64("NaT"),
    "timedelta64 NaT": np.timedelta64("NaT", "D"),
    "pd.NaT": pd.NaT,
    "pd.NA": pd.NA,
}


def missing_as(answer, missing):
    """The tags with each missing one given as `missing`, as objects."""
    values = np.array([missing if pd.isna(v) else v for v in answer] + [None], dtype=object)[:-1]
    return pd.Series(values, index=answer.index, name=answer.name, dtype=object, copy=False)


@pytest.mark.parametrize("how", ["none", "industry", ("industry_style", ["size"])],
                         ids=["none", "industry", "industry_style"])
@pytest.mark.parametrize("kind", list(MISSING_TAGS))
def test_a_missing_tag_of_any_kind_is_no_industry(market, source, client, monkeypatch, kind, how):
    # Mended: a NaN of float32 or float16, or a NaT, was an industry, and the
    # test stopped with numpy's UFuncTypeError ordering it among the names.
    market.industry[:, 11] = -1  # beside the sixth stock, untagged throughout
    market.industry[60:, 12] = -1
    run = lambda: pemrith.factor_analysis(market.factor(), source, 1, "D",  # noqa: E731
                                          neutralization=how)
    want = run()
    answer = source.get_industry_tag
    missing = MISSING_TAGS[kind]
    answers = []

    def get_industry_tag(stocks, date):
        answers.append(missing_as(answer(stocks, date), missing))
        return answers[-1]

    monkeypatch.setattr(source, "get_industry_tag", get_industry_tag)
    got = run()
    assert any(v is missing for v in answers[-1])
    assert len(got.ic) > 100 and len(got.ic_industry_distribute) == 4
    assert_same_test(got, want)


@pytest.mark.parametrize("kind", [k for k in MISSING_TAGS if k != "None"])
def test_a_missing_tag_of_any_kind_read_in_bulk_is_no_industry(default_market, whole_market_table,
                                                                 monkeypatch, kind):
    # Our own data source reads every date's tags at once, through velmio's
    # reader of industry periods, whose unknown names are None.
    from velmio import _history

    table = whole_market_table.loc["2016-01-04":"2016-12-30"]
    periods = _history.industry_periods
    untagged = set(table.columns[::7])

    def industry_periods(order_book_ids, source, start_date, end_date, missing=None):
        codes = list(order_book_ids)
        rows = periods(order_book_ids, source, start_date, end_date)
        return [(k, start, end, missing if codes[k] in untagged else name)
                for k, start, end, name in rows]  # fmt: skip

    def run(missing):
        monkeypatch.setattr(_history, "industry_periods",
                            lambda *a: industry_periods(*a, missing=missing))  # fmt: skip
        return pemrith.factor_analysis(table.copy(), Sarvick(), 1, "M", include_new=True,
                                       neutralization="industry")  # fmt: skip

    want = run(None)
    got = run(MISSING_TAGS[kind])
    assert len(got.ic) > 8
    assert_same_test(got, want)


# ---------------------------------------------------------------- style names as an iterator


@pytest.mark.parametrize("names", [lambda: iter(["beta", "size"]), lambda: (n for n in ["beta", "size"])],
                         ids=["an iterator", "a generator"])  # fmt: skip
@pytest.mark.parametrize("how", ["style", "industry_style"])
def test_style_factors_named_by_an_iterator_are_read_once(market, source, client, how, names):
    # Mended: the names were spent before the first date asked for them.
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "W", neutralization=(how, ["beta", "size"]))
    source.calls.clear()
    got = pemrith.factor_analysis(factor.copy(), source, 1, "W", neutralization=(how, names()))
    assert_same_test(got, want)
    asked = [args[2] for name, args in source.calls if name == "get_style_factor"]
    assert len(asked) > 10 and all(list(a) == ["beta", "size"] for a in asked)


def test_style_factors_named_by_an_iterator_in_the_notebook(default_market, whole_market_table):
    table = whole_market_table.loc["2016-01-04":"2016-06-30"]
    run = lambda names: factor_analysis(table.copy(), 20, "2016-01-04", "2016-06-30",  # noqa: E731
                                        neutralization=("style", names))
    want = run(["size", "beta"])
    got = run(n for n in ["size", "beta"])
    assert len(got.ic) > 3
    assert_same_test(got, want)


# ---------------------------------------------------------------- other answers

BAD_CLOSES = [
    ("None", lambda c: None, TypeError, "got None"),
    ("a list", lambda c: c.to_numpy().tolist(), TypeError, "got an object of type list"),
    ("a dict", lambda c: c.to_dict(), TypeError, "got an object of type dict"),
    ("a Series", lambda c: c.iloc[:, 0], TypeError, "got an object of type Series"),
    ("indexed by code and date", lambda c: c.stack().rename_axis(["date", "order_book_id"])
     .swaplevel().to_frame("close"), ValueError, "its table has 2 index levels (a MultiIndex), not one of dates"),
    ("indexed by no dates", lambda c: c.set_axis([f"day {i}" for i in range(len(c))]), ValueError,
     "its table's index is not dates ("),
    # Mended: "more than one row for a day: 1970-01-01".
    ("epoch seconds as floats", lambda c: c.set_axis(c.index.as_unit("s").asi8.astype(float)), ValueError,
     "its table's index is not dates (1578009600.0 is not a YYYYMMDD date)"),
    ("YYYYMMDD with a fraction", lambda c: c.set_axis(c.index.year * 10000.0 + c.index.month * 100
                                                      + c.index.day + 0.5),
     ValueError, "its table's index is not dates (20200103.5 is not a YYYYMMDD date)"),
    ("a date twice", lambda c: pd.concat([c, c.iloc[[3]]]), ValueError,
     "its table has more than one row for a day: 2020-01-08; give one row per day"),
    ("two stamps on one day", lambda c: c.set_axis(c.index.where(
        np.arange(len(c)) != 4, c.index[3] + pd.Timedelta(hours=15))), ValueError,
     "its table has more than one row for a day: 2020-01-08; give one row per day"),
    ("a code twice", lambda c: pd.concat([c, c.iloc[:, [1]]], axis=1), ValueError,
     "its table repeats stock codes: '000001.XSHE'; give one column per stock"),
    ("columns of (field, code)", lambda c: pd.concat({"close": c}, axis=1), ValueError,
     "its table's columns have 2 levels (a MultiIndex), not one per stock code"),
    ("a text that is no close", lambda c: c.astype(object).where(c.notna(), "n/a"), ValueError,
     "its values should be closes, numbers or NaN where missing; column '000000.XSHE' holds 'n/a'"),
    # Mended: pandas' OutOfBoundsDatetime, or a day read wrong.
    ("a day before 1677", lambda c: pd.concat([c.iloc[:1].set_axis(pd.DatetimeIndex(["1600-01-03"])), c]),
     ValueError, "its table has a row for 1600-01-03, a day outside those a calendar holds "
                 "(1677-09-22 to 2262-04-11)"),
    ("a day after 2262", lambda c: pd.concat([c.set_axis(c.index.strftime("%Y-%m-%d")),
                                              c.iloc[:1].set_axis(["2300-01-03"])]),
     ValueError, "its table has a row for 2300-01-03, a day outside"),
    ("a missing date", lambda c: c.set_axis(c.index.where(np.arange(len(c)) != 5, pd.NaT)), ValueError,
     "its table has a row for NaT, which is no date"),
    ("a stamp of 1677-09-21", lambda c: pd.concat([c.iloc[:1].set_axis(pd.DatetimeIndex(
        ["1677-09-21 15:00"]).as_unit("ns")), c]), ValueError, "its table has a row for 1677-09-21, a day outside"),
    # Mended: read as 1 and 0, every IC was NaN.
    ("yes/no values", lambda c: c.notna(), ValueError,
     "its values should be closes, numbers or NaN where missing; column '000000.XSHE' holds values of type bool"),
    ("nullable yes/no values", lambda c: c.notna().astype("boolean"), ValueError,
     "column '000000.XSHE' holds values of type boolean"),
    ("True among closes", lambda c: c.astype(object).where(c.notna(), True), ValueError,
     "column '000000.XSHE' holds True"),
]  # fmt: skip


@pytest.mark.parametrize("case, change, error, text", BAD_CLOSES, ids=[c[0] for c in BAD_CLOSES])
def test_closes_of_another_kind_are_refused(market, source, client, case, change, error, text):
    # Mended: "'NoneType' object has no attribute 'index'" or the like.
    with_closes(source, change)
    with pytest.raises(error) as raised:
        pemrith.factor_analysis(market.factor(), source, 1, "D")
    message = str(raised.value)
    assert message.startswith("factor_analysis: data_source.get_close_price should answer the "
                              "closes, a pandas DataFrame of dates by stock codes (empty where it "
                              "has none); ")  # fmt: skip
    assert text in message
    with pytest.raises(error, match=r"^load_returns_v2: data_source\.get_close_price should answer"):
        pemrith.load_returns_v2(market.codes[:3], market.days[0], market.days[9], market.days[:10],
                                data_source=source)


def shuffled(table):
    return table.sample(frac=1, random_state=3)


def relabelled(relabel):
    return lambda c: c.set_axis(relabel(c.index))


def in_objects(c, missing):
    return c.astype(object).where(c.notna(), missing)


SHANGHAI_CLOSE = pd.Timedelta(hours=15)


def epoch_ms_in_utc(days):
    """Shanghai's dates as an API sends them, epoch milliseconds, read as pandas
    reads those: 16:00 UTC of the day before."""
    ms = days.tz_localize("Asia/Shanghai").as_unit("ms").asi8
    return pd.DatetimeIndex(pd.to_datetime(ms, unit="ms", utc=True))
CLOSE_SHAPES = {
    "dates as texts": relabelled(lambda i: i.strftime("%Y-%m-%d")),
    "dates as YYYYMMDD integers": relabelled(lambda i: i.year * 10000 + i.month * 100 + i.day),
    # Mended: "daily return @ ... is missing!".
    "newest first": lambda c: c.iloc[::-1],
    "shuffled": shuffled,
    # Mended: "Cannot compare tz-naive and tz-aware timestamps".
    "stamped in Asia/Shanghai": relabelled(lambda i: i.tz_localize("Asia/Shanghai")),
    "UTC stamps of the closes": relabelled(
        lambda i: (i + SHANGHAI_CLOSE).tz_localize("Asia/Shanghai").tz_convert("UTC")),
    # Mended: read a day early, some on Sundays.
    "epoch milliseconds read in UTC": relabelled(epoch_ms_in_utc),
    "texts of epoch stamps in UTC": relabelled(lambda i: epoch_ms_in_utc(i).strftime("%Y-%m-%dT%H:%M:%SZ")),
    "stamps of the closes in New York": relabelled(
        lambda i: (i + SHANGHAI_CLOSE).tz_localize("Asia/Shanghai").tz_convert("America/New_York")),
    "midnights in UTC": relabelled(lambda i: i.tz_localize("UTC")),
    "midnights in Tokyo": relabelled(lambda i: i.tz_localize("Asia/Tokyo")),
    # Mended: every date was skipped, for missing returns.
    "stamped 15:00": relabelled(lambda i: i + SHANGHAI_CLOSE),
    "shuffled texts of 15:00+08:00": lambda c: shuffled(c).set_axis(
        (shuffled(c).index + SHANGHAI_CLOSE).strftime("%Y-%m-%d %H:%M:%S+08:00")),
    # Mended: "float() argument must be a string or a real number, not 'NAType'".
    "pd.NA in objects": lambda c: in_objects(c, pd.NA),
    "None in objects": lambda c: in_objects(c, None),
    "nullable Float64": lambda c: c.astype("Float64"),
    "Decimals": lambda c: c.map(lambda x: decimal.Decimal(repr(x))),
    # Mended: "more than one row for a day: 1970-01-01" (read as nanoseconds).
    "YYYYMMDD as floats": relabelled(lambda i: (i.year * 10000 + i.month * 100 + i.day).astype(float)),
    # A table of every calendar day, empty on the days not traded.
    "every calendar day": lambda c: c.reindex(pd.date_range(c.index[0], c.index[-1])),
}  # fmt: skip


@pytest.mark.parametrize("shape", list(CLOSE_SHAPES))
def test_closes_in_every_shape_give_the_same_test(market, source, client, shape):
    factor = market.factor()
    index = market.days[[0, 3, 4, 9, 20]]
    returns = pemrith.load_returns_v2(market.codes, index[0], index[-1], index, data_source=source)
    want = pemrith.factor_analysis(factor.copy(), source, 1, "W", benchmark=INDEX)
    with_closes(source, CLOSE_SHAPES[shape])
    got = pemrith.factor_analysis(factor.copy(), source, 1, "W", benchmark=INDEX)
    assert_same_test(got, want)
    pd.testing.assert_series_equal(got.benchmark_return, want.benchmark_return, check_exact=True)
    pd.testing.assert_frame_equal(
        pemrith.load_returns_v2(market.codes, index[0], index[-1], index, data_source=source), returns,
        check_exact=True)  # fmt: skip


@pytest.mark.parametrize("answer", [
    lambda c: pd.DataFrame(), lambda c: c.iloc[:0], lambda c: c.iloc[:, :0],
], ids=["empty", "no rows", "no columns"])  # fmt: skip
def test_closes_of_no_stock_are_refused(market, source, client, answer):
    # Mended: "daily return @ ... is missing!", as if the prices ended early.
    with_closes(source, answer)
    factor = market.factor()
    with pytest.raises(ValueError) as raised:
        pemrith.factor_analysis(factor, source, 1, "W")
    first, last = [args[1:] for name, args in source.calls if name == "get_close_price"][0]
    assert str(raised.value) == (
        "factor_analysis: data_source.get_close_price should answer the closes, a pandas DataFrame "
        f"of dates by stock codes (empty where it has none); it answered no closes for any of the "
        f"factor table's {factor.shape[1]} stocks from {first.date()} to {last.date()}, so no return "
        "can be measured")  # fmt: skip


DATE_ANSWERS = {
    "a list": list,
    "a tuple": tuple,
    "a list of texts": lambda d: [str(x.date()) for x in d],
    "an array": lambda d: d.to_numpy(),
    "a Series": lambda d: pd.Series(d),
    # Mended: read as given, a monthly test rebalanced on the last day of
    # each month, with one IC more.
    "newest first": lambda d: d[::-1],
    "shuffled": lambda d: d[np.random.default_rng(4).permutation(len(d))],
    "each date twice": lambda d: d.repeat(2),
    "a shuffled list with repeats": lambda d: list(shuffled(pd.Series(d.append(d[::3])))),
    # Mended: "Cannot compare tz-naive and tz-aware timestamps".
    "stamped in Asia/Shanghai": lambda d: d.tz_localize("Asia/Shanghai"),
    "UTC stamps of the closes": lambda d: (d + SHANGHAI_CLOSE).tz_localize("Asia/Shanghai").tz_convert("UTC"),
    "stamped 15:00, newest first": lambda d: (d + SHANGHAI_CLOSE)[::-1],
    # Mended: a day early, so that the rebalancing dates moved.
    "epoch milliseconds read in UTC": epoch_ms_in_utc,
    "a list of epoch stamps in UTC": lambda d: list(epoch_ms_in_utc(d)),
    "midnights in Tokyo": lambda d: d.tz_localize("Asia/Tokyo"),
    "YYYYMMDD as floats": lambda d: (d.year * 10000 + d.month * 100 + d.day).astype(float),
}  # fmt: skip


@pytest.mark.parametrize("form", list(DATE_ANSWERS))
def test_trading_dates_in_any_sequence_are_read_as_dates(market, source, client, form):
    # Mended: a list ended in "'list' object has no attribute 'to_period'".
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "M")
    answer = source.get_trading_dates
    source.get_trading_dates = lambda start, end: DATE_ANSWERS[form](answer(start, end))
    got = pemrith.factor_analysis(factor.copy(), source, 1, "M")
    assert_same_test(got, want)


@pytest.mark.parametrize("answer, error, text", [
    (None, TypeError, "got None"),
    ({"2020-01-02": 1}, TypeError, "got an object of type dict"),
    ("2020-01-02", TypeError, "got an object of type str"),
    (["2020-01-02", "someday"], ValueError, "its answer holds something else ("),
    (["2020-01-02 09:30", "2020-01-03 15:00", "2020-01-02 15:00", "2020-01-03 15:00"], ValueError,
     "its answer has more than one time on a day: 2020-01-02; give each trading date once"),
    # The day written, and Shanghai's midnight of that day in UTC.
    (pd.DatetimeIndex(["2020-01-02T00:00Z", "2020-01-03T00:00Z", "2020-01-02T16:00Z"]), ValueError,
     "its answer has more than one time on a day: 2020-01-03; give each trading date once"),
    (pd.DatetimeIndex(["2020-01-02", None, "2020-01-03"]), ValueError, "its answer holds NaT, which is no date"),
    (["1600-01-03", "2020-01-02"], ValueError,
     "its answer holds 1600-01-03, a day outside those a calendar holds (1677-09-22 to 2262-04-11)"),
])  # fmt: skip
def test_trading_dates_of_another_kind_are_refused(market, source, client, answer, error, text):
    source.get_trading_dates = lambda start, end: answer
    with pytest.raises(error) as raised:
        pemrith.factor_analysis(market.factor(), source, 1, "D")
    message = str(raised.value)
    assert message.startswith("factor_analysis: data_source.get_trading_dates should answer the "
                              "trading dates of the range, a list or a pandas index of dates; ")
    assert text in message


# ---------------------------------------------------------------- the calendar


def calendar_to(source, calendar, form=lambda days: days):
    """The data source answering the days of `calendar` as its trading dates,
    stamped in `form`, and its last day as the day before today."""
    source.get_trading_dates = lambda start, end: form(calendar[
        (calendar >= pd.Timestamp(start)) & (calendar <= pd.Timestamp(end))])
    source.get_previous_trading_date = lambda date: calendar[-1]
    return source


@pytest.mark.parametrize("interval, frequency, past", [
    (1, "D", 40),
    *[pytest.param(*case, marks=same_native_paths)
      for case in [(3, "D", 40), (1, "W", 40), (-1, "W", 40), (1, "M", 40), (-2, "M", 40), (1, "D", 1)]],
    (-1, "W", 1),
], ids=lambda v: str(v))  # fmt: skip
@pytest.mark.parametrize("values", ["to the last close", "past it"])
def test_calendar_days_after_the_last_close_are_not_traded_yet(market, source, client, caplog, interval,
                                                               frequency, past, values):
    # An exchange calendar that goes on past a historical data set's closes,
    # or a day before today whose closes are not in yet (`past` days).  A
    # store's calendar ends on its newest bar: the test is the one over the
    # calendar that ends on the last close.  Mended: "daily return @
    # 2020-07-01 00:00:00 is missing!".
    factor = market.factor()
    if values == "past it":
        factor = pd.concat([factor, factor.iloc[-past:].set_axis(market.calendar[len(market.days):][:past])])
    options = dict(benchmark=INDEX, include_new=True)
    want = pemrith.factor_analysis(factor.copy(), source, interval, frequency, **options)
    calendar = market.calendar[: len(market.days) + past]
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(factor.copy(), calendar_to(source, calendar), interval, frequency,
                                  **options)  # fmt: skip
    assert_same_test(got, want)
    pd.testing.assert_series_equal(got.benchmark_return, want.benchmark_return, check_exact=True)
    untraded = calendar[len(market.days):]
    assert [m for m in caplog.messages if "not traded yet" in m] == [
        f"factor_analysis: data_source.get_close_price answered no close after {market.days[-1].date()}: "
        f"the calendar's {past} days after it, {untraded[0].date()} to {untraded[-1].date()}, are not "
        "traded yet and not tested"]  # fmt: skip


@pytest.mark.parametrize("case", ["its stocks delisted", "its stocks halted, the benchmark trading"])
def test_days_the_table_has_no_close_on_but_the_market_traded_are_tested(market, source, client, caplog,
                                                                        case):
    # The last close of the table's stocks is no end of the market's: they
    # were delisted before the test's end, or halted while the benchmark
    # traded on.  The test runs to its end, as over a store.
    dates = pemrith.factor_analysis(market.factor(), source, 1, "W").quantile_factor_returns.columns
    codes = [market.codes[3], market.codes[5]]  # stock 3 delists on day 60
    if case == "its stocks delisted":
        market.instruments.loc[5, "de_listed_date"] = str(market.days[80].date())
        market.close.iloc[80:, market.close.columns.get_loc(codes[1])] = np.nan
        options = {}
    else:
        codes = [market.codes[10], market.codes[11]]
        market.close.iloc[-10:, [market.close.columns.get_loc(c) for c in codes]] = np.nan
        market.suspended[-10:, 10:12] = True
        options = dict(benchmark=INDEX)
    caplog.set_level(logging.WARNING)
    got = pemrith.factor_analysis(market.factor()[codes], source, 1, "W", quantile=1,
                                  include_new=True, include_st=True, **options)  # fmt: skip
    assert not [m for m in caplog.messages if "not traded yet" in m]
    assert list(got.quantile_factor_returns.columns) == list(dates)


def lmt_midnights(days, offset):
    """Midnights stamped with a local mean time's offset, as datetime objects
    given pytz's zone as their tzinfo carry them (Shanghai's: +08:06)."""
    zone = datetime.timezone(offset)
    return pd.DatetimeIndex([datetime.datetime(d.year, d.month, d.day, tzinfo=zone) for d in days])


# Readings of a stamp that put every close a day early, Monday's on a Sunday.
A_DAY_EARLY = {
    "16:00 of the day before, without a zone": lambda i: i - pd.Timedelta(hours=8),
    "epoch milliseconds read without utc=True": lambda i: pd.to_datetime(
        i.tz_localize("Asia/Shanghai").as_unit("ms").asi8, unit="ms"),
    "midnights in Tokyo, in UTC": lambda i: i.tz_localize("Asia/Tokyo").tz_convert("UTC"),
    "midnights in Sydney, in UTC": lambda i: i.tz_localize("Australia/Sydney").tz_convert("UTC"),
    "midnights in Kiritimati, in UTC": lambda i: i.tz_localize("Pacific/Kiritimati").tz_convert("UTC"),
    "local-mean-time midnights, in Shanghai": lambda i: lmt_midnights(
        i, datetime.timedelta(hours=8, minutes=6)).tz_convert("Asia/Shanghai"),
}  # fmt: skip


@pytest.mark.parametrize("what", ["closes", "calendar"])
@pytest.mark.parametrize("form", [pytest.param(f, marks=[] if "Tokyo" in f else [same_native_paths])
                                  for f in A_DAY_EARLY])
def test_closes_on_days_the_calendar_does_not_hold_are_refused(market, source, client, form, what):
    # Mended: "daily return @ ... is missing!" at best; the closes would now
    # end the test a day early, every return measured a day off.  A calendar
    # a day early holds no Friday: the closes then fall on days it lacks.
    early = A_DAY_EARLY[form]
    if what == "closes":
        with_closes(source, relabelled(early))
    else:
        calendar_to(source, market.days, early)
    with pytest.raises(ValueError) as raised:
        pemrith.factor_analysis(market.factor(), source, 1, "W")
    first, last = [args[1:] for name, args in source.calls if name == "get_close_price"][0]
    asked = market.days[(market.days >= first) & (market.days <= last)]
    closes = asked - pd.Timedelta(days=1) if what == "closes" else asked
    calendar = market.days - pd.Timedelta(days=1) if what == "calendar" else market.days
    off = closes[(closes >= calendar[0]) & (closes <= calendar[-1]) & ~closes.isin(calendar)]
    assert str(raised.value) == (
        "factor_analysis: data_source.get_close_price should answer the closes, a pandas DataFrame "
        f"of dates by stock codes (empty where it has none); it answered closes on {len(off)} days that "
        "data_source.get_trading_dates does not hold as trading days ("
        f"{', '.join(str(d.date()) for d in off[:3])} and {len(off) - 3} more): its stamps, or the "
        "calendar's, may be a day off")  # fmt: skip


def test_factor_values_off_a_calendar_a_day_off_are_named(market, source, client, caplog):
    # Closes and calendar read from one database's stamps of Tokyo's
    # midnights: both a day early, they agree, and the factor table's values
    # fall on days the calendar does not hold.  Mended: some dates were
    # skipped, blamed on the factor values.
    early = A_DAY_EARLY["midnights in Tokyo, in UTC"]
    with_closes(source, relabelled(early))
    calendar_to(source, market.days, early)
    factor = market.factor()
    empty = factor.index[factor.index.day_of_week == 4][1]  # a Friday: no value, no such day named
    factor.loc[empty] = np.nan
    caplog.set_level(logging.WARNING)
    pemrith.factor_analysis(factor, source, 1, "M")
    calendar = market.days - pd.Timedelta(days=1)
    dated = factor.index[factor.notna().any(axis=1)]
    off = dated[(dated >= calendar[0]) & (dated <= calendar[-1]) & ~dated.isin(calendar)]
    assert empty not in calendar and empty not in off and len(off) > 20
    assert [m for m in caplog.messages if "does not hold" in m] == [
        f"factor_analysis: the factor table has values on {len(off)} days that "
        "data_source.get_trading_dates does not hold as trading days ("
        f"{', '.join(str(d.date()) for d in off[:3])} and {len(off) - 3} more): its stamps, or the "
        "calendar's, may be a day off"]  # fmt: skip
