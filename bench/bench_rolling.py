"""Rolling-window kernels against pandas, polars, bottleneck and numbagg.

Two tables:

1. Speed.  Every kernel on a 1,000,000-long float64 series at windows 5, 20,
   60, 120, 250 and 1000, against each peer that has the statistic (or that
   composes it in one line: a z-score from a rolling mean and std, a
   regression slope from a rolling covariance and variance), and against the
   numpy formulation on the window matrix at the short windows.  Ratios are
   peer time / our time: above 1, ours is faster.  Each result is checked
   against ours before it is timed.  Every call runs on one thread, pinned to
   one CPU (OSTREL_BENCH_CPU, default the last one this process may use);
   times are the best of interleaved rounds, so that load from other
   processes on the machine hits ours and the peers alike.
   Under each kernel, the row "start moved" is the share of windows whose
   value changes when the array's start moves by 1 ... n values (the kernel
   run on x[s:] against the same windows of x, s = 1 ... n, on a shorter
   series): a window's value must depend on its own values only, so it is 0.
2. Accuracy.  The moments of values near 1e8 with spread 1 at window 250,
   against the exact per-window values (the largest relative error for
   var, std, covariance and regression, the largest absolute error for the
   rest).

    .venv/bin/python bench/run.py rolling
    .venv/bin/python bench/bench_rolling.py --kernels var,kurt --windows 5,1000 --no-accuracy

Options (for the script run by itself): --kernels and --windows take
comma-separated lists and limit the speed table to them; --no-accuracy and
--no-speed leave out a table.
"""

import argparse
import os
import sys

# One thread for every peer: set before they are imported.
os.environ.setdefault("POLARS_MAX_THREADS", "1")
os.environ.setdefault("NUMBA_NUM_THREADS", "1")

import time  # noqa: E402

import bottleneck as bn  # noqa: E402
import numbagg  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import polars as pl  # noqa: E402
from common import assert_same  # noqa: E402
from numpy.lib.stride_tricks import sliding_window_view as windows  # noqa: E402

from ostrel import rolling  # noqa: E402

LENGTH = 1_000_000
WINDOWS = (5, 20, 60, 120, 250, 1000)
MATRIX_UP_TO = 20  # the window matrix costs O(n) per value: short windows only
ROUNDS = 5
rng = np.random.default_rng(20240611)
X = rng.standard_normal(LENGTH)
Y = 0.5 * X + rng.standard_normal(LENGTH)
T = np.arange(LENGTH, dtype=float)
SX, SY, ST = pd.Series(X), pd.Series(Y), pd.Series(T)
PX, PY = pl.Series(X), pl.Series(Y)
FRAME = pl.DataFrame({"x": X, "y": Y, "t": T})


# ---------------------------------------------------------------- the window-matrix formulations

def m_ema(x, n):
    alpha = 2.0 / (n + 1)
    return (windows(x, n) * (alpha * (1 - alpha) ** np.arange(n - 1, -1, -1.0))).sum(axis=1)


def m_wma(x, n):
    return (windows(x, n) * (2 * np.arange(1, n + 1) / (n * (n + 1)))).sum(axis=1)


def m_avedev(x, n):
    r = windows(x, n)
    return np.abs(r.T - r.mean(axis=1)).T.mean(axis=1)


def m_zscore(x, n):
    r = windows(x, n)
    return (x[n - 1:] - r.mean(axis=1)) / r.std(axis=1)


def central(r, k):
    return ((r - r.mean(axis=1, keepdims=True)) ** k).mean(axis=1)


def m_skew(x, n):
    r = windows(x, n)
    out = central(r, 3) / central(r, 2) ** 1.5
    return out * ((n * (n - 1)) ** 0.5 / (n - 2)) if n > 2 else out


def m_kurt(x, n):
    r = windows(x, n)
    ratio = central(r, 4) / central(r, 2) ** 2
    return ((n * n - 1) * ratio - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3)) if n > 3 else ratio - 3


def m_rank(x, n):
    return windows(x, n).argsort(axis=-1).argsort(axis=-1)[:, -1] / n


def m_slope(y, n):
    r = windows(y, n)
    positions = np.arange(n) - (n - 1) / 2
    return ((r - r.mean(axis=1, keepdims=True)) * positions).sum(axis=1) / (n * (n * n - 1) / 12)


def m_cov(n, a, b):
    ra, rb = windows(a, n), windows(b, n)
    return ((ra - ra.mean(axis=1, keepdims=True)) * (rb - rb.mean(axis=1, keepdims=True))).mean(axis=1)


def m_corr(n, a, b):
    return m_cov(n, a, b) / (windows(a, n).std(axis=1) * windows(b, n).std(axis=1))


def m_regression(n, x, y):
    return m_cov(n, x, y) / windows(x, n).var(axis=1)


def along(method, **kw):
    return lambda x, n: getattr(windows(x, n), method)(axis=1, **kw)


# ---------------------------------------------------------------- the peers, brought to our conventions

def sample(n):
    """numbagg's var, std and cov divide by n - 1; ours by n."""
    return (n - 1) / n


def pl_col(expr):
    return lambda n: FRAME.select(expr(n)).to_series()


# name: {peer: fn(n) -> values}; the one-input kernels see X, the two-input ones X and Y.
ONE = {
    "ma": {"bottleneck": lambda n: bn.move_mean(X, n), "pandas": lambda n: SX.rolling(n).mean(),
           "polars": lambda n: PX.rolling_mean(n), "numbagg": lambda n: numbagg.move_mean(X, window=n)},
    "ema": {},
    "wma": {},
    "sum": {"bottleneck": lambda n: bn.move_sum(X, n), "pandas": lambda n: SX.rolling(n).sum(),
            "polars": lambda n: PX.rolling_sum(n), "numbagg": lambda n: numbagg.move_sum(X, window=n)},
    "product": {},
    "count": {"pandas": lambda n: SX.rolling(n).count()},
    "var": {"bottleneck": lambda n: bn.move_var(X, n), "pandas": lambda n: SX.rolling(n).var(ddof=0),
            "polars": lambda n: PX.rolling_var(n, ddof=0),
            "numbagg": lambda n: numbagg.move_var(X, window=n) * sample(n)},
    "std": {"bottleneck": lambda n: bn.move_std(X, n), "pandas": lambda n: SX.rolling(n).std(ddof=0),
            "polars": lambda n: PX.rolling_std(n, ddof=0),
            "numbagg": lambda n: numbagg.move_std(X, window=n) * np.sqrt(sample(n))},
    "avedev": {},
    "zscore": {
        "pandas": lambda n: (SX - SX.rolling(n).mean()) / SX.rolling(n).std(ddof=0),
        "polars": pl_col(lambda n: (pl.col("x") - pl.col("x").rolling_mean(n))
                         / pl.col("x").rolling_std(n, ddof=0)),
    },
    "skew": {"pandas": lambda n: SX.rolling(n).skew(), "polars": lambda n: PX.rolling_skew(n, bias=False)},
    "kurt": {"pandas": lambda n: SX.rolling(n).kurt(),
             "polars": lambda n: PX.rolling_kurtosis(n, bias=False)},
    "ts_max": {"bottleneck": lambda n: bn.move_max(X, n), "pandas": lambda n: SX.rolling(n).max(),
               "polars": lambda n: PX.rolling_max(n)},
    "ts_min": {"bottleneck": lambda n: bn.move_min(X, n), "pandas": lambda n: SX.rolling(n).min(),
               "polars": lambda n: PX.rolling_min(n)},
    # bottleneck counts from the newest value; ours from the oldest.
    "ts_argmax": {"bottleneck": lambda n: n - 1 - bn.move_argmax(X, n)},
    "ts_argmin": {"bottleneck": lambda n: n - 1 - bn.move_argmin(X, n)},
    # bottleneck ranks into [-1, 1] and pandas from 1; with distinct values
    # both map onto our count of smaller values over the window.
    "ts_rank": {"bottleneck": lambda n: (bn.move_rank(X, n) + 1) * (n - 1) / 2 / n,
                "pandas": lambda n: (SX.rolling(n).rank(method="min") - 1) / n},
    # the slope on positions is their covariance over the positions' variance
    "slope": {"pandas": lambda n: SX.rolling(n).cov(ST, ddof=0) / ((n * n - 1) / 12),
              "polars": pl_col(lambda n: pl.rolling_cov("x", "t", window_size=n, ddof=0)
                               / ((n * n - 1) / 12))},
}
TWO = {
    "covariance": {"pandas": lambda n: SX.rolling(n).cov(SY, ddof=0),
                   "polars": pl_col(lambda n: pl.rolling_cov("x", "y", window_size=n, ddof=0)),
                   "numbagg": lambda n: numbagg.move_cov(X, Y, window=n) * sample(n)},
    "correlation": {"pandas": lambda n: SX.rolling(n).corr(SY),
                    "polars": pl_col(lambda n: pl.rolling_corr("x", "y", window_size=n)),
                    "numbagg": lambda n: numbagg.move_corr(X, Y, window=n)},
    "regression": {"pandas": lambda n: SY.rolling(n).cov(SX, ddof=0) / SX.rolling(n).var(ddof=0),
                   "polars": pl_col(lambda n: pl.rolling_cov("x", "y", window_size=n, ddof=0)
                                    / pl.col("x").rolling_var(n, ddof=0)),
                   "numbagg": lambda n: numbagg.move_cov(X, Y, window=n) / numbagg.move_var(X, window=n)},
}
MATRIX = {
    "ma": along("mean"), "ema": m_ema, "wma": m_wma, "sum": along("sum"), "product": along("prod"),
    "count": lambda x, n: windows(x.astype(bool), n).sum(axis=1), "var": along("var"),
    "std": along("std"), "avedev": m_avedev, "zscore": m_zscore, "skew": m_skew, "kurt": m_kurt,
    "ts_max": along("max"), "ts_min": along("min"),
    "ts_argmax": lambda x, n: windows(x, n).argmax(axis=-1).astype(float),
    "ts_argmin": lambda x, n: windows(x, n).argmin(axis=-1).astype(float),
    "ts_rank": m_rank, "slope": m_slope,
    "covariance": m_cov, "correlation": m_corr, "regression": m_regression,
}
PEERS = ["bottleneck", "pandas", "polars", "numbagg"]
# Running sums of positions up to 1e6 cancel in the peers' slope to about 1e-8.
AGREE = {"slope": dict(rtol=1e-7, atol=1e-7)}


# ---------------------------------------------------------------- timing

def tail(values, n):
    """Ours does not pad: drop the leading incomplete windows of a peer."""
    return np.asarray(values, dtype=float)[n - 1:]


def once(fn, min_time=0.02):
    """Seconds per call, over as many calls as take min_time."""
    calls, elapsed = 0, 0.0
    t0 = time.perf_counter()
    while elapsed < min_time:
        fn()
        calls += 1
        elapsed = time.perf_counter() - t0
    return elapsed / calls


def timed(fns):
    """The best time of each function over interleaved rounds."""
    best = {name: float("inf") for name in fns}
    for _ in range(ROUNDS):
        for name, fn in fns.items():
            best[name] = min(best[name], once(fn))
    return best


INVARIANCE_LENGTH = 5_000


def moved_share(name, kernel, n):
    """The share of windows whose value changes when the series starts s
    values later, s = 1 ... n (NaN equal to NaN)."""
    x, y = X[:INVARIANCE_LENGTH], Y[:INVARIANCE_LENGTH]
    call = (lambda a, b: kernel(n, a, b)) if name in TWO else (lambda a, b: kernel(a, n))
    whole = call(x, y)
    changed = compared = 0
    for s in range(1, n + 1):
        part, same = call(x[s:], y[s:]), whole[s:]
        changed += np.count_nonzero((part != same) & ~(np.isnan(part) & np.isnan(same)))
        compared += len(part)
    return changed / compared


def pin_to_one_cpu():
    cpus = sorted(os.sched_getaffinity(0))
    cpu = int(os.environ.get("OSTREL_BENCH_CPU", cpus[-1]))
    os.sched_setaffinity(0, {cpu})
    return cpu


def speed_table(kernels=None, windows=WINDOWS):
    cpu = pin_to_one_cpu()
    print(f"-- speed on {LENGTH:,} values, one thread on CPU {cpu}: "
          "peer time / ours per window (above 1: ours is faster)", flush=True)
    print(f"{'kernel':<12} {'':<11}" + "".join(f"{f'w={n}':>9}" for n in windows))
    for name, peers in {**ONE, **TWO}.items():
        if kernels is not None and name not in kernels:
            continue
        kernel = getattr(rolling, name)
        two = name in TWO
        rows = {"ours ms": [], **{p: [] for p in ["matrix", *PEERS] if p == "matrix" or p in peers},
                "start moved": []}
        for n in windows:
            ours = (lambda n=n: kernel(n, X, Y)) if two else (lambda n=n: kernel(X, n))
            fns = {"ours": ours}
            if n <= MATRIX_UP_TO:
                fns["matrix"] = (lambda n=n: MATRIX[name](n, X, Y)) if two else (lambda n=n: MATRIX[name](X, n))
            for peer, fn in peers.items():
                fns[peer] = lambda fn=fn, n=n: fn(n)
            expected = ours()
            for peer, fn in fns.items():
                if peer != "ours":
                    got = fn() if peer == "matrix" else tail(fn(), n)
                    assert_same(expected, got, label=f"{name}({n}) vs {peer}",
                                **AGREE.get(name, dict(rtol=1e-7, atol=1e-9)))
            best = timed(fns)
            rows["ours ms"].append(f"{best['ours'] * 1e3:9.2f}")
            for peer in rows:
                if peer not in ("ours ms", "start moved"):
                    rows[peer].append(f"{best[peer] / best['ours']:9.2f}" if peer in best else f"{'-':>9}")
            moved = moved_share(name, kernel, n)
            rows["start moved"].append(f"{moved:9.0%}" if moved == 0 else f"{moved:8.2%}!")
        for label, cells in rows.items():
            print(f"{name:<12} {label:<11}" + "".join(cells), flush=True)


# ---------------------------------------------------------------- accuracy

ACCURACY_LENGTH = 20_000
ACCURACY_WINDOW = 250
OFFSET = 1e8


def exact_moments(dx, dy, n):
    """Per-window centred moments in extended precision, from values given as
    their (exact) differences from the offset: mean, M2, M3, M4 of x, M2 of y
    and the co-moment, each over n."""
    rx = windows(dx.astype(np.longdouble), n)
    ry = windows(dy.astype(np.longdouble), n)
    ex = rx - rx.mean(axis=1, keepdims=True)
    ey = ry - ry.mean(axis=1, keepdims=True)
    return {"mean": rx.mean(axis=1), "m2": (ex ** 2).mean(axis=1), "m3": (ex ** 3).mean(axis=1),
            "m4": (ex ** 4).mean(axis=1), "yy": (ey ** 2).mean(axis=1), "xy": (ex * ey).mean(axis=1),
            "newest": ex[:, -1]}


def truths(dx, dy, n):
    m = exact_moments(dx, dy, n)
    positions = np.arange(n) - (n - 1) / 2
    ry = windows(dy.astype(np.longdouble), n)
    slope = ((ry - ry.mean(axis=1, keepdims=True)) * positions).sum(axis=1) / (n * (n * n - 1) / 12)
    g1 = np.sqrt(n * (n - 1)) / (n - 2)
    ratio = m["m4"] / m["m2"] ** 2
    return {
        "var": m["m2"], "std": np.sqrt(m["m2"]), "zscore": m["newest"] / np.sqrt(m["m2"]),
        "skew": g1 * m["m3"] / m["m2"] ** 1.5,
        "kurt": ((n * n - 1) * ratio - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3)),
        "slope": slope, "covariance": m["xy"], "correlation": m["xy"] / np.sqrt(m["m2"] * m["yy"]),
        "regression": m["xy"] / m["m2"],
    }


RELATIVE = {"var", "std", "covariance", "regression"}


def accuracy_table():
    n = ACCURACY_WINDOW
    g = np.random.default_rng(7)
    dx = g.standard_normal(ACCURACY_LENGTH)
    dy = 0.5 * dx + g.standard_normal(ACCURACY_LENGTH)
    x, y = OFFSET + dx, OFFSET + dy
    dx, dy = x - OFFSET, y - OFFSET  # exact: x and the offset are within a factor of two
    t = np.arange(ACCURACY_LENGTH, dtype=float)
    sx, sy, st = pd.Series(x), pd.Series(y), pd.Series(t)
    frame = pl.DataFrame({"x": x, "y": y, "t": t})
    px = frame["x"]

    def col(expr):
        return frame.select(expr).to_series()

    peers = {
        "var": {"bottleneck": lambda: bn.move_var(x, n), "pandas": lambda: sx.rolling(n).var(ddof=0),
                "polars": lambda: px.rolling_var(n, ddof=0),
                "numbagg": lambda: numbagg.move_var(x, window=n) * sample(n)},
        "std": {"bottleneck": lambda: bn.move_std(x, n), "pandas": lambda: sx.rolling(n).std(ddof=0),
                "polars": lambda: px.rolling_std(n, ddof=0),
                "numbagg": lambda: numbagg.move_std(x, window=n) * np.sqrt(sample(n))},
        "zscore": {"pandas": lambda: (sx - sx.rolling(n).mean()) / sx.rolling(n).std(ddof=0)},
        "skew": {"pandas": lambda: sx.rolling(n).skew(), "polars": lambda: px.rolling_skew(n, bias=False)},
        "kurt": {"pandas": lambda: sx.rolling(n).kurt(),
                 "polars": lambda: px.rolling_kurtosis(n, bias=False)},
        "slope": {"pandas": lambda: sy.rolling(n).cov(st, ddof=0) / ((n * n - 1) / 12)},
        "covariance": {"pandas": lambda: sx.rolling(n).cov(sy, ddof=0),
                       "polars": lambda: col(pl.rolling_cov("x", "y", window_size=n, ddof=0)),
                       "numbagg": lambda: numbagg.move_cov(x, y, window=n) * sample(n)},
        "correlation": {"pandas": lambda: sx.rolling(n).corr(sy),
                        "polars": lambda: col(pl.rolling_corr("x", "y", window_size=n)),
                        "numbagg": lambda: numbagg.move_corr(x, y, window=n)},
        "regression": {"pandas": lambda: sy.rolling(n).cov(sx, ddof=0) / sx.rolling(n).var(ddof=0),
                       "numbagg": lambda: numbagg.move_cov(x, y, window=n) / numbagg.move_var(x, window=n)},
    }
    ours = {
        "var": lambda: rolling.var(x, n), "std": lambda: rolling.std(x, n),
        "zscore": lambda: rolling.zscore(x, n), "skew": lambda: rolling.skew(x, n),
        "kurt": lambda: rolling.kurt(x, n), "slope": lambda: rolling.slope(y, n),
        "covariance": lambda: rolling.covariance(n, x, y),
        "correlation": lambda: rolling.correlation(n, x, y),
        "regression": lambda: rolling.regression(n, x, y),
    }
    truth = truths(dx, dy, n)
    print(f"-- accuracy near {OFFSET:.0e} with spread 1, window {n}, {ACCURACY_LENGTH:,} values: "
          "the largest error against the exact per-window value", flush=True)
    print(f"{'kernel':<12} {'error':<9}" + "".join(f"{p:>12}" for p in ["ours", *PEERS]))
    for name, fn in ours.items():
        exact = truth[name].astype(float)

        def error(values):
            values = np.asarray(values, dtype=float)[-len(exact):]
            diff = np.abs(values - exact)
            if name in RELATIVE:
                diff = diff / np.abs(exact)
            return f"{np.nanmax(diff):12.1e}" if np.isfinite(values).all() else f"{'NaN/inf':>12}"

        with np.errstate(all="ignore"):  # numbagg's variance is 0 or negative in places
            cells = [error(fn())] + [error(peers[name][p]()) if p in peers[name] else f"{'-':>12}"
                                     for p in PEERS]
        print(f"{name:<12} {'relative' if name in RELATIVE else 'absolute':<9}" + "".join(cells),
              flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Rolling-window kernels against their peers.")
    parser.add_argument("--kernels", help="comma-separated kernels for the speed table (default: all)")
    parser.add_argument("--windows", help="comma-separated windows for the speed table "
                        f"(default: {','.join(map(str, WINDOWS))})")
    parser.add_argument("--no-accuracy", action="store_true", help="leave out the accuracy table")
    parser.add_argument("--no-speed", action="store_true", help="leave out the speed table")
    args = parser.parse_args(argv)
    kernels = None
    if args.kernels:
        kernels = args.kernels.split(",")
        unknown = sorted(set(kernels) - set(ONE) - set(TWO))
        if unknown:
            parser.error(f"unknown kernels: {', '.join(unknown)}")
    windows = tuple(int(n) for n in args.windows.split(",")) if args.windows else WINDOWS
    if not args.no_accuracy:
        accuracy_table()
    if not args.no_speed:
        speed_table(kernels, windows)


if __name__ == "__main__":
    # Under bench/run.py the command line is run.py's (its script names): the
    # options are read only when this script is run by itself.
    main(None if os.path.basename(sys.argv[0]) == os.path.basename(__file__) else [])
