"""Kernels and operators given inputs that are legal numpy but easy to misread,
or arguments that would make them blow up: each either gives the answer the
plain input gives, or refuses with an error naming the argument.  The cases
that could hang or eat the machine run in a subprocess with limits."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

from ostrel import cross_sectional as cs
from ostrel import func, rolling
from ostrel.leaf import Factor

# ---------------------------------------------------------------- odd buffers


def bool_bytes():
    """Bytes 0, 2, 1, 255 ... viewed as booleans, and the booleans they mean."""
    raw = np.array([0, 2, 1, 255, 0, 3, 1, 1, 0, 9], dtype=np.uint8)
    return raw.view(bool), raw != 0


def big_endian():
    x = np.array([3.0, -1.5, 2.0, np.nan, 8.0, 1e8 + 1, 1e8, 0.25, 4.0, -2.0])
    return x.astype(">f8"), x


def big_endian_int():
    x = np.array([3, -1, 2, 7, 8, 1, 0, 5, 4, -2], dtype=np.int32)
    return x.astype(">i4"), x


def misaligned():
    """float64 values one byte past an 8-byte boundary."""
    x = np.array([3.0, -1.5, 2.0, 9.0, 8.0, 1.0, 1e8, 0.25, 4.0, -2.0])
    odd = np.frombuffer(b"\0" + x.tobytes(), dtype="<f8", offset=1)
    assert not odd.flags.aligned
    return odd, x


def packed_field():
    """A float64 field of a packed record: misaligned and strided."""
    x = np.array([3.0, -1.5, 2.0, 9.0, 8.0, np.nan, 1e8, 0.25, 4.0, -2.0])
    records = np.zeros(len(x), dtype=[("flag", "u1"), ("x", "<f8")])
    records["x"] = x
    assert not records["x"].flags.aligned
    return records["x"], x


ODD_INPUTS = [bool_bytes, big_endian, big_endian_int, misaligned, packed_field]

WINDOW_KERNELS = ["ma", "sum", "product", "count", "ts_max", "ts_min", "ts_argmax", "ts_argmin",
                  "var", "std", "zscore", "skew", "kurt", "slope", "ema", "wma", "avedev",
                  "ts_rank"]
PAIR_KERNELS = ["covariance", "correlation", "regression"]


def assert_same(got, expected):
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("make", ODD_INPUTS)
@pytest.mark.parametrize("name", WINDOW_KERNELS)
def test_window_kernels_read_odd_buffers_as_their_values(name, make):
    odd, plain = make()
    kernel = getattr(rolling, name)
    assert_same(kernel(odd, 3), kernel(plain, 3))


@pytest.mark.parametrize("make", ODD_INPUTS)
@pytest.mark.parametrize("name", PAIR_KERNELS)
def test_pair_kernels_read_odd_buffers_as_their_values(name, make):
    odd, plain = make()
    other = np.linspace(-1.0, 4.0, len(plain)) ** 2
    kernel = getattr(rolling, name)
    assert_same(kernel(3, odd, other), kernel(3, plain, other))
    assert_same(kernel(3, other, odd), kernel(3, other, plain))


ELEMENTWISE = [
    ("fillna_value", lambda s: func.fillna_value(s, 0.5)),
    ("fillna_forward", lambda s: func.fillna_forward(s, 2)),
    ("fillna_mean", lambda s: func.fillna_mean(s, 3)),
    ("cross", lambda s: func.cross(s, 2.0)),
]


@pytest.mark.parametrize("make", ODD_INPUTS)
@pytest.mark.parametrize("name, kernel", ELEMENTWISE, ids=[e[0] for e in ELEMENTWISE])
def test_elementwise_kernels_read_odd_buffers_as_their_values(name, kernel, make):
    odd, plain = make()
    assert_same(kernel(odd), kernel(plain))


def odd_table(make):
    """A table of 3 dates by 10 instruments on odd memory, and the plain one."""
    odd, plain = make()
    table = np.vstack([plain, np.arange(10.0), np.roll(plain, 3)])
    if make is big_endian:
        return pd.DataFrame(table.astype(">f8")), pd.DataFrame(table)
    raw = np.frombuffer(b"\0" + table.tobytes(), dtype="<f8", offset=1).reshape(table.shape)
    assert not raw.flags.aligned
    return pd.DataFrame(raw, copy=False), pd.DataFrame(table)


@pytest.mark.parametrize("make", [big_endian, misaligned])
@pytest.mark.parametrize("kernel", [cs.rank, cs.zscore, cs.demean, lambda df: cs.quantile(df, 2)],
                         ids=["rank", "zscore", "demean", "quantile"])
def test_cross_sectional_kernels_read_odd_tables_as_their_values(kernel, make):
    odd, plain = odd_table(make)
    pd.testing.assert_frame_equal(kernel(odd), kernel(plain))


def test_bool_bytes_count_as_true_whatever_their_value():
    odd, _ = bool_bytes()
    np.testing.assert_array_equal(rolling.sum(odd[:4], 2), [1, 2, 2])
    np.testing.assert_array_equal(rolling.ts_max(odd[:4], 2), [True, True, True])


def test_big_endian_values_are_not_misread():
    np.testing.assert_array_equal(rolling.ma(np.arange(6.0).astype(">f8"), 3), [1, 2, 3, 4])


# ---------------------------------------------------------------- arguments

BINS = [
    (0, ValueError, "bins should be greater than 0, got 0"),
    (-1, ValueError, "bins should be greater than 0, got -1"),
    (2.5, TypeError, "bins should be an integer, got 2.5 of type float"),
    ("5", TypeError, "bins should be an integer, got '5' of type str"),
    (None, TypeError, "bins should be an integer, got None of type NoneType"),
    # from 2**48 groups on, the edges cannot be told apart: every date would be NaN
    (2**48, ValueError, "bins should be less than 2**48, got 281474976710656"),
    (2**48 + 1, ValueError, "bins should be less than 2**48, got 281474976710657"),
    (2**53 + 1, ValueError, "bins should be less than 2**48, got 9007199254740993"),
    (2**63, ValueError, "bins should be less than 2**48, got 9223372036854775808"),
]


@pytest.mark.parametrize("bins, error, message", BINS)
def test_quantile_refuses_a_bad_group_count(bins, error, message):
    table = pd.DataFrame([[1.0, 2.0, 3.0]])
    with pytest.raises(error) as raised:
        cs.quantile(table, bins)
    assert str(raised.value) == message
    with pytest.raises(error) as raised:
        cs.QUANTILE(Factor("close"), bins)
    assert str(raised.value) == message


def qcut_groups(row, bins):
    """pandas' qcut groups of one row's finite values, or all NaN where it refuses."""
    s = pd.Series(row)
    out = pd.Series(np.nan, index=s.index)
    finite = s[np.isfinite(s)]
    try:
        out[finite.index] = pd.qcut(finite, bins, labels=False) + 1
    except ValueError:
        pass
    return out.to_numpy()


@pytest.mark.parametrize("seed", range(6))
def test_quantile_with_many_more_groups_than_values_is_qcut(seed):
    # Up to 2000 groups per value: the edges are not all made, and the groups
    # are still qcut's, ties, repeated edges and a value exactly on an edge
    # included.
    rng = np.random.default_rng(seed)
    rows = []
    for m in (1, 2, 3, 7, 30, 190):
        rows += [rng.integers(0, 40, m).astype(float), rng.normal(size=m),
                 np.round(rng.normal(size=m) * 1e8) / 7]
    for row in rows:
        for bins in {len(row), 20 * len(row) + 3, 64 * len(row), int(rng.integers(64, 2000)) * len(row)}:
            got = cs.quantile(pd.DataFrame([row]), bins, ascending=bool(bins % 2))
            expected = qcut_groups(row, bins)
            if not bins % 2:
                expected = bins + 1 - expected
            np.testing.assert_array_equal(got.to_numpy()[0], expected)


def test_quantile_numbers_groups_far_beyond_the_values():
    table = pd.DataFrame([[3.0, 1.0, 2.0], [1.0, np.nan, 1.0]])
    got = cs.quantile(table, 10**6).to_numpy()
    np.testing.assert_array_equal(got[0], [1e6, 1.0, 5e5])
    assert np.isnan(got[1]).all()  # one value twice: every edge is equal
    np.testing.assert_array_equal(cs.quantile(table.iloc[:1], 1).to_numpy(), [[1.0, 1.0, 1.0]])


@pytest.mark.parametrize("bins", [2**40, 2**47])
def test_quantile_still_cuts_far_below_the_most_groups(bins):
    got = cs.quantile(pd.DataFrame([[5.0, 1.0, 3.0, 2.0, 4.0]]), bins).to_numpy()[0]
    np.testing.assert_array_equal(got, [bins, 1, bins / 2, bins / 4, bins * 3 / 4])


def run_limited(code, memory_mb, hang_limit):
    """Runs `code` in a fresh interpreter whose address space may grow by at
    most `memory_mb` past its imports; gives its output."""
    script = textwrap.dedent("""
        import resource
        import numpy as np, pandas as pd
        from ostrel import cross_sectional as cs, rolling
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + {limit}, size + {limit}))
    """).format(limit=memory_mb << 20) + textwrap.dedent(code)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=hang_limit(15), cwd=os.path.dirname(os.__file__))
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_huge_group_counts_and_windows_cost_nothing_beyond_the_values(hang_limit):
    out = run_limited("""
        close = pd.DataFrame(np.random.default_rng(0).normal(size=(59, 3)))
        groups = cs.quantile(close, 10**9).to_numpy()
        print(np.nanmin(groups), np.nanmax(groups))
        x = np.arange(50.0)
        print(len(rolling.ema(x, 2**28)), len(rolling.wma(x, 2**28)), len(rolling.var(x, 2**28)))
    """, memory_mb=512, hang_limit=hang_limit)
    assert out.split() == ["1.0", "1000000000.0", "0", "0", "0"]


# ---------------------------------------------------------------- negative look-back


def test_negative_look_back_reads_every_row_of_a_table_that_is_not_float64(velmio_store):
    import velmio
    from ostrel.engine_v2 import execute_factor
    from ostrel.interface import ShiftedFactor
    from ostrel.leaf import Factor

    codes = velmio.all_instruments("CS")["order_book_id"].tolist()[:4]
    ahead = ShiftedFactor(Factor("close"), -3)
    tables = [
        execute_factor(cs.UnaryCrossSectionalFactor(kernel, ahead) * 1, codes,
                       "2020-03-02", "2020-03-31")
        for kernel in (lambda df: df, lambda df: df.astype(str))  # float64, then text
    ]
    pd.testing.assert_frame_equal(tables[1], tables[0])
    assert tables[0].notna().any().any()


# ---------------------------------------------------------------- Ctrl-C

# An interrupted loop stops within this many seconds on an idle machine in the
# normal build, at its next signal check; the bound grows as the run is
# slower (the sanitized build, a busy machine), as every time limit does.
# Left alone, each loop runs for half a minute or more there (the
# cross-section's threads on 8 CPUs; longer on fewer), ten times the bound and
# more, and as much slower again where the bound grows: a loop that never
# looked at the signal, and so ran to its end, is not taken for one that
# stopped.  A loop is made long by its count of units, never by the work in
# one: a unit runs to its end before the next check, and the sanitized build
# slows dense arithmetic well beyond its usual factor (some 20 times for the
# cross-section's fits), so a long unit alone would outlast the bound.
STOP_WITHIN = 3.0

LONG_LOOPS = [
    ("window", "x = np.random.default_rng(0).normal(size=4_000_000)",
     "rolling.ts_rank(x, 40_000)"),
    # Several threads share the dates: every one of them must stop.  A date's
    # fit takes some 16 ms here (a block of 8 dates between checks, 0.13 s),
    # over 0.25 s in the sanitized build.
    ("cross-section", """
        rng = np.random.default_rng(0)
        big = rng.normal(size=(20000, 500))
        y = pd.DataFrame(big[:, :400].copy())
        xs = [pd.DataFrame(big[:, k:k + 400], copy=False) for k in range(1, 101)]
     """, "cs.regression(y, *xs)"),
    ("elementwise", "x = np.full(1_000_000, np.nan)", "func.fillna_mean(x, 100_000)"),
]


@pytest.mark.serial  # timed: no other test may slow it down
@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT")
@pytest.mark.parametrize("name, setup, call", LONG_LOOPS, ids=[c[0] for c in LONG_LOOPS])
def test_ctrl_c_stops_a_long_native_loop(name, setup, call, hang_limit, slowness):
    script = textwrap.dedent("""
        import sys, time
        import numpy as np, pandas as pd
        from ostrel import cross_sectional as cs, func, rolling
    """) + textwrap.dedent(setup) + textwrap.dedent(f"""
        print("ready", flush=True)
        try:
            {call}
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("finished", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=os.path.dirname(os.__file__))
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well inside the loop, which runs for tens of seconds
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=hang_limit(10))
        stopped = time.monotonic() - sent
    finally:
        child.kill()
    assert out.strip() == "interrupted", err
    assert stopped < STOP_WITHIN * slowness()
