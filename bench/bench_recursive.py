"""Recursive averages (dma / SMA_CN / EMA_CN) and the fill kernels on one
1,000,000-long instrument series, against pandas (ewm with adjust=False,
ffill with a limit), the whole-array numpy formulation and a Python loop.
Ratios are reference time / ostrel time: above 1 means ostrel is faster."""

import warnings

import numpy as np
import pandas as pd

from common import assert_same, best_of, report
from ostrel import _corvi, func

N = 1_000_000
rng = np.random.default_rng(20240601)
x = 100.0 + np.cumsum(rng.normal(0.0, 1.0, N))
x.flags.writeable = False  # kernels must take read-only data as it is
weights = rng.uniform(0.05, 0.5, N)

gappy = x.copy()
gappy[rng.uniform(size=N) < 0.1] = np.nan
for start in rng.integers(0, N - 50, 2000):  # suspensions: runs of missing days
    gappy[start:start + rng.integers(2, 40)] = np.nan
gappy.flags.writeable = False


def loop_dma(values, alpha):
    y = np.empty(len(values))
    prev = y[0] = values[0]
    keep = 1.0 - alpha
    for i in range(1, len(values)):
        prev = alpha * values[i] + keep * prev
        y[i] = prev
    return y


def loop_dma_array(values, alphas):
    y = np.empty(len(values))
    prev = y[0] = values[0]
    for i in range(1, len(values)):
        a = alphas[i]
        prev = a * values[i] + (1.0 - a) * prev
        y[i] = prev
    return y


def numpy_ffill(s, n):
    """The whole-array form: last valid position by a running maximum."""
    flag = np.isnan(s)
    r = np.arange(len(s))
    last = np.maximum.accumulate(np.where(flag, 0, r))
    fill = flag & (r - last <= n)
    out = s.copy()
    out[fill] = s[last[fill]]
    return out


def numpy_fill_mean(s, n):
    """The whole-array form: NaN-ignoring mean of every window, taken where needed."""
    out = s.copy()
    mask = np.isnan(s[n - 1:])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        means = np.nanmean(np.lib.stride_tricks.sliding_window_view(s, n), axis=1)
    out[n - 1:][mask] = means[mask]
    return out


def pandas_fill_mean(s, n):
    series = pd.Series(s)
    means = series.rolling(n, min_periods=1).mean()
    out = series.where(series.notna() | (np.arange(len(s)) < n - 1), means)
    return out.to_numpy()


def compare(label, ours, references, loop=None):
    """Checks every reference against ours, then times them all."""
    result = ours()
    for name, ref in references.items():
        assert_same(result, ref(), rtol=1e-9, label=f"{label} vs {name}")
    times = {name: best_of(ref) for name, ref in references.items()}
    if loop is not None:
        assert_same(result, loop(), rtol=1e-9, label=f"{label} vs loop")
        times["python loop"] = best_of(loop, repeat=1, min_time=0.0)
    report(label, best_of(ours), times)


print(f"series of {N:,} values")
for name, alpha in [("EMA_CN(N=12): dma 2/13", 2.0 / 13), ("SMA_CN(N=3, M=1): dma 1/3", 1.0 / 3)]:
    compare(name, lambda a=alpha: _corvi.dma(x, a),
            {"pandas ewm": lambda a=alpha: pd.Series(x).ewm(alpha=a, adjust=False).mean()},
            loop=lambda a=alpha: loop_dma(x, a))
compare("DMA(f, g): dma_array", lambda: _corvi.dma_array(x, weights), {},
        loop=lambda: loop_dma_array(x, weights))

for limit in (1, 5, 60):
    compare(f"fillna_forward limit={limit}", lambda n=limit: func.fillna_forward(gappy, n),
            {"pandas ffill": lambda n=limit: pd.Series(gappy).ffill(limit=n),
             "numpy": lambda n=limit: numpy_ffill(gappy, n)})
for window in (5, 20):
    compare(f"fillna_mean window={window}", lambda n=window: func.fillna_mean(gappy, n),
            {"pandas rolling": lambda n=window: pandas_fill_mean(gappy, n),
             "numpy": lambda n=window: numpy_fill_mean(gappy, n)})
compare("fillna_value", lambda: func.fillna_value(gappy, 0.0),
        {"pandas fillna": lambda: pd.Series(gappy).fillna(0.0),
         "numpy": lambda: np.where(np.isnan(gappy), 0.0, gappy)})
