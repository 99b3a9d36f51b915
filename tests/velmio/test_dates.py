"""Date normalisation and the trading calendar."""

import datetime

import numpy as np
import pandas as pd
import pytest

import velmio
from velmio.validators import ensure_date_int


@pytest.mark.parametrize(
    "value",
    [
        "2020-01-03",
        "20200103",
        "2020-01-03 14:30:00",
        20200103,
        np.int64(20200103),
        datetime.date(2020, 1, 3),
        datetime.datetime(2020, 1, 3, 23, 59, 59),
        pd.Timestamp("2020-01-03 09:31"),
        np.datetime64("2020-01-03T10:00:00.123456789"),
        np.datetime64("2020-01-03", "D"),
    ],
)
def test_every_date_form_gives_the_day(value):
    assert ensure_date_int(value) == 20200103


@pytest.mark.parametrize(
    "value",
    [
        "2020/01/03",
        "2020-1-3",
        "2020-01-03T10:00:00",
        " 20200103",
        "20200132",
        "2020-02-30",
        "",
        20201301,
        2020013,
        20200103.0,
        True,
        None,
        pd.NaT,
        np.datetime64("NaT"),
        [20200103],
        # the trading day of a time in a time zone depends on the market's zone
        pd.Timestamp("2020-01-03 23:00", tz="Asia/Shanghai"),
        datetime.datetime(2020, 1, 3, tzinfo=datetime.timezone.utc),
    ],
)
def test_anything_else_is_refused_naming_the_value(value):
    with pytest.raises(ValueError) as err:
        ensure_date_int(value)
    assert repr(value) in str(err.value)


@pytest.fixture(scope="module")
def calendar(velmio_store):
    days = velmio.get_trading_dates("1990-01-01", "2100-01-01")
    return pd.DatetimeIndex(days)


def test_trading_dates_are_midnight_timestamps_in_order(calendar, velmio_store):
    days = velmio.get_trading_dates("2019-01-01", "2019-02-28")
    assert isinstance(days, list) and days
    assert all(isinstance(d, pd.Timestamp) and d == d.normalize() for d in days)
    assert days == sorted(days)
    assert pd.to_datetime(days).dtype == "datetime64[ns]"
    # Weekends and the New Year holiday are closed.
    assert all(d.weekday() < 5 for d in days)
    assert pd.Timestamp("2019-01-01") not in days


@pytest.mark.parametrize(
    "start, end",
    [
        ("2019-03-01", "2019-03-31"),
        (20190301, 20190331),
        (datetime.date(2019, 3, 1), datetime.datetime(2019, 3, 31, 18, 0)),
        (pd.Timestamp("2019-03-01"), np.datetime64("2019-03-31T23:59:59")),
        ("2019-03-01 00:00:00", "20190331"),
    ],
)
def test_date_forms_select_the_same_range(velmio_store, start, end):
    days = velmio.get_trading_dates(start, end)
    assert days[0] == pd.Timestamp("2019-03-01") and days[-1] == pd.Timestamp("2019-03-29")


def test_empty_and_outside_ranges(velmio_store):
    assert velmio.get_trading_dates("2019-01-05", "2019-01-06") == []  # a weekend
    assert velmio.get_trading_dates("2019-03-10", "2019-03-01") == []
    assert velmio.get_trading_dates("2010-01-01", "2010-12-31") == []


def test_latest_trading_date_is_the_last_calendar_date(calendar):
    latest = velmio.get_latest_trading_date()
    assert latest == calendar[-1] and isinstance(latest, pd.Timestamp)


@pytest.mark.parametrize(
    "date, expected",
    [
        ("2019-01-07", "2019-01-04"),  # Monday -> Friday
        ("2019-01-05", "2019-01-04"),  # Saturday -> Friday
        ("2019-02-11", "2019-02-01"),  # after the New Year holiday
        ("2030-01-01", "2020-12-31"),  # after the calendar: its last date
        ("2019-01-02", "2019-01-02"),  # nothing before: clamped to the first date
        ("2000-01-01", "2019-01-02"),
    ],
)
def test_previous_trading_date(velmio_store, date, expected):
    assert velmio.get_previous_trading_date(date) == pd.Timestamp(expected)


@pytest.mark.parametrize(
    "date, n, expected",
    [
        ("2019-01-07", 0, "2019-01-07"),
        ("2019-01-07", 1, "2019-01-08"),
        ("2019-01-07", -1, "2019-01-04"),
        ("2019-01-07", -5, "2018-12-28"),  # clamped: the calendar starts 2019-01-02
        ("2019-01-05", -1, "2019-01-04"),  # Saturday: back from Monday
        ("2019-01-05", 1, "2019-01-07"),  # Saturday: forward from Friday
        ("2019-01-05", 0, "2019-01-04"),
        ("2020-12-30", 5, "2020-12-31"),  # clamped at the end
        ("2010-01-01", -3, "2019-01-02"),
        ("2030-01-01", -1, "2020-12-31"),
    ],
)
def test_trading_date_offset_clamps_to_the_calendar(calendar, date, n, expected):
    got = velmio.trading_date_offset(date, n)
    want = pd.Timestamp(expected)
    assert got == (calendar[0] if want < calendar[0] else want)


def test_offset_counts_trading_days(calendar):
    start = calendar[100]
    assert velmio.trading_date_offset(start, -37) == calendar[63]
    assert velmio.trading_date_offset(start.strftime("%Y%m%d"), 37) == calendar[137]
