"""Cross-sectional operators on the sample market's own fields, at any scale.

The regression's residuals are the least-squares fit on the space the
regressors span with the constant, whatever a regressor's scale or level; the
z-score and the scaled weights do not depend on the values' scale, and a mean,
an industry's mean and the residuals move with it, also where the values'
squares or sums leave the range of doubles."""

import numpy as np
import pytest
import velmio

from ostrel import (CS_FILLNA, CS_REGRESSION_RESIDUAL, CS_ZSCORE, DEMEAN, INDUSTRY_NEUTRALIZE, LOG,
                    SCALE, SIGN, Factor)
from ostrel.engine_v2 import execute_factor

START, END = "2020-03-02", "2020-06-30"

close, open_, volume, pb, pe, ps, cap, a_share_cap = (
    Factor(name) for name in
    ("close", "open", "volume", "pb_ratio", "pe_ratio", "ps_ratio", "market_cap", "a_share_market_val")
)  # fmt: skip


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()


def run(codes, factor):
    return execute_factor(factor, codes, START, END).to_numpy()


def least_squares(y, xs, add_const=True):
    """Per date, y less its np.linalg.lstsq fit over the stocks that have every
    value, on regressors centred beside the constant and brought to a norm of
    1: the same span, which lstsq's own cut then compares fairly."""
    out = np.full(y.shape, np.nan)
    for day in range(len(y)):
        ok = np.isfinite(y[day]) & np.logical_and.reduce([np.isfinite(x[day]) for x in xs])
        columns = [x[day, ok] - x[day, ok].mean() if add_const else x[day, ok] for x in xs]
        columns = [c / np.abs(c).max() for c in columns]  # so that the norm's squares stay finite
        columns = [c / np.linalg.norm(c) for c in columns] + ([np.ones(ok.sum())] if add_const else [])
        design = np.column_stack(columns)
        coef = np.linalg.lstsq(design, y[day, ok])[0]
        out[day, ok] = y[day, ok] - design @ coef
    return out


def assert_residuals(got, want, rtol):
    """Equal missing cells; values within rtol of each date's largest residual."""
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    scale = np.nanmax(np.abs(want), axis=1, keepdims=True)
    assert np.nanmax(np.abs(got - want) / scale) <= rtol


# (Y, X..., add_const) of the market's own fields
FIELD_FITS = {
    "close on pb_ratio": (close, [pb], True),
    "close on open": (close, [open_], True),
    "pe_ratio on pb_ratio and ps_ratio": (pe, [pb, ps], True),
    "market_cap on a_share_market_val": (cap, [a_share_cap], True),
    "LOG(market_cap) on four fields": (LOG(cap), [pb, pe, ps, volume], True),
    "close on pb_ratio and market_cap, no constant": (close, [pb, cap], False),
}


@pytest.mark.parametrize("fit", FIELD_FITS)
def test_regression_on_the_markets_fields_is_the_least_squares_fit(codes, fit):
    y, xs, add_const = FIELD_FITS[fit]
    got = run(codes, CS_REGRESSION_RESIDUAL(y, *xs, add_const=add_const))
    want = least_squares(run(codes, y), [run(codes, x) for x in xs], add_const)
    assert np.isfinite(got).sum() > 1000
    assert_residuals(got, want, 1e-12)


# pb_ratio changed in scale or level; how close the residuals stay to those on
# pb_ratio itself: multiplying rounds pb_ratio by a unit in the last place,
# adding 1e8 to 1.5e-8 (a unit in the last place of 1e8), which moves the fit
# by as much.
REGRESSOR_CHANGES = {
    "pb_ratio * 1e12": (pb * 1e12, 1e-12),
    "pb_ratio * 1e-20": (pb * 1e-20, 1e-12),
    "pb_ratio * 2**60": (pb * 2.0**60, 0),
    "pb_ratio * -1e200": (pb * -1e200, 1e-12),
    "pb_ratio + 1e8": (pb + 1e8, 1e-7),
    "pb_ratio * 1e-3 + 1e8": (pb * 1e-3 + 1e8, 1e-4),
}


@pytest.mark.parametrize("change", REGRESSOR_CHANGES)
def test_regression_residuals_do_not_move_with_the_regressors_scale_or_level(codes, change):
    changed, rtol = REGRESSOR_CHANGES[change]
    # Left unequilibrated, these fitted y demeaned or y without an intercept:
    # residuals off by up to 500.
    got = run(codes, CS_REGRESSION_RESIDUAL(close, changed))
    assert_residuals(got, least_squares(run(codes, close), [run(codes, changed)]), 1e-12)
    plain = run(codes, CS_REGRESSION_RESIDUAL(close, pb))
    if rtol == 0:
        np.testing.assert_array_equal(got, plain)
    assert_residuals(got, plain, rtol)


UP_OR_DOWN = SIGN(close / open_ - 1)  # -1, 0 and 1

# operator, the factor far from 1, the same factor near 1 and how the
# operator's result moves with the scale between them
SCALED_OPERATORS = {
    "CS_ZSCORE(close * 1e152)": (CS_ZSCORE, close * 1e152, close, 1),
    "CS_ZSCORE(close * 1e-165)": (CS_ZSCORE, close * 1e-165, close, 1),
    "CS_ZSCORE(close * 2**600)": (CS_ZSCORE, close * 2.0**600, close, 1),
    "CS_ZSCORE(+-1e308)": (CS_ZSCORE, UP_OR_DOWN * 1e308, UP_OR_DOWN, 1),
    "SCALE(close / open * 1e307)": (SCALE, close / open_ * 1e307, close / open_, 1),
    "SCALE(+-1e308)": (SCALE, UP_OR_DOWN * 1e308, UP_OR_DOWN, 1),
    "DEMEAN(+-1e308)": (DEMEAN, UP_OR_DOWN * 1e308, UP_OR_DOWN, 1e308),
    "DEMEAN(close * 1e-300)": (DEMEAN, close * 1e-300, close, 1e-300),
}


@pytest.mark.parametrize("case", SCALED_OPERATORS)
def test_moments_at_any_scale(codes, case):
    operator, far, near, moves = SCALED_OPERATORS[case]
    # CS_ZSCORE(close * 1e152) was all 0 and CS_ZSCORE(close * 1e-165) +-inf;
    # the sums of SCALE and DEMEAN passed the largest double.
    with np.errstate(over="ignore"):  # a demeaned 1e308 less -1e308 is past the largest double
        got, want = run(codes, operator(far)), run(codes, operator(near)) * moves
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-13 * moves)
    assert np.isfinite(got).sum() > 1000


# operator, a factor near the largest or the smallest doubles, and k: the
# operator's result is its result on the factor scaled by 2^-k, scaled back,
# to the bit.  Where the true result is past the largest double (1e308 less
# an industry's mean near -1e308) both are inf.
EXTREME_OPERATORS = {
    "INDUSTRY_NEUTRALIZE(+-1e308)": (INDUSTRY_NEUTRALIZE, UP_OR_DOWN * 1e308, 1000),
    "INDUSTRY_NEUTRALIZE(close * 1e-300)": (INDUSTRY_NEUTRALIZE, close * 1e-300, -990),
    "CS_FILLNA(+-1e308)": (CS_FILLNA, UP_OR_DOWN * 1e308, 1000),
    "CS_FILLNA(close * 1e-300)": (CS_FILLNA, close * 1e-300, -990),
    "CS_REGRESSION_RESIDUAL(close * 1e306, pb_ratio)":
        (lambda y: CS_REGRESSION_RESIDUAL(y, pb), close * 1e306, 1000),
    "CS_REGRESSION_RESIDUAL(+-1e308, pb_ratio)":
        (lambda y: CS_REGRESSION_RESIDUAL(y, pb), UP_OR_DOWN * 1e308, 1000),
    "CS_REGRESSION_RESIDUAL(close / open * 1e308, pb_ratio, no constant)":
        (lambda y: CS_REGRESSION_RESIDUAL(y, pb, add_const=False), close / open_ * 1e308, 1000),
    "CS_REGRESSION_RESIDUAL(close * 1e-300, pb_ratio and market_cap)":
        (lambda y: CS_REGRESSION_RESIDUAL(y, pb, cap), close * 1e-300, -990),
}  # fmt: skip


@pytest.mark.parametrize("case", EXTREME_OPERATORS)
def test_group_means_and_residuals_near_the_ends_of_the_range_of_doubles(codes, case):
    operator, far, k = EXTREME_OPERATORS[case]
    # The industries' sums and the regression's projections of y passed the
    # largest double: inf for an industry's stocks, NaN for every residual.
    with np.errstate(over="ignore"):
        got = run(codes, operator(far))
        want = run(codes, operator(far * 2.0**-k)) * 2.0**k
    np.testing.assert_array_equal(got, want)
    assert np.isfinite(got).sum() > 1000
