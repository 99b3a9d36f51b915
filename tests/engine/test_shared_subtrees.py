"""A sub-tree an expression uses in several places, computed once per
instrument when the run reads through our own context, and evaluated at every
place for a caller's context, which sees every call.

The reference for every table is the same run through a context class whose
reads are its own (here ThreadingBrenlow's, called through a method of the
subclass): the engine cannot tell it from a caller's class and walks each tree
place by place, as before.
"""

import numpy as np
import pandas as pd
import pytest
import velmio

import ostrel.indicators as ind
import ostrel.kestrin as kestrin
from ostrel import FIX, MA, RANK, REF, STD, TS_RANK, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow
from ostrel.cross_sectional import CrossSectionalFactor
from ostrel.interface import AbstractFactor, UnaryCombinedFactor

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

close, volume = Factor("close"), Factor("volume")


class EveryCall(ThreadingBrenlow):
    """ThreadingBrenlow with a read of its own: a caller's context class."""

    def get_factor_value(self, factor, order_book_id):
        return ThreadingBrenlow.get_factor_value(self, factor, order_book_id)


class Counting(EveryCall):
    """Counts the reads made through it."""

    reads = 0

    def get_factor_value(self, factor, order_book_id):
        Counting.reads += 1
        return super().get_factor_value(factor, order_book_id)


def indicator_lines():
    lines = {}
    for name in ind.__all__:
        made = getattr(ind, name)()
        fields = getattr(made, "_fields", None)
        for field in fields or [None]:
            lines[f"{name}.{field}" if field else name] = getattr(made, field) if field else made
    return lines


ma = MA(close, 3)
EXPRESSIONS = {
    # one sub-tree under two cuts of different length, and inside a window
    "two cuts of one sub-tree": lambda codes: ma * MA(ma, 5) + REF(ma, 2),
    "a leaf in many places": lambda codes: close / (close + volume) - close * 2,
    "a pinned sub-tree also used unpinned":
        lambda codes: FIX(STD(close, 4), codes[2]) + STD(close, 4),
    "rank of a shared sub-tree": lambda codes: RANK(ma - REF(ma, 1)) + TS_RANK(ma, 4),
    **{name: (lambda codes, f=f: f) for name, f in indicator_lines().items()},
    **{f"alpha{n:03}": (lambda codes, n=n: kestrin.ALPHA_(n))
       for n in range(1, 102)},
}


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()[:25]


@pytest.mark.parametrize("name", list(EXPRESSIONS))
def test_a_run_gives_the_same_table_either_way(codes, name):
    factor = EXPRESSIONS[name](codes)
    own = execute_factor(factor, codes, "2020-09-01", "2020-12-31")
    walked = execute_factor(factor, codes, "2020-09-01", "2020-12-31", brenlow_class=EveryCall)
    pd.testing.assert_frame_equal(own, walked, check_exact=True)
    assert own.notna().to_numpy().any()


IDS = ["A", "B", "C", "D"]


def run(factor, context=None):
    return execute_factor(factor, IDS, "2020-01-02", "2020-01-08", brenlow_class=context)


@pytest.mark.parametrize("context, kernel_calls, reads", [
    (None, 3, 0),        # A, B and C (D never trades) compute the shared node once each
    (Counting, 6, 6),    # a caller's context sees both places, and each read
])
def test_shared_sub_tree_is_computed_once_per_instrument(fake, context, kernel_calls, reads):
    calls = []

    def double(x):
        calls.append(1)
        return x * 2

    x = UnaryCombinedFactor(double, close)
    Counting.reads = 0
    table = run(x * 10 + x, context)
    np.testing.assert_array_equal(table["A"], [220, 242, 264, 286, 308])
    assert len(calls) == kernel_calls
    assert Counting.reads == reads


def clear_first(x):
    """A kernel that writes into its input."""
    x[0] = 0.0
    return x * 1


def test_a_shared_value_is_handed_out_read_only(fake):
    x = UnaryCombinedFactor(np.negative, close)
    with pytest.raises(ValueError, match="read-only"):
        run(UnaryCombinedFactor(clear_first, x) + x)
    # Used once, it is the kernel's own to change.
    table = run(UnaryCombinedFactor(clear_first, UnaryCombinedFactor(np.negative, close)))
    assert table["A"].tolist() == [0, -11, -12, -13, -14]


# ---------------------------------------------------------------- reuse at every level


class Tap(AbstractFactor):
    """A node of a user's own class, answering through its own members, that
    counts how often a walk asks it for its tree or its leaves."""

    asked = 0

    def __init__(self, factor):
        self._factor = factor

    @property
    def expr(self):
        Tap.asked += 1
        return self._factor.expr

    @property
    def dependencies(self):
        Tap.asked += 1
        return self._factor.dependencies

    @property
    def shift(self):
        return self._factor.shift


class Rank(CrossSectionalFactor):
    """A user's own percentile rank, counting its runs."""

    runs = 0

    def __init__(self, factor):
        self._factor = factor

    @property
    def sub_factors(self):
        return [self._factor]

    @property
    def shift(self):
        return self._factor.shift

    def execute(self, table):
        Rank.runs += 1
        return table.rank(axis=1, pct=True)


LEVELS = 22


def by_hand(step, table):
    for _ in range(LEVELS):
        table = step(table)
    return table


# Each level uses the level below twice: 2**22 paths, 22 distinct nodes.
REUSE = {
    "mean of a day and the day before": (
        lambda x: (x + REF(x, 1)) / 2,
        lambda t: (t + t.shift(1)) / 2),
    "a sum of itself": (lambda x: x + x, lambda t: t + t),
    "a rank times itself": (lambda x: Rank(x) * x, lambda t: t.rank(axis=1, pct=True) * t),
}


@pytest.mark.parametrize("shape", list(REUSE))
def test_a_node_reused_at_every_level_is_walked_once(velmio_store, shape):
    build, step = REUSE[shape]
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:6]
    x = Tap(close)
    for _ in range(LEVELS):
        x = build(x)
    Tap.asked = Rank.runs = 0
    table = execute_factor(x, codes, "2020-06-01", "2020-06-30")
    # Each walk and each table asks each distinct node once, not once a path.
    assert Tap.asked <= 10 * LEVELS
    assert Rank.runs in (0, LEVELS)
    # The same values as the steps written out on the price table (the codes
    # here trade every day of the window).
    px = velmio.get_price(codes, velmio.trading_date_offset("2020-06-01", -LEVELS - 126),
                          "2020-06-30", fields="close")
    assert (velmio.get_price(codes, px.index[0], "2020-06-30", fields="volume") > 0).all().all()
    expected = by_hand(step, px).loc["2020-06-01":]
    pd.testing.assert_frame_equal(table, expected, check_names=False, check_freq=False,
                                  rtol=1e-12)
