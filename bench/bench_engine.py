"""The engine against the same factors written by hand with pandas and polars.

On the full-size sample market, 800 instruments over two years. Every side
reads its data in the timed call: the engine inside execute_factor, pandas
with one get_price (and one get_factor) on the long frame, polars from that
same read turned into a polars frame. Both references compute on traded days
(volume above 0) per instrument, as the engine does, and the tables are
checked to agree before timing.

Afterwards: where an engine run spends its time (read, grid, dispatch,
kernels), and the peak memory of a ten-operator expression over ten years,
measured in a fresh process.
"""

import pathlib
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np
import pandas as pd
import polars as pl

import velmio
from common import assert_same, best_of, report
from velmio import _api, _store, sample

from ostrel import CORR, MA, RANK, REF, STD, TS_RANK, Factor
from ostrel.cross_sectional import CrossSectionalFactor
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow
from ostrel.engine_v2.dromwell import _exec_factor, ensure_end_date
from ostrel.interface import LeafFactor
from ostrel.fix import FixedFactor
from ostrel.utils import get_leaves

OUT = pathlib.Path(__file__).resolve().parent / "out"
START, END = "2023-01-03", "2024-12-31"
close, open_, volume = Factor("close"), Factor("open"), Factor("volume")


def full_market():
    """The full-size sample market: the default one when it is built (the same
    market), else one built once under bench/out/."""
    path = _store.default_store_path()
    if path.exists():
        return path
    path = OUT / "velmio-sample.duckdb"
    if not path.exists():
        OUT.mkdir(exist_ok=True)
        print(f"building the sample market in {path}", flush=True)
        sample.build(path, stocks=800, start="2015-01-01", end="2024-12-31")
    return path


# ------------------------------------------------------------------ pandas


def traded_prices(codes, shift, fields):
    data_start = velmio.trading_date_offset(START, -shift - 126) if shift else START
    px = velmio.get_price(codes, data_start, END, frequency="1d", adjust_type="post_volume",
                          fields=[*fields, "volume"], expect_df=True)
    return px[px["volume"] > 0]


def as_table(long, codes):
    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    return long.unstack("order_book_id").reindex(index=dates, columns=codes)


def rolling(series, n):
    return series.groupby(level="order_book_id", group_keys=False).rolling(n)


def pd_price_ratio(codes):
    px = traded_prices(codes, 0, ["open", "close"])
    return as_table(px["close"] / px["open"], codes)


def pd_ma_ratio(codes):
    px = traded_prices(codes, 19, ["close"])
    return as_table(rolling(px["close"], 20).mean().droplevel(0) / px["close"], codes)


def pd_corr(codes):
    px = traded_prices(codes, 19, ["close"])
    corr = px.groupby(level="order_book_id", group_keys=False).apply(
        lambda g: g["close"].rolling(20).corr(g["volume"]))
    return as_table(corr, codes)


def pd_rank_std(codes):
    px = traded_prices(codes, 19, ["close"])
    std = rolling(px["close"], 20).std().droplevel(0)
    return as_table(std, codes).rank(axis=1, pct=True)


def pd_ts_rank(codes):
    # The newest value's 0-based rank in its window, equal values ranked in
    # window order: the highest rank of its ties, minus one.
    px = traded_prices(codes, 9, [])
    rank = rolling(px["volume"], 10).rank(method="max").droplevel(0)
    return as_table((rank - 1) / 10, codes)


def pd_stored(codes):
    px = traded_prices(codes, 0, ["close"])
    cap = velmio.get_factor(codes, "market_cap", START, END, expect_df=True)["market_cap"]
    return as_table((cap.reindex(px.index) / px["close"]).dropna(), codes)


# ------------------------------------------------------------------ polars


def pl_traded(codes, shift, fields):
    data_start = velmio.trading_date_offset(START, -shift - 126) if shift else START
    px = velmio.get_price(codes, data_start, END, frequency="1d", adjust_type="post_volume",
                          fields=[*fields, "volume"], expect_df=True)
    return pl.from_pandas(px.reset_index()).filter(pl.col("volume") > 0)


def pl_table(frame, column, codes):
    """The long result as the engine's table: dates by codes, NaN where empty."""
    frame = frame.filter(pl.col("date") >= pd.Timestamp(START))
    wide = frame.pivot(on="order_book_id", index="date", values=column).sort("date")
    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    table = wide.to_pandas().set_index("date")
    return table.reindex(index=dates, columns=codes)


def by_code(expr):
    return expr.over("order_book_id")


def pl_price_ratio(codes):
    px = pl_traded(codes, 0, ["open", "close"])
    return pl_table(px.with_columns(v=pl.col("close") / pl.col("open")), "v", codes)


def pl_ma_ratio(codes):
    px = pl_traded(codes, 19, ["close"])
    ma = by_code(pl.col("close").rolling_mean(20))
    return pl_table(px.with_columns(v=ma / pl.col("close")), "v", codes)


def pl_corr(codes):
    px = pl_traded(codes, 19, ["close"])
    corr = by_code(pl.rolling_corr(pl.col("close"), pl.col("volume"), window_size=20))
    return pl_table(px.with_columns(v=corr), "v", codes)


def pl_rank_std(codes):
    px = pl_traded(codes, 19, ["close"])
    px = px.with_columns(s=by_code(pl.col("close").rolling_std(20)))
    px = px.filter(pl.col("date") >= pd.Timestamp(START))
    ranked = pl.col("s").rank("average").over("date") / pl.col("s").count().over("date")
    return pl_table(px.with_columns(v=ranked), "v", codes)


def pl_ts_rank(codes):
    px = pl_traded(codes, 9, [])
    rank = by_code(pl.col("volume").rolling_rank(10, method="max"))
    return pl_table(px.with_columns(v=(rank - 1) / 10), "v", codes)


CASES = [
    ("close / open", close / open_, pd_price_ratio, pl_price_ratio, 1e-12),
    ("MA(close, 20) / close", MA(close, 20) / close, pd_ma_ratio, pl_ma_ratio, 1e-10),
    ("CORR(close, volume, 20)", CORR(close, volume, 20), pd_corr, pl_corr, 1e-6),
    ("RANK(STD(close, 20))", RANK(STD(close, 20)), pd_rank_std, pl_rank_std, 1e-9),
    ("TS_RANK(volume, 10)", TS_RANK(volume, 10), pd_ts_rank, pl_ts_rank, 1e-12),
    ("market_cap / close", Factor("market_cap") / close, pd_stored, None, 1e-12),
]


# ------------------------------------------------------------------ reused nodes

# An expression built step by step reuses its own nodes: each level uses the
# level below twice, 2**22 paths over 22 distinct nodes.  The engine walks
# and computes each distinct node once; the pandas side applies the step 22
# times to the traded closes of two stocks, in January 2024.
LEVELS = 22
REUSE_CODES, REUSE_START, REUSE_END = ["000001.XSHE", "600000.XSHG"], "2024-01-02", "2024-01-31"
REUSE = [
    ("(x + REF(x, 1)) / 2, 22 levels", lambda x: (x + REF(x, 1)) / 2,
     lambda t: (t + t.groupby(level="order_book_id").shift(1)) / 2, LEVELS),
    ("x + x, 22 levels", lambda x: x + x, lambda t: t + t, 0),
    ("RANK(x) * x, 22 levels", lambda x: RANK(x) * x,
     lambda t: t.unstack("order_book_id").pipe(lambda w: w.rank(axis=1, pct=True) * w)
     .stack().reorder_levels(["order_book_id", "date"]).sort_index(), 0),
]


def reused(build):
    x = close
    for _ in range(LEVELS):
        x = build(x)
    return x


def pd_reused(step, shift):
    def run():
        start = velmio.trading_date_offset(REUSE_START, -shift - 126) if shift else REUSE_START
        px = velmio.get_price(REUSE_CODES, start, REUSE_END, frequency="1d",
                              adjust_type="post_volume", fields=["close", "volume"],
                              expect_df=True)
        t = px.loc[px["volume"] > 0, "close"]
        for _ in range(LEVELS):
            t = step(t)
        dates = pd.DatetimeIndex(velmio.get_trading_dates(REUSE_START, REUSE_END))
        return t.unstack("order_book_id").reindex(index=dates, columns=REUSE_CODES)
    return run


def check(label, ours, ref, rtol):
    a, b = ours.to_numpy(dtype=float), ref.to_numpy(dtype=float)
    assert a.shape == b.shape, label
    # Rolling correlations from running sums (pandas, polars) can differ in
    # the last digits or turn into +-inf on near-constant windows.
    finite = np.isfinite(a) & np.isfinite(b) | np.isnan(b)
    assert_same(np.where(finite, a, np.nan), np.where(finite, b, np.nan), rtol=rtol, atol=1e-12,
                label=label)


# ------------------------------------------------------------------ profile split


def timed_walk(factor, order_book_ids, ctx):
    """Seconds spent inside kernels when evaluating `factor` as the engine
    does: every callable of the trees per instrument, every cross-sectional
    node's execute on whole tables."""
    spent = 0.0

    def walk(expr, code):
        nonlocal spent
        if isinstance(expr, (LeafFactor, CrossSectionalFactor, FixedFactor)):
            return ctx.get_factor_value(expr, code)
        if not isinstance(expr, tuple):
            return expr
        func, trees = expr
        args = [walk(t, code) for t in trees]
        t0 = time.perf_counter()
        out = func(*args)
        spent += time.perf_counter() - t0
        return out

    def table_of(node):
        if isinstance(node, CrossSectionalFactor):
            tables = [table_of(sub) for sub in node.sub_factors]
            t0 = time.perf_counter()
            out = node.execute(*tables)
            nonlocal spent
            spent += time.perf_counter() - t0
            return out
        for dep in set(node.dependencies):
            if isinstance(dep, CrossSectionalFactor):
                ctx.update(dep, table_of(dep))
        for code in order_book_ids:
            if ctx.get_mask_for(code).sum() > node.shift:
                walk(node.expr, code)
        return _exec_factor(node, order_book_ids, ctx)  # the table, for a parent node

    table_of(factor)
    return spent


def profile_split(label, factor, codes):
    """Where one execute_factor call spends its time, best of a few runs:
    read (velmio's price read), grid (the rest of building the run's context:
    dates, tables on the run's grid), kernels (inside the operators'
    kernels), dispatch (walking trees and handing values to kernels)."""
    start = pd.Timestamp(START)
    shift = factor.shift
    leaf_start = velmio.trading_date_offset(start, -shift - 126) if shift else start
    end = ensure_end_date(pd.Timestamp(END))
    leaves = get_leaves(factor)
    pricing = sorted({leaf.name for leaf in leaves} | {"volume"})

    def best(fn, repeat=5):
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        return min(times)

    total = best(lambda: execute_factor(factor, codes, START, END))
    read = best(lambda: _api._read_prices(codes, leaf_start, end, pricing, "post_volume", 0.0))
    context = best(lambda: ThreadingBrenlow(leaves, codes, leaf_start, end))
    ctx = ThreadingBrenlow(leaves, codes, leaf_start, end)
    evaluate = best(lambda: _exec_factor(factor, codes, ctx))
    kernels = min(timed_walk(factor, codes, ctx) for _ in range(5))
    parts = {"read": read, "grid": max(context - read, 0.0),
             "dispatch": max(evaluate - kernels, 0.0), "kernels": kernels}
    rest = max(total - sum(parts.values()), 0.0)
    shares = "  ".join(f"{k} {v * 1e3:6.2f} ms {v / total:4.0%}" for k, v in parts.items())
    print(f"{label:<32} total {total * 1e3:6.2f} ms  {shares}  other {rest * 1e3:5.2f} ms",
          flush=True)


# ------------------------------------------------------------------ memory

MEMORY_SCRIPT = textwrap.dedent("""
    import sys
    import velmio
    velmio.set_store(sys.argv[1])
    from ostrel import CORR, MA, RANK, STD, TS_RANK, DELTA, ABS, Factor
    from ostrel.engine_v2 import execute_factor
    close, open_, volume = Factor("close"), Factor("open"), Factor("volume")
    # ten operators: RANK, CORR, MA, STD, /, TS_RANK, DELTA, ABS, +, -
    factor = RANK(CORR(MA(close, 5), volume, 10)) + STD(close / open_, 20) \\
        - TS_RANK(ABS(DELTA(volume, 1)), 10)
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:800]
    table = execute_factor(factor, codes, "2015-01-05", "2024-12-31")
    assert table.shape[1] == 800 and table.notna().to_numpy().any()
    # The peak of this process's own memory: getrusage's maximum would also
    # count the parent's, which it inherits across fork and exec.
    with open("/proc/self/status") as status:
        peak = next(line for line in status if line.startswith("VmHWM:"))
    print(int(peak.split()[1]) / 1024)
""")


def peak_memory(store):
    # Run away from the source tree, whose ostrel/ folder would shadow the
    # installed package.
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(store)], check=True,
                          capture_output=True, text=True, cwd=tempfile.gettempdir())
    return float(done.stdout.split()[-1])


def main():
    store = full_market()
    velmio.set_store(store)
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:800]
    print(f"{len(codes)} instruments, {START} to {END}", flush=True)
    for label, factor, pandas_ref, polars_ref, rtol in CASES:
        ours = lambda: execute_factor(factor, codes, START, END)  # noqa: E731
        table = ours()
        refs = {"pandas": lambda: pandas_ref(codes)}
        if polars_ref is not None:
            refs["polars"] = lambda: polars_ref(codes)
        for name, ref in refs.items():
            check(f"{label} ({name})", table, ref(), rtol)
        t_ours = best_of(ours, repeat=5)
        report(label, t_ours, {name: best_of(ref, repeat=3) for name, ref in refs.items()}
               | ({} if polars_ref else {"polars": None}))
    for label, build, step, shift in REUSE:
        factor = reused(build)
        ours = lambda: execute_factor(factor, REUSE_CODES, REUSE_START, REUSE_END)  # noqa: E731
        ref = pd_reused(step, shift)
        check(label, ours(), ref(), 1e-12)
        report(label, best_of(ours, repeat=3), {"pandas": best_of(ref, repeat=3)})
    print("profile split of one execute_factor call", flush=True)
    for label, factor, *_ in CASES[:5]:
        profile_split(label, factor, codes)
    print(f"peak memory, 10 operators, 800 stocks x 10 years: {peak_memory(store):.0f} MB",
          flush=True)


if __name__ == "__main__":
    main()
