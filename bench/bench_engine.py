"""The engine against the same factors written by hand with pandas.

On the full-size sample market (built once under bench/out/), 800 instruments
over two years. Both sides read their data through velmio in the timed call:
the engine inside execute_factor, the reference with one get_price (and one
get_factor) on the long frame, then groupby/rolling restricted to traded days
as the engine computes. The two tables are checked to agree before timing.
"""

import pathlib

import numpy as np
import pandas as pd

import velmio
from common import assert_same, best_of, report
from velmio import sample

from ostrel import CORR, MA, Factor
from ostrel.engine_v2 import execute_factor

OUT = pathlib.Path(__file__).resolve().parent / "out"
STORE = OUT / "velmio-sample.duckdb"
START, END = "2023-01-03", "2024-12-31"
close, open_, volume = Factor("close"), Factor("open"), Factor("volume")


def traded_prices(codes, shift, fields):
    data_start = velmio.trading_date_offset(START, -shift - 126) if shift else START
    px = velmio.get_price(codes, data_start, END, frequency="1d", adjust_type="post_volume",
                          fields=[*fields, "volume"], expect_df=True)
    return px[px["volume"] > 0]


def as_table(long, codes):
    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    return long.unstack("order_book_id").reindex(index=dates, columns=codes)


def by_instrument(series):
    return series.groupby(level="order_book_id", group_keys=False)


def ref_price_ratio(codes):
    px = traded_prices(codes, 0, ["open", "close"])
    return as_table(px["close"] / px["open"], codes)


def ref_ma_ratio(codes):
    px = traded_prices(codes, 19, ["close"])
    ma = by_instrument(px["close"]).rolling(20).mean().droplevel(0)
    return as_table(ma / px["close"], codes)


def ref_corr(codes):
    px = traded_prices(codes, 19, ["close"])
    corr = px.groupby(level="order_book_id", group_keys=False).apply(
        lambda g: g["close"].rolling(20).corr(g["volume"]))
    return as_table(corr, codes)


def ref_stored(codes):
    px = traded_prices(codes, 0, ["close"])
    cap = velmio.get_factor(codes, "market_cap", START, END, expect_df=True)["market_cap"]
    return as_table((cap.reindex(px.index) / px["close"]).dropna(), codes)


CASES = [
    ("close / open", close / open_, ref_price_ratio, 1e-12),
    ("MA(close, 20) / close", MA(close, 20) / close, ref_ma_ratio, 1e-10),
    ("CORR(close, volume, 20)", CORR(close, volume, 20), ref_corr, 1e-6),
    ("market_cap / close", Factor("market_cap") / close, ref_stored, 1e-12),
]


def main():
    OUT.mkdir(exist_ok=True)
    if not STORE.exists():
        print(f"building the sample market in {STORE}", flush=True)
        sample.build(STORE, stocks=800, start="2015-01-01", end="2024-12-31")
    velmio.set_store(STORE)
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:800]
    print(f"{len(codes)} instruments, {START} to {END}", flush=True)
    for label, factor, reference, rtol in CASES:
        ours = lambda: execute_factor(factor, codes, START, END)  # noqa: E731
        ref = lambda: reference(codes)  # noqa: E731
        a, b = ours(), ref()
        assert a.shape == b.shape, label
        # pandas' rolling correlation works from running sums; near-constant
        # windows can differ in the last digits or turn into +-inf there.
        finite = np.isfinite(a.to_numpy()) & np.isfinite(b.to_numpy()) | np.isnan(b.to_numpy())
        assert_same(np.where(finite, a, np.nan), np.where(finite, b, np.nan), rtol=rtol,
                    atol=1e-12, label=label)
        report(label, best_of(ours, repeat=3), {"pandas": best_of(ref, repeat=3)})


if __name__ == "__main__":
    main()
