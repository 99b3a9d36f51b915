"""The 101 formulaic alphas on the full sample market, 800 instruments over two
years.

1. Ten representative alphas against the same formulas written by hand in
   pandas over wide tables (dates by instruments).  Like the engine, the
   reference computes each time series over an instrument's traded days only:
   the traded days of every column are packed at the bottom of a wide table,
   so that one pandas window runs over every column at once, and unpacked
   onto the dates afterwards.  Both sides read their data through velmio in
   the timed call; the two tables are checked to agree before timing.
2. All 101 alphas through execute_factor: the total, the ten slowest, and a
   profile of where the time goes by operator family, from a second run with
   every kernel call and the loading of the data timed.

With --checkouts REF OTHER...: all 101 alphas on each checkout (its own
.venv), a fresh process per side and round, the sides in turn and their order
reversed every other round; each side's total, and its set-up (the entry's
work before the context is built, the data window included), as a ratio to
REF's, median of the rounds.  Run it pinned, e.g. under `taskset -c 6,7`; the
processes inherit the pinning.

Reads the default sample market (velmio's store in the user's cache folder).
"""

import collections
import contextlib
import io
import json
import os
import pathlib
import sys
import time

import numpy as np
import pandas as pd

import velmio
from common import assert_same, best_of, checkout_arguments, checkout_rounds, report

from ostrel.cross_sectional import CrossSectionalFactor
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow
from ostrel.interface import AbstractFactor, LeafFactor

with contextlib.redirect_stdout(io.StringIO()):  # the industry notices, 21 of them
    import ostrel.kestrin as kestrin

START, END = "2023-01-03", "2024-12-31"


# ---------------------------------------------------------------- the pandas side


class Traded:
    """Each instrument's traded days packed at the bottom of a wide table (its
    newest traded day on the last row), so that pandas' rolling windows and
    shifts run over traded days only, for every column at once."""

    def __init__(self, traded):
        m = traded.to_numpy()
        self.index, self.columns = traded.index, traded.columns
        count = m.sum(axis=0)
        self.cols, self.rows = np.nonzero(m.T)  # by column, oldest first
        first = np.concatenate([[0], np.cumsum(count)[:-1]])
        self.ordinal = np.arange(len(self.cols)) - first[self.cols]
        self.packed_rows = len(m) - count[self.cols] + self.ordinal

    def pack(self, wide):
        out = np.full(wide.shape, np.nan)
        out[self.packed_rows, self.cols] = wide.to_numpy()[self.rows, self.cols]
        return pd.DataFrame(out, columns=self.columns)

    def unpack(self, packed, shift=0):
        """Back onto the dates; an instrument's first `shift` traded days stay
        empty, as the engine leaves a node's look-back."""
        out = np.full(packed.shape, np.nan)
        keep = self.ordinal >= shift
        rows, cols = self.rows[keep], self.cols[keep]
        out[rows, cols] = np.asarray(packed, dtype=float)[self.packed_rows[keep], cols]
        return pd.DataFrame(out, index=self.index, columns=self.columns)


def prices(codes, shift, fields):
    """Wide price tables over the engine's data window, NaN on days without
    trading, and the traded days."""
    start = velmio.trading_date_offset(START, -shift - 126) if shift else START
    px = velmio.get_price(codes, start, END, frequency="1d", adjust_type="post_volume",
                          fields=[*fields, "volume"], expect_df=True)
    dates = pd.DatetimeIndex(velmio.get_trading_dates(start, END))
    wide = {f: px[f].unstack("order_book_id").reindex(index=dates, columns=codes)
            for f in [*fields, "volume"]}
    traded = wide["volume"] > 0
    return {f: t.where(traded) for f, t in wide.items()}, Traded(traded)


def rank(t):
    return t.rank(axis=1, pct=True)


def ts_rank(x, n):
    # The count of older values at or below the newest, over n; a missing
    # newest value ranks last.
    below = sum((x.shift(j) <= x).astype(float) for j in range(1, n))
    return (below / n).mask(x.isna(), (n - 1) / n)


def decay_linear(x, n):
    return sum(x.shift(n - k) * (2 * k / (n * (n + 1))) for k in range(1, n + 1))


def ts_argmax(x, n):
    # np.argmax takes the first of equal highest values, and a NaN as the highest.
    windows = np.stack([x.shift(n - 1 - k).to_numpy() for k in range(n)], axis=-1)
    return pd.DataFrame(windows.argmax(axis=-1).astype(float), index=x.index, columns=x.columns)


def industry_neutralize(t, codes):
    names = velmio.get_instrument_industry(codes, source="citics_2019", date=t.index[-1])
    groups = names["first_industry_name"].reindex(t.columns)
    t = t.replace([np.inf, -np.inf], np.nan)
    means = t.T.groupby(groups).transform("mean").T
    grouped = np.broadcast_to(groups.notna().to_numpy(), t.shape)
    return (t - means).where(grouped, t)


def finish(t):
    return t.loc[START:END]


def ref_alpha001(codes):
    p, tr = prices(codes, 24, ["close"])
    c = tr.pack(p["close"])
    returns = (c - c.shift(1)) / c.shift(1)
    x = c.where(~(returns < 0), returns.rolling(20).std(ddof=0))
    x = np.sign(x) * np.abs(x) ** 2.0
    return finish(rank(tr.unpack(ts_argmax(x, 5), shift=24)) - 0.5)


def ref_alpha003(codes):
    p, tr = prices(codes, 9, ["open"])
    corr = tr.pack(rank(p["open"])).rolling(10).corr(tr.pack(rank(p["volume"])))
    return finish(-1 * tr.unpack(corr))


def ref_alpha004(codes):
    p, tr = prices(codes, 8, ["low"])
    return finish(-1 * tr.unpack(ts_rank(tr.pack(rank(p["low"])), 9), shift=8))


def ref_alpha006(codes):
    p, tr = prices(codes, 9, ["open"])
    return finish(-1 * tr.unpack(tr.pack(p["open"]).rolling(10).corr(tr.pack(p["volume"]))))


def ref_alpha009(codes):
    p, tr = prices(codes, 5, ["close"])
    d = tr.pack(p["close"]).diff()
    x = d.where(d.rolling(5).min() > 0, d.where(d.rolling(5).max() < 0, -1 * d))
    return finish(tr.unpack(x, shift=5))


def ref_alpha012(codes):
    p, tr = prices(codes, 1, ["close"])
    v, c = tr.pack(p["volume"]), tr.pack(p["close"])
    return finish(tr.unpack(np.sign(v.diff()) * (-1 * c.diff())))


def ref_alpha038(codes):
    p, tr = prices(codes, 9, ["open", "close"])
    ranked = tr.unpack(ts_rank(tr.pack(p["close"]), 10), shift=9)
    return finish((-1 * rank(ranked)) * rank(p["close"] / p["open"]))


def ref_alpha040(codes):
    p, tr = prices(codes, 9, ["high"])
    h, v = tr.pack(p["high"]), tr.pack(p["volume"])
    std = tr.unpack(h.rolling(10).std(ddof=0))
    return finish((-1 * rank(std)) * tr.unpack(h.rolling(10).corr(v)))


def ref_alpha058(codes):
    p, tr = prices(codes, 15, ["total_turnover"])
    neutral = industry_neutralize(p["total_turnover"] / p["volume"], codes)
    corr = tr.pack(neutral).rolling(4).corr(tr.pack(p["volume"]))
    return finish(-1 * tr.unpack(ts_rank(decay_linear(corr, 8), 6), shift=15))


def ref_alpha101(codes):
    p, _ = prices(codes, 0, ["open", "close", "high", "low"])
    return finish((p["close"] - p["open"]) / ((p["high"] - p["low"]) + 0.001))


REFERENCES = [ref_alpha001, ref_alpha003, ref_alpha004, ref_alpha006, ref_alpha009,
              ref_alpha012, ref_alpha038, ref_alpha040, ref_alpha058, ref_alpha101]


def compare(codes):
    ours_total = ref_total = 0.0
    for reference in REFERENCES:
        n = int(reference.__name__[-3:])
        alpha = kestrin.ALPHA_(n)
        ours = lambda: execute_factor(alpha, codes, START, END)  # noqa: E731
        ref = lambda: reference(codes)  # noqa: E731
        a, b = ours().to_numpy(), ref().to_numpy()
        # Rolling correlations from running sums (pandas) and from window
        # deviations (the engine) differ in the last digits, and turn into
        # +-inf or NaN differently on windows that barely vary.
        finite = np.isfinite(a) & np.isfinite(b) | np.isnan(b)
        assert_same(np.where(finite, a, np.nan), np.where(finite, b, np.nan), rtol=1e-6,
                    atol=1e-9, label=f"alpha{n:03}")
        t_ours, t_ref = best_of(ours, repeat=3, min_time=0), best_of(ref, repeat=3, min_time=0)
        ours_total += t_ours
        ref_total += t_ref
        report(f"alpha{n:03}", t_ours, {"pandas": t_ref})
    report("ten alphas in total", ours_total, {"pandas": ref_total})


# ---------------------------------------------------------------- all 101 and the profile


def run_all(codes, alphas):
    seconds = {}
    for name, alpha in alphas.items():
        t0 = time.perf_counter()
        execute_factor(alpha, codes, START, END)
        seconds[name] = time.perf_counter() - t0
    return seconds


class Profile:
    """Times every kernel call and the loading of every engine run, by
    operator family.  The engine reads only a node's expr, dependencies and
    shift and a cross-sectional node's sub_factors and execute, so a copy of
    each alpha whose kernels are timing wrappers computes the same tables, the
    same way: its trees share their sub-trees as the original's do, and its
    context reads as the engine's own (timing the reads would have the engine
    walk every tree place by place, as for a caller's context)."""

    def __init__(self):
        self.seconds = collections.Counter()

    def timed(self, family, label, fn):
        def call(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds[family, label] += time.perf_counter() - t0

        return call

    def kernel(self, fn):
        name = getattr(fn, "__name__", repr(fn))
        if getattr(fn, "__module__", None) == "ostrel.rolling":
            return self.timed("window", name, fn)
        if name in ("_ref", "_shift"):
            return self.timed("time shift", name, fn)
        return self.timed("element-wise", name, fn)

    def copy(self, alpha):
        memo = {}

        def node(x):
            if isinstance(x, LeafFactor):
                return x
            if id(x) not in memo:
                memo[id(x)] = (TimedCrossSection if isinstance(x, CrossSectionalFactor)
                               else TimedFactor)(x, tree, node, self)
            return memo[id(x)]

        def tree(expr):
            built = {}  # one tuple per sub-tree of this read, as in the original

            def walk(e):
                if isinstance(e, CrossSectionalFactor):
                    return node(e)
                if isinstance(e, tuple) and len(e) == 2 and callable(e[0]):
                    if id(e) not in built:
                        built[id(e)] = self.kernel(e[0]), tuple(walk(a) for a in e[1])
                    return built[id(e)]
                return e

            return walk(expr)

        return node(alpha)

    def context_class(self):
        profile = self

        class TimedContext(ThreadingBrenlow):
            def __init__(self, *args, **kwargs):
                profile.timed("data loading", "prices and fields", super().__init__)(
                    *args, **kwargs)

        return TimedContext


class TimedFactor(AbstractFactor):
    def __init__(self, original, tree, node, profile):
        self._shift = original.shift
        self._expr = tree(original.expr)
        self._dependencies = [node(d) for d in original.dependencies]

    expr = property(lambda self: self._expr)
    dependencies = property(lambda self: self._dependencies)
    shift = property(lambda self: self._shift)


class TimedCrossSection(CrossSectionalFactor):
    def __init__(self, original, tree, node, profile):
        self._shift = original.shift
        self._sub_factors = [node(s) for s in original.sub_factors]
        self._execute = profile.timed("cross-sectional", original._func.__name__,
                                      original.execute)

    sub_factors = property(lambda self: self._sub_factors)
    shift = property(lambda self: self._shift)

    def execute(self, *tables):
        return self._execute(*tables)


def profile_all(codes, alphas):
    profile = Profile()
    context = profile.context_class()
    copies = {name: profile.copy(alpha) for name, alpha in alphas.items()}
    t0 = time.perf_counter()
    for copy in copies.values():
        execute_factor(copy, codes, START, END, brenlow_class=context)
    total = time.perf_counter() - t0
    families = collections.Counter()
    for (family, _), s in profile.seconds.items():
        families[family] += s
    families["engine (tree walk, reads, tables)"] = total - sum(families.values())
    print(f"where the time goes, from one more run of the {len(alphas)} alphas with every kernel"
          f" call and the loading timed ({total:.1f} s with the timing wrappers):")
    for family, s in families.most_common():
        top = sorted(((s2, label) for (f2, label), s2 in profile.seconds.items() if f2 == family),
                     reverse=True)[:5]
        detail = ", ".join(f"{label} {s2:.1f}" for s2, label in top)
        print(f"  {family:<34} {s:6.1f} s {100 * s / total:5.1f}%  {detail}", flush=True)


# ---------------------------------------------------------------- checkouts, interleaved


class _Halt(Exception):
    pass


class _HaltingContext(ThreadingBrenlow):
    """Stops a run where its context would be built: what came before is the set-up."""

    def __init__(self, *args, **kwargs):
        raise _Halt


def one_round():
    """All 101 alphas once, in this process's ostrel, after three untimed runs
    (the store opened and its tables built): the total of the set-ups and of
    the whole runs, as a line of JSON."""
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:800]
    alphas = list(kestrin.ALPHAS().values())

    def setup(alpha):
        try:
            execute_factor(alpha, codes, START, END, brenlow_class=_HaltingContext)
        except _Halt:
            pass

    for n in (1, 58, 101):  # a cross-section, the industries, prices alone
        execute_factor(kestrin.ALPHA_(n), codes, START, END)
    t0 = time.perf_counter()
    for alpha in alphas:
        setup(alpha)
    setup_s = time.perf_counter() - t0
    t0 = time.perf_counter()
    for alpha in alphas:
        execute_factor(alpha, codes, START, END)
    print(json.dumps({"total": time.perf_counter() - t0, "setup": setup_s}), flush=True)


def compare_checkouts(checkouts, rounds):
    def show(r, name, answer):
        print(f"round {r} {name}: {answer['total']:.2f} s, set-up {answer['setup'] * 1e3:.1f} ms",
              flush=True)

    times = checkout_rounds(pathlib.Path(__file__).resolve(), checkouts, rounds, show)
    names = list(times)
    ref = names[0]
    for part in ("total", "setup"):
        print(f"{part}, median of {rounds} interleaved rounds:")
        mine = np.array([t[part] for t in times[ref]])
        for name in names:
            t = np.array([t[part] for t in times[name]])
            per_round = t / mine
            print(f"  {name:<16} {np.median(t):8.3f} s  / {ref}: x{np.median(per_round):.3f} "
                  f"(rounds x{per_round.min():.3f} - x{per_round.max():.3f})", flush=True)


def main(argv=None):
    args = checkout_arguments("The 101 alphas on the sample market.", argv, 15)
    if args.one_round:
        one_round()
    elif args.checkouts:
        compare_checkouts(args.checkouts, args.rounds)
    else:
        whole()


def whole():
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:800]
    print(f"{len(codes)} instruments, {START} to {END}", flush=True)
    compare(codes)

    alphas = kestrin.ALPHAS()
    runs = [run_all(codes, alphas) for _ in range(2)]
    best = {name: min(r[name] for r in runs) for name in alphas}
    totals = ", ".join(f"{sum(r.values()):.1f} s" for r in runs)
    print(f"all 101 alphas through execute_factor: {totals} (target: under 60 s)")
    slowest = sorted(best.items(), key=lambda kv: -kv[1])[:10]
    print("ten slowest: " + ", ".join(f"{name[11:]} {s:.2f} s" for name, s in slowest),
          flush=True)
    profile_all(codes, alphas)


if __name__ == "__main__":
    import warnings

    # Unguarded divisions of the formulas (by HIGH - LOW, by a flat window's
    # deviation) give +-inf and NaN on purpose.
    warnings.simplefilter("ignore", RuntimeWarning)
    # Under bench/run.py the command line is run.py's (its script names): the
    # options are read only when this script is run by itself.
    main(None if os.path.basename(sys.argv[0]) == os.path.basename(__file__) else [])
