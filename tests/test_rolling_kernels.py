"""The rolling kernels of ostrel.rolling: documented cases, a differential
check against a short numpy reference, element types, and the mended faults."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from ostrel import rolling

NAN = np.nan
ONE_INPUT = ["ma", "ema", "wma", "sum", "product", "count", "var", "std", "avedev", "zscore",
             "skew", "kurt", "ts_max", "ts_min", "ts_argmax", "ts_argmin", "ts_rank", "slope"]
TWO_INPUT = ["correlation", "covariance", "regression"]


def same(ours, expected, rtol=0.0, atol=0.0):
    """Equal values and equal NaN positions."""
    ours, expected = np.asarray(ours), np.asarray(expected, dtype=float)
    assert ours.shape == expected.shape
    got = ours.astype(float)
    assert np.array_equal(np.isnan(got), np.isnan(expected)), (got, expected)
    ok = ~np.isnan(expected)
    np.testing.assert_allclose(got[ok], expected[ok], rtol=rtol, atol=atol)


# ---------------------------------------------------------------- documented cases

A4, B4 = [1.0, 2.0, 3.0, 4.0], [2.0, 4.0, 5.0, 9.0]
S5 = [1.0, 2.0, 3.0, 4.0, 6.0]
S8 = [2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0]
PI = [3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0]

CASES = [
    # averages, sums, products, counts
    ("ma", ([1, 2, 3, 4], 3), [2.0, 3.0]),
    ("ma", ([1, NAN, 3, 4], 2), [NAN, NAN, 3.5]),
    ("ema", ([1, 1, 1], 3), [0.875]),
    ("ema", ([1, 2, 3], 3), [2.125]),
    ("ema", ([1, 2, 3], 2), [14 / 9, 22 / 9]),
    ("ema", ([1, NAN, 3, 4], 2), [NAN, NAN, 2 / 9 * 3 + 2 / 3 * 4]),
    ("wma", ([5, 5, 5, 5], 4), [5.0]),
    ("wma", ([1, 2, 3], 3), [14 / 6]),
    ("sum", ([1, 2, 3, 4], 2), [3, 5, 7]),
    ("sum", ([1, NAN, 3, 4], 2), [NAN, NAN, 7]),
    ("product", ([1, 2, 3, 4], 2), [2, 6, 12]),
    ("product", ([1, NAN, 3, 4], 2), [NAN, NAN, 12]),
    ("count", ([0.0, 1.5, NAN, 0.0], 2), [1, 2, 1]),
    ("count", ([NAN, NAN], 2), [2]),
    ("sum", (np.array([True, False, True, True]), 2), [1, 1, 2]),
    # window 1 gives the values back
    ("ma", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("ema", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("wma", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("sum", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("product", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("count", ([1.5, 0, NAN], 1), [1, 0, 1]),
    # dispersion and shape
    ("var", (S5, 4), [1.25, 2.1875]),
    ("std", (S5, 4), [1.118034, 1.479020]),
    ("avedev", (S5, 4), [1.0, 1.25]),
    ("zscore", (S5, 4), [1.341641, 1.521278]),
    ("skew", (S5, 4), [0.0, 0.752837]),
    ("kurt", (S5, 4), [-1.2, 0.342857]),
    ("var", (S8, 8), [4.0]),
    ("std", (S8, 8), [2.0]),
    ("avedev", (S8, 8), [1.5]),
    ("zscore", (S8, 8), [2.0]),
    ("skew", (S8, 8), [0.818488]),
    ("kurt", (S8, 8), [0.940625]),
    ("var", ([1, 2, 3], 1), [0, 0, 0]),
    ("std", ([1, 2, 3], 1), [0, 0, 0]),
    ("avedev", ([1, 2, 3], 1), [0, 0, 0]),
    ("zscore", ([1, 2, 3], 1), [NAN, NAN, NAN]),
    ("skew", ([1, 2, 3], 1), [NAN, NAN, NAN]),
    ("kurt", ([1, 2, 3], 1), [NAN, NAN, NAN]),
    ("zscore", ([1, 3, 2, 2], 2), [1, -1, NAN]),
    ("skew", ([1, 3], 2), [0.0]),
    ("kurt", ([1, 3], 2), [-2.0]),
    ("kurt", ([3, 4, 6], 3), [-1.5]),
    ("skew", ([3, 4, 6], 3), [0.935220]),
    ("kurt", ([1, 2, 3, 4], 4), [-1.2]),
    ("var", ([1, 2, NAN, 4, 5, 6], 2), [0.25, NAN, NAN, 0.25, 0.25]),
    # extremes, positions, rank, slope
    ("ts_max", (PI, 3), [4, 4, 5, 9, 9, 9]),
    ("ts_min", (PI, 3), [1, 1, 1, 1, 2, 2]),
    ("ts_argmax", (PI, 3), [2, 1, 2, 2, 1, 0]),
    ("ts_argmin", (PI, 3), [1, 0, 1, 0, 2, 1]),
    ("ts_argmax", ([2, 2, 2], 3), [0]),
    ("ts_argmin", ([2, 2, 2], 3), [0]),
    ("ts_rank", ([3, 1, 4, 2, 5], 3), [2 / 3, 1 / 3, 2 / 3]),
    ("ts_rank", ([3, 1, 4, 2, 5], 5), [0.8]),
    ("slope", ([1, 2, 4, 8], 3), [1.5, 3.0]),
    ("slope", ([3, 1, 2], 3), [-0.5]),
    ("slope", ([0, 1, 2, 3, 4], 5), [1.0]),
    ("slope", ([1, 3, 5, 7, 9, 11], 4), [2.0, 2.0, 2.0]),
    ("slope", ([1, 4, 2], 2), [3.0, -2.0]),
    ("ts_max", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("ts_min", ([1.5, -2, 7], 1), [1.5, -2, 7]),
    ("ts_argmax", ([1.5, -2, 7], 1), [0, 0, 0]),
    ("ts_argmin", ([1.5, -2, 7], 1), [0, 0, 0]),
    ("ts_rank", ([1.5, -2, 7], 1), [0, 0, 0]),
    ("slope", ([1.5, -2, 7], 1), [NAN, NAN, NAN]),
    # NaN rules of the extremes, positions and rank
    ("ts_rank", ([1, 5, 3, NAN], 4), [0.75]),
    ("ts_rank", ([NAN, 1, 3], 3), [1 / 3]),
    ("ts_rank", ([NAN, 5, NAN], 3), [2 / 3]),
    ("ts_max", ([1, NAN, 3, 4], 2), [NAN, NAN, 4]),
    ("ts_min", ([1, NAN, 3, 4], 2), [NAN, NAN, 3]),
    ("ts_argmax", ([9, NAN, 3, NAN, 1], 4), [1, 0]),
    ("ts_argmin", ([-9, NAN, 3, NAN, 1], 4), [1, 0]),
    ("slope", ([1, NAN, 3, 4], 2), [NAN, NAN, 1]),
    # two inputs
    ("covariance", (3, A4, B4), [1.0, 1.666667]),
    ("correlation", (3, A4, B4), [0.981981, 0.944911]),
    ("regression", (3, A4, B4), [1.5, 2.5]),
    ("regression", (3, B4, A4), [0.642857, 0.357143]),
    ("correlation", (3, B4, A4), [0.981981, 0.944911]),
    ("covariance", (3, B4, A4), [1.0, 1.666667]),
    ("correlation", (3, [5, 6, 7, 9], [5, 6, 7, 9]), [1.0, 1.0]),
    ("covariance", (3, [5, 6, 7, 8], [5, 6, 7, 8]), [2 / 3, 2 / 3]),
    ("covariance", (1, A4, B4), [0, 0, 0, 0]),
    ("correlation", (1, A4, B4), [NAN] * 4),
    ("regression", (1, A4, B4), [NAN] * 4),
    ("covariance", (3, [2, 2, 2], [1, 2, 3]), [0.0]),
    ("correlation", (3, [2, 2, 2], [1, 2, 3]), [NAN]),
    ("regression", (3, [2, 2, 2], [1, 2, 3]), [NAN]),
    ("regression", (3, [1, 2, 3], [2, 2, 2]), [0.0]),
    ("covariance", (2, [1, NAN, 3, 4], [1, 2, 3, 4]), [NAN, NAN, 0.25]),
    # series shorter than the window: no complete window
    ("ma", ([1, 2], 3), []),
    ("ts_argmax", ([1, 2], 3), []),
    ("correlation", (3, [1, 2], [1, 2]), []),
]


@pytest.mark.parametrize("kernel, args, expected", CASES)
def test_documented_cases(kernel, args, expected):
    same(getattr(rolling, kernel)(*args), expected, rtol=1e-6, atol=1e-6)


# ---------------------------------------------------------------- numpy reference

def windows(x, n):
    return np.lib.stride_tricks.sliding_window_view(x, n)


def deviations(x, n):
    # Each window shifted by its first value before its mean is taken: the
    # mean's rounding at the scale of the offset would otherwise be the
    # reference's own error (1e-12 in the skew of 10.2136, 10.2173, which is 0).
    r = windows(np.asarray(x, dtype=float), n)
    r = r - r[:, :1]
    return r - r.mean(axis=1, keepdims=True)


def moment(x, n, k):
    return (deviations(x, n) ** k).mean(axis=1)


def ref_skew(x, n):
    c = (n * (n - 1)) ** 0.5 / (n - 2) if n > 2 else 1.0
    return c * moment(x, n, 3) / np.sqrt(moment(x, n, 2)) ** 3


def ref_kurt(x, n):
    ratio = moment(x, n, 4) / moment(x, n, 2) ** 2
    if n <= 3:
        return ratio - 3
    return ((n * n - 1) * ratio - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3))


def ref_slope(y, n):
    positions = np.arange(n) - (n - 1) / 2
    return (deviations(y, n) * positions).sum(axis=1) / (n * (n * n - 1) / 12)


def ref_ema(x, n):
    alpha = 2.0 / (n + 1)
    return (windows(x, n) * (alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0))).sum(axis=1)


def ref_codeviation(a, b, n):
    return (deviations(a, n) * deviations(b, n)).mean(axis=1)


# The formulas, centred (two-pass) where the moments are concerned.
REFERENCE = {
    "ma": lambda x, n: windows(x, n).mean(axis=1),
    "ema": ref_ema,
    "wma": lambda x, n: (windows(x, n) * (2 * np.arange(1, n + 1) / (n * (n + 1)))).sum(axis=1),
    "sum": lambda x, n: windows(x, n).sum(axis=1),
    "product": lambda x, n: windows(x, n).prod(axis=1),
    "count": lambda x, n: windows(x.astype(bool), n).sum(axis=1),
    "var": lambda x, n: moment(x, n, 2),
    "std": lambda x, n: np.sqrt(moment(x, n, 2)),
    "avedev": lambda x, n: np.abs(deviations(x, n)).mean(axis=1),
    "zscore": lambda x, n: deviations(x, n)[:, -1] / np.sqrt(moment(x, n, 2)),
    "skew": ref_skew,
    "kurt": ref_kurt,
    "ts_max": lambda x, n: windows(x, n).max(axis=1),
    "ts_min": lambda x, n: windows(x, n).min(axis=1),
    "ts_argmax": lambda x, n: windows(x, n).argmax(axis=1).astype(float),
    "ts_argmin": lambda x, n: windows(x, n).argmin(axis=1).astype(float),
    # the stable sort: equal values keep their order, NaN sorts last
    "ts_rank": lambda x, n: windows(x, n).argsort(axis=1, kind="stable")
    .argsort(axis=1, kind="stable")[:, -1] / n,
    "slope": ref_slope,
    "covariance": ref_codeviation,
    "correlation": lambda a, b, n: ref_codeviation(a, b, n)
    / (np.sqrt(moment(a, n, 2)) * np.sqrt(moment(b, n, 2))),
    "regression": lambda x, y, n: ref_codeviation(x, y, n) / moment(x, n, 2),
}
EXACT = {"count", "ts_max", "ts_min", "ts_argmax", "ts_argmin", "ts_rank"}


def noisy_series(seed, length=300, offset=0.0):
    """Normal values with NaN, +inf and -inf sprinkled in."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(length) + offset
    for value, share in ((NAN, 0.03), (np.inf, 0.01), (-np.inf, 0.01)):
        x[rng.random(length) < share] = value
    return x


def check(kernel, ours, expected, exact):
    ours = np.asarray(ours, dtype=float)
    assert ours.shape == expected.shape
    assert np.array_equal(np.isnan(ours), np.isnan(expected)), kernel
    if exact:
        np.testing.assert_array_equal(ours, expected, err_msg=kernel)
    else:
        np.testing.assert_allclose(ours, expected, rtol=1e-12, atol=1e-12, err_msg=kernel)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 20])
@pytest.mark.parametrize("kernel", ONE_INPUT)
def test_one_input_kernels_match_the_reference(kernel, n):
    for seed in range(3):
        x = noisy_series(seed, offset=10.0 * seed)
        with np.errstate(all="ignore"):
            expected = REFERENCE[kernel](x, n)
        check(kernel, getattr(rolling, kernel)(x, n), expected, kernel in EXACT)


@pytest.mark.parametrize("n", [1, 2, 3, 5, 20])
@pytest.mark.parametrize("kernel", TWO_INPUT)
def test_two_input_kernels_match_the_reference(kernel, n):
    for seed in range(3):
        a = noisy_series(seed)
        with np.errstate(all="ignore"):
            b = 0.5 * a + noisy_series(seed + 100)
            expected = REFERENCE[kernel](a, b, n)
        check(kernel, getattr(rolling, kernel)(n, a, b), expected, False)


@pytest.mark.parametrize("n", [1, 2, 4, 7])
@pytest.mark.parametrize("kernel", ["sum", "product", "count", "ts_max", "ts_min", "ts_argmax",
                                    "ts_argmin", "ts_rank"])
@pytest.mark.parametrize("dtype", [np.int64, np.int8, np.bool_])
def test_integer_and_boolean_series_are_exact(kernel, n, dtype):
    # Few distinct values: ties everywhere.
    x = np.random.default_rng(7).integers(-3, 4, 200).astype(dtype)
    with np.errstate(all="ignore"):
        expected = REFERENCE[kernel](x, n)
    ours = getattr(rolling, kernel)(x, n)
    assert ours.dtype == expected.dtype
    np.testing.assert_array_equal(ours, expected)


# ---------------------------------------------------------------- element types and inputs

DTYPES = [
    ("sum", np.bool_, np.int64),
    ("sum", np.int32, np.int64),
    ("sum", np.uint8, np.uint64),
    ("sum", np.float32, np.float32),
    ("sum", np.float64, np.float64),
    ("product", np.bool_, np.int64),
    ("product", np.int16, np.int64),
    ("count", np.float64, np.int64),
    ("count", np.bool_, np.int64),
    ("ma", np.int64, np.float64),
    ("ma", np.bool_, np.float64),
    ("ma", np.float32, np.float32),
    ("ema", np.float32, np.float64),
    ("wma", np.int32, np.float64),
    ("var", np.float32, np.float32),
    ("std", np.int64, np.float64),
    ("kurt", np.float32, np.float32),
    ("ts_max", np.int16, np.int16),
    ("ts_max", np.bool_, np.bool_),
    ("ts_min", np.float32, np.float32),
    ("ts_argmax", np.int64, np.float64),
    ("ts_rank", np.uint8, np.float64),
    ("slope", np.bool_, np.float64),
]


@pytest.mark.parametrize("kernel, dtype, out", DTYPES)
def test_element_types(kernel, dtype, out):
    x = np.array([0, 1, 1, 0, 1, 1, 1], dtype=dtype)
    result = getattr(rolling, kernel)(x, 3)
    assert result.dtype == out
    with np.errstate(all="ignore"):
        expected = REFERENCE[kernel](x, 3)
    np.testing.assert_allclose(result.astype(float), expected.astype(float), rtol=1e-6)


@pytest.mark.parametrize("kernel", TWO_INPUT)
def test_two_input_kernels_give_float64_for_any_input(kernel):
    a = np.array([1, 2, 3, 5, 4], dtype=np.int32)
    b = np.array([True, False, True, True, False])
    result = getattr(rolling, kernel)(3, a, b)
    assert result.dtype == np.float64
    np.testing.assert_allclose(result, REFERENCE[kernel](a.astype(float), b.astype(float), 3))


def strided_inputs():
    base = noisy_series(3, length=120)
    readonly = base.copy()
    readonly.flags.writeable = False
    return {
        "every other value": base[::2],
        "reversed": base[::-1],
        "read-only": readonly,
        "pandas series": pd.Series(base),
        "list": list(base),
    }


@pytest.mark.parametrize("label", list(strided_inputs()))
@pytest.mark.parametrize("kernel", ONE_INPUT)
def test_any_one_dimensional_input_is_read_as_its_values(kernel, label):
    x = strided_inputs()[label]
    before = np.array(x, dtype=float, copy=True)
    ours = getattr(rolling, kernel)(x, 4)
    same(ours, getattr(rolling, kernel)(np.ascontiguousarray(before), 4))
    np.testing.assert_array_equal(np.asarray(x, dtype=float), before)  # input untouched


def test_two_input_kernels_take_strided_inputs():
    a, b = noisy_series(1, 200), noisy_series(2, 200)
    same(rolling.correlation(5, a[::2], b[1::2]),
         rolling.correlation(5, a[::2].copy(), b[1::2].copy()))


@pytest.mark.parametrize("kernel, params", [
    ("ma", ("x", "n")), ("product", ("s", "window")), ("count", ("x", "window")),
    ("avedev", ("s", "window")), ("skew", ("s", "n")), ("ts_rank", ("x", "window")),
    ("slope", ("y", "n")), ("correlation", ("window", "a", "b")),
    ("regression", ("window", "x", "y")),
])
def test_kernels_take_their_arguments_by_name(kernel, params):
    values = {"window": 3, "n": 3}
    args = {p: values.get(p, [1.0, 4.0, 2.0, 8.0]) for p in params}
    same(getattr(rolling, kernel)(**args), getattr(rolling, kernel)(*args.values()))


def test_two_series_of_different_lengths_are_refused():
    with pytest.raises(ValueError):
        rolling.covariance(2, [1.0, 2.0, 3.0], [1.0, 2.0])


def test_kernel_names():
    for kernel in ONE_INPUT + TWO_INPUT:
        assert getattr(rolling, kernel).__name__ == kernel


# ---------------------------------------------------------------- mended faults

SHIFTED = np.array(S5) + 1e4
NEAR_1E8 = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0, 2.0, 6.0]) + 1e8


@pytest.mark.parametrize("call, expected", [
    # raw moments give -13.5 for the first window
    (lambda: rolling.kurt(SHIFTED, 4), [-1.2, 0.342857]),
    (lambda: rolling.skew(np.array(S5) + 1e8, 4), [0.0, 0.752837]),
    (lambda: rolling.correlation(4, NEAR_1E8, NEAR_1E8), [1.0] * 5),
    (lambda: rolling.covariance(4, np.array(S5) + 1e8, np.array(S5) + 1e8), [1.25, 2.1875]),
    (lambda: rolling.regression(4, NEAR_1E8, 2 * NEAR_1E8 - 1e8), [2.0] * 5),
    (lambda: rolling.slope(np.array([1.0, 2.0, 4.0, 8.0]) + 1e9, 3), [1.5, 3.0]),
])
def test_moments_are_centred_per_window(call, expected):
    same(call(), expected, rtol=1e-6, atol=1e-9)


CONSTANT = [0.1, 0.1, 0.1, 1 / 3, 1 / 3, 1 / 3]


@pytest.mark.parametrize("kernel, expected", [
    ("var", [0.0, NAN, NAN, 0.0]), ("std", [0.0, NAN, NAN, 0.0]),
    ("avedev", [0.0, NAN, NAN, 0.0]), ("slope", [0.0, NAN, NAN, 0.0]),
    ("zscore", [NAN] * 4), ("skew", [NAN] * 4), ("kurt", [NAN] * 4),
])
def test_windows_of_equal_values_have_no_spread(kernel, expected):
    result = getattr(rolling, kernel)(CONSTANT, 3)
    # the mixed windows (0.1 with 1/3) are ordinary; only the equal ones are checked
    for i in (0, 3):
        if np.isnan(expected[i]):
            assert np.isnan(result[i])
        else:
            assert result[i] == 0.0


@pytest.mark.parametrize("call", [
    lambda: rolling.correlation(3, [0.1, 0.1, 0.1], [1.0, 2.0, 4.0]),
    lambda: rolling.correlation(3, [1.0, 2.0, 4.0], [0.1, 0.1, 0.1]),
    lambda: rolling.regression(3, [0.1, 0.1, 0.1], [1.0, 2.0, 4.0]),
])
def test_two_input_statistics_of_a_constant_window_are_nan(call):
    assert np.isnan(call()).all()


def test_regression_on_a_constant_y_is_zero():
    assert rolling.regression(3, [1.0, 2.0, 4.0], [0.1, 0.1, 0.1])[0] == 0.0
    assert rolling.covariance(3, [1.0, 2.0, 4.0], [0.1, 0.1, 0.1])[0] == 0.0


def test_a_window_of_infinities_is_nan_not_zero_spread():
    assert np.isnan(rolling.var([np.inf] * 3, 3)).all()


@pytest.mark.parametrize("n", [0, -1, -250])
@pytest.mark.parametrize("kernel", ONE_INPUT + TWO_INPUT)
def test_a_window_below_one_is_refused(kernel, n):
    x = np.arange(5.0)
    call = getattr(rolling, kernel)
    with pytest.raises(ValueError, match="at least 1"):
        call(n, x, x) if kernel in TWO_INPUT else call(x, n)


@pytest.mark.parametrize("kernel", ["ma", "ts_max", "ts_rank", "var"])
def test_a_window_that_is_no_integer_is_refused(kernel):
    with pytest.raises(TypeError):
        getattr(rolling, kernel)(np.arange(5.0), 2.0)
    same(getattr(rolling, kernel)(np.arange(5.0), np.int64(2)),
         getattr(rolling, kernel)(np.arange(5.0), 2))


@pytest.mark.parametrize("kernel, expected", [
    ("sum", [1e20, 2.0, 2.0]),
    ("ma", [5e19, 1.0, 1.0]),
    ("product", [1e20, 1.0, 1.0]),
])
def test_a_huge_value_leaves_no_residue_once_out_of_the_window(kernel, expected):
    np.testing.assert_array_equal(getattr(rolling, kernel)([1e20, 1.0, 1.0, 1.0], 2), expected)


def test_a_long_series_after_a_huge_value():
    x = np.concatenate([[1e20], np.arange(1.0, 2000.0)])
    n = 7
    np.testing.assert_allclose(rolling.sum(x, n)[1:], windows(x, n).sum(axis=1)[1:], rtol=1e-15)
    np.testing.assert_allclose(rolling.var(x, n)[1:], [4.0] * (len(x) - n), rtol=1e-12)


# ---------------------------------------------------------------- window moments at any length

MOMENTS = ["var", "std", "zscore", "skew", "kurt", "slope"]


def with_constant_runs(seed, length=300):
    """noisy_series with runs of one repeated value, long and short, some
    holding a NaN or an infinity and some not."""
    x = noisy_series(seed, length)
    rng = np.random.default_rng(seed + 1000)
    for start, size in ((20, 3), (60, 40), (150, 120)):
        x[start:start + size] = np.round(rng.standard_normal(), 1)
    return x


# Lengths below, at and across the block boundaries of a 300-long series;
# from 100 down, whole blocks also run side by side.
LENGTHS = [1, 2, 3, 4, 7, 33, 99, 100, 101, 150, 299, 300]


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kernel", MOMENTS)
def test_moments_match_the_per_window_reduction(kernel, n):
    for seed in range(2):
        x = with_constant_runs(seed)
        with np.errstate(all="ignore"):
            expected = REFERENCE[kernel](x, n)
        check(kernel, getattr(rolling, kernel)(x, n), expected, False)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kernel", TWO_INPUT)
def test_two_input_moments_match_the_per_window_reduction(kernel, n):
    for seed in range(2):
        a = with_constant_runs(seed)
        b = with_constant_runs(seed + 50)
        b[:150] = 0.5 * a[:150] + b[:150]  # related in the first half, and a constant run in both
        with np.errstate(all="ignore"):
            expected = REFERENCE[kernel](a, b, n)
        check(kernel, getattr(rolling, kernel)(n, a, b), expected, False)


# Values near 1e8 with spread 1.  x - 1e8 is exact for them, so the centred
# reference on the shifted values is the truth to rounding of the spread's scale.
OFFSET = 1e8
NEAR = OFFSET + np.random.default_rng(11).standard_normal(1200)
NEAR_Y = OFFSET + 0.5 * (NEAR - OFFSET) + np.random.default_rng(12).standard_normal(1200)


@pytest.mark.parametrize("kernel, rtol, atol", [
    ("var", 1e-12, 0.0), ("std", 1e-12, 0.0), ("zscore", 0.0, 1e-12),
    ("skew", 0.0, 1e-12), ("kurt", 0.0, 1e-12), ("slope", 1e-9, 1e-14),
])
@pytest.mark.parametrize("n", [60, 250])
def test_moments_near_a_large_offset(kernel, n, rtol, atol):
    expected = REFERENCE[kernel](NEAR - OFFSET, n)
    np.testing.assert_allclose(getattr(rolling, kernel)(NEAR, n), expected, rtol=rtol, atol=atol)


@pytest.mark.parametrize("kernel, rtol, atol", [
    ("covariance", 1e-12, 0.0), ("correlation", 0.0, 1e-12), ("regression", 1e-12, 1e-14),
])
@pytest.mark.parametrize("n", [60, 250])
def test_two_input_moments_near_a_large_offset(kernel, n, rtol, atol):
    expected = REFERENCE[kernel](NEAR - OFFSET, NEAR_Y - OFFSET, n)
    np.testing.assert_allclose(getattr(rolling, kernel)(n, NEAR, NEAR_Y), expected, rtol=rtol, atol=atol)


LANE_KERNELS = {
    "var": lambda x, y, n: rolling.var(x, n), "std": lambda x, y, n: rolling.std(x, n),
    "zscore": lambda x, y, n: rolling.zscore(x, n), "skew": lambda x, y, n: rolling.skew(x, n),
    "kurt": lambda x, y, n: rolling.kurt(x, n), "slope": lambda x, y, n: rolling.slope(x, n),
    "covariance": lambda x, y, n: rolling.covariance(n, x, y),
    "correlation": lambda x, y, n: rolling.correlation(n, x, y),
    "regression": lambda x, y, n: rolling.regression(n, x, y),
}


def all_lane_results():
    x, y = with_constant_runs(3, 2000), with_constant_runs(4, 2000)
    with np.errstate(all="ignore"):
        return {f"{name}-{n}": fn(x, y, n) for name, fn in LANE_KERNELS.items() for n in (2, 7, 60, 250)}


def four_lanes_run_here():
    """Whether this process takes the four-lane path: the processor lists AVX2
    (Linux's /proc/cpuinfo) and OSTREL_NO_AVX2 does not turn it off."""
    if "OSTREL_NO_AVX2" in os.environ:
        return False
    try:
        lines = pathlib.Path("/proc/cpuinfo").read_text().splitlines()
    except OSError:
        return False
    return any(line.startswith("flags") and "avx2" in line.split() for line in lines)


@pytest.mark.skipif(
    not four_lanes_run_here(),
    reason="no AVX2 here (or OSTREL_NO_AVX2 is set): both runs would take the two-lane path",
)
def test_two_and_four_lanes_give_the_same_values(tmp_path):
    # Whole blocks run four side by side where the processor has AVX2, else
    # two; a child process made to take the two-lane path must agree exactly
    # (NaN where ours is NaN, whatever its sign bit).
    script = (f"import sys; sys.path.insert(0, {os.path.dirname(__file__)!r}); "
              "import numpy as np, test_rolling_kernels as t; "
              f"np.savez({str(tmp_path / 'two.npz')!r}, **t.all_lane_results())")
    subprocess.run([sys.executable, "-c", script], check=True, cwd=tmp_path,
                   env={**os.environ, "OSTREL_NO_AVX2": "1"})
    two = np.load(tmp_path / "two.npz")
    for key, ours in all_lane_results().items():
        np.testing.assert_array_equal(ours, two[key], err_msg=key, strict=True)


@pytest.mark.parametrize("n", [3, 7, 60])
@pytest.mark.parametrize("kernel, inside", [
    ("var", 0.0), ("std", 0.0), ("slope", 0.0), ("covariance", 0.0),
    ("zscore", NAN), ("skew", NAN), ("kurt", NAN), ("correlation", NAN), ("regression", NAN),
])
def test_every_window_inside_a_run_of_equal_values_has_no_spread(kernel, inside, n):
    # Long enough that whole blocks run side by side; runs of 0.1 and 1/3,
    # whose sums do not come out exact.
    x = np.repeat(np.resize([0.1, 1 / 3, -2.7], 40), 75)
    fn = LANE_KERNELS[kernel]
    with np.errstate(all="ignore"):
        result = fn(x, x, n)
    runs = windows(x, n)
    equal = (runs == runs[:, :1]).all(axis=1)
    if np.isnan(inside):
        assert np.isnan(result[equal]).all()
    else:
        assert (result[equal] == 0.0).all()
    assert np.isfinite(result[~equal]).all()
