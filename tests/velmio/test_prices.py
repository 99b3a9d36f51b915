"""get_price: the caller's forms, the dense grid, adjustment and None cases."""

import numpy as np
import pandas as pd
import pytest

import velmio
from velmio import sample

START, END = "2019-06-03", "2019-07-31"


def _codes(market, n=4):
    return market["steady"][:n]


@pytest.mark.parametrize(
    "one_code, fields, expect_df, shape",
    [
        (False, ["open", "close", "high", "low", "volume"], True, "stacked"),
        (True, "close", True, "stacked"),
        (False, "close", True, "stacked"),
        (True, "volume", False, "series"),
        (True, ["close", "volume"], False, "date_by_field"),
        (False, "close", False, "date_by_code"),
        (False, ["close", "volume"], False, "stacked"),
    ],
)
def test_forms(market, one_code, fields, expect_df, shape):
    codes = _codes(market)
    ids = codes[0] if one_code else codes
    got = velmio.get_price(
        ids, START, END, frequency="1d", adjust_type="post", fields=fields, expect_df=expect_df
    )
    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    names = [fields] if isinstance(fields, str) else fields
    wanted_codes = [ids] if one_code else sorted(codes)
    if shape == "stacked":
        assert isinstance(got, pd.DataFrame)
        assert got.index.names == ["order_book_id", "date"]
        assert got.index.equals(pd.MultiIndex.from_product([wanted_codes, dates]))
        assert got.index.levels[1].dtype == "datetime64[ns]"
        assert list(got.columns) == names
        assert (got.dtypes == np.float64).all()
    elif shape == "series":
        assert isinstance(got, pd.Series) and got.name == fields
        assert got.index.equals(dates) and got.index.name == "date" and got.dtype == np.float64
    elif shape == "date_by_field":
        assert list(got.columns) == names and got.index.equals(dates)
        assert (got.dtypes == np.float64).all()
    else:
        assert list(got.columns) == wanted_codes and got.columns.name == "order_book_id"
        assert got.index.equals(dates) and got.index.name == "date"


def test_forms_agree_on_values(market):
    codes = _codes(market)
    stacked = velmio.get_price(
        codes, START, END, fields=["close"], adjust_type="post", expect_df=True
    )
    wide = velmio.get_price(codes, START, END, fields="close", adjust_type="post")
    pd.testing.assert_frame_equal(stacked["close"].unstack("order_book_id"), wide)
    one = velmio.get_price(codes[1], START, END, fields="close", adjust_type="post")
    np.testing.assert_array_equal(one.to_numpy(), wide[codes[1]].to_numpy())


def test_dense_grid_covers_every_known_code_and_date(market):
    codes = [
        market["inside"],
        market["delisted"],
        market["not_listed"],
        "000000.XXXX",
        market["steady"][0],
    ]
    got = velmio.get_price(
        codes,
        "2019-01-01",
        "2020-12-31",
        fields=["close", "volume", "total_turnover", "num_trades"],
        adjust_type="none",
        expect_df=True,
    )
    known = sorted(c for c in codes if c != "000000.XXXX")
    assert got.index.equals(pd.MultiIndex.from_product([known, market["calendar"]]))
    # Outside the listed life: no trading and no price.
    for code, outside in (
        (market["inside"], lambda d: d < market["inside_listed"]),
        (market["delisted"], lambda d: d >= market["delisted_on"]),
        (market["not_listed"], lambda d: True),
    ):
        rows = got.loc[code]
        out = rows[[outside(d) for d in rows.index]]
        assert len(out) > 0
        assert out["close"].isna().all()
        assert (out[["volume", "total_turnover", "num_trades"]] == 0.0).all().all()
        inside = rows.drop(out.index)
        assert inside["close"].notna().all()


def test_a_suspended_day_keeps_the_previous_close_and_trades_nothing(market):
    code, d = market["suspended"], market["suspended_day"]
    prev = velmio.get_previous_trading_date(d)
    got = velmio.get_price(
        code,
        prev,
        d,
        fields=["open", "high", "low", "close", "volume", "total_turnover", "num_trades"],
        adjust_type="none",
    )
    assert (got.loc[d, ["volume", "total_turnover", "num_trades"]] == 0.0).all()
    assert (got.loc[d, ["open", "high", "low", "close"]] == got.loc[prev, "close"]).all()


def test_post_adjustment_is_continuous_across_a_bonus_issue(market):
    code, ex = market["split"], market["split_day"]
    before = velmio.get_previous_trading_date(ex)
    fields = ["open", "high", "low", "close", "volume", "total_turnover", "num_trades"]
    raw = velmio.get_price(code, before, ex, fields=fields, adjust_type="none")
    post = velmio.get_price(code, before, ex, fields=fields, adjust_type="post")
    postv = velmio.get_price(code, before, ex, fields=fields, adjust_type="post_volume")
    raw_change = raw.loc[ex, "close"] / raw.loc[before, "close"] - 1
    post_change = post.loc[ex, "close"] / post.loc[before, "close"] - 1
    assert raw_change < -0.4  # two shares for one: the raw price halves
    assert abs(post_change) <= 0.1 + 1e-9  # within the daily limit
    # Volume: only post_volume adjusts it; turnover and trade counts never change.
    assert (post["volume"] == raw["volume"]).all()
    np.testing.assert_allclose(postv["volume"] * (post["close"] / raw["close"]), raw["volume"])
    for frame in (post, postv):
        assert (
            (frame[["total_turnover", "num_trades"]] == raw[["total_turnover", "num_trades"]])
            .all()
            .all()
        )
    # Turnover over post-adjusted volume is a post-adjusted average price.
    vwap = postv["total_turnover"] / postv["volume"]
    assert ((vwap >= postv["low"] - 1e-6) & (vwap <= postv["high"] + 1e-6)).all()


def test_post_equals_raw_before_the_first_corporate_action(market):
    code = market["split"]
    first = market["first_action"][code]
    before = velmio.get_previous_trading_date(first)
    raw = velmio.get_price(code, "2019-01-01", before, fields=["open", "close"], adjust_type="none")
    post = velmio.get_price(
        code, "2019-01-01", before, fields=["open", "close"], adjust_type="post"
    )
    pd.testing.assert_frame_equal(raw, post)


@pytest.mark.parametrize(
    "ids, start, end",
    [
        (["000000.XXXX"], START, END),  # unknown code
        ([], START, END),
        ("600003.XSHG", "2019-01-05", "2019-01-06"),  # a weekend
        ("600003.XSHG", "2010-01-01", "2010-12-31"),  # before the data
        ("600003.XSHG", "2021-01-04", "2021-01-04"),  # after the newest bar
        ("600003.XSHG", END, START),
    ],
)
def test_none_when_nothing_is_there(velmio_store, ids, start, end):
    assert velmio.get_price(ids, start, end, fields="volume") is None


@pytest.mark.parametrize(
    "kwargs",
    [
        {"fields": "vwap"},
        {"fields": ["close", "amount"]},
        {"adjust_type": "pre"},
        {"frequency": "1m"},
    ],
)
def test_bad_arguments(velmio_store, kwargs):
    with pytest.raises(ValueError):
        velmio.get_price("600003.XSHG", START, END, **kwargs)


@pytest.fixture(scope="module")
def unpublished_store(tmp_path_factory):
    """A store whose calendar carries one date beyond the newest bar."""
    path = tmp_path_factory.mktemp("unpublished") / "store.duckdb"
    sample.build(path, stocks=12, start="2019-01-01", end="2019-07-31", seed=3, unpublished_days=1)
    return path


def test_volume_is_none_exactly_when_the_day_is_not_published(unpublished_store, other_store):
    other_store(unpublished_store)
    latest = velmio.get_latest_trading_date()
    before = velmio.get_previous_trading_date(latest)
    assert velmio.get_trading_dates(before, latest) == [before, latest]
    code = velmio.all_instruments("CS", date=latest).order_book_id[0]
    assert velmio.get_price(code, latest, latest, fields="volume") is None
    assert velmio.get_price(code, before, before, fields="volume") is not None
    # Wider requests end at the newest published bar.
    got = velmio.get_price([code], "2019-07-01", latest, fields="close", expect_df=True)
    assert got.index.get_level_values("date").max() == before
