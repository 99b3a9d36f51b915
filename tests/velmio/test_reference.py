"""Instruments, index constituents, industries, style exposures, ST and
suspension days, and the server methods."""

import re

import numpy as np
import pandas as pd
import pytest

import velmio

DATE_TEXT = re.compile(r"\d{4}-\d{2}-\d{2}")


def test_all_instruments_frame(market):
    stocks = velmio.all_instruments("CS")
    assert list(stocks.columns) == [
        "order_book_id",
        "symbol",
        "type",
        "listed_date",
        "de_listed_date",
    ]
    assert isinstance(stocks.index, pd.RangeIndex)
    assert list(stocks.order_book_id) == sorted(stocks.order_book_id)
    assert (stocks.type == "CS").all()
    assert stocks.listed_date.map(DATE_TEXT.fullmatch).all()
    assert stocks.de_listed_date.map(DATE_TEXT.fullmatch).all()
    row = stocks.set_index("order_book_id")
    assert row.loc[market["not_listed"], "listed_date"] == "2999-12-31"
    assert row.loc[market["steady"][0], "de_listed_date"] == "0000-00-00"
    assert row.loc[market["delisted"], "de_listed_date"] == market["delisted_on"].strftime(
        "%Y-%m-%d"
    )
    indexes = velmio.all_instruments("INDX")
    assert list(indexes.order_book_id) == ["000300.XSHG", "000905.XSHG"]


def test_all_instruments_on_a_date_keeps_the_listed(market):
    listed_day, gone_day = market["inside_listed"], market["delisted_on"]
    before = velmio.get_previous_trading_date(listed_day)

    def codes(d):
        return set(velmio.all_instruments("CS", date=d).order_book_id)

    assert market["inside"] not in codes(before) and market["inside"] in codes(listed_day)
    assert market["delisted"] in codes(velmio.get_previous_trading_date(gone_day))
    assert market["delisted"] not in codes(gone_day)
    assert market["not_listed"] not in codes(market["calendar"][-1])


def test_instrument_records(market):
    code = market["steady"][0]
    one = velmio.instruments(code)
    assert isinstance(one, velmio.Instrument)
    assert one.order_book_id == code and one.type == "CS" and one.exchange == code.split(".")[1]
    assert one.de_listed_date == "0000-00-00" and DATE_TEXT.fullmatch(one.listed_date)
    assert pd.Timestamp(one.listed_date) < market["calendar"][0]
    assert velmio.instruments("000000.XXXX") is None
    assert velmio.instruments(None) is None  # a chart asks with whatever name its series has
    many = velmio.instruments([market["steady"][2], "000000.XXXX", market["steady"][1]])
    assert [r.order_book_id for r in many] == [market["steady"][2], market["steady"][1]]
    index = velmio.instruments("000300.XSHG")
    assert index.type == "INDX" and index.symbol == "沪深300"


def test_index_components_on_one_day(market):
    on_day = velmio.index_components("000300.XSHG", "2019-06-28")
    assert on_day == sorted(on_day) and len(on_day) > 0
    assert velmio.index_components("000300.XSHG", date="2019-06-28") == on_day
    assert set(on_day) <= set(market["stocks"].order_book_id)
    assert not set(on_day) & set(velmio.index_components("000905.XSHG", "2019-06-28"))
    assert velmio.index_components("000300.XSHG", "2018-12-31") is None  # before the first snapshot


def test_index_components_over_a_range(market):
    got = velmio.index_components("000905.XSHG", start_date="2018-12-01", end_date="2019-12-31")
    days = velmio.get_trading_dates("2019-01-01", "2019-12-31")
    assert list(got) == days  # every trading date, ascending; none before the first snapshot
    assert all(got[d] == velmio.index_components("000905.XSHG", d) for d in days[::40])
    # Rebalanced twice a year: a handful of distinct lists, never the same list object.
    assert 2 <= len({tuple(v) for v in got.values()}) <= 4
    assert len({id(v) for v in got.values()}) == len(got)


@pytest.mark.parametrize("code", ["999999.XSHG", "000001.XSHE", "x'; drop table bars; --"])
def test_unknown_index_is_an_error(velmio_store, code):
    with pytest.raises(ValueError):
        velmio.index_components(code, "2019-06-28")
    with pytest.raises(ValueError):
        velmio.client.get_client().execute(
            "__internal__index_components", index_name=code, start_date=20190101, end_date=20191231
        )


def test_server_index_component_records(velmio_store):
    records = velmio.client.get_client().execute(
        "__internal__index_components",
        index_name="000300.XSHG",
        start_date=20190301,
        end_date=20191231,
    )
    dates = [r["trade_date"] for r in records]
    assert dates and all(isinstance(d, str) and DATE_TEXT.fullmatch(d) for d in dates)
    assert dates == sorted(dates) and dates[0] > "2019-03-01" and dates[-1] <= "2019-12-31"
    for r in records:
        assert r["component_ids"] == velmio.index_components("000300.XSHG", r["trade_date"])
    assert (
        velmio.client.get_client().execute(
            "__internal__index_components",
            index_name="000300.XSHG",
            start_date=20190301,
            end_date=20190310,
        )
        == []
    )


@pytest.mark.parametrize("source", ["sws", "citics", "citics_2019", "jy"])
def test_industry_one_row_per_requested_code_in_order(market, source):
    codes = [market["steady"][3], "000000.XXXX", market["steady"][0], market["steady"][3]]
    got = velmio.get_instrument_industry(codes, source=source, date=pd.Timestamp("2019-06-28"))
    assert list(got.index) == codes and got.index.name == "order_book_id"
    assert list(got.columns) == ["first_industry_code", "first_industry_name"]
    assert pd.isna(got.loc["000000.XXXX", "first_industry_name"])
    names = got.first_industry_name.dropna()
    assert len(names) == 3 and all(re.search(r"[\u4e00-\u9fff]", n) for n in names)


@pytest.mark.parametrize("level, depth", [(1, 1), (2, 2), (3, 3), (0, 3)])
def test_industry_levels(market, level, depth):
    got = velmio.get_instrument_industry(
        market["steady"][:3], source="sws", date="2019-06-28", level=level
    )
    want = [
        f"{lv}_industry_{part}"
        for lv in ("first", "second", "third")[:depth]
        for part in ("code", "name")
    ]
    assert list(got.columns) == want and got.notna().all().all()


def test_industry_in_force_on_the_date(raw, velmio_store):
    moved = raw(
        "SELECT order_book_id, min(end_date) AS until FROM industries WHERE end_date IS NOT NULL "
        "AND source = 'citics_2019' GROUP BY 1"
    )
    code, until = moved.order_book_id[0], pd.Timestamp(moved.until[0])
    before = velmio.get_instrument_industry([code], date=until).first_industry_name[code]
    after = velmio.get_instrument_industry(
        [code], date=until + pd.Timedelta(days=1)
    ).first_industry_name[code]
    assert before != after


@pytest.mark.parametrize(
    "kwargs", [{"source": "SWS"}, {"source": "x'; drop table bars; --"}, {"level": 4}]
)
def test_industry_bad_arguments(velmio_store, kwargs):
    with pytest.raises(ValueError):
        velmio.get_instrument_industry(["600003.XSHG"], **kwargs)


STYLES = [
    "beta",
    "book_to_price",
    "earnings_yield",
    "growth",
    "leverage",
    "liquidity",
    "momentum",
    "non_linear_size",
    "residual_volatility",
    "size",
]


def test_style_exposures_on_one_date(market):
    codes = market["steady"][:5]
    got = velmio.get_style_factor_exposure(codes, "2019-06-28", "2019-06-28", None)
    assert got.index.names == ["order_book_id", "date"]
    assert list(got.columns) == STYLES and (got.dtypes == np.float64).all()
    assert list(got.index.get_level_values(0)) == sorted(codes)
    assert got.index.get_level_values(1).dtype == "datetime64[ns]"
    assert list(got.reset_index("date", drop=True).index) == sorted(codes)


def test_style_exposures_subset_and_range(market):
    codes = market["steady"][:3]
    got = velmio.get_style_factor_exposure(codes, "2019-06-03", "2019-06-28", ["size", "beta"])
    assert list(got.columns) == ["size", "beta"]
    assert len(got) <= len(codes) * len(velmio.get_trading_dates("2019-06-03", "2019-06-28"))


def test_style_exposures_missing_dates_and_unknown_codes(market, raw):
    have = set(pd.to_datetime(raw("SELECT DISTINCT date FROM style_exposures").date))
    missing = [d for d in market["calendar"] if d not in have]
    assert missing
    assert velmio.get_style_factor_exposure(market["steady"], missing[0], missing[0]) is None
    assert velmio.get_style_factor_exposure(["000000.XXXX"], "2019-06-03", "2019-06-28") is None
    with pytest.raises(ValueError):
        velmio.get_style_factor_exposure(market["steady"], "2019-06-03", "2019-06-28", ["value"])


def test_st_days_answer_every_requested_code(market, raw):
    periods = raw("SELECT order_book_id, start_date, end_date FROM st_periods ORDER BY 1")
    code, start = periods.order_book_id[0], pd.Timestamp(periods.start_date[0])
    day = max(start, market["calendar"][0])
    d = int(day.strftime("%Y%m%d"))
    before = int(velmio.get_previous_trading_date(day).strftime("%Y%m%d"))
    codes = [market["steady"][0], code, "000000.XXXX"]
    client = velmio.client.get_client()
    got = client.execute("get_st_days", codes, d, d)
    assert set(got) == set(codes)
    assert got[code] == [d] and not got[market["steady"][0]] and not got["000000.XXXX"]
    if start > market["calendar"][0]:
        assert not client.execute("get_st_days", [code], before, before)[code]


def test_suspended_days_match_the_zero_volume_days(market):
    codes = market["steady"][:10] + [market["suspended"], "000000.XXXX", market["steady"][0]]
    got = velmio.client.get_client().execute("get_suspended_days", codes, 20190101, 20201231)
    volume = velmio.get_price(
        codes, "2019-01-01", "2020-12-31", fields="volume", adjust_type="none"
    )
    for code in codes:
        want = (
            []
            if code not in volume
            else [int(d.strftime("%Y%m%d")) for d in volume.index[volume[code] == 0]]
        )
        assert got[code] == want
    assert got[market["suspended"]]


def test_unknown_server_method(velmio_store):
    with pytest.raises(ValueError):
        velmio.client.get_client().execute("get_everything", ["600003.XSHG"])
