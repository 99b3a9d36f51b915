"""The engine against the real client on the small sample market."""

import warnings

import numpy as np
import pandas as pd
import pytest
import velmio
from velmio import sample

from ostrel import RANK, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.interface import UserDefinedLeafFactor

START, END = "2020-03-02", "2020-06-30"


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()


def traded_long(codes, start, end, fields):
    """The long price frame restricted to traded days, as a reader would write it."""
    px = velmio.get_price(codes, start, end, frequency="1d", adjust_type="post_volume",
                          fields=fields, expect_df=True)
    return px[px["volume"] > 0]


def test_price_expression_matches_a_direct_computation(codes):
    table = execute_factor(Factor("close") / Factor("open") - 1, codes, START, END)
    px = traded_long(codes, START, END, ["open", "close", "volume"])
    expected = (px["close"] / px["open"] - 1).unstack("order_book_id")
    expected = expected.reindex(index=table.index, columns=codes)
    assert list(table.columns) == codes
    assert table.index[0] == pd.Timestamp(START) and table.index[-1] == pd.Timestamp(END)
    pd.testing.assert_frame_equal(table, expected, check_names=False, check_freq=False)
    assert table.notna().to_numpy().mean() > 0.5


def test_look_back_counts_traded_days(codes):
    # Yesterday's close on traded days: the previous traded day's close, also
    # across suspensions; the window reaches back before the start.
    from ostrel import REF

    table = execute_factor(REF(Factor("close"), 1), codes, START, END)
    px = traded_long(codes, "2019-06-01", END, ["close", "volume"])
    expected = px["close"].groupby(level="order_book_id").shift(1).unstack("order_book_id")
    expected = expected.reindex(index=table.index, columns=codes)
    pd.testing.assert_frame_equal(table, expected, check_names=False, check_freq=False)


def test_stored_field_expression(codes):
    table = execute_factor(Factor("market_cap") * 1, codes[:10], START, END)
    raw = execute_factor(Factor("market_cap"), codes[:10], START, END)
    px = traded_long(codes[:10], START, END, ["volume"])
    traded = px["volume"].unstack("order_book_id").reindex(index=table.index, columns=codes[:10]) > 0
    pd.testing.assert_frame_equal(table, raw.where(traded).reindex(columns=codes[:10]),
                                  check_names=False, check_freq=False)


def test_index_universe_blanks_cross_sectional_inputs(codes):
    members = velmio.index_components("000300.XSHG", start_date=START, end_date=END)
    table = execute_factor(RANK(Factor("close")), codes, START, END, universe="000300.XSHG")
    for day in (pd.Timestamp(START), pd.Timestamp(END)):
        outside = [c for c in codes if c not in members[day]]
        assert table.loc[day, outside].isna().all()
        assert table.loc[day, members[day]].notna().any()


def test_user_defined_leaf_through_the_real_calendar(codes):
    def ones(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        return pd.DataFrame(1.0, index=dates, columns=order_book_ids)

    table = execute_factor(UserDefinedLeafFactor("ones", ones) + 0, codes[:5], START, END)
    assert set(np.unique(table.to_numpy()[~np.isnan(table.to_numpy())])) == {1.0}


def test_unpublished_last_day_caps_the_run(tmp_path):
    path = tmp_path / "late.duckdb"
    sample.build(path, stocks=12, start="2020-01-01", end="2020-08-31", seed=3, unpublished_days=1)
    previous = velmio.set_store(path)
    try:
        ids = velmio.all_instruments("CS").order_book_id.tolist()
        latest = pd.Timestamp(velmio.get_latest_trading_date())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            table = execute_factor(Factor("close") + 0, ids, "2020-08-03", latest)
        assert table.index[-1] == pd.Timestamp(velmio.get_previous_trading_date(latest))
        assert [str(w.message).startswith("volumes at") for w in caught] == [True]
    finally:
        velmio.set_store(previous)


@pytest.mark.parametrize("field", ["market_cap", "pe_ratio"])
def test_stored_field_fetch_is_the_unstacked_answer(codes, field):
    from ostrel.engine_v2.brenlow import _ensure_data_frame_get_factor

    answer = velmio.get_factor(codes, field, START, END, expect_df=True)
    expected = answer[field].unstack("order_book_id")
    got = _ensure_data_frame_get_factor(codes, field, START, END)
    pd.testing.assert_frame_equal(got, expected, check_freq=False)


@pytest.mark.parametrize("container", [list, tuple, pd.Index], ids=["list", "tuple", "Index"])
def test_user_leaves_that_reorder_their_codes_move_no_column(codes, container):
    # Each function reverses the list it is given before reading its prices
    # in that order: the table is still labelled by the codes asked for, the
    # caller's codes are left as they were, and two leaves of one run each
    # get a list of their own, in the order asked for.
    asked = codes[:2] + codes[40:44]
    given = []

    def reading(field):
        def read(order_book_ids, start_date, end_date):
            given.append((order_book_ids, list(order_book_ids)))
            order_book_ids.reverse()
            return velmio.get_price(order_book_ids, start_date, end_date, fields=field)

        read.__name__ = field
        return UserDefinedLeafFactor(field, read)

    callers = container(asked)
    factor = reading("close") / reading("open")
    table = execute_factor(factor, callers, START, END)
    expected = execute_factor(Factor("close") / Factor("open"), asked, START, END)
    pd.testing.assert_frame_equal(table, expected)
    assert list(callers) == asked
    assert [seen for _, seen in given] == [asked, asked]
    objects = [id(obj) for obj, _ in given]
    assert len(set(objects)) == 2 and id(callers) not in objects


def test_volume_is_the_stored_volume_over_the_adjustment_factor(codes):
    # What the README says for checking a figure: the engine's prices are
    # post-adjusted and its volume is divided by the same factor, so price
    # times volume is the stored close times the stored volume; velmio's
    # default "post" read leaves the volume raw.  Only stocks with an
    # adjustment tell the two apart.
    fields = ["close", "volume"]
    raw = velmio.get_price(codes, START, END, fields=fields, adjust_type="none", expect_df=True)
    post = velmio.get_price(codes, START, END, fields=fields, adjust_type="post", expect_df=True)
    factor = (post["close"] / raw["close"]).unstack("order_book_id")
    adjusted = factor.columns[(factor > 1.001).any()].tolist()[:20]
    assert len(adjusted) >= 5
    close = execute_factor(Factor("close"), adjusted, START, END)
    volume = execute_factor(Factor("volume"), adjusted, START, END)

    def stored(field, frame=raw):
        return frame[field].unstack("order_book_id").reindex(index=volume.index, columns=adjusted)

    traded = stored("volume") > 0
    expected = (stored("volume") / factor.reindex(index=volume.index, columns=adjusted))
    np.testing.assert_allclose(volume[traded], expected[traded], rtol=1e-12)
    np.testing.assert_allclose((close * volume)[traded],
                               (stored("close") * stored("volume"))[traded], rtol=1e-12)
    pd.testing.assert_frame_equal(stored("volume", post), stored("volume"))
    assert (volume[traded] < stored("volume")[traded] * 0.999).any().any()
