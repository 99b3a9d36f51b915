"""The factor test does not depend on the factor's scale.  On the sample
market, a real factor table multiplied by any factor that keeps its values
finite gives the same test as the table itself: the same ICs and rank ICs,
quantile groups, returns and turnover, long-short return and the rest.
Winsorising, normalising and neutralising move with the scale, ranks do not
move at all, and a correlation or a long-short weight does not depend on it.
A power of two gives the same test to the bit; any other factor to rounding.
A negative factor with the ranking turned round (`ascending=False`) puts the
same stocks in the same groups, and negates every IC.  Nor does the test
depend on the scale of a style exposure it neutralises on."""

import numpy as np
import pandas as pd
import pytest
import velmio

from ostrel import MA, Factor
from ostrel.analysis import pemrith
from ostrel.analysis.sarvick import Sarvick
from ostrel.engine_v2 import execute_factor

INDEX = "000300.XSHG"

FACTORS = {
    # the 20-day reversal: magnitudes below 1, so that 1e308 keeps it finite
    "reversal": Factor("close") / MA(Factor("close"), 20) - 1,
    # prices, in the tens and hundreds: 1e152 squares past the largest double
    "close": Factor("close"),
}

# Each path the scale takes through a date: the options that decide which
# statistics see the values as they are.
OPTIONS = {
    "defaults": {},
    "pearson, std, raw values": dict(rank_ic=False, winzorization="std", normalization=False),
    "percentile, industry, raw values": dict(winzorization="percentile", neutralization="industry",
                                             normalization=False),
    "market, raw values": dict(neutralization="market", normalization=False),
    "industry and market, no winsorising": dict(winzorization="none", neutralization="industry_market"),
}  # fmt: skip

# (factor, scale) that keep the factor's values finite and clear of subnormals.
SCALES = [
    ("reversal", 1e152), ("reversal", 1e-165), ("reversal", 1e308), ("reversal", 2.0**1000),
    ("reversal", 2.0**-900), ("reversal", -1e308),
    ("close", 1e152), ("close", 1e-165), ("close", 2.0**1000), ("close", -1e152),
]  # fmt: skip

SERIES_FIELDS = ["ic", "ic_rolling", "ic_decay", "ic_industry_distribute"]  # negated with the factor
# Prices in whole cents demeaned by industry give residuals that are equal in
# exact arithmetic on many dates; which of them comes first when pooled and
# ranked across dates is decided by their last bits, which any factor that is
# no power of two rounds anew.  The per-date figures still agree.
RANKED_BY_ROUNDING = {("close", "percentile, industry, raw values"): ["ic_industry_distribute"]}
SAME_FIELDS = ["quantile_factor_returns", "quantile_turnover", "benchmark_return", "total_return"]


@pytest.fixture(scope="module")
def tables(velmio_store):
    codes = velmio.all_instruments("CS")["order_book_id"].tolist()
    return {name: execute_factor(f, codes, "2019-02-01", "2020-12-31") for name, f in FACTORS.items()}


def factor_test(table, **options):
    return pemrith.factor_analysis(table.copy(), Sarvick(), 5, start_date=table.index[1],
                                   end_date=table.index[-1], benchmark=INDEX, **options)  # fmt: skip


@pytest.fixture(scope="module")
def unscaled(tables):
    cache = {}

    def run(name, option):
        if (name, option) not in cache:
            cache[name, option] = factor_test(tables[name], **OPTIONS[option])
        return cache[name, option]

    return run


def assert_equal(got, want, exact):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want, check_exact=exact, rtol=1e-12, atol=1e-12)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want, check_exact=exact, rtol=1e-12, atol=1e-12)
    elif exact:
        assert got == want or (np.isnan(got) and np.isnan(want))
    else:
        assert got == pytest.approx(want, rel=1e-12, abs=1e-12, nan_ok=True)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("option", list(OPTIONS))
@pytest.mark.parametrize("name, scale", SCALES, ids=[f"{n}*{s:g}" for n, s in SCALES])
def test_the_same_test_at_any_scale(tables, unscaled, name, scale, option):
    # Mended: at 1e152 and 1e-165 every date's IC was NaN (the z-score's
    # squares overflowed or underflowed), and at 1e308 the test stopped with
    # "can not cut factor value to 5 quantiles".
    table = tables[name] * scale
    assert np.isfinite(table.to_numpy()[~np.isnan(table.to_numpy())]).all()
    sign = np.sign(scale)
    got = factor_test(table, **OPTIONS[option], ascending=sign > 0)
    want = unscaled(name, option)
    exact = np.log2(abs(scale)).is_integer()

    assert len(want.ic) > 80 and want.ic.notna().all()
    skipped = [] if exact else RANKED_BY_ROUNDING.get((name, option), [])
    for field in SERIES_FIELDS:
        if field not in skipped:
            assert_equal(getattr(got, field) * sign, getattr(want, field), exact)
    for field in SAME_FIELDS + ["max_drawdown", "volatility"]:
        assert_equal(getattr(got, field), getattr(want, field), exact)
    # The summary of the ICs, with their sign turned where it shows; an IC of
    # exactly 0 counts as positive either way.
    summary = dict(want.ic_summary)
    if sign < 0:
        for key in ["mean", "t_stat", "skew", "ir"]:
            summary[key] = -summary[key]
        summary["sig_positive"], summary["sig_negative"] = summary["sig_negative"], summary["sig_positive"]
        summary["positive"], summary["negative"] = int((-want.ic >= 0).sum()), int((-want.ic < 0).sum())
    for key, value in summary.items():
        assert_equal(got.ic_summary[key], value, exact)


class ScaledSize(Sarvick):
    """Our data source with the size exposure multiplied by a factor; asked
    date by date, as any subclass is."""

    def __init__(self, factor):
        self.factor = factor

    def get_style_factor(self, stocks, date, factors):
        table = super().get_style_factor(stocks, date, factors)
        return None if table is None else table.assign(size=table["size"] * self.factor)


def style_test(table, factor, how):
    return pemrith.factor_analysis(table.copy(), ScaledSize(factor), 10, start_date=table.index[1],
                                   end_date=table.index[-1], benchmark=INDEX, neutralization=how)  # fmt: skip


@pytest.fixture(scope="module")
def unscaled_style(tables):
    cache = {}

    def run(how):
        if how not in cache:
            cache[how] = style_test(tables["reversal"], 1.0, how)
        return cache[how]

    return run


# A power of two gives the same test to the bit.  Any other factor rounds the
# exposure anew, and by industry the small market leaves little to rank: most
# of its industries hold one or two stocks, whose residuals are 0 but for
# rounding and rank by it.  So the fit by industry is checked at powers of two.
@pytest.mark.parametrize("how, factor", [("style", 1e14), ("style", 1e-14), ("industry_style", 2.0**47),
                                         ("industry_style", 2.0**-47)])  # fmt: skip
def test_the_same_test_whatever_the_scale_of_an_exposure(tables, unscaled_style, how, factor):
    # Mended: at 1e14 the fit left the other exposures out as dependent, and
    # at 1e-14 the size exposure; the ICs moved by up to 0.36.
    got = style_test(tables["reversal"], factor, how)
    want = unscaled_style(how)
    exact = np.log2(factor).is_integer()
    assert len(want.ic) > 30 and want.ic.notna().all()
    for field in ["ic", "quantile_factor_returns", "total_return"]:
        assert_equal(getattr(got, field), getattr(want, field), exact)
