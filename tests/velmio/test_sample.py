"""The sample market behaves like a market: limits, listings, the planted effect."""

import numpy as np
import pandas as pd
import pytest

import velmio
from velmio import sample


def test_daily_moves_stay_within_the_price_limits(market):
    codes = market["steady"] + [market["inside"], market["delisted"]]
    post = velmio.get_price(codes, "2019-01-01", "2020-12-31", fields="close", adjust_type="post")
    change = (post / post.shift(1) - 1).iloc[1:]
    st = velmio.client.get_client().execute("get_st_days", codes, 20190101, 20201231)
    for code in codes:
        moves = change[code].dropna()
        on_st = moves.index.isin(pd.to_datetime([str(d) for d in st[code]]))
        first_day = moves.index == pd.Timestamp(velmio.instruments(code).listed_date)
        limit = np.where(on_st, 0.05, np.where(first_day, 0.44, 0.10))
        # Prices are on a 0.01 tick: a limit price may round past the percentage.
        assert (moves.abs() <= limit + 0.002).all(), code
    assert (change.abs() > 0.095).any().any()  # limit moves happen


def test_a_new_listing_runs_up_at_one_price(market):
    code, listed = market["inside"], market["inside_listed"]
    bars = velmio.get_price(
        code,
        listed,
        velmio.trading_date_offset(listed, 12),
        fields=["open", "high", "low", "close"],
        adjust_type="none",
    )
    first = bars.iloc[0]
    assert first.close == pytest.approx(first.open / 1.2 * 1.44, abs=0.011)
    following = bars.iloc[1:]
    one_price = (following.nunique(axis=1) == 1) & (
        following.close > following.close.shift(1).fillna(first.close)
    )
    assert one_price.iloc[0] and one_price.sum() >= 2


def test_every_source_classifies_every_stock_in_chinese(market):
    stocks = market["steady"]
    for source in ("sws", "citics", "citics_2019", "jy"):
        names = velmio.get_instrument_industry(
            stocks, source=source, date="2020-06-30"
        ).first_industry_name
        assert names.notna().all()
        assert names.str.contains(r"^[\u4e00-\u9fff]+$").all()


@pytest.fixture(scope="module")
def medium_store(tmp_path_factory):
    path = tmp_path_factory.mktemp("medium") / "store.duckdb"
    sample.build(path, stocks=300, start="2017-01-01", end="2020-12-31", seed=11)
    return path


def _monthly_rank_ic(factor, close, volume, step=21):
    forward = close.shift(-step) / close - 1
    ics = []
    for i in range(250, len(close) - step, step):
        ok = factor.iloc[i].notna() & forward.iloc[i].notna() & (volume.iloc[i] > 0)
        ics.append(np.corrcoef(factor.iloc[i][ok].rank(), forward.iloc[i][ok].rank())[0, 1])
    return np.array(ics)


def test_the_planted_field_predicts_next_month_returns(medium_store, other_store):
    other_store(medium_store)
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    prices = velmio.get_price(
        codes,
        "2017-01-01",
        "2020-12-31",
        fields=["close", "volume"],
        adjust_type="post",
        expect_df=True,
    )
    close, volume = prices["close"].unstack("order_book_id"), prices["volume"].unstack(
        "order_book_id"
    )
    growth = velmio.get_factor(codes, "inc_revenue", "2017-01-01", "2020-12-31")[
        "inc_revenue"
    ].unstack("order_book_id")
    noise = pd.DataFrame(
        np.random.default_rng(5).standard_normal(close.shape),
        index=close.index,
        columns=close.columns,
    )

    planted = _monthly_rank_ic(growth.reindex(close.index), close, volume)
    control = _monthly_rank_ic(noise, close, volume)
    t = planted.mean() / planted.std() * np.sqrt(len(planted))
    assert 0.02 < planted.mean() < 0.08 and t > 3
    assert abs(control.mean()) < 0.02
