import numpy as np
import pandas as pd
import pytest

from ostrel.analysis.winsorize import (
    WINSORIZE_METHODS,
    winsorize,
    winsorize_mad,
    winsorize_percentile,
    winsorize_std,
)
from ostrel.exception import InvalidArgument


# The rules in plain pandas/numpy, bounds taken over the values present.
def ref_std(s, n=3):
    return s.clip(s.mean() - s.std() * n, s.mean() + s.std() * n)


def ref_percentile(s, left=0.025, right=0.975):
    present = s.dropna().to_numpy()
    if len(present) == 0:
        return s.copy()
    lv, rv = np.percentile(present, [left * 100, right * 100])
    return s.clip(lv, rv)


def ref_mad(s, n=3):
    median = s.median()
    spread = (s - median).abs().median()
    return s.clip(median - spread * n, median + spread * n)


REFS = {"std": ref_std, "percentile": ref_percentile, "mad": ref_mad}


def cross_section(values):
    return pd.Series(
        np.asarray(values, dtype=float),
        index=[f"{i:06d}.XSHE" for i in range(len(values))],
        name="factor",
    )


rng = np.random.default_rng(3)
fat = rng.standard_t(2, 500)
fat[rng.random(500) < 0.1] = np.nan

CROSS_SECTIONS = {
    "fat tails, missing": fat,
    "outliers": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1e6, -1e6],
    "constant": [0.1] * 7,
    "constant, missing": [0.1, np.nan, 0.1, 0.1, np.nan],
    "one value": [np.nan, 4.0, np.nan],
    "all missing": [np.nan, np.nan],
    "empty": [],
    "half at median": [5, 5, 5, 5, 1, 100, np.nan],
    "large level": 1e10 + rng.normal(size=50),
    "infinite": [1.0, 2.0, np.inf, -3.0, np.nan, 7.0],
}


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # numpy beside inf
@pytest.mark.parametrize("how", list(REFS))
@pytest.mark.parametrize("case", list(CROSS_SECTIONS))
def test_methods_match_their_rule(how, case):
    s = cross_section(CROSS_SECTIONS[case])
    before = s.copy()
    got = winsorize(s, how)
    want = REFS[how](s)
    pd.testing.assert_series_equal(got, want, rtol=1e-12, atol=0)
    assert got is not s
    pd.testing.assert_series_equal(s, before)  # the input is untouched


# Factors that keep a cross-section finite and clear of subnormals, from near
# the largest double to near the smallest normal one, as functions of the
# cross-section's largest magnitude.  A power of two scales every bound
# exactly; any other factor to rounding.
SCALES = {
    "2**600": lambda top: 2.0**600,
    "2**-600": lambda top: 2.0**-600,
    "1e152": lambda top: 1e152,
    "1e-165": lambda top: 1e-165,
    "to 1e308": lambda top: 1e308 / top,
    "to 1e-280": lambda top: 1e-280 / top,
    "to -1e308": lambda top: -1e308 / top,
}


@pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # numpy beside inf
@pytest.mark.parametrize("scale", list(SCALES))
@pytest.mark.parametrize("how", list(REFS))
@pytest.mark.parametrize("case", [c for c in CROSS_SECTIONS if c not in ("empty", "all missing")])
def test_bounds_move_with_the_values_scale(how, case, scale):
    # Mended: squares of values near 1e-165 underflowed, so "std" clipped the
    # whole cross-section to its mean; near 1e308 the bounds overflowed.
    s = cross_section(CROSS_SECTIONS[case])
    finite = np.abs(s[np.isfinite(s)])
    factor = SCALES[scale](finite.max())
    got = winsorize(s * factor, how)
    want = winsorize(s, how) * factor
    exact = np.log2(abs(factor)).is_integer()
    pd.testing.assert_series_equal(got, want, check_exact=exact, rtol=1e-12, atol=0)


@pytest.mark.parametrize(
    "fn, kwargs",
    [
        (winsorize_std, {"n": 1}),
        (winsorize_std, {"n": 2.5}),
        (winsorize_mad, {"n": 1}),
        (winsorize_percentile, {"left": 0.1, "right": 0.8}),
        (winsorize_percentile, {"left": 0.0, "right": 1.0}),
        (winsorize_percentile, {"left": 0.9, "right": 0.1}),  # swapped bounds
    ],
)
def test_explicit_parameters(fn, kwargs):
    s = cross_section(CROSS_SECTIONS["fat tails, missing"])
    ref = REFS[fn.__name__.split("_")[1]]
    pd.testing.assert_series_equal(fn(series=s, **kwargs), ref(s, **kwargs), rtol=1e-12)


def test_percentile_bounds_with_linear_interpolation():
    got = winsorize_percentile(pd.Series(np.arange(1.0, 101.0)))
    assert got.min() == pytest.approx(3.475) and got.max() == pytest.approx(97.525)
    assert got.iloc[[0, -1]].tolist() == np.percentile(np.arange(1.0, 101.0), [2.5, 97.5]).tolist()


def test_percentile_clips_beside_missing_values():
    s = cross_section([*range(1, 101), np.nan])
    got = winsorize(s, "percentile")
    assert got.iloc[0] == pytest.approx(3.475) and got.iloc[99] == pytest.approx(97.525)
    assert np.isnan(got.iloc[100])


def test_mad_with_more_than_half_at_the_median_sets_everything_to_it():
    got = winsorize(cross_section([5, 5, 5, 5, 1, 100, np.nan]), "mad")
    assert got.tolist()[:6] == [5.0] * 6 and np.isnan(got.iloc[6])


def test_none_returns_the_input_itself():
    s = cross_section([1.0, np.nan])
    assert winsorize(s, "none") is s


def test_method_table():
    assert list(WINSORIZE_METHODS) == ["std", "percentile", "mad", "none"]
    assert WINSORIZE_METHODS["std"] is winsorize_std


@pytest.mark.parametrize("how", ["STD", "Mad", " std", "mad ", "", None, "winsorize"])
def test_unknown_method(how):
    with pytest.raises(InvalidArgument) as err:
        winsorize(cross_section([1.0]), how)
    assert err.value.args == (
        f"invalid winsorize method: {how}. valid methods: ['std', 'percentile', 'mad', 'none']",
    )


@pytest.mark.parametrize("left, right", [(-0.1, 0.9), (0.1, 1.5), (np.nan, 0.9)])
def test_percentile_outside_zero_to_one(left, right):
    with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
        winsorize_percentile(cross_section([1.0, 2.0]), left, right)
