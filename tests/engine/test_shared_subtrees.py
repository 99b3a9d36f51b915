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
from ostrel.interface import UnaryCombinedFactor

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
