"""Expressions nested to any depth build, print and compute: no walk over a
node recurses, in the expression model or in the engine."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ostrel import MA, Factor
from ostrel.engine_v2 import execute_factor

close = Factor("close")
IDS = ["A", "B", "C", "D"]


def tree_depth(tree):
    depth, level = 0, [tree]
    while level:
        depth += 1
        level = [a for t in level if isinstance(t, tuple) for a in t[1] if isinstance(a, tuple)]
    return depth


def test_sum_of_ten_thousand_factors(fake):
    # `sum` nests every addition in the one before it: 10,000 levels deep
    f = sum(MA(close, 1 + k % 3) for k in range(10_000))
    assert f.shift == 2
    assert len(f.dependencies) == 10_000
    assert tree_depth(f.expr) > 10_000
    text = repr(f)
    assert text.count("add(") == 10_000 and text.count("Factor('close')") == 10_000

    table = execute_factor(f, IDS, "2020-01-02", "2020-01-08")
    by_window = [execute_factor(MA(close, n), IDS, "2020-01-02", "2020-01-08") for n in (1, 2, 3)]
    expected = 3334 * by_window[0] + 3333 * by_window[1] + 3333 * by_window[2]
    np.testing.assert_allclose(table.to_numpy(), expected.to_numpy(), rtol=1e-12)
    assert table["A"].notna().sum() == 3  # five traded days less the look-back of 2


def test_a_shared_sub_tree_is_built_once():
    x = close
    for _ in range(64):  # 2**64 leaves as a tree, 65 nodes as built
        x = x + x
    tree = x.expr
    assert tree[1][0] is tree[1][1]
    assert x.shift == 0


DEEP = """
import sys
import numpy as np
import velmio

velmio.set_store(sys.argv[1])
sys.setrecursionlimit(1_000_000)  # deep Python recursion would now crash, not raise

from ostrel import CORR, CROSS, FIX, MA, RANK, REF, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.interface import CombinedFactor, ShiftedFactor

close = Factor("close")
codes = velmio.all_instruments("CS").order_book_id.tolist()[:3]
KINDS = {  # name: (one level, depth, depth computed)
    "negation": (lambda g: -g, 20_000, 20_000),
    "left addition": (lambda g: g + 1, 20_000, 20_000),
    "right subtraction": (lambda g: close - g, 20_000, 20_000),
    "shift node": (lambda g: ShiftedFactor(g, 0), 20_000, 20_000),
    "moving average": (lambda g: MA(g, 1), 20_000, 20_000),
    "correlation": (lambda g: CORR(g, close, 1), 20_000, 20_000),
    "n-operand": (lambda g: CombinedFactor(np.add, 1, g), 20_000, 20_000),
    "time shift": (lambda g: REF(g, 1), 20_000, 0),
    "crossing": (lambda g: CROSS(g, 1), 20_000, 0),
    "rank": (lambda g: RANK(g), 20_000, 20_000),
    # each level's look-back is all the levels' below it
    "pinned rank": (lambda g: RANK(FIX(g, codes[0])), 20_000, 20_000),
}
assert list(KINDS) == sys.argv[3:], "the test runs every kind"
name = sys.argv[2]
wrap, depth, computed = KINDS[name]
g = close
for level in range(depth):
    g = wrap(g)
    if level + 1 == computed:
        table = execute_factor(g, codes, "2020-03-02", "2020-03-31")
        assert table.shape == (22, 3), table.shape
assert repr(g) and g.dependencies and g.expr is not None and g.shift >= 0
print(name, flush=True)
"""

# The kinds of DEEP, each built in a child of its own (so that they run side
# by side in a parallel run).
DEEP_KINDS = ["negation", "left addition", "right subtraction", "shift node", "moving average",
              "correlation", "n-operand", "time shift", "crossing", "rank", "pinned rank"]


@pytest.mark.parametrize("kind", DEEP_KINDS)
def test_nothing_crashes_at_any_depth(sample_store, kind, hang_limit):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(DEEP), str(sample_store), kind,
                             *DEEP_KINDS], capture_output=True, text=True, timeout=hang_limit(20),
                            cwd="/")
    assert result.returncode == 0, (result.stdout, result.stderr[-2000:])
    assert result.stdout.splitlines() == [kind]
