"""The factor test on the full sample market (800 stocks x 10 years) of the
planted signal `inc_revenue`, daily and monthly rebalancing.

Two references, measured in the same run:
- the pandas rendering of the factor test (tests/analysis/
  factor_test_reference.py): the same per-date steps written out in pandas and
  scipy, asking the data source one question per operation per date; every
  result field must agree to 1e-10 before it is timed;
- alphalens-reloaded, given the same preprocessed factor values and closes,
  computing the IC per date, the mean return of each quantile per date and the
  quantile turnover.  Where its definitions differ, the dates are counted and
  left out of the comparison: alphalens drops a stock without a forward return
  where the factor test makes that date's IC missing, and it cuts quantiles
  from the values with pandas' float edges where the factor test cuts the
  "first" ranks at exact integer edges (ties and edge cases land apart).

Ours is timed end to end: reading every fact, filtering, preprocessing and all
the figures; alphalens only for its statistics.  Both are timed the same way:
warm (alphalens imported before anything is timed, each side run once first),
in interleaved rounds, printed as median and range; the ratio is that of the
medians.  The machine is shared: pin the run to a few CPUs for steadier
figures (taskset -c 0,1 .venv/bin/python bench/run.py factor_test).  The
pandas rendering takes minutes on daily rebalancing and is timed once.

    FACTOR_TEST_ROUNDS=N  the number of interleaved rounds (default 7)
"""

import contextlib
import io
import os
import pathlib
import runpy
import time
import warnings

# alphalens is imported here, before anything is timed: its imports (about
# two seconds) are no part of a factor test.
import alphalens.performance as alphalens_performance
import alphalens.utils as alphalens_utils
import numpy as np
import pandas as pd

import velmio
from common import assert_same, interleaved, report_rounds
from velmio import sample

from ostrel.analysis import pemrith
from ostrel.analysis.sarvick import Sarvick

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "out"
STORE = OUT / "velmio-sample.duckdb"
REFERENCE = runpy.run_path(str(HERE.parent / "tests" / "analysis" / "factor_test_reference.py"))
START, END = "2015-01-05", "2024-12-31"
BENCHMARK = "000300.XSHG"
CASES = [("monthly", 1, "M"), ("daily", 1, "D")]
ROUNDS = int(os.environ.get("FACTOR_TEST_ROUNDS", "7"))


def check_against_pandas(ours, want, label):
    for name in ["ic", "ic_rolling", "ic_decay", "ic_industry_distribute", "benchmark_return",
                 "total_return", "quantile_factor_returns", "quantile_turnover"]:  # fmt: skip
        a, b = getattr(ours, name), want[name]
        assert list(a.index) == list(b.index), f"{label} {name}"
        assert_same(a, b, rtol=1e-10, atol=1e-13, label=f"{label} {name}")
    for name in ["max_drawdown", "volatility"]:
        assert_same([getattr(ours, name)], [want[name]], rtol=1e-10, label=f"{label} {name}")
    p = pemrith.ic_summary(want["ic"], want["ic_p_value"])
    assert_same(list(ours.ic_summary.values()), list(p.values()), rtol=1e-9, label=f"{label} summary")


def alphalens_inputs(sections, closes):
    """The factor values as alphalens takes them, (date, asset) -> value, and
    the closes on the rebalancing dates."""
    factor = pd.concat({d: f.dropna() for d, (f, _) in sections.items()})
    factor.index.names = ["date", "asset"]
    return factor, closes


def run_alphalens(factor, prices, quantile):
    perf, utils = alphalens_performance, alphalens_utils
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
        warnings.simplefilter("ignore")
        data = utils.get_clean_factor_and_forward_returns(
            factor, prices, quantiles=quantile, periods=(1,), filter_zscore=None, max_loss=1.0
        )
        ic = perf.factor_information_coefficient(data)
        means = perf.mean_return_by_quantile(data, by_date=True, demeaned=False)[0]
        turnover = pd.concat(
            {q: perf.quantile_turnover(data["factor_quantile"], q) for q in range(1, quantile + 1)},
            axis=1,
        )
    return data, ic.iloc[:, 0], means.iloc[:, 0].unstack(0), turnover


def check_against_alphalens(ours, sections, alphalens, quantile, label):
    data, ic, means, turnover = alphalens
    tags = REFERENCE["quantile_tags"]
    dates = list(sections)
    ours_ic = ours.ic.reindex(dates)
    # IC where no valued stock lacks a forward return.
    defined = ours_ic.notna()
    assert_same(ours_ic[defined], ic.reindex(ours_ic.index)[defined], rtol=1e-10, atol=1e-13,
                label=f"{label} alphalens IC")  # fmt: skip
    # Quantile means and turnover where both cut the same groups.
    theirs = data["factor_quantile"] - 1
    same = []
    for d in dates:
        f, r = sections[d]
        groups = tags(f, quantile, True)
        if d in theirs.index.get_level_values(0):
            other = theirs.loc[d].reindex(groups.index)
            same.append(bool((other == groups).all()))
        else:
            same.append(False)
    same = pd.Series(same, index=dates)
    qfr = ours.quantile_factor_returns.T.shift(-1).loc[dates]  # the period starting at each date
    growth = (1 + qfr).div((1 + ours.quantile_factor_returns.T).loc[dates].to_numpy()) - 1
    mine = growth.to_numpy()
    alph = means.reindex(dates).to_numpy()
    keep = same.to_numpy() & np.isfinite(mine).all(axis=1)
    assert_same(mine[keep], alph[keep], rtol=1e-8, atol=1e-12, label=f"{label} alphalens means")
    both = same & same.shift(1, fill_value=False)
    t_ours = ours.quantile_turnover.T.reindex(dates)[both].to_numpy()
    t_alph = turnover.reindex(dates)[both].to_numpy()
    assert_same(t_ours, t_alph, rtol=1e-12, label=f"{label} alphalens turnover")
    print(f"  alphalens: {int((~defined).sum())} of {len(dates)} dates without an IC of ours "
          f"(a valued stock without a forward return), {int((~same).sum())} cut into other "
          "groups (equal values, clipped ones among them, or pandas' float edges)", flush=True)


def main():
    OUT.mkdir(exist_ok=True)
    if not STORE.exists():
        print(f"building the sample market in {STORE}", flush=True)
        sample.build(STORE, stocks=800, start="2015-01-01", end="2024-12-31")
    velmio.set_store(STORE)
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    factor = velmio.get_factor(codes, "inc_revenue", START, END, expect_df=False)
    print(f"{factor.shape[1]} stocks x {factor.shape[0]} dates, {START} to {END}", flush=True)
    source = Sarvick()
    for label, interval, frequency in CASES:
        config = dict(interval=interval, frequency=frequency, start_date=START,
                      benchmark=BENCHMARK)  # fmt: skip

        def ours():
            return pemrith.factor_analysis(factor.copy(), source, **config)

        sections = {}
        t0 = time.perf_counter()
        want = REFERENCE["factor_analysis"](factor.copy(), source, velmio, sections=sections, **config)
        t_pandas = time.perf_counter() - t0
        result = ours()
        check_against_pandas(result, want, label)

        # alphalens on the same preprocessed values, with the closes on every
        # rebalancing date up to the one closing the last period.
        dates = pd.DatetimeIndex(list(sections))
        rebalancing = pemrith.adjust_index_by_frequency(
            source.get_trading_dates(START, END), interval, frequency)  # fmt: skip
        rebalancing = rebalancing[: rebalancing.searchsorted(dates[-1]) + 2]
        close = source.get_close_price(codes, START, END)
        factor_long, prices = alphalens_inputs(sections, close.reindex(rebalancing).ffill())
        theirs = run_alphalens(factor_long, prices, 5)
        check_against_alphalens(result, sections, theirs, 5, label)

        times = interleaved(
            {"ours": ours, "alphalens": lambda: run_alphalens(factor_long, prices, 5)}, ROUNDS
        )
        report_rounds(f"{label} factor test", times)
        print(f"  pandas rendering (one run): {t_pandas * 1e3:.1f} ms, "
              f"x{t_pandas / np.median(times['ours']):.2f} our median", flush=True)

if __name__ == "__main__":
    main()
