"""The 36 technical indicators through the engine on the full sample market
(800 instruments, 2023-2024), every line timed with its default parameters;
then ten of them against a loop of TA-Lib calls over the instruments and
against a hand-written pandas groupby rendering.

Every side reads its own data through velmio inside the timed call: the
engine in execute_factor, the references with one get_price on the long frame
from the day the engine's data window opens, restricted to traded days (the
engine computes on those), and each answer is laid out as dates by codes.
The four deepest trees (DMI, ASI, ADTM, DKX) are compared with pandas too.
Results are checked to agree before they are timed.

Where TA-Lib's definition differs from ours it is said, and only pandas is
compared:
- RSI: TA-Lib smooths gains and losses recursively (Wilder); ours takes plain
  N-day means.
- MACD, TRIX: the same recursion with the weight 2 / (n + 1), but TA-Lib seeds
  each average with the mean of its first n values and starts a nested average
  only where the inner one has its first value, while ours starts every average
  at its input's first value.  The two converge; they are compared on the days
  an instrument has traded on for 400 days.
- ATR: TA-Lib's ATR is Wilder's smoothing of the daily true range; ours is the
  N-day mean of the M-day sum of it, which TA-Lib gives as SMA(SUM(TRANGE)).
- WR: TA-Lib's WILLR carries a minus sign.
- WR, CCI, MFI: TA-Lib answers 0 where a window gives 0 / 0; ours gives NaN.
- MFI: TA-Lib takes a move of the typical price below 1e-8 for no move.
"""

import time
from typing import Callable, NamedTuple

import numpy as np
import pandas as pd
import talib

import velmio
from common import best_of, report

import ostrel.indicators as ind
from ostrel.engine_v2 import execute_factor
from ostrel.utils import use_corvi

START, END = "2023-01-03", "2024-12-31"
FIELDS = ["open", "close", "high", "low", "volume"]


# ---------------------------------------------------------------- data, both references


def data_start(factor):
    """Where the engine's data window opens for `factor`."""
    if factor.shift > 0 or use_corvi(factor):
        return velmio.trading_date_offset(START, -factor.shift - 126)
    return START


def traded_prices(codes, factor):
    px = velmio.get_price(codes, data_start(factor), END, frequency="1d",
                          adjust_type="post_volume", fields=FIELDS, expect_df=True)
    return px[px["volume"] > 0]


def as_table(long, codes):
    dates = pd.DatetimeIndex(velmio.get_trading_dates(START, END))
    return long.unstack("order_book_id").reindex(index=dates, columns=codes)


def talib_loop(codes, factor, fn):
    """fn(open, close, high, low, volume) on each instrument's traded days."""
    px = traded_prices(codes, factor)
    ids = px.index.get_level_values("order_book_id")
    bounds = np.flatnonzero(ids[1:] != ids[:-1]) + 1
    columns = {f: px[f].to_numpy() for f in FIELDS}
    out = np.empty(len(px))
    for a, b in zip(np.r_[0, bounds], np.r_[bounds, len(px)]):
        out[a:b] = fn(*(columns[f][a:b] for f in FIELDS))
    return as_table(pd.Series(out, index=px.index), codes)


def g(series):
    return series.groupby(level="order_book_id", group_keys=False)


def rolling(series, n, how):
    return getattr(g(series).rolling(n), how)().droplevel(0)


def ema(series, n):
    return g(series).ewm(alpha=2 / (n + 1), adjust=False).mean().droplevel(0)


def ref(series, n):
    return g(series).shift(n)


def avedev(series, n):
    def one(s):
        v = s.to_numpy()
        out = np.full(len(v), np.nan)
        if len(v) >= n:
            w = np.lib.stride_tricks.sliding_window_view(v, n)
            out[n - 1:] = np.abs(w - w.mean(axis=1, keepdims=True)).mean(axis=1)
        return pd.Series(out, index=s.index)

    return g(series).apply(one)


def true_range(px):
    lc = ref(px["close"], 1)
    return np.maximum(np.maximum(px["high"] - px["low"], (px["high"] - lc).abs()),
                      (px["low"] - lc).abs())


# ---------------------------------------------------------------- the ten compared


def pd_rsi(px):
    d = px["close"] - ref(px["close"], 1)
    return rolling(d.clip(lower=0), 6, "mean") / rolling(d.abs(), 6, "mean") * 100


def pd_macd(px):
    diff = ema(px["close"], 12) - ema(px["close"], 26)
    return (diff - ema(diff, 9)) * 2


def pd_boll(px):
    c = px["close"]
    return rolling(c, 20, "mean") + g(c).rolling(20).std(ddof=0).droplevel(0) * 2


def pd_wr(px):
    hh = rolling(px["high"], 10, "max")
    return (hh - px["close"]) / (hh - rolling(px["low"], 10, "min")) * 100


def pd_cci(px):
    typ = (px["high"] + px["low"] + px["close"]) / 3
    return (typ - rolling(typ, 14, "mean")) / (0.015 * avedev(typ, 14))


def pd_mfi(px):
    typ = (px["high"] + px["low"] + px["close"]) / 3
    flow, prev = typ * px["volume"], ref(typ, 1)
    up = rolling(flow.where(typ > prev, 0.0).where(prev.notna()), 14, "sum")
    down = rolling(flow.where(typ < prev, 0.0).where(prev.notna()), 14, "sum")
    return 100 - 100 / (1 + up / down)


def pd_roc(px):
    c = px["close"]
    return 100 * (c - ref(c, 12)) / ref(c, 12)


def pd_mtm(px):
    return px["close"] - ref(px["close"], 14)


def pd_atr(px):
    return rolling(rolling(true_range(px), 9, "sum"), 23, "mean")


def pd_trix(px):
    tr = ema(ema(ema(px["close"], 12), 12), 12)
    return (tr - ref(tr, 1)) / ref(tr, 1) * 100


def pd_adxr(px):
    h, lo, c = px["high"], px["low"], px["close"]
    tr = rolling(true_range(px), 14, "sum")
    hd, ld = h - ref(h, 1), ref(lo, 1) - lo
    dmp = rolling(hd.where((hd > 0) & (hd > ld), 0.0).where(hd.notna()), 14, "sum")
    dmm = rolling(ld.where((ld > 0) & (ld > hd), 0.0).where(ld.notna()), 14, "sum")
    di1, di2 = dmp * 100 / tr, dmm * 100 / tr
    adx = rolling((di2 - di1).abs() / (di1 + di2) * 100, 6, "mean")
    return (adx + ref(adx, 6)) / 2


def pd_asit(px):
    o, h, lo, c = px["open"], px["high"], px["low"], px["close"]
    lc, lo_open = ref(c, 1), ref(o, 1)
    aa, bb = (h - lc).abs(), (lo - lc).abs()
    cc, dd = (h - ref(lo, 1)).abs(), (lc - lo_open).abs()
    r = ((cc + dd / 4).where(~((bb > cc) & (bb > aa)), bb + aa / 2 + dd / 4)
         .where(~((aa > bb) & (aa > cc)), aa + bb / 2 + dd / 4))
    x = c - lc + (c - o) / 2 + lc - lo_open
    si = x * 16 / r * np.maximum(aa, bb)
    return rolling(rolling(si, 26, "sum"), 10, "mean")


def pd_maadtm(px):
    o, h, lo = px["open"], px["high"], px["low"]
    po = ref(o, 1)
    dtm = np.maximum(h - o, o - po).where(~(o <= po), 0.0)
    dbm = np.maximum(o - lo, o - po).where(~(o >= po), 0.0)
    stm, sbm = rolling(dtm, 23, "sum"), rolling(dbm, 23, "sum")
    adtm = ((stm - sbm) / stm).where(stm > sbm, ((stm - sbm) / sbm).where(stm != sbm, 0.0))
    return rolling(adtm, 8, "mean")


def pd_madkx(px):
    mid = (3 * px["close"] + px["low"] + px["open"] + px["high"]) / 6
    dkx = 20 * mid
    for lag in range(1, 19):
        dkx = dkx + (20 - lag) * ref(mid, lag)
    dkx = (dkx + ref(mid, 20)) / 210
    return rolling(dkx, 10, "mean")


def ta_macd(o, c, h, lo, v):
    return talib.MACD(c, 12, 26, 9)[2] * 2


def ta_trix(o, c, h, lo, v):
    # TRIX itself would start after three lookbacks; the same rate of change
    # of the triple average.
    tr = talib.EMA(talib.EMA(talib.EMA(c, 12), 12), 12)
    return talib.ROC(tr, 1)


def flat_typical_windows(px):
    """CCI's windows of one typical price: 0 / 0, which each side rounds its
    own way (NaN, an infinity or 0)."""
    typ = (px["high"] + px["low"] + px["close"]) / 3
    return rolling(typ, 14, "max") == rolling(typ, 14, "min")


def windows_with_a_rounding_move(px):
    """MFI's windows holding a day whose typical price moved by less than 1e-8
    (equal prices summed in another order): ours counts that move, as the
    strict comparison says; TA-Lib takes it for no move."""
    typ = (px["high"] + px["low"] + px["close"]) / 3
    d = typ - ref(typ, 1)
    tiny = ((d != 0) & (d.abs() < 1e-8)).astype(float)
    return rolling(tiny, 14, "max") > 0


class Case(NamedTuple):
    label: str
    line: Callable  # builds the line that is timed
    pandas: Callable  # the pandas rendering, on the long price frame
    talib: Callable | None = None  # TA-Lib on one instrument's arrays
    settle: int = 0  # traded days an instrument needs before TA-Lib agrees
    leave_out: Callable | None = None  # cells left out of both comparisons
    talib_leave_out: Callable | None = None  # ... and of the TA-Lib one only


CASES = [
    Case("RSI", lambda: ind.RSI(), pd_rsi),
    Case("MACD.HIST", lambda: ind.MACD().HIST, pd_macd, ta_macd, settle=400),
    Case("BOLL.UPPER", lambda: ind.BOLL().UPPER, pd_boll,
         lambda o, c, h, lo, v: talib.BBANDS(c, 20, 2, 2, 0)[0]),
    Case("WR", lambda: ind.WR(), pd_wr, lambda o, c, h, lo, v: -talib.WILLR(h, lo, c, 10)),
    Case("CCI", lambda: ind.CCI(), pd_cci, lambda o, c, h, lo, v: talib.CCI(h, lo, c, 14),
         leave_out=flat_typical_windows),
    Case("MFI", lambda: ind.MFI(), pd_mfi, lambda o, c, h, lo, v: talib.MFI(h, lo, c, v, 14),
         talib_leave_out=windows_with_a_rounding_move),
    Case("ROC", lambda: ind.ROC(), pd_roc, lambda o, c, h, lo, v: talib.ROC(c, 12)),
    Case("MTM.MTM", lambda: ind.MTM().MTM, pd_mtm, lambda o, c, h, lo, v: talib.MOM(c, 14)),
    Case("ATR.ATR", lambda: ind.ATR().ATR, pd_atr,
         lambda o, c, h, lo, v: talib.SMA(talib.SUM(talib.TRANGE(h, lo, c), 9), 23)),
    Case("TRIX.TRIX", lambda: ind.TRIX().TRIX, pd_trix, ta_trix, settle=400),
    # The deepest trees, against pandas alone.
    Case("DMI.ADXR", lambda: ind.DMI().ADXR, pd_adxr),
    Case("ASI.ASIT", lambda: ind.ASI().ASIT, pd_asit),
    Case("ADTM.MAADTM", lambda: ind.ADTM().MAADTM, pd_maadtm),
    Case("DKX.MADKX", lambda: ind.DKX().MADKX, pd_madkx),
]


def check(ours, theirs, label, rtol, where=None, zero_for_nan=False, nan_for_inf=False):
    """Equal NaN positions and values within rtol, on the cells `where` selects.

    With `zero_for_nan`, a 0 of theirs stands for our NaN: TA-Lib answers 0
    where a window gives 0 / 0 (a range of one price, no money flow).  With
    `nan_for_inf`, a NaN of theirs stands for our infinity: a pandas rolling
    window over an infinite value (ASI's swing index on a day of zero range)
    gives NaN, ours the infinity."""
    a, b = ours.to_numpy(), theirs.to_numpy()
    if where is not None:
        a, b = np.where(where, a, np.nan), np.where(where, b, np.nan)
    if zero_for_nan:
        b = np.where(np.isnan(a) & (b == 0), np.nan, b)
    if nan_for_inf:
        a = np.where(np.isinf(a) & np.isnan(b), np.nan, a)
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        raise AssertionError(f"{label}: NaN positions differ in {(np.isnan(a) != np.isnan(b)).sum()} cells")
    ok = np.isfinite(a)
    np.testing.assert_allclose(a[ok], b[ok], rtol=rtol, atol=1e-9, err_msg=label)
    if ok.sum() < 0.3 * a.size:
        raise AssertionError(f"{label}: too few values compared")


def history(codes, factor):
    """Traded days each instrument has behind it on each date, from the data start."""
    px = traded_prices(codes, factor)
    return as_table(g(px["close"]).cumcount(), codes)


def compare(codes):
    read = best_of(lambda: as_table(traded_prices(codes, ind.RSI())["close"], codes), repeat=3)
    print(f"reading the prices and laying out one table alone takes {read * 1e3:.1f} ms")
    print("\nagainst a loop of TA-Lib calls and a pandas groupby rendering (ratios: theirs / ours)")
    for case in CASES:
        factor = case.line()
        run_ours = lambda: execute_factor(factor, codes, START, END)  # noqa: E731
        run_pandas = lambda: as_table(case.pandas(traded_prices(codes, factor)), codes)  # noqa: E731

        def kept(*leave_outs):
            keep = np.ones(ours.shape, dtype=bool)
            for leave_out in filter(None, leave_outs):
                cells = as_table(leave_out(traded_prices(codes, factor)), codes)
                keep &= ~cells.fillna(False).to_numpy(dtype=bool)
            return keep

        with np.errstate(all="ignore"):
            ours = run_ours()
            # pandas' rolling moments come from running sums: a few digits fewer.
            check(ours, run_pandas(), f"{case.label} vs pandas", 1e-6, kept(case.leave_out),
                  nan_for_inf=True)
            refs = {"TA-Lib": None}
            if case.talib is not None:
                run_talib = lambda: talib_loop(codes, factor, case.talib)  # noqa: E731
                settled = (history(codes, factor) >= case.settle).to_numpy()
                where = settled & kept(case.leave_out, case.talib_leave_out)
                check(ours, run_talib(), f"{case.label} vs TA-Lib", 1e-6, where, zero_for_nan=True)
                refs["TA-Lib"] = best_of(run_talib, repeat=3)
            refs["pandas"] = best_of(run_pandas, repeat=3)
            report(case.label, best_of(run_ours, repeat=3), refs)


# ---------------------------------------------------------------- all 36


def every_line(codes):
    print("\nevery line of the 36 with their defaults (one engine run each, best of 3)")
    total = 0.0
    with np.errstate(all="ignore"):
        for name in ind.__all__:
            result = getattr(ind, name)()
            named = zip(result._fields, result) if isinstance(result, tuple) else [(name, result)]
            for field, factor in named:
                table = execute_factor(factor, codes, START, END)
                assert table.shape == (len(velmio.get_trading_dates(START, END)), len(codes))
                seconds = best_of(lambda: execute_factor(factor, codes, START, END), repeat=3,
                                  min_time=0)
                total += seconds
                print(f"{name + '.' + field:<24} {seconds * 1e3:9.1f} ms", flush=True)
    print(f"{'total':<24} {total * 1e3:9.1f} ms")


def bounded(codes):
    """MCST and FSL's SWS stay inside the range of the series they average."""
    print("\nturnover-weighted averages against the range of what they average, since 2015")
    with np.errstate(all="ignore"):
        for label, line, averaged in [("MCST", ind.MCST(), ind.TURNOVER / ind.VOL),
                                      ("FSL.SWS", ind.FSL().SWS, ind.CLOSE)]:
            values = execute_factor(line, codes, START, END)
            inputs = execute_factor(averaged, codes, "2015-01-05", END)
            low, high = inputs.min(), inputs.max()
            outside = (values.lt(low * (1 - 1e-12), axis=1) | values.gt(high * (1 + 1e-12), axis=1))
            print(f"{label:<24} {int(outside.to_numpy().sum())} of {int(values.notna().to_numpy().sum())}"
                  f" values outside, largest {np.nanmax(np.abs(values.to_numpy())):.4g}")
            assert not outside.to_numpy().any(), label


def main():
    velmio.set_store(None)  # the full sample market in the user's cache
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:800]
    print(f"{len(codes)} instruments, {START} to {END}", flush=True)
    t0 = time.perf_counter()
    compare(codes)
    bounded(codes)
    every_line(codes)
    print(f"\n(benchmark ran {time.perf_counter() - t0:.0f} s)")


if __name__ == "__main__":
    main()
