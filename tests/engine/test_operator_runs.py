"""Every operator family run through the engine on the sample market.

Each case computes a factor with `execute_factor` and compares it with the
same quantity written directly in pandas/numpy on the price frame: each
instrument's values on its traded days (volume above 0), taken from the day
the engine's data window starts, its result placed on those days and NaN
elsewhere. Rolling windows, shifts and recursions therefore count traded days
and reach across suspensions.
"""

import numpy as np
import pandas as pd
import pytest
import scipy.stats
import velmio

from ostrel import (
    ABS, BOTTOM, CORR, COUNT, CROSS, CS_FILLNA, CS_REGRESSION_RESIDUAL, CS_ZSCORE,
    DECAY_LINEAR, DELTA, DEMEAN, DMA, EMA_CN, FIX, IF, INDUSTRY_NEUTRALIZE, LOG, MA, MAX,
    PCT_CHANGE, QUANTILE, RANK, REF, SCALE, SIGN, SLOPE, SMA_CN, STD, SUM, TOP, TS_ARGMAX,
    TS_FILLNA, TS_KURT, TS_MAX, TS_RANK, TS_REGRESSION, TS_ZSCORE, Factor,
)
from ostrel.engine_v2 import execute_factor

START, END = "2019-10-08", "2020-06-30"
FIELDS = ["open", "close", "high", "low", "volume"]
INDEX = "000300.XSHG"
# A stock suspended for a few weeks inside the range; the range also holds a
# listing and a delisting.
SUSPENDED = "600024.XSHG"

open_, close, high, low, volume = (Factor(name) for name in FIELDS)
nan = np.nan


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()


@pytest.fixture
def offset_calls(monkeypatch):
    """The engine's requests to move its data start back, as (date, count)."""
    calls = []
    real = velmio.trading_date_offset

    def spy(date, n):
        calls.append((date, n))
        return real(date, n)

    monkeypatch.setattr(velmio, "trading_date_offset", spy)
    return calls


# ---------------------------------------------------------------- the direct computation


def widened(lookback, dma):
    """The engine's data window opens look-back + 126 traded days before the
    start when the factor looks back or holds a dynamic moving average."""
    return lookback > 0 or dma


def offset_requests(lookback, dma=False):
    """The one request to move the data start back, when the window widens."""
    return [(pd.Timestamp(START), -lookback - 126)] if widened(lookback, dma) else []


def data_start(lookback, dma=False):
    if widened(lookback, dma):
        return velmio.trading_date_offset(START, -lookback - 126)
    return pd.Timestamp(START)


def traded(codes, start):
    """The long price frame, (order_book_id, date) rows of traded days only."""
    px = velmio.get_price(codes, start, END, frequency="1d", adjust_type="post_volume",
                          fields=FIELDS, expect_df=True)
    return px[px["volume"] > 0]


def per_instrument(px, fn):
    """fn run on each instrument's traded days (a frame indexed by date);
    the answers side by side, dates by codes."""
    return pd.DataFrame({code: fn(days.droplevel("order_book_id"))
                         for code, days in px.groupby(level="order_book_id")})


def assert_table(table, expected, codes):
    expected = expected.reindex(index=table.index, columns=codes)
    assert list(table.columns) == codes
    assert (table.index[0], table.index[-1]) == (pd.Timestamp(START), pd.Timestamp(END))
    pd.testing.assert_frame_equal(table, expected, check_names=False, check_freq=False,
                                  check_dtype=False, rtol=1e-9, atol=1e-12)
    assert expected.notna().to_numpy().mean() > 0.2  # a comparison of values, not of blanks


def windowed(stat, n, *series):
    """stat of each window of n values, given every series' deviations from
    its window mean (one row per window); NaN on the first n - 1 days."""
    index = series[0].index
    if len(index) < n:
        return pd.Series(nan, index=index)
    windows = (np.lib.stride_tricks.sliding_window_view(s.to_numpy(), n) for s in series)
    deviations = [w - w.mean(axis=1, keepdims=True) for w in windows]
    return pd.Series(np.r_[np.full(n - 1, nan), stat(*deviations)], index=index)


def flat(d):
    """Windows whose values are all equal (so are their deviations, exact or not)."""
    return d.max(axis=1) == d.min(axis=1)


def correlation(da, db):
    with np.errstate(invalid="ignore", divide="ignore"):
        r = (da * db).sum(axis=1) / np.sqrt((da * da).sum(axis=1) * (db * db).sum(axis=1))
    return np.where(flat(da) | flat(db), nan, r)


def slope(dx, dy):
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(flat(dx), nan, (dx * dy).sum(axis=1) / (dx * dx).sum(axis=1))


def time_slope(dy):
    """Least-squares slope against the positions 0 .. n - 1 of the window."""
    t = np.arange(dy.shape[1]) - (dy.shape[1] - 1) / 2
    return dy @ t / (t @ t)


def kurtosis(d):
    return scipy.stats.kurtosis(d, axis=1, bias=False)


def recursive_average(x, alpha):
    """y[0] = x[0], y[t] = alpha[t] x[t] + (1 - alpha[t]) y[t - 1]."""
    index, x, a = x.index, x.to_numpy(), alpha.to_numpy()
    y = x.copy()
    for t in range(1, len(y)):
        y[t] = a[t] * x[t] + (1 - a[t]) * y[t - 1]
    return pd.Series(y, index=index)


def ma_fill(s, n):
    """NaN from position n - 1 on takes the mean of the valid values among its window."""
    means = s.rolling(n, min_periods=1).mean()
    means.iloc[: n - 1] = nan
    return s.fillna(means)


def crossed(a, b):
    """a above b today and at or below it on the previous traded day."""
    up = (a > b) & (a.shift(1) <= b.shift(1))
    return up.astype(float).where(a.shift(1).notna() & b.shift(1).notna())


def up_day_close(d):
    return d.close.where(d.close > d.open)


UP_DAY_CLOSE = IF(close > open_, close, nan)  # NaN on the days that closed at or below the open


# ---------------------------------------------------------------- per-instrument operators

# (factor, look-back, holds a dynamic moving average, direct computation on one instrument)
PER_INSTRUMENT = [
    # rolling windows
    pytest.param(MA(close, 5), 4, False, lambda d: d.close.rolling(5).mean(), id="MA"),
    pytest.param(SUM(volume, 3), 2, False, lambda d: d.volume.rolling(3).sum(), id="SUM"),
    pytest.param(MA(MA(close, 5), 10), 13, False,
                 lambda d: d.close.rolling(5).mean().rolling(10).mean(), id="MA-of-MA"),
    pytest.param(STD(close, 20), 19, False, lambda d: d.close.rolling(20).std(ddof=0), id="STD"),
    pytest.param(TS_ZSCORE(close, 10), 9, False,
                 lambda d: (d.close - d.close.rolling(10).mean()) / d.close.rolling(10).std(ddof=0),
                 id="TS_ZSCORE"),
    pytest.param(TS_KURT(close, 20), 19, False, lambda d: windowed(kurtosis, 20, d.close),
                 id="TS_KURT"),
    pytest.param(SLOPE(close, 10), 9, False, lambda d: windowed(time_slope, 10, d.close),
                 id="SLOPE"),
    pytest.param(TS_MAX(high, 10), 9, False, lambda d: d.high.rolling(10).max(), id="TS_MAX"),
    pytest.param(TS_ARGMAX(high, 10), 9, False,
                 lambda d: d.high.rolling(10).apply(np.argmax, raw=True), id="TS_ARGMAX"),
    # rank of the newest value: the number of older values at or below it, over the window
    pytest.param(TS_RANK(close, 10), 9, False,
                 lambda d: (d.close.rolling(10).rank(method="max") - 1) / 10, id="TS_RANK"),
    pytest.param(COUNT(close > open_, 10), 9, False,
                 lambda d: (d.close > d.open).astype(float).rolling(10).sum(), id="COUNT"),
    pytest.param(DECAY_LINEAR(close, 10), 9, False,
                 lambda d: d.close.rolling(10).apply(lambda w: w @ np.arange(1, 11) / 55, raw=True),
                 id="DECAY_LINEAR"),
    pytest.param(CORR(close, volume, 20), 19, False,
                 lambda d: windowed(correlation, 20, d.close, d.volume), id="CORR"),
    pytest.param(CORR(MA(close, 5), volume, 10), 13, False,
                 lambda d: windowed(correlation, 10, d.close.rolling(5).mean().iloc[4:],
                                    d.volume.iloc[4:]), id="CORR-of-shifted-inputs"),
    pytest.param(TS_REGRESSION(close, volume, 20), 19, False,
                 lambda d: windowed(slope, 20, d.volume, d.close), id="TS_REGRESSION"),
    # element-wise
    pytest.param(LOG(volume), 0, False, lambda d: np.log(d.volume), id="LOG"),
    pytest.param(ABS(close - open_), 0, False, lambda d: (d.close - d.open).abs(), id="ABS"),
    pytest.param(SIGN(close - open_), 0, False, lambda d: np.sign(d.close - d.open), id="SIGN"),
    pytest.param(IF(close > open_, high, low), 0, False,
                 lambda d: d.high.where(d.close > d.open, d.low), id="IF"),
    pytest.param(MAX(open_, close), 0, False, lambda d: np.maximum(d.open, d.close), id="MAX"),
    # shifts and crossings
    pytest.param(REF(close, 3), 3, False, lambda d: d.close.shift(3), id="REF"),
    pytest.param(DELTA(close, 2), 2, False, lambda d: d.close.diff(2), id="DELTA"),
    pytest.param(PCT_CHANGE(close, 5), 5, False, lambda d: d.close.pct_change(5), id="PCT_CHANGE"),
    pytest.param(CROSS(MA(close, 5), MA(close, 20)), 20, False,
                 lambda d: crossed(d.close.rolling(5).mean(), d.close.rolling(20).mean()),
                 id="CROSS"),
    # filling along time
    pytest.param(TS_FILLNA(UP_DAY_CLOSE, 0.0), 0, False, lambda d: up_day_close(d).fillna(0.0),
                 id="TS_FILLNA-value"),
    # recursive averages, warmed up from the widened window
    pytest.param(EMA_CN(close, 12), 0, True,
                 lambda d: d.close.ewm(alpha=2 / 13, adjust=False).mean(), id="EMA_CN"),
    pytest.param(SMA_CN(close, 5, 2), 0, True,
                 lambda d: d.close.ewm(alpha=0.4, adjust=False).mean(), id="SMA_CN"),
    pytest.param(DMA(close, IF(close > open_, 0.5, 0.1)), 0, True,
                 lambda d: recursive_average(d.close, 0.1 + 0.4 * (d.close > d.open)),
                 id="DMA-daily-weight"),
    pytest.param(DMA(MA(close, 5), 0.3), 4, True,
                 lambda d: d.close.rolling(5).mean().iloc[4:].ewm(alpha=0.3, adjust=False).mean(),
                 id="DMA-of-MA"),
]


@pytest.mark.parametrize("factor, lookback, dma, direct", PER_INSTRUMENT)
def test_per_instrument_operator(codes, offset_calls, factor, lookback, dma, direct):
    table = execute_factor(factor, codes, START, END)

    assert factor.shift == lookback
    assert offset_calls == offset_requests(lookback, dma)
    px = traded(codes, data_start(lookback, dma))
    assert_table(table, per_instrument(px, direct), codes)


# (factor, the values before its own that it reads, direct computation): a
# fill adds no look-back, but the window widens by what it reads, so that
# the first days are filled from the days before the start.
@pytest.mark.parametrize("factor, reach, direct", [
    pytest.param(TS_FILLNA(UP_DAY_CLOSE, 2, "forward"), 2,
                 lambda d: up_day_close(d).ffill(limit=2), id="TS_FILLNA-forward"),
    pytest.param(TS_FILLNA(UP_DAY_CLOSE, 5, "MA"), 4, lambda d: ma_fill(up_day_close(d), 5),
                 id="TS_FILLNA-MA"),
])
def test_a_fill_reads_the_days_before_the_start(codes, offset_calls, factor, reach, direct):
    table = execute_factor(factor, codes, START, END)

    assert factor.shift == 0
    assert offset_calls == offset_requests(reach)
    px = traded(codes, data_start(reach))
    assert_table(table, per_instrument(px, direct), codes)


@pytest.mark.parametrize("place", [
    pytest.param(RANK, id="under-a-rank"),
    pytest.param(lambda f: FIX(f, SUSPENDED) * 1, id="under-FIX"),
    pytest.param(lambda f: IF(close > open_, f, 0.0), id="inside-IF"),
    pytest.param(lambda f: TS_FILLNA(f, 0.0), id="inside-TS_FILLNA"),
])
def test_a_recursive_average_anywhere_widens_the_window(codes, offset_calls, place):
    factor = place(EMA_CN(close, 12))
    execute_factor(factor, codes, START, END)
    assert factor.shift == 0
    assert offset_calls == offset_requests(0, dma=True)


def test_the_range_holds_a_suspension_a_listing_and_a_delisting(codes):
    # What makes traded-day counting and each instrument's own look-back show
    # in the comparisons above.
    traded_days = velmio.get_price(SUSPENDED, START, END, fields="volume") > 0
    assert (~traded_days).sum() >= 10 and traded_days.sum() >= 40
    stocks = velmio.all_instruments("CS")
    assert stocks.listed_date.between(START, END).any()
    assert stocks.de_listed_date.between(START, END).any()


def test_fix_gives_every_instrument_the_pinned_rolling_values(codes, offset_calls):
    table = execute_factor(close / FIX(MA(close, 5), SUSPENDED), codes, START, END)

    assert offset_calls == offset_requests(4)
    px = traded(codes, data_start(4))
    pinned = px.loc[SUSPENDED, "close"].rolling(5).mean()

    def direct(d):
        fixed = pinned.reindex(d.index)  # NaN on the days the pinned stock did not trade
        fixed.iloc[:4] = nan  # this instrument's own first four days are its look-back
        return d.close / fixed

    assert_table(table, per_instrument(px, direct), codes)


@pytest.mark.parametrize("inner, universe", [
    pytest.param(MA(RANK(close / open_ - 1), 3), INDEX, id="rank-in-a-window-with-universe"),
    pytest.param(EMA_CN(close, 5), None, id="recursive-average"),
])
def test_fix_reads_the_pinned_column_of_its_inner_factor(codes, inner, universe):
    # The inner factor is computed whole (its ranks over every instrument, in
    # the universe) and only the pinned column is handed out.
    table = execute_factor(FIX(inner, SUSPENDED) + 0, codes, START, END, universe=universe)
    pinned = execute_factor(inner, codes, START, END, universe=universe)[SUSPENDED]

    def direct(d):
        fixed = pinned.reindex(d.index)
        fixed.iloc[: inner.shift] = nan
        return fixed

    assert_table(table, per_instrument(traded(codes, data_start(inner.shift)), direct), codes)


def test_universe_leaves_per_instrument_expressions_alone(codes):
    factor = MA(close, 5) - REF(close, 1)
    pd.testing.assert_frame_equal(execute_factor(factor, codes, START, END, universe=INDEX),
                                  execute_factor(factor, codes, START, END))


# ---------------------------------------------------------------- cross-sectional operators


def universe_mask(dates, codes):
    members = velmio.index_components(INDEX, start_date=dates[0], end_date=dates[-1])
    return pd.DataFrame([[code in members[day] for code in codes] for day in dates],
                        index=dates, columns=codes)


def industry_means(x):
    """Each cell's industry mean on its date; the classification is the one in
    force on the table's last date. Also which columns have an industry."""
    industry = velmio.get_instrument_industry(list(x.columns), source="citics_2019",
                                              date=x.index[-1])["first_industry_name"]
    return x.T.groupby(industry).transform("mean").T, industry.notna().to_numpy()


def industry_neutralized(x):
    means, classified = industry_means(x)
    out = x.copy()
    out.loc[:, classified] = x.loc[:, classified] - means.loc[:, classified]
    return out


def industry_filled(x):
    means, classified = industry_means(x)
    out = x.copy()  # a stock without an industry is left as it is
    out.loc[:, classified] = x.loc[:, classified].fillna(means.loc[:, classified].fillna(0.0))
    return out


def quantiles(x, bins, ascending=True):
    groups = x.apply(lambda row: pd.qcut(row, bins, labels=False), axis=1)  # 0 .. bins - 1
    return groups + 1 if ascending else bins - groups


def residuals(y, *xs):
    """Per date, y less its least-squares fit on the xs and a constant, over
    the instruments that have all of them."""
    target = y.to_numpy()
    design = np.stack([x.to_numpy() for x in xs] + [np.ones(y.shape)], axis=-1)
    out = np.full(y.shape, nan)
    for day in range(len(y)):
        ok = np.isfinite(target[day]) & np.isfinite(design[day]).all(axis=1)
        coef = np.linalg.lstsq(design[day, ok], target[day, ok], rcond=None)[0]
        out[day, ok] = target[day, ok] - design[day, ok] @ coef
    return pd.DataFrame(out, index=y.index, columns=y.columns)


# Sub-factors: (factor, look-back, direct computation on one instrument)
INTRADAY = (close / open_ - 1, 0, lambda d: d.close / d.open - 1)
MA5 = (MA(close, 5), 4, lambda d: d.close.rolling(5).mean())
LOG_VOLUME = (LOG(volume), 0, lambda d: np.log(d.volume))

# (operator applied to the sub-factors, sub-factors, the same on their tables)
CROSS_SECTIONAL = [
    pytest.param(RANK, [INTRADAY], lambda x: x.rank(axis=1, pct=True), id="RANK"),
    pytest.param(lambda f: RANK(f, method="min", ascending=False), [INTRADAY],
                 lambda x: x.rank(axis=1, pct=True, method="min", ascending=False),
                 id="RANK-min-descending"),
    pytest.param(lambda f: SCALE(f, to=2), [INTRADAY],
                 lambda x: x.div(x.abs().sum(axis=1), axis=0) * 2, id="SCALE"),
    pytest.param(DEMEAN, [INTRADAY], lambda x: x.sub(x.mean(axis=1), axis=0), id="DEMEAN"),
    pytest.param(CS_ZSCORE, [INTRADAY],
                 lambda x: x.sub(x.mean(axis=1), axis=0).div(x.std(axis=1), axis=0), id="CS_ZSCORE"),
    pytest.param(QUANTILE, [MA5], lambda x: quantiles(x, 5), id="QUANTILE"),
    pytest.param(lambda f: QUANTILE(f, bins=3, ascending=False), [MA5],
                 lambda x: quantiles(x, 3, ascending=False), id="QUANTILE-descending"),
    pytest.param(lambda f: TOP(f, threshold=5), [INTRADAY],
                 lambda x: (x.rank(axis=1, method="first", ascending=False) <= 5).astype(int),
                 id="TOP"),
    pytest.param(lambda f: BOTTOM(f, threshold=30, pct=True), [INTRADAY],
                 lambda x: (x.rank(axis=1, method="first", pct=True) <= 0.3).astype(int),
                 id="BOTTOM-pct"),
    pytest.param(CS_REGRESSION_RESIDUAL, [INTRADAY, LOG_VOLUME], residuals,
                 id="CS_REGRESSION_RESIDUAL"),
    pytest.param(INDUSTRY_NEUTRALIZE, [INTRADAY], industry_neutralized, id="INDUSTRY_NEUTRALIZE"),
    pytest.param(INDUSTRY_NEUTRALIZE, [MA5], industry_neutralized, id="INDUSTRY_NEUTRALIZE-MA"),
    pytest.param(CS_FILLNA, [INTRADAY], industry_filled, id="CS_FILLNA"),
]


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("operator, subs, direct", CROSS_SECTIONAL)
def test_cross_sectional_operator(codes, offset_calls, operator, subs, direct, universe):
    table = execute_factor(operator(*(f for f, _, _ in subs)), codes, START, END, universe=universe)

    lookback = max(n for _, n, _ in subs)
    assert offset_calls == offset_requests(lookback)
    px = traded(codes, data_start(lookback))
    inputs = [per_instrument(px, fn).reindex(index=table.index, columns=codes) for _, _, fn in subs]
    if universe is not None:
        inside = universe_mask(table.index, codes)
        inputs = [x.where(inside) for x in inputs]
    assert_table(table, direct(*inputs), codes)


def ranks_on_traded_days(px, start, codes, fn, universe):
    """fn's table over the whole data window, blanked outside the universe and
    ranked per date, read back on the traded days of px."""
    days = pd.DatetimeIndex(velmio.get_trading_dates(start, END))
    x = per_instrument(px, fn).reindex(index=days, columns=codes)
    if universe is not None:
        x = x.where(universe_mask(days, codes))
    return x.rank(axis=1, pct=True).unstack().reindex(px.index)


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("sub", [INTRADAY, MA5], ids=["intraday", "MA5"])
def test_cross_sectional_node_inside_a_rolling_window(codes, sub, universe):
    # The rank table is computed over the whole data window first; each
    # instrument then averages its own column over its traded days.
    factor, n, fn = sub
    table = execute_factor(MA(RANK(factor), 3), codes, START, END, universe=universe)

    start = data_start(n + 2)
    px = traded(codes, start)
    px = px.assign(rank=ranks_on_traded_days(px, start, codes, fn, universe))
    assert_table(table, per_instrument(px, lambda d: d["rank"].rolling(3).mean()), codes)


@pytest.mark.parametrize("universe", [None, INDEX])
def test_two_cross_sectional_nodes_of_different_look_back_in_one_window(codes, universe):
    # The first rank looks back two days, so the second is shifted by two
    # before the window pairs them day by day.
    factor = CORR(RANK(DELTA(LOG(volume), 2)), RANK(close / open_ - 1), 6)
    table = execute_factor(factor, codes, START, END, universe=universe)

    assert factor.shift == 7
    start = data_start(7)
    px = traded(codes, start)
    px = px.assign(
        a=ranks_on_traded_days(px, start, codes, lambda d: np.log(d.volume).diff(2), universe),
        b=ranks_on_traded_days(px, start, codes, lambda d: d.close / d.open - 1, universe),
    )
    assert_table(table, per_instrument(px, lambda d: windowed(correlation, 6, d.a, d.b)), codes)


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("operator, subs, direct", CROSS_SECTIONAL)
def test_a_repeated_code_counts_once_in_a_cross_section(codes, operator, subs, direct, universe):
    # Codes joined from two lists hold repeats; every other column is what
    # it is without them, and a repeated column is its code's.
    factor = operator(*(f for f, _, _ in subs))
    once = codes[:60]
    repeated = once[:30] + once[10:20] + once[30:] + [once[0]]
    plain = execute_factor(factor, once, START, END, universe=universe)
    table = execute_factor(factor, repeated, START, END, universe=universe)
    assert list(table.columns) == repeated
    expected = plain[repeated]
    pd.testing.assert_frame_equal(table, expected, check_names=False)
    assert plain.notna().to_numpy().any()


# FIX over each kind of inner factor, whole or inside an expression.
PINNED = {
    "leaf": lambda code: FIX(close, code),
    "time series": lambda code: FIX(MA(close, 5), code),
    "cross-section": lambda code: FIX(RANK(close), code),
    "cross-section in an expression": lambda code: close / FIX(RANK(MA(close, 5)), code) + 1,
}


@pytest.mark.parametrize("universe", [None, INDEX])
@pytest.mark.parametrize("pinned", [0, 1], ids=["pinned code repeated", "another code repeated"])
@pytest.mark.parametrize("build", PINNED.values(), ids=PINNED.keys())
def test_fix_with_a_repeated_code(codes, build, pinned, universe):
    # A repeated code gets two equal columns and counts once in every
    # cross-section, whether it is the pinned code or another.
    members = velmio.index_components(INDEX, start_date=START, end_date=END)[pd.Timestamp(START)]
    once = codes[:40]
    chosen = [c for c in once if c in members][:2]  # values with the universe too
    repeated = once + [chosen[0]]
    factor = build(chosen[pinned])
    plain = execute_factor(factor, once, START, END, universe=universe)
    table = execute_factor(factor, repeated, START, END, universe=universe)
    assert list(table.columns) == repeated
    pd.testing.assert_frame_equal(table, plain[repeated], check_names=False)
    assert plain.notna().to_numpy().any()
