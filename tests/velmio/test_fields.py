"""get_factor: shape, point-in-time values, None cases."""

import numpy as np
import pandas as pd
import pytest

import velmio
from velmio import sample
from velmio.schema import BAR_FIELDS

START, END = "2019-03-01", "2019-09-30"


@pytest.mark.parametrize(
    "field", ["market_cap", "capital", "pe_ratio", "inc_revenue", "num_trades"]
)
def test_shape_of_a_field(market, field):
    codes = market["steady"][:5] + ["000000.XXXX"]
    got = velmio.get_factor(codes, field, START, END, universe=None, expect_df=True)
    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    assert got.index.names == ["order_book_id", "date"]
    assert got.index.equals(pd.MultiIndex.from_product([sorted(codes[:5]), dates]))
    assert got.index.levels[1].dtype == "datetime64[ns]"
    assert list(got.columns) == [field] and got[field].dtype == np.float64
    # What the engine does with it: one column per code, one row per date.
    table = got[field].unstack("order_book_id")
    assert list(table.columns) == sorted(codes[:5]) and table.index.equals(dates)


@pytest.mark.parametrize("universe", ["all", "000300.XSHG", "whatever"])
def test_universe_is_accepted_and_does_not_filter(market, universe):
    codes = market["steady"][:5]
    plain = velmio.get_factor(codes, "market_cap", START, END)
    pd.testing.assert_frame_equal(
        velmio.get_factor(codes, "market_cap", START, END, universe=universe), plain
    )


def test_market_cap_for_one_date_as_the_analysis_reads_it(market):
    codes = market["steady"][:6]
    got = velmio.get_factor(codes, "market_cap", "2019-06-03", "2019-06-03", expect_df=True)
    series = got["market_cap"].droplevel("date")
    assert list(series.index) == sorted(codes) and series.notna().all()


@pytest.mark.parametrize(
    "codes, field, start, end",
    [
        (["600003.XSHG"], "no_such_field", START, END),
        (["000000.XXXX"], "market_cap", START, END),
        ([], "market_cap", START, END),
        (["600003.XSHG"], "market_cap", "2010-01-01", "2010-12-31"),
        (["600003.XSHG"], "market_cap", "2019-01-05", "2019-01-06"),
    ],
)
def test_none_when_the_store_holds_nothing(velmio_store, codes, field, start, end):
    assert velmio.get_factor(codes, field, start, end) is None


def test_none_for_codes_outside_their_listed_life(market):
    assert velmio.get_factor([market["not_listed"]], "market_cap", START, END) is None


def _point_in_time(rows, dates):
    """Reference: each trading date takes the last value stored on or before it."""
    last = np.searchsorted(rows.date.to_numpy(), dates.to_numpy(), side="right") - 1
    values = rows.value.to_numpy(dtype=float)
    return np.where(last >= 0, values[np.maximum(last, 0)], np.nan)


@pytest.mark.parametrize("field", ["inc_revenue", "book_value_per_share", "capital"])
def test_stored_values_hold_until_the_next_one(market, raw, field):
    codes = market["steady"][:6] + [market["split"]]
    got = velmio.get_factor(codes, field, "2019-01-01", "2020-12-31")
    for code in codes:
        rows = raw(
            "SELECT date, value FROM field_values WHERE field = ? AND order_book_id = ? ORDER BY date",
            field,
            code,
        )
        rows["date"] = pd.to_datetime(rows.date)
        series = got.loc[code, field]
        np.testing.assert_allclose(
            series.to_numpy(), _point_in_time(rows, series.index), err_msg=code
        )


def test_announcements_on_closed_days_take_effect_on_the_next_trading_day(market, raw):
    rows = raw(
        "SELECT order_book_id, date, value FROM field_values WHERE field = 'inc_revenue' "
        "AND dayofweek(date) IN (0, 6) AND date >= '2019-02-01' AND date <= '2020-12-01' "
        "AND order_book_id IN (SELECT unnest(?)) ORDER BY date LIMIT 1",
        market["steady"],
    )
    code, weekend, value = rows.order_book_id[0], pd.Timestamp(rows.date[0]), rows.value[0]
    monday = velmio.trading_date_offset(weekend, 1)
    friday = velmio.trading_date_offset(weekend, -1)
    got = velmio.get_factor(code, "inc_revenue", friday, monday)
    assert got.loc[(code, monday), "inc_revenue"] == value
    assert got.loc[(code, friday), "inc_revenue"] != value


def test_capital_changes_on_the_bonus_issue(market):
    code, ex = market["split"], market["split_day"]
    got = velmio.get_factor(code, "capital", velmio.get_previous_trading_date(ex), ex)
    before, after = got["capital"].to_numpy()
    assert after == pytest.approx(2 * before, rel=1e-6)


def test_values_stop_at_the_delisting(market):
    code, gone = market["delisted"], market["delisted_on"]
    got = velmio.get_factor(code, "market_cap", "2019-01-01", "2020-12-31")["market_cap"].droplevel(
        0
    )
    assert got[got.index < gone].notna().all()
    assert got[got.index >= gone].isna().all()


def test_bar_fields_are_answered_raw(market):
    codes = market["steady"][:3]
    got = velmio.get_factor(codes, "num_trades", START, END)
    want = velmio.get_price(
        codes, START, END, fields=["num_trades"], adjust_type="none", expect_df=True
    )
    pd.testing.assert_frame_equal(got, want)


def test_date_by_code_form(market):
    codes = market["steady"][:3]
    wide = velmio.get_factor(codes, "pb_ratio", START, END, expect_df=False)
    stacked = velmio.get_factor(codes, "pb_ratio", START, END)
    pd.testing.assert_frame_equal(wide, stacked["pb_ratio"].unstack("order_book_id"))


def test_factor_names_are_the_documented_fields(velmio_store):
    names = velmio.get_all_factor_names()
    assert {"market_cap", "capital", "num_trades"} <= set(names)
    assert set(names) == set(sample.STORED_FIELDS) | set(BAR_FIELDS)
    assert names == sorted(names)
