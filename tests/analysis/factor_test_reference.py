"""The factor test written out in pandas and scipy, date by date, as a reader
would from its description: the truth the native pipeline is checked against
(tests) and timed against (bench/bench_factor_test.py).

It asks the data source the same per-date questions with the same pools, and
keeps the behaviours the pipeline mends: a stock is in no pool before it
lists, and a value the table holds for it before then is none; a stock of the
pool without a return for the period (no close at its start, before the
stock's first close or after its last; a close that is not above 0 is none,
and one missing between two closes is the close before it) is tested as one
without a value, and a
date where none has one is skipped;
a date with an empty pool, without
style exposures or with one that no stock of the pool has, without a market
cap or (for an industry method) an industry tag on the pool, or whose factor
its neutralisation explains to rounding noise is skipped, every
quantile tag is present on every date, an IC of fewer than two pairs is NaN
with a NaN p-value, the turnover rows are in tag order, prices start no later
than the first tested date, the benchmark is read before the dates are walked,
and it compounds from the first rebalancing date.
"""

import datetime
import math
import warnings
from collections import defaultdict

import numpy as np
import pandas as pd
import scipy.stats

from ostrel.analysis.neutralize import neutralize
from ostrel.analysis.winsorize import winsorize


def ic_function(rank_ic):
    correlation = scipy.stats.spearmanr if rank_ic else scipy.stats.pearsonr

    def ic(x, y):
        x = np.asarray(x, dtype=float)
        y = np.asarray(y, dtype=float)
        keep = ~np.isnan(x)
        x, y = x[keep], y[keep]
        if len(x) < 2:
            return np.nan, np.nan
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            r = correlation(x, y)
        return float(r[0]), float(r[1])

    return ic


def normalize(x):
    std = x.std()
    if std != 0:
        return (x - x.mean()) / std
    return pd.Series(0.0, index=x.index)


def rebalancing_dates(index, interval, frequency, calendar):
    if frequency == "D":
        return index[::interval]
    end = index[-1]
    if interval < 0:
        period = end.to_period(frequency)
        extra = pd.to_datetime(calendar(period.start_time, period.end_time))
        index = index.append(extra)
        index = index[~index.duplicated()]
    size = abs(interval)
    pos = interval - 1 if interval > 0 else interval
    dates = pd.Series(index, index=index)
    chosen = [g.iloc[pos] for _, g in dates.groupby(index.to_period(frequency)) if len(g) >= size]
    if not chosen:
        return None
    chosen = pd.DatetimeIndex(chosen)
    if chosen[-1] > end:
        chosen = chosen[:-1]
    return chosen if len(chosen) else None


def forward_returns(source, codes, start, end, index, shift, own_start=False, delisting=None):
    """The returns between the dates of `index`; with `own_start`, also
    whether each date has a close, where a period starts.  A date inside a
    stock's closes without one of its own (no row, an empty close) holds the
    last close before it, as a store keeps a suspended day; so does a date
    after its last close before its delisting (`delisting`: each code's
    delisting day, Timestamp.max while listed), where a period may end but
    none starts."""
    close = source.get_close_price([codes] if isinstance(codes, str) else codes, start, end)
    close = close.reindex(close.index.union(index))
    close = close.where(np.isfinite(close) & (close > 0))
    filled, inside = close.ffill(), close.bfill().notna()
    ends = filled.where(inside)
    if delisting is not None:
        days = close.index.to_numpy()[:, None]
        off = delisting.reindex(close.columns, fill_value=pd.Timestamp.min).to_numpy()[None, :]
        ends = filled.where(inside | (days < off))
    change = ends.reindex(index).ffill().pct_change()
    change = change if shift == 0 else change.shift(shift, fill_value=0)
    return (change, filled.where(inside).reindex(index).notna()) if own_start else change


def quantile_tags(f, quantile, ascending):
    valid = f.dropna()
    ranks = valid.rank(method="first", ascending=ascending)
    n = len(valid)

    def tag(r):
        return 0 if quantile == 1 else max(0, math.ceil(quantile * (r - 1) / (n - 1)) - 1)

    return ranks.map(tag)


def turnover_table(turnover, tags):
    """Tags by dates, the tags in their own order (not the order they first
    had a turnover in), 0 where a tag had none on a date."""
    table = pd.DataFrame(turnover)
    return table.reindex([t for t in tags if t in table.index]).fillna(0.0)


def factor_analysis(
    factor, source, client, interval, frequency="D", universe=None, shift=1, start_date=None,
    rank_ic=True, quantile=5, ascending=True, winzorization="mad", normalization=True,
    neutralization="none", include_st=False, include_new=False, benchmark=None, today=None,
    sections=None,
):  # fmt: skip
    """The factor test; returns a dict of the result's eleven fields plus the
    per-date p-values under "ic_p_value".  `sections`, a dict, receives each
    processed date's preprocessed factor values and forward returns."""
    factor = factor.copy()
    finite = factor.to_numpy(dtype=float)
    finite = finite[np.isfinite(finite)]
    factor = factor.replace(np.inf, finite.max()).replace(-np.inf, finite.min())

    shifted = factor.shift(shift).iloc[shift:]
    date_start = shifted.index[0]
    if frequency != "D":
        date_start = date_start.to_period(frequency).start_time
    today = datetime.date.today() if today is None else today

    def market(name):
        """The data source's method of that name where it has one, else the client's."""
        return getattr(source, name, None) or getattr(client, name)

    ori_index = source.get_trading_dates(date_start, market("get_previous_trading_date")(today))
    value_index = rebalancing_dates(ori_index, interval, frequency, source.get_trading_dates)
    if value_index[0] < shifted.index[0]:
        value_index = value_index[1:]
    end_pos = value_index.searchsorted(shifted.index[-1], side="right")
    if end_pos >= len(value_index):
        end_pos -= 1
    more_index = value_index[: end_pos + 1]
    value_index = value_index[:end_pos]
    target = shifted.reindex(value_index)
    end_date = more_index[-1]
    first = more_index[0]
    price_start = start_date if start_date is not None and pd.Timestamp(start_date) <= first else first
    inst = market("all_instruments")("CS")
    inst = inst[inst["listed_date"] != "2999-12-31"].copy()
    inst["listed_date"] = pd.to_datetime(inst["listed_date"])
    inst["de_listed_date_int"] = inst["de_listed_date"].str.replace("-", "").astype(int)
    inst["is_living"] = inst["de_listed_date"] == "0000-00-00"
    inst = inst.set_index("order_book_id", drop=False)
    delisting = pd.to_datetime(inst["de_listed_date"].where(~inst["is_living"]))
    delisting = delisting.fillna(pd.Timestamp.max)
    returns, started = forward_returns(source, list(factor.columns), price_start, end_date, more_index,
                                       -1, own_start=True, delisting=delisting)  # fmt: skip
    returns = returns.iloc[:-1]
    if benchmark is not None:
        daily = forward_returns(source, benchmark, price_start, end_date, ori_index, 0)[benchmark]

    ic_func = ic_function(rank_ic)
    method, style_factors = neutralization if isinstance(neutralization, tuple) else (neutralization, None)
    if universe == "all":
        universe = None
    tags = [f"q{i}" for i in range(quantile)]

    ic, ic_p, total = {}, {}, {}
    decay = defaultdict(list)
    industry_f, industry_r = defaultdict(list), defaultdict(list)
    quantile_returns, turnover = {}, {}
    last = None
    for i, date in enumerate(target.index):
        series = target.iloc[i]
        if series.isna().all():
            continue
        if universe is not None:
            pool = source.index_components(universe, date)
            if pool is None:
                continue
            stocks = inst.reindex(list(dict.fromkeys(pool)))
        else:
            stocks = inst
        day = date.year * 10000 + date.month * 100 + date.day
        keep = stocks["is_living"].fillna(False).astype(bool) | (stocks["de_listed_date_int"] > day)
        stocks = stocks[keep & ~(stocks["listed_date"] > date)]
        if not include_new:
            stocks = stocks[(date - stocks["listed_date"]) >= pd.Timedelta(days=180)]
        stocks = list(stocks["order_book_id"])
        if not stocks:
            continue
        if not include_st:
            stocks = list(np.array(stocks)[~np.asarray(source.is_st_stock(stocks, date), bool)])
            if not stocks:
                continue
        stocks = list(np.array(stocks)[~np.asarray(source.is_suspended(stocks, date), bool)])
        if not stocks:
            continue
        stocks.sort()
        series = series.reindex(stocks)
        row_day = factor.index[factor.index.get_loc(date) - shift]  # the day the values are of
        series[inst["listed_date"].reindex(stocks) > row_day] = np.nan
        priced = returns.iloc[i].reindex(stocks).notna() & started.iloc[i].reindex(stocks, fill_value=False)
        had_values = series.notna().any()
        series[~priced] = np.nan
        in_table = pd.Index(stocks).isin(factor.columns).any()  # returns are read for those
        if series.isna().all() and (had_values or (in_table and not priced.any())):
            continue
        industry_tag = source.get_industry_tag(stocks, date)
        # No tag on the pool (None: no tag at all) leaves an industry fit
        # nothing to neutralise.
        untagged = industry_tag is None or industry_tag.reindex(stocks).isna().all()
        if method.startswith("industry") and untagged:
            continue
        values = winsorize(series, winzorization)
        if normalization:
            values = normalize(values)
        data = None
        if method in ("style", "industry_style"):
            data = source.get_style_factor(stocks, date, style_factors)
            if data is None or data.empty:
                continue
            # An exposure no stock of the pool has leaves nothing to fit; one
            # asked for and left out of the answer is had by no stock either.
            if not np.isfinite(data.reindex(stocks).to_numpy(float)).any(axis=0).all():
                continue
            asked = [style_factors] if isinstance(style_factors, str) else style_factors or []
            if any(name not in data.columns for name in asked):
                continue
        elif method in ("market", "industry_market"):
            data = source.get_market_cap(stocks, date)
            if data is None or not np.isfinite(data.reindex(stocks).to_numpy(float)).any():
                continue
        f_s = neutralize(values, method, industry_tag, data).reindex(stocks)
        # Residuals of rounding noise against the values' scale: the
        # regressors explain the factor.
        fitted = f_s.notna()
        scale = values.reindex(stocks)[fitted].abs().max()
        if method != "none" and fitted.any() and f_s[fitted].abs().max() <= 512 * 2.0**-52 * scale:
            continue
        r_s = returns.iloc[i].reindex(f_s.index)
        if sections is not None:
            sections[date] = (f_s, r_s)

        demeaned = f_s - f_s.mean()
        weight = demeaned / demeaned.abs().sum()
        if ascending:
            weight = -weight
        weight = weight.dropna()
        ret = returns.loc[date].reindex(weight.index)
        s1 = np.sum(weight.to_numpy() * (ret.to_numpy() + 1))
        s2 = np.sum(weight.to_numpy())
        total[date] = (s1 + 1) / (s2 + 1) - 1

        ic[date], ic_p[date] = ic_func(f_s, r_s)
        on_pool = pd.Series(np.nan, index=stocks) if industry_tag is None else industry_tag.reindex(stocks)
        for name, group in f_s.groupby(on_pool):
            industry_f[name].extend(group.to_numpy())
            industry_r[name].extend(r_s.reindex(group.index).to_numpy())
        groups = quantile_tags(f_s, quantile, ascending)
        components = {}
        quantile_returns[date] = {}
        for k, tag in enumerate(tags):
            members = groups.index[groups == k]
            quantile_returns[date][tag] = r_s.reindex(members).mean()
            components[tag] = set(members)
        if last is not None:
            turnover[date] = {
                tag: len(now - last[tag]) / len(now) for tag, now in components.items() if now
            }
        last = components
        decayed = (returns.iloc[i : i + 20] + 1).cumprod() - 1
        decayed = decayed.reindex(columns=f_s.index).to_numpy()
        for k in range(1, len(decayed)):
            decay[k].append(ic_func(f_s.to_numpy(), decayed[k])[0])

    decay_result = {k: np.mean(v) for k, v in decay.items()}
    decay_result[0] = np.mean(list(ic.values())) if ic else np.nan
    industry = pd.Series(
        {name: ic_func(np.array(industry_f[name]), np.array(industry_r[name]))[0] for name in industry_f},
        dtype=float,
    )
    qfr = pd.DataFrame.from_dict(quantile_returns, orient="index")
    qfr = qfr.reindex(target.index).shift(1, fill_value=0).T
    qfr = (qfr + 1).cumprod(axis=1) - 1

    benchmark_return = None
    if benchmark is not None:
        daily[daily.index <= target.index[0]] = 0.0
        benchmark_return = ((daily + 1).cumprod() - 1).reindex(target.index)
        benchmark_return.iloc[0] = 0.0
        benchmark_return.name = benchmark

    # Each period's long-short return on the date the period ends, as the
    # quantile returns are placed; pandas' cumulative sum and maximum pass
    # over a missing period.
    total = pd.Series(total, dtype=float)
    if len(total):
        total = total.reindex(target.index).shift(1, fill_value=0)
    growth = np.exp(np.log1p(total).cumsum())
    drawdown = ((growth.cummax() - growth) / growth.cummax()).max()
    period = {"D": interval, "W": 5}.get(frequency, 22)
    volatility = total.std() * (252 / period) ** 0.5
    # Without a period that has a return (the first entry is only where the
    # growth starts) there is neither.
    if total.iloc[1:].isna().all():
        drawdown = volatility = np.nan
    series_ic = pd.Series(ic, dtype=float)
    return {
        "ic": series_ic,
        "ic_p_value": pd.Series(ic_p, dtype=float),
        "ic_rolling": series_ic.rolling(12).mean(),
        "ic_decay": pd.Series(decay_result, dtype=float),
        "quantile_factor_returns": qfr,
        "quantile_turnover": turnover_table(turnover, tags),
        "ic_industry_distribute": industry,
        "benchmark_return": benchmark_return,
        "total_return": total,
        "max_drawdown": drawdown,
        "volatility": volatility,
    }
