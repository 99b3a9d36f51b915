"""A window's value is a function of that window's values alone, bit for bit:
every kernel of ostrel.rolling run on a series less its first s values gives
the very bits it gives for the same windows of the whole series, whatever s,
on series holding NaN, infinities, constant runs, large offsets and values of
every magnitude.  And the values are within the stated accuracy of the exact
value of each window, worked out in rational arithmetic, at any magnitude:
never inf, never 0 for values that differ, NaN where no double holds the
value."""

import math
import os
import pathlib
import subprocess
import sys
from fractions import Fraction

import numpy as np
import pytest

from ostrel import rolling

ONE_INPUT = ["ma", "ema", "wma", "sum", "product", "count", "var", "std", "avedev", "zscore",
             "skew", "kurt", "ts_max", "ts_min", "ts_argmax", "ts_argmin", "ts_rank", "slope"]
TWO_INPUT = ["correlation", "covariance", "regression"]
# Reduced window by window, at O(n) a window: at the long windows a sample of
# the offsets keeps the test short.
PER_WINDOW = {"ema", "wma", "avedev", "ts_rank"}


def series(kind, length, seed):
    rng = np.random.default_rng(seed)
    if kind == "normal, NaN and infinities":
        x = rng.standard_normal(length)
        for value, share in ((np.nan, 0.03), (np.inf, 0.01), (-np.inf, 0.01)):
            x[rng.random(length) < share] = value
    elif kind == "constant runs near 1e8":
        x = 1e8 + rng.standard_normal(length)
        for start in range(0, length, 97):
            x[start:start + 1 + start % 41] = 1e8 + round(rng.standard_normal(), 1)
    elif kind == "magnitudes 1e-12 to 1e12":
        x = rng.choice([-1.0, 1.0], length) * 10.0 ** rng.uniform(-12, 12, length)
    elif kind == "magnitudes 1e-300 to 1e300":
        # stretches of one magnitude, some far from 1, between mixed ones
        x = rng.choice([-1.0, 1.0], length) * 10.0 ** rng.uniform(-300, 300, length)
        for start in range(0, length, 211):
            x[start:start + 120] = rng.standard_normal(len(x[start:start + 120])) * 10.0 ** rng.integers(-300, 300)
    elif kind == "prices":
        x = 10.0 * np.cumprod(1 + 0.02 * rng.standard_normal(length))
        x[rng.random(length) < 0.01] = np.nan
    else:
        raise ValueError(kind)
    return x


KINDS = ["normal, NaN and infinities", "constant runs near 1e8", "magnitudes 1e-12 to 1e12",
         "magnitudes 1e-300 to 1e300", "prices"]


def run(kernel, x, y, n):
    with np.errstate(all="ignore"):
        if kernel in TWO_INPUT:
            return getattr(rolling, kernel)(n, x, y)
        return getattr(rolling, kernel)(x, n)


def bits(values):
    """The values' bits, every NaN as one NaN: the sign and payload a NaN
    picks up on its way through the arithmetic mean nothing."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        values = np.where(np.isnan(values), values.dtype.type(np.nan), values)
        return values.view(np.uint64 if values.itemsize == 8 else np.uint32)
    return values


# Under the sanitizers (many times slower), long windows take a sample of
# offsets for every kernel: the code paths are the same.
SANITIZED = os.environ.get("OSTREL_SANITIZED") == "1"


def offsets(kernel, n):
    every = range(1, 2 * n + 1)
    if (kernel in PER_WINDOW or SANITIZED) and n >= 250:
        rng = np.random.default_rng(n)
        return sorted({*range(1, 9), *range(n - 4, n + 5), *range(2 * n - 8, 2 * n + 1),
                       *rng.choice(every, 24, replace=False).tolist()})
    return every


@pytest.mark.parametrize("n", [1, 2, 5, 20, 250, 1000])
@pytest.mark.parametrize("kernel", ONE_INPUT + TWO_INPUT)
def test_a_window_does_not_depend_on_where_the_series_starts(kernel, n):
    length = 3 * n + 100
    for seed, kind in enumerate(KINDS):
        x = series(kind, length, seed)
        y = 0.5 * x + series(kind, length, seed + 50)
        whole = bits(run(kernel, x, y, n))
        for s in offsets(kernel, n):
            part = bits(run(kernel, x[s:], y[s:], n))
            if not np.array_equal(part, whole[s:]):
                at = int(np.flatnonzero(part != whole[s:])[0])
                pytest.fail(f"{kind}: {kernel}(n={n}) of the series from {s} differs at window "
                            f"{at + s} of the whole series")


@pytest.mark.parametrize("n", [3, 20, 1000])
@pytest.mark.parametrize("kernel", ["ma", "sum", "product", "var", "zscore", "kurt", "slope",
                                    "avedev", "correlation"])
def test_long_series_taken_a_stretch_at_a_time(kernel, n):
    # Long enough that the kernels take the series a stretch of windows at a
    # time; the offsets move the stretches' edges over the windows.
    x = series("normal, NaN and infinities", 12000 + n, 1)
    y = 0.5 * x + series("prices", 12000 + n, 2)
    whole = bits(run(kernel, x, y, n))
    for s in [1, 7, 8, 9, 4095, 4096, 4097, 2 * n - 1, 2 * n, 2 * n + 1, 5000]:
        assert np.array_equal(bits(run(kernel, x[s:], y[s:], n)), whole[s:]), (kernel, n, s)


def test_a_wide_series_sums_each_window_as_a_narrow_one_does():
    # A value of 1e-300 elsewhere makes the sum of the whole series take the
    # wide path; the windows that do not hold it are the same bits.
    x = series("prices", 400, 3)
    wide = np.concatenate([x, [1e-300], x])
    for n in (1, 5, 60):
        for kernel in ("sum", "ma"):
            narrow = bits(run(kernel, x, None, n))
            assert np.array_equal(bits(run(kernel, wide, None, n))[:len(narrow)], narrow)
            assert np.array_equal(bits(run(kernel, wide, None, n))[-len(narrow):], narrow)


# ---------------------------------------------------------------- accuracy against exact values

def exact(values):
    return [Fraction(v) for v in values]


def central(window, k):
    mean = sum(window) / len(window)
    return sum((v - mean) ** k for v in window) / len(window)


def co(a, b):
    ma, mb = sum(a) / len(a), sum(b) / len(b)
    return sum((u - ma) * (v - mb) for u, v in zip(a, b)) / len(a)


def double(q):
    """The rational q rounded to a double; NaN where no double holds it to
    full precision: beyond the largest double, or below the smallest normal
    one and not 0."""
    if q != 0 and not sys.float_info.min <= abs(q) <= sys.float_info.max:
        return math.nan
    return float(q)


def root(q):
    """The square root of the rational q >= 0, rounded once at the end (q may
    lie far beyond the range of doubles)."""
    if q == 0:
        return 0.0
    e = (q.numerator.bit_length() - q.denominator.bit_length()) // 2
    scaled = math.sqrt(float(q / Fraction(4) ** e))  # within the range of doubles
    return double(Fraction(scaled) * Fraction(2) ** e)


def ratio(numerator, squared):
    """numerator / sqrt(squared), a ratio that is free of scale: its square
    rounded first, then its root (0/0 is NaN)."""
    if squared == 0:
        return math.nan
    r = math.sqrt(float(numerator * numerator / squared))
    return -r if numerator < 0 else r


def truth(kernel, wx, wy):
    """The exact value of one window, rounded once at the end (a square root
    of an exact quantity rounded first)."""
    n = len(wx)
    if kernel == "sum":
        return float(sum(wx)) if abs(sum(wx)) <= sys.float_info.max else math.copysign(math.inf, sum(wx))
    if kernel == "ma":
        # the sum rounded once, then divided, as documented: with an unbounded exponent
        return math.ldexp(float(sum(wx) / 2 ** 64) / n, 64) if abs(sum(wx)) > 2.0 ** 1000 else float(sum(wx)) / n
    if kernel == "product":
        return float(math.prod(wx))
    if kernel == "var":
        return double(central(wx, 2))
    if kernel == "std":
        return root(central(wx, 2))
    if kernel == "zscore":
        return ratio(wx[-1] - sum(wx) / n, central(wx, 2))
    if kernel == "skew":
        g = Fraction(n * (n - 1), (n - 2) ** 2) if n > 2 else 1  # the correction, squared
        return ratio(central(wx, 3), central(wx, 2) ** 3 / g)
    if kernel == "kurt":
        if central(wx, 2) == 0:
            return math.nan
        r = float(central(wx, 4) / central(wx, 2) ** 2)
        if n <= 3:
            return r - 3
        return ((n * n - 1) * r - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3))
    if kernel == "avedev":
        mean = sum(wx) / n
        return double(sum(abs(v - mean) for v in wx) / n)
    if kernel == "slope":
        t = [Fraction(j) for j in range(n)]
        return double(co(t, wx) / central(t, 2))
    if kernel == "covariance":
        return double(co(wx, wy))
    if kernel == "correlation":
        return ratio(co(wx, wy), central(wx, 2) * central(wy, 2))
    if kernel == "regression":
        return double(co(wx, wy) / central(wx, 2)) if central(wx, 2) else math.nan
    raise ValueError(kernel)


# (kernel, relative, absolute): the largest error allowed.  sum is correctly
# rounded, and ma is that sum divided once: both exactly.
ACCURACY = {
    "sum": (0.0, 0.0), "ma": (0.0, 0.0), "product": (1e-12, 0.0), "var": (1e-12, 0.0),
    "std": (1e-12, 0.0), "avedev": (1e-12, 0.0), "covariance": (1e-12, 0.0),
    "regression": (1e-12, 0.0), "slope": (1e-12, 0.0),
    "zscore": (1e-12, 1e-12), "skew": (1e-12, 1e-12), "kurt": (1e-12, 1e-12),
    "correlation": (1e-12, 1e-12),
}
WELL_CONDITIONED = {
    "normal": lambda g, k: g.standard_normal(k),
    "prices": lambda g, k: 10.0 * np.cumprod(1 + 0.02 * g.standard_normal(k)),
    "near 1e8, spread 1": lambda g, k: 1e8 + g.standard_normal(k),
    "1e8 + U(0, 1)": lambda g, k: 1e8 + g.random(k),
}


@pytest.mark.parametrize("n", [3, 20, 250])
@pytest.mark.parametrize("kind", list(WELL_CONDITIONED))
@pytest.mark.parametrize("kernel", list(ACCURACY))
def test_values_are_within_the_stated_accuracy_of_the_exact_ones(kernel, kind, n):
    if kernel == "product" and kind != "normal":
        pytest.skip("a product of large values overflows; the normal series tests it")
    g = np.random.default_rng(n)
    x = WELL_CONDITIONED[kind](g, n + 40)
    y = 0.5 * x + WELL_CONDITIONED[kind](g, n + 40)
    ours = run(kernel, x, y, n)
    for i in range(0, len(ours), 7):
        expected = truth(kernel, exact(x[i:i + n]), exact(y[i:i + n]))
        assert accurate(kernel, ours[i], expected), (kernel, kind, n, i, ours[i], expected)


def accurate(kernel, got, expected):
    """got is within the stated accuracy of the exact value; NaN where that is
    NaN (no double holds it)."""
    if math.isnan(expected):
        return math.isnan(got)
    relative, absolute = ACCURACY[kernel]
    if relative == absolute == 0.0:
        return got == expected
    return abs(got - expected) <= max(relative * abs(expected), absolute)


# ---------------------------------------------------------------- extreme magnitudes

A, B = np.array([1.0, 2, 4, 3, 5]), np.array([2.0, 1, 3, 5, 4])


@pytest.mark.parametrize("kernel, args, expected", [
    # each once gave inf, 0, inf, -0.0, NaN, NaN and inf
    ("std", (A * 1e160, 5), 1.4142135623730951e160),
    ("std", (A * 1e-170, 5), 1.4142135623730951e-170),
    ("correlation", (5, A * 1e-170, B), 0.6),
    ("correlation", (5, A * 1e160, B), 0.6),
    ("skew", (A * 1e140, 5), 0.0),
    ("kurt", (A * 1e77, 5), -1.2),
    ("kurt", (A * 1e300, 5), -1.2),
    ("ma", (np.array([1e308, 1e308]), 2), 1e308),
    ("avedev", (np.array([1.7e308, -1.7e308, 1.7e308]), 3), float(Fraction(1.7e308) * 8 / 9)),
    ("var", (A * 1e-150, 5), 2e-300),
    # values whose statistic lies beyond the range of doubles: NaN, not inf or 0
    ("var", (A * 1e200, 5), np.nan),
    ("var", (A * 1e-170, 5), np.nan),
    ("covariance", (5, A * 1e-200, B * 1e-200), np.nan),
    ("regression", (5, A * 1e-200, B * 1e200), np.nan),
    # scales that cancel
    ("covariance", (5, A * 1e200, B * 1e-200), 1.2),
    ("regression", (5, A * 1e200, B * 1e200), 0.6),
])
def test_the_reported_windows_at_extreme_magnitudes(kernel, args, expected):
    got = getattr(rolling, kernel)(*args)[0]
    if np.isnan(expected):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(expected, rel=1e-12, abs=1e-12 if abs(expected) <= 1 else 0.0)


EXTREME_KERNELS = ["sum", "ma", "var", "std", "avedev", "zscore", "skew", "kurt", "slope",
                   "covariance", "correlation", "regression"]


@pytest.mark.parametrize("n", [2, 5, 20, 250])
@pytest.mark.parametrize("sx, sy", [
    (1e160, 1.0), (1e-170, 1.0), (1e77, 1e77), (1e140, 1e-140), (1e300, 1e-300),
    (1e-300, 1e-300), (1e-160, 1e160), (2.0 ** -1070, 1.0),
])
@pytest.mark.parametrize("kernel", EXTREME_KERNELS)
def test_values_at_extreme_magnitudes(kernel, sx, sy, n):
    # Where no double holds the exact value (the var of values near 1e300),
    # the kernels give NaN: never inf (but for a sum, which is inf beyond the
    # largest double), never 0 for values that differ, and never a
    # correlation beyond 1.
    g = np.random.default_rng(n)
    z = g.standard_normal(n + 30)
    x, y = z * sx, (0.5 * z + g.standard_normal(n + 30)) * sy
    ours = run(kernel, x, y, n)
    for i in range(0, len(ours), 5):
        expected = truth(kernel, exact(x[i:i + n]), exact(y[i:i + n]))
        assert accurate(kernel, ours[i], expected), (kernel, sx, sy, n, i, ours[i], expected)
    if kernel != "sum":
        assert not np.isinf(ours).any()
    if kernel in ("var", "std", "avedev"):
        differ = np.array([len(set(x[i:i + n])) > 1 for i in range(len(ours))])
        assert (ours[differ] != 0).all()
    if kernel == "correlation":
        assert (np.abs(ours[~np.isnan(ours)]) <= 1).all()


# A statistic of degree d in a series (var 2, std 1, correlation 0, the
# regression of y on x -1 in x) is that many powers of 2^j larger for the
# series times 2^j, exactly; or NaN, where that lies beyond the normal range.
DEGREE = {"sum": (1,), "ma": (1,), "var": (2,), "std": (1,), "avedev": (1,), "zscore": (0,),
          "skew": (0,), "kurt": (0,), "slope": (1,), "covariance": (1, 1), "correlation": (0, 0),
          "regression": (-1, 1)}


@pytest.mark.parametrize("jx, jy", [(600, 0), (-600, 0), (900, -900), (-1000, 300), (1000, 1000), (0, -1000)])
@pytest.mark.parametrize("n", [2, 7, 60])
@pytest.mark.parametrize("kernel", EXTREME_KERNELS)
def test_a_power_of_two_scales_the_value_exactly(kernel, n, jx, jy):
    g = np.random.default_rng(n)
    # magnitudes in [1, 2): every power of two above stays a normal double
    x = g.choice([-1.0, 1.0], 400) * (1 + g.random(400))
    y = g.choice([-1.0, 1.0], 400) * (1 + g.random(400))
    plain = run(kernel, x, y, n)
    scaled = run(kernel, np.ldexp(x, jx), np.ldexp(y, jy), n)
    degree = DEGREE[kernel]
    e = degree[0] * jx + (degree[1] * jy if len(degree) > 1 else 0)
    with np.errstate(over="ignore"):
        expected = np.ldexp(plain, e)
    if kernel != "sum":
        beyond = np.isinf(expected) | ((plain != 0) & (np.abs(expected) < sys.float_info.min))
        expected[beyond] = np.nan
    np.testing.assert_array_equal(bits(scaled), bits(expected))


def test_windows_of_one_scale_are_scanned_a_piece_at_a_time():
    # A long run of windows far from 1 in magnitude is computed again in
    # pieces, exactly as the plain series scaled back; the offsets move the
    # pieces' edges over the windows.
    g = np.random.default_rng(4)
    plain = g.choice([-1.0, 1.0], 40000) * (1 + g.random(40000))  # one scale for every window
    plain[[30000, 30001, 35000]] = [np.nan, np.inf, -np.inf]
    tiny = np.ldexp(plain, -600)
    n = 30
    for kernel in ("std", "kurt", "correlation", "avedev"):
        e = -600 * sum(DEGREE[kernel])
        whole = run(kernel, tiny, tiny[::-1].copy(), n)
        np.testing.assert_array_equal(bits(whole), bits(np.ldexp(run(kernel, plain, plain[::-1].copy(), n), e)))
        for s in (1, 16383, 16384, 16385, 20000):
            part = run(kernel, tiny[s:], tiny[::-1][s:].copy(), n)
            assert np.array_equal(bits(part), bits(whole[s:])), (kernel, s)


# ---------------------------------------------------------------- correlation within [-1, 1]

def test_a_correlation_of_two_prices_is_one_not_more():
    # rounding took this window of two to 1.0000000000000002
    assert rolling.correlation(2, np.array([7.35, 7.37]), np.array([7.26, 7.37]))[0] == 1.0


@pytest.mark.parametrize("n", [2, 3, 5, 20])
def test_correlations_of_prices_lie_within_one(n):
    g = np.random.default_rng(n)
    x = np.round(10.0 * np.cumprod(1 + 0.02 * g.standard_normal(20000)), 2)
    y = np.round(x * (1 + 0.01 * g.standard_normal(20000)), 2)
    for a, b in ((x, y), (x, x), (x, -3 * x + 1), (x, np.round(1e6 * np.exp(g.standard_normal(20000))))):
        r = rolling.correlation(n, a, b)
        assert (np.abs(r[~np.isnan(r)]) <= 1).all()


@pytest.mark.parametrize("kind", KINDS)
def test_sums_are_correctly_rounded_for_any_magnitudes(kind):
    x = series(kind, 300, 9)
    for n in (2, 7, 50):
        ours = rolling.sum(x, n)
        for i in range(0, len(ours), 5):
            window = x[i:i + n]
            if np.isfinite(window).all():
                assert ours[i] == float(sum(exact(window))), (kind, n, i)


@pytest.mark.parametrize("window, expected", [
    # +inf with -inf is NaN; one kind of infinity is that infinity; NaN is NaN
    ([1.0, np.inf, 2.0], np.inf), ([-np.inf, 1.0, 2.0], -np.inf),
    ([np.inf, -np.inf, 1.0], np.nan), ([np.nan, np.inf, 1.0], np.nan),
    # exact sums: the finite sum beyond the largest double is inf, and a
    # cancellation leaves exactly what remains
    ([1e308, 1e308, -1e308], 1e308), ([1e308, 1e308, 1e308], np.inf),
    ([1e16, 1.0, -1e16], 1.0), ([0.1, 0.2, -0.3], float(Fraction(0.1) + Fraction(0.2) - Fraction(0.3))),
])
def test_sums_of_special_windows(window, expected):
    got = rolling.sum(np.array(window), 3)[0]
    assert (np.isnan(got) and np.isnan(expected)) or got == expected


@pytest.mark.parametrize("window, expected", [
    # a sum beyond the largest double, whose mean is a double: once inf
    ([1e308, 1e308], 1e308), ([-1.5e308, -1.7e308, -1.6e308], -1.6e308),
    ([1.7e308, 1.7e308, 1.7e308, -1e308], float((3 * Fraction(1.7e308) - Fraction(1e308)) / 4)),
    # one infinity stays that infinity, and both kinds are NaN
    ([1e308, 1e308, np.inf], np.inf), ([1e308, -np.inf, np.inf], np.nan),
])
def test_means_of_sums_beyond_the_largest_double(window, expected):
    got = rolling.ma(np.array(window), len(window))[0]
    assert (np.isnan(got) and np.isnan(expected)) or got == expected


def test_equal_means_of_nested_windows_come_out_equal():
    # The 15 values before the last 5 are those 5 three times over, so the mean
    # of all 20 equals the mean of the last 5, exactly.  Rounded once, the
    # 20-value sum is four times the rounded 5-value one, and the means come
    # out equal: a crossing of the two averages is where exact arithmetic
    # puts it.  Summed left to right, the two means differ in the last bit.
    tail = np.array([5.17129833, 5.47362101, 6.60254893, 6.16432407, 5.18825728])
    head = tail[[0, 1, 4, 2, 3, 4, 3, 0, 1, 2, 4, 2, 0, 1, 3]]
    x = np.concatenate([head, tail])
    assert sum(exact(x)) == 4 * sum(exact(tail))
    assert math.fsum(x) / 20 == math.fsum(tail) / 5 != sum(x) / 20  # the fixture shows the fault
    assert rolling.ma(x, 20)[-1] == rolling.ma(x, 5)[-1]


# ---------------------------------------------------------------- every vector path

def all_results():
    rng = np.random.default_rng(5)
    out = {}
    for seed, kind in enumerate(KINDS):
        x = series(kind, 3000, seed)
        y = 0.5 * x + series(kind, 3000, seed + 50)
        for kernel in ONE_INPUT + TWO_INPUT:
            for n in (1, 2, 7, 60, 250):
                out[f"{kind}-{kernel}-{n}"] = run(kernel, x, y, n)
    out["random"] = rolling.sum(rng.standard_normal(20000), 33)
    return out


def cpu_flags():
    try:
        lines = pathlib.Path("/proc/cpuinfo").read_text().splitlines()
    except OSError:
        return set()
    return next((set(line.split()) for line in lines if line.startswith("flags")), set())


@pytest.mark.skipif("avx2" not in cpu_flags(), reason="no AVX2 here: every run takes the two-lane path")
@pytest.mark.parametrize("switch", ["OSTREL_NO_AVX512", "OSTREL_NO_AVX2"])
def test_every_vector_path_gives_the_same_bits(tmp_path, switch):
    # The processor's widest vectors against narrower ones (four lanes without
    # AVX-512, two without AVX2), in a child process told to take them.
    script = (f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
              "import numpy as np, test_window_invariance as t; "
              f"np.savez({str(tmp_path / 'other.npz')!r}, **t.all_results())")
    env = {k: v for k, v in os.environ.items() if not k.startswith("OSTREL_NO_")}
    subprocess.run([sys.executable, "-c", script], check=True, cwd=tmp_path, env={**env, switch: "1"})
    other = np.load(tmp_path / "other.npz")
    for key, ours in all_results().items():
        np.testing.assert_array_equal(bits(ours), bits(other[key]), err_msg=key)
