"""Timing helpers shared by the benchmark scripts.

Every benchmark measures ostrel and a reference in the same run, checks that
both give the same result first, and prints the ratio reference / ostrel
(above 1 means ostrel is faster).
"""

import argparse
import json
import pathlib
import subprocess
import time

import numpy as np


def best_of(fn, repeat=5, min_time=0.2):
    """Best wall time of one call of fn, over `repeat` rounds of enough calls."""
    fn()  # warm-up
    calls = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        elapsed = time.perf_counter() - t0
        if elapsed >= min_time or calls >= 1 << 20:
            break
        calls *= 2
    best = elapsed / calls
    for _ in range(repeat - 1):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best


def assert_same(ours, ref, rtol=1e-9, atol=0.0, label=""):
    """Both results agree, NaN positions included."""
    a = np.asarray(ours, dtype=float)
    b = np.asarray(ref, dtype=float)
    if a.shape != b.shape:
        raise AssertionError(f"{label}: shapes differ {a.shape} vs {b.shape}")
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        raise AssertionError(f"{label}: NaN positions differ")
    ok = ~np.isnan(a)
    np.testing.assert_allclose(a[ok], b[ok], rtol=rtol, atol=atol, err_msg=label)


def report(label, ours_s, refs):
    """One line: our time and ratio against each named reference time."""
    parts = [f"{label:<32} ours {ours_s * 1e3:9.3f} ms"]
    for name, t in refs.items():
        parts.append(f"{name} x{t / ours_s:7.2f}" if t is not None else f"{name}      -")
    print("  ".join(parts), flush=True)


def interleaved(fns, rounds):
    """Wall times of `rounds` calls of each function, {name: [seconds, ...]}.

    The functions run in turn within each round (the order reversed every
    other round), so that a machine that speeds up or slows down meanwhile
    weighs on all of them alike.  Each is called once first, untimed: every
    side is timed warm, its imports and first-call costs behind it.
    """
    for fn in fns.values():
        fn()
    times = {name: [] for name in fns}
    names = list(fns)
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            t0 = time.perf_counter()
            fns[name]()
            times[name].append(time.perf_counter() - t0)
    return times


def report_rounds(label, times, ours="ours"):
    """One line per side: median and range of its rounds; then the ratio of
    each reference's median to ours (above 1: ostrel is faster) and the range
    of the per-round ratios."""
    print(f"{label}: {len(times[ours])} interleaved rounds", flush=True)
    for name, t in times.items():
        t = np.asarray(t)
        print(f"  {name:<10} median {np.median(t) * 1e3:9.1f} ms  range {t.min() * 1e3:9.1f} - "
              f"{t.max() * 1e3:9.1f} ms", flush=True)
    mine = np.asarray(times[ours])
    for name, t in times.items():
        if name == ours:
            continue
        per_round = np.asarray(t) / mine
        print(f"  {name} / {ours}: x{np.median(t) / np.median(mine):.2f} (medians), per round "
              f"x{per_round.min():.2f} - x{per_round.max():.2f}", flush=True)


def checkout_arguments(description, argv, rounds, child=()):
    """The command line of a script that times checkouts against each other:
    --checkouts REF OTHER..., --rounds, and the hidden --one-round of a child
    that runs one side's round, with the hidden options named in `child` that
    say what that round measures."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--checkouts", nargs="+", metavar="DIR",
                        help="time these checkouts against the first, interleaved")
    parser.add_argument("--rounds", type=int, default=rounds)
    parser.add_argument("--one-round", action="store_true", help=argparse.SUPPRESS)
    for name in child:
        parser.add_argument(f"--{name}", help=argparse.SUPPRESS)
    return parser.parse_args(argv)


def checkout_sides(checkouts):
    """{side: its interpreter}: each checkout's own DIR/.venv/bin/python, so
    that a script it runs imports that checkout's build."""
    return {pathlib.Path(c).resolve().name: pathlib.Path(c).resolve() / ".venv/bin/python"
            for c in checkouts}


def one_side(python, script, *args):
    """The answer of `script --one-round ARGS...` run by `python` in a fresh
    process: one line of JSON, its last line."""
    done = subprocess.run([str(python), str(script), "--one-round", *map(str, args)], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def checkout_rounds(script, checkouts, rounds, show):
    """{side: [its answer of each round]}: `script --one-round` run by each
    checkout's own interpreter, a fresh process per side and round, the sides
    in turn and their order reversed every other round.  A round answers one
    line of JSON, its last line; `show(round, side, answer)` prints each as it
    comes."""
    sides = checkout_sides(checkouts)
    names = list(sides)
    answers = {name: [] for name in names}
    for r in range(rounds):
        for name in names if r % 2 == 0 else reversed(names):
            answers[name].append(one_side(sides[name], script))
            show(r + 1, name, answers[name][-1])
    return answers
