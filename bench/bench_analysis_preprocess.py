"""Winsorising and neutralising one cross-section of 4,000 stocks in 30
industries (5% of values, 1% of tags, 3% of caps missing), each method,
against the straightforward pandas/statsmodels formulation: Series
statistics and clip; an industry dummy table built column by column (a
constant where there are no dummies) and statsmodels' OLS with missing rows
dropped.

Prints reference / ours as a speed ratio (above 1: ours is faster)."""

import numpy as np
import pandas as pd
import statsmodels.api as sm

from common import assert_same, best_of, report

from ostrel.analysis.neutralize import neutralize
from ostrel.analysis.winsorize import winsorize


STOCKS, INDUSTRIES, STYLES = 4000, 30, 10

rng = np.random.default_rng(20240101)
codes = [f"{i:06d}.XSHE" for i in range(STOCKS)]
series = pd.Series(rng.standard_t(3, STOCKS), index=codes)
series[rng.random(STOCKS) < 0.05] = np.nan
tags = pd.Series([f"行业{i}" for i in rng.integers(0, INDUSTRIES, STOCKS)], index=codes)
tags[rng.random(STOCKS) < 0.01] = np.nan
cap = pd.Series(np.exp(rng.normal(23, 1.2, STOCKS)), index=codes)
cap[rng.random(STOCKS) < 0.03] = np.nan
style = pd.DataFrame(
    rng.normal(size=(STOCKS, STYLES)), index=codes, columns=[f"style{i}" for i in range(STYLES)]
)


def ref_winsorize(s, how):
    if how == "std":
        return s.clip(s.mean() - s.std() * 3, s.mean() + s.std() * 3)
    if how == "percentile":
        return s.clip(*np.percentile(s.dropna(), [2.5, 97.5]))
    median = s.median()
    spread = (s - median).abs().median()
    return s.clip(median - spread * 3, median + spread * 3)


def ref_neutralize(s, method, industry_tag, data):
    industry_tag = industry_tag.reindex(s.index)
    data = data.reindex(s.index)

    # The stocks without a tag have a dummy of their own.
    def industry_df():
        table = pd.DataFrame(index=s.index, columns=list(set(industry_tag.dropna())))
        table = table.apply(lambda col: (industry_tag == col.name).astype(int))
        if industry_tag.isna().any():
            table["no industry"] = industry_tag.isna().astype(int)
        return table

    if method == "market":
        model = sm.OLS(s, sm.add_constant(data.apply(np.log)), missing="drop")
    elif method == "industry_market":
        model = sm.OLS(s, pd.concat([data.apply(np.log), industry_df()], axis=1), missing="drop")
    elif method == "industry":
        model = sm.OLS(s, industry_df(), hasconst=False, missing="drop")
    elif method == "style":
        model = sm.OLS(s, sm.add_constant(data), missing="drop")
    else:
        model = sm.OLS(s, pd.concat((data, industry_df()), axis=1), hasconst=False, missing="drop")
    return model.fit().resid.reindex(s.index)


CASES = [
    (f"winsorize {how}", lambda how=how: winsorize(series, how),
     lambda how=how: ref_winsorize(series, how))
    for how in ["std", "percentile", "mad"]
] + [
    (f"neutralize {method}", lambda m=method, d=data: neutralize(series, m, tags, d),
     lambda m=method, d=data: ref_neutralize(series, m, tags, d))
    for method, data in [
        ("market", cap), ("industry_market", cap), ("industry", cap),
        ("style", style), ("industry_style", style),
    ]
]  # fmt: skip


if __name__ == "__main__":
    print(f"one cross-section: {STOCKS} stocks, {INDUSTRIES} industries")
    for label, ours, ref in CASES:
        scale = np.nanmax(np.abs(series))
        assert_same(ours(), ref(), rtol=1e-10, atol=1e-10 * scale, label=label)
        report(label, best_of(ours), {"pandas/statsmodels": best_of(ref)})
