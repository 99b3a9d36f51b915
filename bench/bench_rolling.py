"""Rolling-window kernels against numpy, bottleneck and pandas.

Every kernel runs on a 1,000,000-long float64 series at windows 5, 20 and
250, against (a) the numpy formulation on the window matrix (each window a
row of `sliding_window_view`, reduced along axis 1), (b) bottleneck's
`move_*` where it has the same statistic and (c) pandas' `rolling` where it
has it.  Ratios are reference time / our time: above 1, ours is faster.

    .venv/bin/python bench/run.py rolling
"""

import time

import bottleneck as bn
import numpy as np
import pandas as pd
from common import assert_same, best_of, report
from numpy.lib.stride_tricks import sliding_window_view as windows

from ostrel import rolling

LENGTH = 1_000_000
WINDOWS = (5, 20, 250)
rng = np.random.default_rng(20240611)
X = rng.standard_normal(LENGTH)
Y = 0.5 * X + rng.standard_normal(LENGTH)
SX, SY = pd.Series(X), pd.Series(Y)


# (a) the window-matrix formulations, raw moments and double argsort included.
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


def m_skew(x, n):
    r, r3 = windows(x, n), windows(x * x * x, n)
    u, u3, sd = r.mean(axis=1), r3.mean(axis=1), r.std(axis=1, ddof=0)
    out = (u3 - 3 * u * sd * sd - u * u * u) / (sd * sd * sd)
    return out * ((n * (n - 1)) ** 0.5 / (n - 2)) if n > 2 else out


def m_kurt(x, n):
    x2 = x * x
    x3, x4 = x * x2, x2 * x2
    r = windows(x, n)
    u, sd = r.mean(axis=1), r.std(axis=1, ddof=0)
    u2, u3, u4 = (windows(p, n).mean(axis=1) for p in (x2, x3, x4))
    v = u4 - 3 * u * u * u * u - 4 * u * u3 + 6 * u * u * u2
    s2 = sd * sd
    if n > 3:
        return ((n * n - 1) * v / (s2 * s2) - 3 * (n - 1) ** 2) / ((n - 2) * (n - 3))
    return v / (s2 * s2) - 3


def m_rank(x, n):
    return windows(x, n).argsort(axis=-1).argsort(axis=-1)[:, -1] / n


def m_slope(y, n):
    x = np.arange(n, dtype=float)
    divisor = n * (n * (n - 1) * (2 * n - 1) / 6) - x.sum() ** 2
    r = windows(y, n)
    return (n * (r * x).sum(axis=1) - r.sum(axis=1) * x.sum()) / divisor


def m_cov(n, a, b):
    return windows(a * b, n).mean(axis=1) - windows(a, n).mean(axis=1) * windows(b, n).mean(axis=1)


def m_corr(n, a, b):
    return m_cov(n, a, b) / (windows(a, n).std(axis=1, ddof=0) * windows(b, n).std(axis=1, ddof=0))


def m_regression(n, x, y):
    rx_mean, ry_mean = windows(x, n).mean(axis=1), windows(y, n).mean(axis=1)
    v1 = windows(x * y, n).sum(axis=1) - 2 * rx_mean * windows(y, n).sum(axis=1) + rx_mean * ry_mean * n
    v2 = windows(x * x, n).sum(axis=1) - 2 * rx_mean * windows(x, n).sum(axis=1) + rx_mean * rx_mean * n
    return v1 / v2


def along(method, **kw):
    return lambda x, n: getattr(windows(x, n), method)(axis=1, **kw)


# name: (matrix formulation, bottleneck, pandas); None where the reference has
# no such statistic.  The references are brought to our conventions (our
# argmax counts from the oldest value, bottleneck's from the newest).
ONE = {
    "ma": (along("mean"), bn.move_mean, lambda s, n: s.rolling(n).mean()),
    "ema": (m_ema, None, None),
    "wma": (m_wma, None, None),
    "sum": (along("sum"), bn.move_sum, lambda s, n: s.rolling(n).sum()),
    "product": (along("prod"), None, None),
    "count": (lambda x, n: windows(x.astype(bool), n).sum(axis=1), None,
              lambda s, n: s.rolling(n).count()),
    "var": (along("var"), lambda x, n: bn.move_var(x, n), lambda s, n: s.rolling(n).var(ddof=0)),
    "std": (along("std"), lambda x, n: bn.move_std(x, n), lambda s, n: s.rolling(n).std(ddof=0)),
    "avedev": (m_avedev, None, None),
    "zscore": (m_zscore, None, None),
    "skew": (m_skew, None, lambda s, n: s.rolling(n).skew()),
    "kurt": (m_kurt, None, lambda s, n: s.rolling(n).kurt()),
    "ts_max": (along("max"), bn.move_max, lambda s, n: s.rolling(n).max()),
    "ts_min": (along("min"), bn.move_min, lambda s, n: s.rolling(n).min()),
    "ts_argmax": (lambda x, n: windows(x, n).argmax(axis=-1).astype(float),
                  lambda x, n: n - 1 - bn.move_argmax(x, n), None),
    "ts_argmin": (lambda x, n: windows(x, n).argmin(axis=-1).astype(float),
                  lambda x, n: n - 1 - bn.move_argmin(x, n), None),
    # bottleneck ranks into [-1, 1] and pandas from 1; with distinct values
    # both map onto our count of smaller values over the window.
    "ts_rank": (m_rank, lambda x, n: (bn.move_rank(x, n) + 1) * (n - 1) / 2 / n,
                lambda s, n: (s.rolling(n).rank(method="min") - 1) / n),
    "slope": (m_slope, None, None),
}
TWO = {
    "covariance": (m_cov, lambda s, t, n: s.rolling(n).cov(t, ddof=0)),
    "correlation": (m_corr, lambda s, t, n: s.rolling(n).corr(t)),
    "regression": (m_regression, None),
}

# Our kernels do not skip rows; drop the leading incomplete windows of the
# references that keep the series' length.
def tail(values, n):
    return np.asarray(values, dtype=float)[n - 1:]


def timed_once(fn):
    t0 = time.perf_counter()
    value = fn()
    return value, time.perf_counter() - t0


def reference_time(fn, first):
    """The check call's time when it is slow already, else the best of a few."""
    return first if first > 0.5 else best_of(fn, repeat=3, min_time=0.1)


def compare(label, ours_fn, refs):
    ours = ours_fn()
    ours_t = best_of(ours_fn, repeat=5, min_time=0.1)
    times = {}
    for name, spec in refs.items():
        if spec is None:
            times[name] = None
            continue
        fn, rtol, atol = spec
        value, first = timed_once(fn)
        assert_same(ours, value, rtol=rtol, atol=atol, label=f"{label} vs {name}")
        times[name] = reference_time(fn, first)
    report(label, ours_t, times)


def main():
    # Raw moments (matrix skew, kurt, covariance ...) and pandas' running sums
    # carry cancellation error on the order of 1e-12 here; ours are centred.
    loose = dict(rtol=1e-7, atol=1e-9)
    for n in WINDOWS:
        print(f"-- window {n}: ratios are reference time / ours", flush=True)
        for name, (matrix, bottleneck, pandas) in ONE.items():
            kernel = getattr(rolling, name)
            compare(f"{name}({n})", lambda k=kernel: k(X, n), {
                "matrix": (lambda f=matrix: f(X, n), loose["rtol"], loose["atol"]),
                "bottleneck": (None if bottleneck is None else
                               (lambda f=bottleneck: tail(f(X, n), n), loose["rtol"], loose["atol"])),
                "pandas": (None if pandas is None else
                           (lambda f=pandas: tail(f(SX, n), n), loose["rtol"], loose["atol"])),
            })
        for name, (matrix, pandas) in TWO.items():
            kernel = getattr(rolling, name)
            compare(f"{name}({n})", lambda k=kernel: k(n, X, Y), {
                "matrix": (lambda f=matrix: f(n, X, Y), loose["rtol"], loose["atol"]),
                "bottleneck": None,
                "pandas": (None if pandas is None else
                           (lambda f=pandas: tail(f(SX, SY, n), n), loose["rtol"], loose["atol"])),
            })


if __name__ == "__main__":
    main()
