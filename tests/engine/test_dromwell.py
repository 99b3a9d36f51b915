import warnings

import numpy as np
import pandas as pd
import pytest

from ostrel.cross_sectional import RANK
from ostrel.engine_v2 import dromwell as D
from ostrel.engine_v2 import execute_factor
from ostrel.exception import OstrelDataUnavailable
from ostrel.fix import FIX
from ostrel.interface import AbstractFactor, ConstantFactor
from ostrel.leaf import Factor

DATES = pd.to_datetime(
    ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"]).as_unit("ns")
IDS = ["A", "B", "C", "D"]
close = Factor("close")
NAN = np.nan


def window_sum(x, n):
    """A window kernel written the plain way: one sum per complete window."""
    x = np.asarray(x, dtype=float)
    return np.array([x[i:i + n].sum() for i in range(len(x) - n + 1)])


def lag(x, n):
    """Each value's predecessor n traded days back, aligned at the end."""
    return np.asarray(x)[:-n]


class Window(AbstractFactor):
    def __init__(self, factor, n, kernel=window_sum):
        self._factor, self._n, self._kernel = factor, n, kernel

    @property
    def expr(self):
        return (self._kernel, (self._factor.expr, self._n))

    @property
    def dependencies(self):
        return self._factor.dependencies

    @property
    def shift(self):
        return self._factor.shift + self._n - (self._kernel is window_sum)


def run(factor, ids=IDS, **kw):
    return execute_factor(factor, ids, "2020-01-02", "2020-01-08", **kw)


def test_values_land_on_the_last_traded_days(fake):
    table = run(Window(close, 3))
    expected = pd.DataFrame(
        {
            "A": [NAN, NAN, 33, 36, 39],   # trades every day
            "B": [NAN, NAN, NAN, NAN, 63],  # three traded days: one window
            "C": [NAN, NAN, NAN, NAN, 93],  # trades on days 1, 3, 5
            "D": [NAN] * 5,                 # never trades
        },
        index=DATES,
    )
    pd.testing.assert_frame_equal(table, expected, check_freq=False)


def test_instruments_at_the_look_back_are_skipped(fake):
    table = run(Window(close, 4))
    assert table["B"].isna().all() and table["C"].isna().all()
    assert table["A"].tolist()[3:] == [46, 50]


def test_a_plain_number_fills_the_whole_column(fake):
    table = run(ConstantFactor(5))
    assert table["C"].tolist() == [5.0] * 5  # including days C did not trade
    assert table["D"].isna().all()           # D has no traded day at all


def test_columns_follow_the_request_order(fake):
    table = run(close * 1, ids=["C", "D", "A"])
    assert list(table.columns) == ["C", "D", "A"]
    assert table.dtypes.eq(np.float64).all()
    assert table["D"].isna().all()


def test_integer_and_text_dates_agree(fake):
    by_int = execute_factor(close + 0, IDS, 20200103, 20200107)
    by_text = execute_factor(close + 0, IDS, "2020-01-03", "2020-01-07")
    pd.testing.assert_frame_equal(by_int, by_text)
    assert list(by_int.index) == list(DATES[1:4])


def cross_sectional(kernel, factor):
    from ostrel.cross_sectional import UnaryCrossSectionalFactor

    return UnaryCrossSectionalFactor(kernel, factor)


def test_top_level_cross_sectional_table_is_returned_unchanged(fake):
    seen = {}
    answer = pd.DataFrame({"only": [1.0]})

    def kernel(table):
        seen["in"] = table
        return answer

    ctx = D.ThreadingBrenlow([close], IDS, DATES[0], DATES[-1])
    assert D._exec_factor(cross_sectional(kernel, close), IDS, ctx) is answer
    assert list(seen["in"].columns) == IDS and seen["in"].index.equals(DATES)


def test_universe_masks_only_cross_sectional_inputs(fake):
    seen = {}

    def kernel(table):
        seen["in"] = table
        return table * 2

    table = run(cross_sectional(kernel, close) + 0, universe="all")
    # C delists on day 4: its cells are blank in the kernel's input from then on
    np.testing.assert_array_equal(seen["in"]["C"], [30, NAN, 31, NAN, NAN])
    assert seen["in"]["D"].isna().all()
    # an expression without cross-sectional nodes ignores the universe
    plain = run(close + 0, universe="all")
    assert plain["C"].iloc[4] == 32


def test_dependency_listed_twice_is_computed_once(fake):
    calls = []

    def kernel(table):
        calls.append(1)
        return table

    node = cross_sectional(kernel, close)
    run(node + node)
    assert len(calls) == 1


def test_fixed_node_hands_every_instrument_the_pinned_values(fake):
    table = run(FIX(close, "A"), ids=["A", "B", "C"])
    assert table["A"].tolist() == [10, 11, 12, 13, 14]
    np.testing.assert_array_equal(table["B"], [NAN, NAN, 12, 13, 14])
    np.testing.assert_array_equal(table["C"], [10, NAN, 12, NAN, 14])


def test_fixed_node_over_a_look_back(fake):
    table = run(FIX(Window(close, 3), "A"), ids=["A", "C"])
    np.testing.assert_array_equal(table["A"], [NAN, NAN, 33, 36, 39])
    # C's first two traded days are the look-back; its third is day 5
    np.testing.assert_array_equal(table["C"], [NAN, NAN, NAN, NAN, 39])


def test_fixed_values_are_positional_not_aligned_by_date(fake):
    # A Series would be aligned by date by numpy and give zeros here.
    pinned = FIX(close, "A")
    table = run(pinned - Window(pinned, 1, kernel=lag), ids=["A", "C"])
    np.testing.assert_array_equal(table["A"], [NAN, 1, 1, 1, 1])
    np.testing.assert_array_equal(table["C"], [NAN, NAN, 2, NAN, 2])


@pytest.mark.parametrize("inner", [close, RANK(close)], ids=["a leaf", "a cross-section"])
def test_fixed_instrument_must_be_requested(fake, inner):
    # Still a KeyError naming the code, and it says what to do.
    with pytest.raises(KeyError, match=r"FIX: the pinned instrument 'Z' is not among "
                                       r"order_book_ids; add 'Z' to the codes computed, or "
                                       r"check the code given to FIX"):
        run(close / FIX(inner, "Z"), ids=["A"])


@pytest.mark.parametrize("ids", [["A", "C"], ["C", "D", "A", "C"]])
def test_bare_stored_field_is_what_any_expression_over_it_gives(fake, ids):
    table = execute_factor(Factor("pe_ratio"), ids, 20200102, "2020-01-08")
    assert list(table.columns) == ids  # request order, unknown and repeated codes kept
    # C's values on the days it traded only
    np.testing.assert_array_equal(table.iloc[:, ids.index("C")], [6, NAN, 8, NAN, 10])
    pd.testing.assert_frame_equal(
        table, execute_factor(Factor("pe_ratio") * 1, ids, 20200102, "2020-01-08"))


def test_bare_stored_field_without_data(fake):
    fake.fields["pe_ratio"] = None
    with pytest.raises(OstrelDataUnavailable, match=r"^factor pe_ratio@2020-01-08 not available$"):
        execute_factor(Factor("pe_ratio"), ["A"], "2020-01-02", "2020-01-08")


def test_stored_field_in_an_expression_goes_through_the_context(fake):
    table = run(Factor("pe_ratio") * 2, ids=["C", "B"])
    np.testing.assert_array_equal(table["C"], [12, NAN, 16, NAN, 20])
    assert table["B"].isna().all()


def test_look_back_widens_the_data_window(fake):
    run(close + 1)
    assert not [c for c in fake.calls if c[0] == "trading_date_offset"]
    table = run(Window(close, 3), ids=["A"])
    assert ("trading_date_offset", pd.Timestamp("2020-01-02"), -128) in fake.calls
    assert table.index[0] == DATES[0]


def test_custom_context_class_receives_the_run(fake):
    received = {}

    class Context(D.ThreadingBrenlow):
        def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
            received.update(leaves=leaves, ids=order_book_ids, start=start_date, end=end_date,
                            universe=universe)
            super().__init__(leaves, order_book_ids, start_date, end_date, universe=universe)

    run(close + Factor("open"), brenlow_class=Context, universe="all")
    assert received["leaves"] == [close, Factor("open")]
    assert received["ids"] == IDS
    assert received["ids"] is not IDS  # the run's own list: the class is the caller's code
    assert received["start"] == DATES[0] and received["end"] == DATES[-1]
    assert received["universe"] == "all"


# ------------------------------------------------------------------ end-date capping

LATEST = pd.Timestamp("2020-01-08")
PREVIOUS = pd.Timestamp("2020-01-07")


@pytest.mark.parametrize(
    "end, published, expected, message",
    [
        ("2020-01-07", True, PREVIOUS, None),
        ("2020-01-08", True, LATEST, None),
        ("2020-01-08", False, PREVIOUS,
         "volumes at 2020-01-08 00:00:00 is not available currently! fallback to date: 2020-01-07!"),
        ("2020-01-10", True, LATEST,
         "volumes after 2020-01-08 00:00:00 is not available currently! fallback to date: 2020-01-08 00:00:00!"),
        ("2020-01-10", False, PREVIOUS,
         "volumes at 2020-01-10 00:00:00 is not available currently! fallback to date: 2020-01-07!"),
    ],
)
def test_end_date_capping(fake, end, published, expected, message):
    fake.published = published
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        capped = D.ensure_end_date(pd.Timestamp(end))
    assert capped == expected and isinstance(capped, pd.Timestamp)
    assert [str(w.message) for w in caught] == ([message] if message else [])
    assert all(w.category is UserWarning for w in caught)
    probes = [c for c in fake.calls if c[0] == "get_price"]
    assert len(probes) == (0 if end < "2020-01-08" else 1)


def test_capped_run_ends_on_the_capped_date(fake):
    fake.published = False
    with pytest.warns(UserWarning):
        table = execute_factor(close + 0, IDS, "2020-01-02", "2020-01-10")
    assert table.index[-1] == PREVIOUS


def test_per_date_kernel_at_the_root_ranks_only_the_rows_kept(fake):
    # The warm-up rows of the look-back are dropped from the answer: a per-date
    # kernel at the root gives the same answer without ranking them.
    factor = RANK(Window(close, 2))
    table = execute_factor(factor, IDS, DATES[2], DATES[-1])
    ctx = D.ThreadingBrenlow([close], IDS, DATES[0], DATES[-1])
    expected = D._exec_factor(factor, IDS, ctx).loc[DATES[2]:]
    pd.testing.assert_frame_equal(table, expected)
    assert table.notna().to_numpy().any()


def test_callers_kernel_at_the_root_sees_the_warm_up_rows(fake):
    # A kernel of the caller's own may look across dates.
    seen = {}

    def kernel(table):
        seen["in"] = table
        return table.cumsum()

    table = execute_factor(cross_sectional(kernel, Window(close, 2)), IDS, DATES[2], DATES[-1])
    assert seen["in"].index.equals(DATES)
    assert table.index.equals(DATES[2:])
