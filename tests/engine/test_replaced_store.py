"""An import that replaces the store while runs read it.

Every run reads one store whole, the one it began on, on every thread it
uses; the store it read stays open until its last read ends and is closed
then. Nothing surfaces as a DuckDB error.
"""

import concurrent.futures
import json
import random
import signal
import subprocess
import sys
import time

import duckdb
import pandas as pd
import pytest

import velmio
from ostrel import INDUSTRY_NEUTRALIZE, RANK, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.interface import UserDefinedLeafFactor
from velmio import _api, _store
from velmio._writer import write_store

START, END = "2019-07-01", "2019-12-31"


@pytest.fixture(scope="module")
def codes(two_markets):
    inst = two_markets[0]["instruments"]
    return inst.order_book_id[inst.type == "CS"].tolist()


def _market_cap(order_book_ids, start_date, end_date):
    """A user-defined leaf that reads velmio itself (on a pool thread)."""
    got = velmio.get_factor(order_book_ids, "market_cap", start_date, end_date)
    return got["market_cap"].unstack("order_book_id").reindex(columns=order_book_ids)


# Stored fields on the pool, prices on the calling thread, a user-defined
# leaf reading velmio on the pool, industries read while the run evaluates,
# and the universe read on the calling thread.
MANY_READS = (
    Factor("market_cap") / Factor("pe_ratio")
    + Factor("capital") * Factor("close")
    + RANK(Factor("inc_revenue"))
    + INDUSTRY_NEUTRALIZE(Factor("pb_ratio"))
    + UserDefinedLeafFactor("cap", _market_cap) / Factor("open")
)


def _run(codes):
    return execute_factor(MANY_READS, codes, START, END, universe="all")


@pytest.fixture
def expected(replace_store, codes):
    """The run on each market alone."""
    answers = []
    for i in (0, 1):
        replace_store(i)
        answers.append(_run(codes))
    assert not answers[0].equals(answers[1])
    replace_store(0)
    return answers


def _on_a_thread_of_its_own(read):
    """`read`, called on a thread the leaf starts itself, which the engine
    knows nothing of."""

    def leaf(*args):
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(read, *args).result()

    return leaf


@pytest.mark.parametrize("reads_on", [lambda read: read, _on_a_thread_of_its_own],
                         ids=["the engine's pool", "a thread of the leaf's own"])
def test_a_store_replaced_inside_a_run_is_read_whole_to_the_runs_end(replace_store, open_stores,
                                                                      codes, expected, reads_on):
    replaced = []

    def import_then_read(order_book_ids, start_date, end_date):
        # The run has read the store already (its end date); the import
        # replaces it before this leaf's reads and the run's later ones.
        if not replaced:
            replace_store(1)
            replaced.append(True)
        return reads_on(_market_cap)(order_book_ids, start_date, end_date)

    run = MANY_READS + UserDefinedLeafFactor("import", import_then_read) * 0
    got = execute_factor(run, codes, START, END, universe="all")
    assert replaced
    pd.testing.assert_frame_equal(got, expected[0])
    # The next run reads the new store; the old one closed with the run.
    pd.testing.assert_frame_equal(_run(codes), expected[1])
    assert len(open_stores()) == 1


def test_an_import_racing_multi_field_runs(race_imports, open_stores, codes, expected):
    # Runs back to back on three threads while imports replace the store
    # again and again, each replacement on runs in flight.
    answers = race_imports({k: lambda: _run(codes) for k in range(3)}, imports=6)
    for answer in (a for runs in answers.values() for a in runs):
        assert answer.equals(expected[0]) or answer.equals(expected[1]), "a run mixed two stores"
    # Every store replaced is closed once no run reads it.
    assert len(open_stores()) == 1


def test_a_task_of_a_run_whose_store_closed_says_so(replace_store):
    # A pool task that only starts once its run has ended (the run failed,
    # say) and its store has been replaced and closed: a clear error, which
    # no caller waits for.
    token = _api._begin_run()
    try:
        velmio.get_latest_trading_date()
        task = _api._bind(velmio.get_latest_trading_date)
    finally:
        _api._end_run(token)
    replace_store(1)
    velmio.get_latest_trading_date()  # opens the new store; the old one closes
    with pytest.raises(_store.StoreReplacedError) as err:
        task()
    message = str(err.value)
    assert "market.duckdb was replaced during the run" in message
    assert "run it again" in message


def test_a_run_that_fails_after_an_import_leaves_the_new_store_to_the_next_reads(replace_store,
                                                                                open_stores,
                                                                                codes, expected):
    # The run ends as the error leaves it: the store it kept for every read
    # is given up, and the next run reads the new file.
    class Stop(Exception):
        pass

    def import_then_fail(order_book_ids, start_date, end_date):
        replace_store(1)
        raise Stop

    with pytest.raises(Stop):
        execute_factor(MANY_READS + UserDefinedLeafFactor("fail", import_then_fail), codes, START,
                       END, universe="all")
    pd.testing.assert_frame_equal(_run(codes), expected[1])
    assert len(open_stores()) == 1


# Ctrl-C as a run ends. CPython runs a pending Ctrl-C handler as a Python
# function begins, and a blocked lock wait gives way to it: the interrupt is
# made to land there, on the run's own thread, at one place or at two in
# turn. The store the run read is replaced during it (another store chosen),
# so that its end is also the end of that store.

CTRL_C_AT_THE_END = [
    # (id, where Ctrl-C lands: at the entry of a function of velmio's store,
    # or "lock", while the release waits for the store's lock)
    ("as end_run begins", ["end_run"]),
    ("as the run's hold ends", ["_Reader.end"]),
    ("as the store's release begins", ["_Store.release"]),
    ("while the release waits for the store's lock", ["lock"]),
    ("as the replaced store's closing begins", ["_Store._shut"]),
    ("as end_run begins, then in the end taken again", ["end_run", "lock"]),
]


@pytest.mark.parametrize("where", [pytest.param(c[1], id=c[0]) for c in CTRL_C_AT_THE_END])
def test_ctrl_c_as_a_run_ends_leaves_nothing_open(replace_store, two_markets, codes, tmp_path,
                                                  monkeypatch, ctrl_c_at, where):
    # The test's own count of open runs, so that a run left open fails this
    # test alone.
    monkeypatch.setattr(_store, "_open_runs", [])
    other = write_store(tmp_path / "other.duckdb", two_markets[1])
    velmio.get_latest_trading_date()
    read = _store._current  # the store the run reads

    def choose_another(order_book_ids, start_date, end_date):
        velmio.set_store(other)
        return _market_cap(order_book_ids, start_date, end_date)

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    armed, landed = ctrl_c_at(where, read)

    def run():
        with armed():
            execute_factor(Factor("close") + UserDefinedLeafFactor("choose", choose_another) * 0,
                           codes, START, END, universe="all")
        time.sleep(0)  # the interrupt comes back by here

    # The Ctrl-C is not lost: it comes back once the run has ended.
    with pytest.raises(KeyboardInterrupt):
        run()
    assert all(landed()), "a Ctrl-C never landed"
    assert unraisable == []
    assert _store._open_runs == [] and getattr(_store._local, "reader", None) is None
    # The store the run read closed with the run, connection and all.
    assert read._closed and not read._holders and not read._cursors
    with pytest.raises(duckdb.ConnectionException):
        read._con.execute("SELECT 1")


# Real Ctrl-Cs, at random moments of runs back to back: in a child, runs of
# a small factor one after another while SIGINTs arrive every millisecond or
# so. Its SIGINT handler raises KeyboardInterrupt, as Python's does, while a
# run is under way, and the child goes on to the next run; the Ctrl-C given
# back once a run has ended is caught too. When the signals stop, the child
# tells what is left open.
SIGINT_CHILD = """
import json, signal, sys
import velmio
from ostrel import Factor
from ostrel.engine_v2 import execute_factor
from velmio import _store

velmio.set_store(sys.argv[1])
codes = velmio.all_instruments("CS").order_book_id.tolist()[:3]
armed = stop = False
runs = interrupted = 0


def ctrl_c(signum, frame):
    if armed:
        raise KeyboardInterrupt


def stop_now(signum, frame):
    global stop
    stop = True


def breathe():
    pass


signal.signal(signal.SIGINT, ctrl_c)
signal.signal(signal.SIGUSR1, stop_now)
print("ready", flush=True)
while not stop:
    try:
        try:
            armed = True
            execute_factor(Factor("close"), codes, "2019-06-03", "2019-06-28")
            breathe()  # a Ctrl-C given back after the run's end comes here at the latest
            armed = False
            runs += 1
        except KeyboardInterrupt:
            armed = False
            interrupted += 1
            breathe()  # or here, when another stopped the run
    except KeyboardInterrupt:
        interrupted += 1
read = _store._current
velmio.set_store(sys.argv[2])  # the store the runs read is replaced
print(json.dumps({"interrupted": interrupted, "open runs": len(_store._open_runs),
                  "reader": getattr(_store._local, "reader", None) is not None,
                  "read store closed": read is None or read._closed}))
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT and SIGUSR1")
def test_real_ctrl_cs_at_random_moments_of_runs_leave_nothing_open(replace_store, two_markets,
                                                                   tmp_path, hang_limit):
    other = write_store(tmp_path / "other.duckdb", two_markets[1])
    child = subprocess.Popen([sys.executable, "-c", SIGINT_CHILD, str(velmio.store_path()),
                              str(other)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd=tmp_path)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        gaps = random.Random(1)
        for _ in range(1500):
            time.sleep(gaps.uniform(0, 0.001))
            child.send_signal(signal.SIGINT)
        child.send_signal(signal.SIGUSR1)
        out, err = child.communicate(timeout=hang_limit(30))
    finally:
        child.kill()
        child.wait()
    assert (child.returncode, err) == (0, "")
    left = json.loads(out)
    assert left.pop("interrupted") > 0
    assert left == {"open runs": 0, "reader": False, "read store closed": True}


# A KeyboardInterrupt raised by a trace function (as a debugger's may) at the
# line event that comes as the `with` of the store's release ends, before
# the lock is let go: the with's exit is skipped, and the thread keeps the
# store's lock. The end, taken again, must not wait for that lock forever,
# nor leave it held against the process's other threads. In a child: a
# regression hangs it, and the test's hang limit ends it.
CUT_RELEASE_CHILD = """
import inspect, json, sys, threading
import velmio
from ostrel import Factor
from ostrel.engine_v2 import execute_factor
from ostrel.interface import UserDefinedLeafFactor
from velmio import _store

store, other, entry = sys.argv[1:]
velmio.set_store(store)
codes = velmio.all_instruments("CS").order_book_id.tolist()[:3]
read = _store._current  # the store the run or the call reads
release = _store._Store.release
lines, first = inspect.getsourcelines(release)
with_line = first + next(i for i, line in enumerate(lines) if "with self._lock:" in line)
events = []


def in_release(frame, event, arg):
    if event == "line" and frame.f_lineno == with_line:
        events.append(event)
        if len(events) == 2:  # the first comes as the block begins
            raise KeyboardInterrupt  # and ends the trace
    return in_release


def trace(frame, event, arg):
    return in_release if frame.f_code is release.__code__ and not events else None


def choose_other(order_book_ids, start_date, end_date):
    velmio.set_store(other)
    return velmio.get_factor(order_book_ids, "market_cap", start_date, end_date)["market_cap"].unstack(
        "order_book_id").reindex(columns=order_book_ids)


call = {
    "run": lambda: execute_factor(Factor("close"), codes, "2019-06-03", "2019-06-28"),
    "run that chose another store": lambda: execute_factor(
        Factor("close") + UserDefinedLeafFactor("choose", choose_other) * 0, codes,
        "2019-06-03", "2019-06-28"),
    "call": velmio.get_latest_trading_date,
}[entry]


def breathe():
    pass


interrupted = False
try:
    sys.settrace(trace)
    try:
        call()
    finally:
        sys.settrace(None)
    breathe()  # a Ctrl-C given back as the run returns comes here at the latest
except KeyboardInterrupt:
    interrupted = True
print("returned", flush=True)
answers = []
thread = threading.Thread(target=lambda: answers.append(str(velmio.get_latest_trading_date())))
thread.start()
thread.join()
print("read on another thread", flush=True)
velmio.set_store(other)  # the store read is replaced, if it was not already
thread = threading.Thread(target=lambda: answers.append(str(velmio.get_latest_trading_date())))
thread.start()
thread.join()
print(json.dumps({"landed": len(events) == 2, "interrupted": interrupted, "answers": answers,
                  "open runs": len(_store._open_runs),
                  "reader": getattr(_store._local, "reader", None) is not None,
                  "read store closed": read._closed, "holders": len(read._holders)}))
"""


@pytest.mark.parametrize("entry", ["run", "run that chose another store", "call"])
def test_a_trace_that_interrupts_the_release_as_its_lock_is_let_go_hangs_nothing(
        replace_store, two_markets, tmp_path, hang_limit, entry):
    other = write_store(tmp_path / "other.duckdb", two_markets[1])
    child = subprocess.Popen([sys.executable, "-c", CUT_RELEASE_CHILD, str(velmio.store_path()),
                              str(other), entry], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, cwd="/")
    try:
        out, err = child.communicate(timeout=hang_limit(15))
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the child hung after {out.splitlines()}")
    finally:
        child.kill()
    assert (child.returncode, err) == (0, "")
    steps = out.splitlines()
    assert steps[:2] == ["returned", "read on another thread"]
    assert json.loads(steps[2]) == {
        "landed": True, "interrupted": True, "answers": ["2019-12-31 00:00:00"] * 2,
        "open runs": 0, "reader": False, "read store closed": True, "holders": 0}
