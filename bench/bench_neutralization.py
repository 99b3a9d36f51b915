"""The README's monthly factor test (`make demo`: `inc_revenue` over every
stock ever in 000300.XSHG, monthly from 2015, 118 tested dates) under each
neutralisation, against the same test without one.

A neutralised test reads market caps or style exposures on top of what every
test reads; this prints each neutralised test's time as a ratio to the test
without neutralisation.  First, each neutralised test read in bulk through our
own data source is checked to give exactly the result of the same test asked
date by date through the data source's public calls.

With --checkouts REF OTHER...: the same tests on each checkout (its own .venv),
a fresh process per side and round, the sides in turn and their order reversed
every other round; beside them, many small get_price and execute_factor
calls.  Each side's times and ratios to "none" (the median of the per-round
ratios), and each time as a ratio to REF's (median of the per-round ratios).
Run it pinned, e.g. under `taskset -c 6,7`; the processes inherit the pinning.

Reads the default sample market (velmio's store in the user's cache folder).

    NEUTRALIZATION_ROUNDS=N  interleaved rounds (default 7; 15 with --checkouts)
"""

import json
import logging
import os
import pathlib
import sys

import numpy as np
import pandas as pd

import velmio
from common import best_of, checkout_arguments, checkout_rounds, interleaved

from ostrel import MA, Factor
from ostrel.analysis import factor_analysis
from ostrel.analysis.sarvick import Sarvick
from ostrel.engine_v2 import execute_factor

INDEX = "000300.XSHG"
METHODS = ["none", "market", "industry_market", "style", "industry_style", "industry"]
REPEATS = 3  # runs of each test in a round, the best one counted


class DateByDate(Sarvick):
    """Our data source asked one date at a time, through its public calls, as
    any other data source is."""


def demo_table():
    """The demo's factor table: inc_revenue of every stock that was ever in
    the index, from the first trading date of 2015 to the newest."""
    end = pd.Timestamp(velmio.get_latest_trading_date())
    first = pd.Timestamp(velmio.get_trading_dates("2015-01-01", end)[0])
    members = Sarvick.get_combined_index_components(INDEX, first, end)
    return execute_factor(Factor("inc_revenue"), members, first, end)


def test(table, how, source=None):
    options = {} if how == "none" else {"neutralization": how}
    return factor_analysis(table, source or Sarvick(), 1, "M", universe=INDEX,
                           start_date=table.index[0], benchmark=INDEX, **options)  # fmt: skip


def check_against_date_by_date(table):
    for how in METHODS:
        bulk, by_date = test(table, how), test(table, how, DateByDate())
        for name in bulk._fields:
            a, b = getattr(bulk, name), getattr(by_date, name)
            if isinstance(a, pd.Series):
                pd.testing.assert_series_equal(a, b, check_exact=True, obj=f"{how} {name}")
            elif isinstance(a, pd.DataFrame):
                pd.testing.assert_frame_equal(a, b, check_exact=True, obj=f"{how} {name}")
            else:
                np.testing.assert_equal(a, b, err_msg=f"{how} {name}")
        print(f"  {how:<16} {len(bulk.ic)} tested dates: read in bulk, the same result as date "
              "by date", flush=True)


def small_calls():
    """Many small reads, as a notebook makes them: (get_price, execute_factor)."""
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:400]
    days = velmio.get_trading_dates("2024-01-02", "2024-12-31")
    factor = MA(Factor("close"), 5) / Factor("close")

    def prices():
        for i in range(200):
            velmio.get_price(codes[i:i + 5], days[i % 200], days[i % 200 + 20], fields="close")

    def factors():
        for i in range(40):
            execute_factor(factor, codes[i * 10:i * 10 + 10], days[i * 5], days[i * 5 + 20])

    return {"get_price x200": prices, "execute_factor x40": factors}


def one_round():
    """Every test and the small calls, each once untimed and then timed (best
    of REPEATS), in this process's ostrel: one line of JSON."""
    table = demo_table()
    jobs = {how: (lambda how=how: test(table, how)) for how in METHODS}
    jobs.update(small_calls())
    times = {name: best_of(job, repeat=REPEATS, min_time=0) for name, job in jobs.items()}
    times["where"] = str(pathlib.Path(sys.modules["ostrel"].__file__).parents[1])
    print(json.dumps(times), flush=True)


def print_ratios_to_none(label, times):
    """Each method's median time and its ratio to "none" (median of the
    per-round ratios)."""
    none = np.asarray(times["none"])
    print(f"{label}:")
    for how in METHODS:
        t = np.asarray(times[how])
        per_round = t / none
        print(f"  {how:<16} {np.median(t) * 1e3:8.1f} ms   / none x{np.median(per_round):.3f} "
              f"(rounds x{per_round.min():.3f} - x{per_round.max():.3f})", flush=True)


def in_process(rounds):
    table = demo_table()
    print(f"{table.shape[1]} stocks x {table.shape[0]} dates; results against the date-by-date "
          "path:", flush=True)
    check_against_date_by_date(table)
    times = interleaved({how: (lambda how=how: test(table, how)) for how in METHODS}, rounds)
    print_ratios_to_none(f"the monthly test, {rounds} interleaved rounds", times)


def compare_checkouts(checkouts, rounds):
    def show(r, name, answer):
        line = ", ".join(f"{k} {v * 1e3:.0f}" for k, v in answer.items() if k != "where")
        print(f"round {r} {name} ({answer['where']}): {line} ms", flush=True)

    times = checkout_rounds(pathlib.Path(__file__).resolve(), checkouts, rounds, show)
    names = list(times)
    jobs = [k for k in times[names[0]][0] if k != "where"]
    for name in names:
        print_ratios_to_none(f"{name}, median of {rounds} interleaved rounds",
                             {k: [t[k] for t in times[name]] for k in jobs})
    ref = names[0]
    for name in names[1:]:
        print(f"{name} / {ref}, median of the per-round ratios:")
        for k in jobs:
            per_round = np.array([t[k] for t in times[name]]) / np.array([t[k] for t in times[ref]])
            print(f"  {k:<20} x{np.median(per_round):.3f} (rounds x{per_round.min():.3f} - "
                  f"x{per_round.max():.3f})", flush=True)


def main(argv=None):
    args = checkout_arguments("The demo's factor test under each neutralisation.", argv, None)
    default = 15 if args.checkouts else 7
    rounds = args.rounds or int(os.environ.get("NEUTRALIZATION_ROUNDS", default))
    if args.one_round:
        one_round()
    elif args.checkouts:
        compare_checkouts(args.checkouts, rounds)
    else:
        in_process(rounds)


if __name__ == "__main__":
    # The dates skipped for missing exposures warn, each on its own line.
    logging.disable(logging.WARNING)
    # Under bench/run.py the command line is run.py's (its script names): the
    # options are read only when this script is run by itself.
    main(None if os.path.basename(sys.argv[0]) == os.path.basename(__file__) else [])
