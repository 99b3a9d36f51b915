"""Cross-sectional kernels on a 2,500 x 4,000 table (dates x instruments, 10%
NaN) against the straightforward pandas/numpy formulation of each.

Prints ours / reference as a speed ratio (above 1: ours is faster)."""


import numpy as np
import pandas as pd

from common import assert_same, best_of, report

import velmio

import ostrel.cross_sectional as cs

DATES, INSTRUMENTS, INDUSTRIES = 2500, 4000, 30

rng = np.random.default_rng(20240101)
values = rng.normal(size=(DATES, INSTRUMENTS))
values[rng.random(values.shape) < 0.10] = np.nan
codes = [f"{i:06d}.XSHE" for i in range(INSTRUMENTS)]
df = pd.DataFrame(values, index=pd.bdate_range("2014-01-01", periods=DATES), columns=codes)
x = pd.DataFrame(rng.normal(size=values.shape), index=df.index, columns=codes)
industry = pd.Series(rng.integers(0, INDUSTRIES, INSTRUMENTS).astype(str), index=codes)


def get_instrument_industry(order_book_ids, source="citics_2019", date=None):
    return pd.DataFrame(
        {"first_industry_name": industry.reindex(order_book_ids).to_numpy()},
        index=pd.Index(order_book_ids, name="order_book_id"),
    )


velmio.get_instrument_industry = get_instrument_industry


def group_means(table):
    return table.T.groupby(industry).transform("mean").T


def qcut_rows(table, bins=5):
    labels = list(range(1, bins + 1))
    return table.apply(lambda r: pd.qcut(r, bins, labels=labels), axis=1).astype(float)


def lstsq_rows(y, x):
    out = np.full(y.shape, np.nan)
    yv, xv = y.to_numpy(), x.to_numpy()
    for i in range(yv.shape[0]):
        mask = np.isfinite(yv[i]) & np.isfinite(xv[i])
        design = np.column_stack([xv[i, mask], np.ones(mask.sum())])
        coef = np.linalg.lstsq(design, yv[i, mask])[0]
        out[i, mask] = yv[i, mask] - design @ coef
    return out


CASES = [
    ("rank", lambda: cs.rank(df), lambda: df.rank(axis=1, pct=True)),
    ("scale", lambda: cs.scale(df), lambda: df.div(df.abs().sum(axis=1), axis=0) * 1),
    ("demean", lambda: cs.demean(df), lambda: df.sub(df.mean(axis=1), axis=0)),
    (
        "zscore",
        lambda: cs.zscore(df),
        lambda: df.sub(df.mean(axis=1), axis=0).div(df.std(axis=1), axis=0),
    ),
    ("quantile", lambda: cs.quantile(df), lambda: qcut_rows(df)),
    (
        "top",
        lambda: cs.top(df, threshold=50),
        lambda: (df.rank(axis=1, method="first", ascending=False) <= 50).astype(np.int64),
    ),
    (
        "bottom",
        lambda: cs.bottom(df, threshold=10, pct=True),
        lambda: (df.rank(axis=1, method="first", pct=True) <= 0.1).astype(np.int64),
    ),
    ("industry_neutralize", lambda: cs.industry_neutralize(df), lambda: df - group_means(df)),
    ("fillna", lambda: cs.fillna(df), lambda: df.fillna(group_means(df).fillna(0.0))),
    ("regression", lambda: cs.regression(df, x), lambda: lstsq_rows(df, x)),
]

SLOW = {"quantile", "regression"}  # references of several seconds: fewer rounds

print(f"table {DATES} x {INSTRUMENTS}, 10% NaN; ratio = pandas time / ours")
for name, ours, reference in CASES:
    assert_same(ours(), reference(), rtol=1e-9, atol=1e-9, label=name)
    repeat = 2 if name in SLOW else 5
    t_ours = best_of(ours, repeat=repeat)
    t_ref = best_of(reference, repeat=repeat, min_time=0.0)
    report(name, t_ours, {"pandas": t_ref})
