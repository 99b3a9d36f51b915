import numpy as np
import pandas as pd
import pytest

from ostrel.engine_v2 import brenlow as B
from ostrel.exception import InvalidUserFactor, OstrelDataUnavailable
from ostrel.interface import UserDefinedLeafFactor
from ostrel.leaf import Factor

DATES = pd.to_datetime(["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"])
F = Factor


def names(leaves):
    return [leaf.name for leaf in leaves]


@pytest.mark.parametrize(
    "leaves, volume, adjusted, unadjusted",
    [
        ([], "volume_unadjusted", [], ["volume_unadjusted"]),
        (["close"], "volume", ["close", "volume"], []),
        (["close", "total_turnover"], "volume", ["close", "total_turnover", "volume"], []),
        (["close_unadjusted"], "volume_unadjusted", [], ["close_unadjusted", "volume_unadjusted"]),
        (["volume", "open_unadjusted"], "volume", ["volume"], ["open_unadjusted"]),
        (["close", "close_unadjusted", "num_trades"], "volume_unadjusted", ["close"],
         ["close_unadjusted", "volume_unadjusted", "num_trades"]),
        (["num_trades"], "volume_unadjusted", [], ["volume_unadjusted", "num_trades"]),
        (["pe_ratio", "market_cap"], "volume_unadjusted", [], ["volume_unadjusted"]),
    ],
)
def test_price_request_plan(leaves, volume, adjusted, unadjusted):
    v, adj, unadj = B._allocate_price_call([F(n) for n in leaves])
    assert v.name == volume
    assert names(adj) == adjusted and names(unadj) == unadjusted


def test_price_sets():
    assert len(B.PRICING_FACTORS) == 12
    assert B.VOLUME_FACTOR is F("volume")
    assert B.UNADJUSTED_FIELD_MAPPING == {
        "open_unadjusted": "open", "close_unadjusted": "close", "high_unadjusted": "high",
        "low_unadjusted": "low", "volume_unadjusted": "volume",
        "total_turnover": "total_turnover", "num_trades": "num_trades",
    }
    assert B.ThreadingBrenlow.pool is B.ThreadingBrenlow.pool
    assert B.ThreadingBrenlow.pool._processes == 4


def context(leaves, ids=("A", "B", "C", "D"), universe=None):
    return B.ThreadingBrenlow([F(n) for n in leaves], list(ids), DATES[0], DATES[-1],
                              universe=universe)


def test_tables_are_placed_on_the_run_grid(fake):
    # Nobody but A has a row on the first day; B lists on day 3; D is unknown.
    ctx = context(["close", "pe_ratio"])
    assert ctx.ndays == 5 and list(ctx.index) == list(DATES)
    # one adjusted request carrying volume, made on the calling thread
    price_calls = [c for c in fake.calls if c[0] == "get_price"]
    assert price_calls == [("get_price", ["A", "B", "C", "D"], DATES[0], DATES[-1],
                            "post_volume", ["close", "volume"])]
    expected_masks = {
        "A": [1, 1, 1, 1, 1], "B": [0, 0, 1, 1, 1], "C": [1, 0, 1, 0, 1], "D": [0, 0, 0, 0, 0],
    }
    for code, expected in expected_masks.items():
        np.testing.assert_array_equal(ctx.get_mask_for(code), np.array(expected, bool))
    np.testing.assert_array_equal(ctx.get_factor_value(F("close"), "B"), [20, 21, 22])
    np.testing.assert_array_equal(ctx.get_factor_value(F("close"), "C"), [30, 31, 32])
    np.testing.assert_array_equal(ctx.get_factor_value(F("pe_ratio"), "C"), [6, 8, 10])
    # no column for the instrument: NaN on each traded day
    assert np.isnan(ctx.get_factor_value(F("pe_ratio"), "B")).all()
    assert len(ctx.get_factor_value(F("pe_ratio"), "B")) == 3
    assert ctx.get_factor_value(F("close"), "D").shape == (0,)


def test_an_answer_without_its_first_dates_stays_on_its_days(fake):
    # Only B is requested: the price answer has no row for the first two dates.
    ctx = context(["close"], ids=["B"])
    np.testing.assert_array_equal(ctx.get_mask_for("B"), [0, 0, 1, 1, 1])
    np.testing.assert_array_equal(ctx.get_factor_value(F("close"), "B"), [20, 21, 22])


def test_adjusted_and_unadjusted_answers_with_different_dates(fake):
    # The unadjusted answer lacks day 2. Traded days come from its volume here
    # (the adjusted request carries no volume), so day 2 is not traded, and no
    # table may shift day 3's values onto day 2.
    fake.unadjusted_gaps = [DATES[1]]
    ctx = context(["close", "close_unadjusted"], ids=["A"])
    assert [c[4] for c in fake.calls if c[0] == "get_price"] == ["post_volume", "none"]
    np.testing.assert_array_equal(ctx.get_mask_for("A"), [1, 0, 1, 1, 1])
    for leaf in ("close", "close_unadjusted"):
        np.testing.assert_array_equal(ctx.get_factor_value(F(leaf), "A"), [10, 12, 13, 14])


def test_values_reach_kernels_as_float_arrays(fake):
    ctx = context(["close"])
    v = ctx.get_factor_value(F("close"), "A")
    assert type(v) is np.ndarray and v.dtype == np.float64


def test_mask_cache_holds_the_last_instrument(fake):
    ctx = context(["close"])
    a = ctx.get_mask_for("A")
    assert ctx.get_mask_for("A") is a
    ctx.get_mask_for("B")
    again = ctx.get_mask_for("A")
    assert again is not a
    np.testing.assert_array_equal(again, a)


@pytest.mark.parametrize(
    "field, error",
    [
        (None, "factor pe_ratio@2020-01-08 not available"),
        (pd.DataFrame(), "factor pe_ratio@2020-01-08 not available"),
        (pd.DataFrame({"A": [1.0, 2.0]}, index=DATES[:2]), "factor pe_ratio@2020-01-08 not available"),
    ],
)
def test_unavailable_fields_fail_on_every_read(fake, field, error):
    fake.fields["pe_ratio"] = field
    ctx = context(["close", "pe_ratio"])
    for code in ("A", "C"):
        with pytest.raises(OstrelDataUnavailable) as info:
            ctx.get_factor_value(F("pe_ratio"), code)
        assert info.value.args == (error,)


def test_a_worker_error_is_raised_on_every_read(fake):
    fake.fields["pe_ratio"] = KeyError("boom")
    ctx = context(["close", "pe_ratio"])
    for _ in range(2):
        with pytest.raises(KeyError, match="boom"):
            ctx.get_factor_value(F("pe_ratio"), "A")


def test_construction_does_not_wait_for_stored_fields(fake, threading_event):
    fake.gate = threading_event
    ctx = context(["close", "pe_ratio"])
    assert not threading_event.is_set()  # still fetching
    threading_event.set()
    np.testing.assert_array_equal(ctx.get_factor_value(F("pe_ratio"), "A"), [1, 2, 3, 4, 5])


def test_user_leaf_loads_on_the_pool(fake):
    def mine(order_book_ids, start_date, end_date):
        return pd.DataFrame(
            np.arange(10.0).reshape(5, 2), index=DATES, columns=["C", "A"])

    leaf = UserDefinedLeafFactor("mine", mine)
    ctx = B.ThreadingBrenlow([F("close"), leaf], ["A", "C"], DATES[0], DATES[-1])
    np.testing.assert_array_equal(ctx.get_factor_value(leaf, "A"), [1, 3, 5, 7, 9])
    np.testing.assert_array_equal(ctx.get_factor_value(leaf, "C"), [0, 4, 8])


def test_user_leaf_error_reaches_the_reader(fake):
    def bad(order_book_ids, start_date, end_date):
        return None

    leaf = UserDefinedLeafFactor("bad", bad)
    ctx = B.ThreadingBrenlow([leaf], ["A"], DATES[0], DATES[-1])
    with pytest.raises(InvalidUserFactor, match="function bad's returned value expect"):
        ctx.get_factor_value(leaf, "A")


def test_no_price_leaf_still_requests_volume(fake):
    ctx = context(["pe_ratio"])
    price_calls = [c for c in fake.calls if c[0] == "get_price"]
    assert [c[4:] for c in price_calls] == [("none", ["volume"])]
    np.testing.assert_array_equal(ctx.get_mask_for("C"), [1, 0, 1, 0, 1])


def test_update_replaces_values_and_shift_is_dropped(fake):
    class Lagged:
        shift = 2
        name = "lagged"

    node = Lagged()
    ctx = context(["close"])
    table = pd.DataFrame({"A": np.arange(5.0), "C": np.arange(5.0) * 10}, index=DATES)
    assert ctx.update(node, table) is None
    np.testing.assert_array_equal(ctx.get_factor_value(node, "A"), [2, 3, 4])
    np.testing.assert_array_equal(ctx.get_factor_value(node, "C"), [40])
    with pytest.raises(KeyError):
        ctx.get_factor_value(object(), "A")


def test_no_universe_asks_for_no_stock_list(fake):
    ctx = context(["close"])
    assert ctx.mask is None
    assert not [c for c in fake.calls if c[0] in ("all_instruments", "index_components")]


def test_universe_all(fake):
    ctx = context(["close"], ids=["A", "B", "C", "D", "E"], universe="all")
    mask = ctx.mask
    assert list(mask.columns) == ["A", "B", "C", "E"]  # D is not in the stock list
    assert mask["E"].tolist() == [False] * 5  # not listed yet
    assert list(mask.index) == list(DATES)
    assert mask["A"].tolist() == [True] * 5
    assert mask["B"].tolist() == [False, False, True, True, True]  # lists on day 3
    assert mask["C"].tolist() == [True, True, True, False, False]  # delists on day 4


def test_universe_is_case_sensitive(fake):
    fake.components = {DATES[0].date(): ["A"]}
    ctx = context(["close"], universe="ALL")
    assert ("index_components", "ALL", DATES[0], DATES[-1]) in fake.calls
    assert ctx.mask["A"].tolist() == [True]


def test_universe_index_constituents(fake):
    day1, day3 = DATES[0].date(), DATES[2].date()
    lists = {day1: ["A", "C"], day3: ["B"]}
    fake.components = lists
    ctx = context(["close"], ids=["A", "B", "C"], universe="000300.XSHG")
    mask = ctx.mask
    assert list(mask.index) == [pd.Timestamp(day1), pd.Timestamp(day3)]
    assert mask.loc[pd.Timestamp(day1)].tolist() == [True, False, True]
    assert mask.loc[pd.Timestamp(day3)].tolist() == [False, True, False]
    assert lists == {day1: ["A", "C"], day3: ["B"]}  # the client's answer is not changed


def test_universe_index_without_constituents_fails(fake):
    fake.components = {}
    with pytest.raises(ValueError):
        context(["close"], universe="000300.XSHG")
