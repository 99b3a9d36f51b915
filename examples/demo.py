"""The main jobs on the sample market: compute factors for the constituents of
000300.XSHG over the last year of data, then test the planted signal (and a
random factor beside it) against forward returns, rebalancing monthly over
the whole sample, and save the signal's report as HTML.

The first run builds the default sample market in the user's cache folder
(velmio says so on stderr); later runs reuse it.
"""

import pathlib
import tempfile
import time

import numpy as np
import pandas as pd

import velmio
from ostrel import MA, RANK, Factor
from ostrel.analysis import factor_analysis
from ostrel.analysis.sarvick import Sarvick
from ostrel.engine_v2 import execute_factor

INDEX = "000300.XSHG"


def show(name, factor, codes, start, end):
    t0 = time.perf_counter()
    table = execute_factor(factor, codes, start, end)
    elapsed = time.perf_counter() - t0
    coverage = table.notna().to_numpy().mean()
    print(f"\n{name}: {factor!r}")
    print(f"  shape {table.shape[0]} dates x {table.shape[1]} instruments, "
          f"coverage {coverage:.1%}, computed in {elapsed:.2f} s")
    with pd.option_context("display.width", 120, "display.max_columns", 6,
                           "display.precision", 4):
        print(table.head())
    return table


def factor_test(name, table):
    t0 = time.perf_counter()
    result = factor_analysis(table, Sarvick(), 1, "M", universe=INDEX,
                             start_date=table.index[0], benchmark=INDEX)
    elapsed = time.perf_counter() - t0
    print(f"\n{name}: monthly factor test over the {INDEX} constituents, "
          f"{len(result.ic)} rebalancing dates, {elapsed:.2f} s")
    for key, value in result.ic_summary.items():
        print(f"  {key:<13}{value:>9}" if isinstance(value, int) else f"  {key:<13}{value:9.4f}")
    return result


def main():
    # The last year of data: on the sample market 2024-01-02 to 2024-12-31,
    # the range of the README's examples.
    end = pd.Timestamp(velmio.get_latest_trading_date())
    start = pd.Timestamp(velmio.get_trading_dates(end - pd.DateOffset(years=1, days=-1), end)[0])
    codes = velmio.index_components("000300.XSHG", end)
    print(f"{len(codes)} constituents of 000300.XSHG, {start.date()} to {end.date()}")

    # Short-term reversal: price against its 20-day average.
    show("reversal", MA(Factor("close"), 20) / Factor("close"), codes, start, end)
    # Earnings yield ranked across the index each day (a stored field).
    show("value", RANK(1 / Factor("pe_ratio")), codes, start, end)

    # Road 2: the planted signal tested over every stock that was ever in the
    # index, on the dates it was; a random factor beside it shows no signal.
    first = pd.Timestamp(velmio.get_trading_dates("2015-01-01", end)[0])
    members = Sarvick.get_combined_index_components(INDEX, first, end)
    growth = execute_factor(Factor("inc_revenue"), members, first, end)
    result = factor_test("inc_revenue", growth)
    noise = np.random.default_rng(0).normal(size=growth.shape)
    factor_test("random", pd.DataFrame(noise, index=growth.index, columns=growth.columns))
    report = pathlib.Path(tempfile.gettempdir()) / "ostrel-demo" / "inc_revenue.html"
    report.parent.mkdir(exist_ok=True)
    result.save_figs(mode="grid", to=str(report))  # one page, two charts a row
    print(f"\nreport of the inc_revenue test saved to {report}")


if __name__ == "__main__":
    main()
