"""The factor test's peak memory and time under each neutralisation, on two
tests of the default sample market:

- daily: every trading date of 2016 and 2017 over every stock, the factor
  table `inc_revenue` computed by execute_factor beforehand;
- monthly: the README's test, `factor_analysis(Factor("inc_revenue"), 1,
  "2020-01-01", "2023-12-31", frequency="M", universe="000300.XSHG")` from
  ostrel.notebook, the factor computed in the call.

Each measurement runs in a fresh process, after the imports, the store opened
and the factor table built: the test's peak memory rise (the process's RSS
high-water mark during the call, reset through /proc/self/clear_refs just
before it, less its RSS before it), the time of that first call, then the
test's time warm (best of REPEATS runs after one more).  Where the mark cannot
be reset, the rise is the process's peak since it began (ru_maxrss) less its
RSS before the call, and the line says so.

Without options: this checkout's figures, beside "none"'s.  First, the daily
test under each neutralisation, read in bulk through our own data source, is
checked to give exactly the result of the same test asked date by date through
its public calls (bench_neutralization checks a monthly test so).

With --checkouts REF OTHER...: the same on each checkout (its own .venv), a
fresh process per side, test and round, the sides in turn and their order
reversed every other round.  Every side's result must be the same as REF's,
to the last bit.  Each side's warm time and peak rise, and as ratios to REF's
(median of the per-round ratios); each side's "industry_style" / "none" on
the monthly test.  Run it pinned, e.g. under `taskset -c 6,7`; the processes
inherit the pinning.

    FACTOR_MEMORY_ROUNDS=N  rounds (default 3; 5 with --checkouts)
"""

import gc
import hashlib
import json
import logging
import os
import pathlib
import resource
import sys
import time

import numpy as np
import pandas as pd

import velmio
from common import best_of, checkout_arguments, checkout_sides, one_side

from ostrel import Factor, notebook
from ostrel.analysis import pemrith
from ostrel.analysis.sarvick import Sarvick
from ostrel.engine_v2 import execute_factor

METHODS = ["none", "industry", "market", "industry_market", "style", "industry_style"]
CASES = ["daily", "monthly"]
START, END = "2016-01-04", "2017-12-29"  # the daily test
INDEX = "000300.XSHG"
REPEATS = 3


class DateByDate(Sarvick):
    """Our data source asked one date at a time, through its public calls, as
    any other data source is."""


def daily_table():
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    first = velmio.get_previous_trading_date(START)
    return execute_factor(Factor("inc_revenue"), codes, first, END)


def daily(table, how, source=None):
    # The test replaces infinities in the table in place, the same way each
    # time: the table serves every run.
    return pemrith.factor_analysis(table, source or Sarvick(), 1, "D", start_date=START,
                                   neutralization=how)  # fmt: skip


def monthly(how):
    return notebook.factor_analysis(Factor("inc_revenue"), 1, "2020-01-01", "2023-12-31",
                                    frequency="M", universe=INDEX, neutralization=how)  # fmt: skip


def prepared(case, how):
    """The test as a call without arguments, its inputs made."""
    if case == "daily":
        table = daily_table()
        return lambda: daily(table, how)
    velmio.all_instruments("CS")  # the store opened
    return lambda: monthly(how)


def digest(result):
    """A fingerprint of every field of a result, to the last bit."""
    h = hashlib.sha256()
    for name in result._fields:
        value = getattr(result, name)
        h.update(name.encode())
        if isinstance(value, (pd.Series, pd.DataFrame)):
            h.update(repr(list(value.index)).encode())
            if isinstance(value, pd.DataFrame):
                h.update(repr(list(value.columns)).encode())
            h.update(np.ascontiguousarray(value.to_numpy(dtype=float)).tobytes())
        else:
            h.update(repr(value).encode())
    return h.hexdigest()


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak():
    """Resets the RSS high-water mark; False where the system does not let us."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def one_round(case, how):
    """One test in this fresh process: its peak memory rise, its first and
    warm times and its result's fingerprint, as a line of JSON."""
    run = prepared(case, how)
    gc.collect()
    before = status_kb("VmRSS")
    exact = reset_peak()
    t0 = time.perf_counter()
    result = run()
    first = time.perf_counter() - t0
    peak = status_kb("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    warm = best_of(run, repeat=REPEATS, min_time=0)
    print(json.dumps({"rise": (peak - before) / 1024, "exact": exact, "first": first,
                      "warm": warm, "digest": digest(result),
                      "where": str(pathlib.Path(sys.modules["ostrel"].__file__).parents[1])}),
          flush=True)  # fmt: skip


def check_against_date_by_date():
    table = daily_table()
    for how in METHODS:
        a, b = daily(table, how), daily(table, how, DateByDate())
        if digest(a) != digest(b):
            raise AssertionError(f"daily {how}: read in bulk, the result differs from date by date")
        print(f"  daily {how:<16} {len(a.ic)} dates: read in bulk, the same result as date by "
              "date", flush=True)


def summary(answers):
    """Median, min and max of a list of numbers, as text."""
    a = np.asarray(answers)
    return np.median(a), a.min(), a.max()


def print_side(label, runs):
    """One side's lines for one case: {how: [answers of each round]}."""
    print(f"{label}:")
    none = np.array([r["warm"] for r in runs["none"]])
    for how in METHODS:
        warm = np.array([r["warm"] for r in runs[how]])
        t, _, _ = summary(warm)
        ratio = warm / none
        rise, lo, hi = summary([r["rise"] for r in runs[how]])
        first, _, _ = summary([r["first"] for r in runs[how]])
        note = "" if all(r["exact"] for r in runs[how]) else "  (peak since the process began)"
        print(f"  {how:<16} {t * 1e3:8.1f} ms warm ({first * 1e3:7.1f} first)  / none "
              f"x{np.median(ratio):.3f} (rounds x{ratio.min():.3f} - x{ratio.max():.3f})  "
              f"peak rise {rise:6.1f} MB ({lo:.1f} - {hi:.1f}){note}", flush=True)


def in_process(rounds):
    print(f"the daily test of {START} to {END} over every stock, against the date-by-date path:",
          flush=True)
    check_against_date_by_date()
    script = pathlib.Path(__file__).resolve()
    for case in CASES:
        runs = {how: [] for how in METHODS}
        for r in range(rounds):
            for how in METHODS if r % 2 == 0 else reversed(METHODS):
                runs[how].append(one_side(sys.executable, script, "--case", case, "--how", how))
        print_side(f"{case}, {rounds} rounds, a fresh process each", runs)


def compare_checkouts(checkouts, rounds):
    sides = checkout_sides(checkouts)
    names = list(sides)
    ref = names[0]
    script = pathlib.Path(__file__).resolve()
    runs = {case: {name: {how: [] for how in METHODS} for name in names} for case in CASES}
    for r in range(rounds):
        for case in CASES:
            for how in METHODS:
                for name in names if r % 2 == 0 else reversed(names):
                    answer = one_side(sides[name], script, "--case", case, "--how", how)
                    runs[case][name][how].append(answer)
                want = runs[case][ref][how][-1]["digest"]
                for name in names:
                    if runs[case][name][how][-1]["digest"] != want:
                        raise AssertionError(f"{case} {how}: {name}'s result differs from {ref}'s")
                line = ", ".join(f"{name} {runs[case][name][how][-1]['warm'] * 1e3:.0f} ms "
                                 f"{runs[case][name][how][-1]['rise']:.0f} MB" for name in names)
                print(f"round {r + 1} {case} {how}: {line}", flush=True)
    for case in CASES:
        for name in names:
            print_side(f"{case}, {name} ({runs[case][name]['none'][0]['where']}), median of "
                       f"{rounds} rounds", runs[case][name])
        for name in names[1:]:
            print(f"{case}, {name} / {ref}, median of the per-round ratios:")
            for how in METHODS:
                mine, theirs = runs[case][name][how], runs[case][ref][how]
                t = np.array([a["warm"] for a in mine]) / np.array([b["warm"] for b in theirs])
                m = np.array([a["rise"] for a in mine]) / np.array([b["rise"] for b in theirs])
                print(f"  {how:<16} time x{np.median(t):.3f} (rounds x{t.min():.3f} - "
                      f"x{t.max():.3f})  peak rise x{np.median(m):.3f} (rounds x{m.min():.3f} - "
                      f"x{m.max():.3f})", flush=True)


def main(argv=None):
    # The dates skipped for missing data warn, each on its own line.
    logging.disable(logging.WARNING)
    args = checkout_arguments("The factor test's peak memory and time under each "
                              "neutralisation.", argv, None, child=("case", "how"))  # fmt: skip
    default = 5 if args.checkouts else 3
    rounds = args.rounds or int(os.environ.get("FACTOR_MEMORY_ROUNDS", default))
    if args.one_round:
        one_round(args.case, args.how)
    elif args.checkouts:
        compare_checkouts(args.checkouts, rounds)
    else:
        in_process(rounds)


if __name__ == "__main__":
    # Under bench/run.py the command line is run.py's (its script names): the
    # options are read only when this script is run by itself.
    main(None if os.path.basename(sys.argv[0]) == os.path.basename(__file__) else [])
