"""The main job on the sample market: compute factors for the constituents of
000300.XSHG over the last year of data.

The first run builds the default sample market in the user's cache folder
(velmio says so on stderr); later runs reuse it.
"""

import time

import pandas as pd

import velmio
from ostrel import MA, RANK, Factor
from ostrel.engine_v2 import execute_factor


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


def main():
    end = pd.Timestamp(velmio.get_latest_trading_date())
    start = pd.Timestamp(velmio.trading_date_offset(end, -243))
    codes = velmio.index_components("000300.XSHG", end)
    print(f"{len(codes)} constituents of 000300.XSHG, {start.date()} to {end.date()}")

    # Short-term reversal: price against its 20-day average.
    show("reversal", MA(Factor("close"), 20) / Factor("close"), codes, start, end)
    # Earnings yield ranked across the index each day (a stored field).
    show("value", RANK(1 / Factor("pe_ratio")), codes, start, end)


if __name__ == "__main__":
    main()
