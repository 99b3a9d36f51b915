"""Which store reads see while runs are open and an import replaces the file.

A run (the engine's, a factor test's) keeps the store it began on for every
read of the process, on any thread, until the last open run ends; then
reads go to the new file. Runs are marked as the engine marks them.
"""

import concurrent.futures
import contextlib
import copy
import threading

import pytest

import velmio
from velmio import _api, _store
from velmio._writer import write_store

DAY = "2019-06-28"


@pytest.fixture
def market_of(replace_store, two_markets):
    """`market_of()`: which of the two markets a read answers from (0 or 1)."""
    codes = two_markets[0]["instruments"].query("type == 'CS'").order_book_id.tolist()

    def close():
        price = velmio.get_price(codes, DAY, DAY, fields="close", adjust_type="none")
        return price.fillna(0).iloc[0].tolist()

    closes = []
    for i in (0, 1):
        replace_store(i)
        closes.append(close())
    assert closes[0] != closes[1]
    replace_store(0)
    return lambda: closes.index(close())


class Run:
    """A run begun, read and ended step by step on a thread of its own."""

    def __init__(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(1)
        self.tokens = []

    def on_its_thread(self, fn, *args):
        return self.pool.submit(fn, *args).result()

    def begins(self):
        self.tokens.append(self.on_its_thread(_api._begin_run))

    def ends(self):
        self.on_its_thread(_api._end_run, self.tokens.pop())


# Each case: steps, one a line: "<run> begins", "<run> ends", "<run> reads
# <market>", "reads <market>" (outside any run, on the test's thread),
# "import" (market 1 replaces the store file), "choose" (set_store to
# another file, of market 1).
CASES = [
    ("one run", """
        A begins / A reads 0 / import / reads 0 / A reads 0 / A ends / reads 1"""),
    ("the last run to end lets reads go to the new file", """
        A begins / A reads 0 / B begins / B reads 0 / import / A ends / reads 0 / B reads 0
        B ends / reads 1"""),
    ("a run begun after the import, while another is open, reads the open one's store", """
        A begins / A reads 0 / import / B begins / B reads 0 / A ends / reads 0 / B reads 0
        B ends / reads 1"""),
    ("a run begun within a run goes on as that run, counted once", """
        A begins / A reads 0 / A begins / A reads 0 / A ends / import / reads 0 / A ends
        reads 1"""),
    ("an import before the run's first read is not read by it", """
        A begins / reads 0 / import / A reads 0 / reads 0 / A ends / reads 1"""),
    ("a run begun after an import reads the new file", """
        import / A begins / A reads 1 / reads 1 / A ends / reads 1"""),
    ("a store chosen during a run is read outside it at once", """
        A begins / A reads 0 / choose / reads 1 / A reads 0 / A ends / reads 1"""),
]


@pytest.mark.parametrize("steps", [pytest.param(c[1], id=c[0]) for c in CASES])
def test_reads_outside_runs_stay_on_the_store_of_the_open_runs(replace_store, market_of,
                                                               two_markets, open_stores, tmp_path,
                                                               steps):
    runs = {}
    try:
        for step in steps.replace("\n", "/").split("/"):
            words = step.split()
            if not words:
                continue
            if words == ["import"]:
                replace_store(1)
            elif words == ["choose"]:
                velmio.set_store(write_store(tmp_path / "other.duckdb", two_markets[1]))
            elif words[0] == "reads":
                assert market_of() == int(words[1]), step
            else:
                run = runs.setdefault(words[0], Run())
                if words[1] == "reads":
                    assert run.on_its_thread(market_of) == int(words[2]), step
                else:
                    getattr(run, words[1])()
    finally:
        # A run left open would keep every later test on its store.
        for run in runs.values():
            while run.tokens:
                run.ends()
            run.pool.shutdown()
    # The replaced store closed once the reads went to the new file.
    assert len(open_stores()) == 1


# Ctrl-C landing inside begin_run or end_run: the run is counted open only
# if its token came back, and counted so until it is ended, or every later
# read of the process would stay on the old store after an import.

class _LockWithCtrlC:
    """velmio's lock, with Ctrl-C landing once while it is waited for or as it is let go."""

    def __init__(self, lock, at):
        self.lock, self.at = lock, at

    def __enter__(self):
        if self.at == "waited for":
            self.at = None
            raise KeyboardInterrupt
        return self.lock.__enter__()

    def __exit__(self, *exc):
        self.lock.__exit__(*exc)
        if self.at == "let go":
            self.at = None
            raise KeyboardInterrupt


class _LocalWithCtrlC(threading.local):
    """velmio's thread-local storage, with Ctrl-C landing once as a thread's run is set."""

    def __init__(self):
        self.interrupt = True

    @property
    def reader(self):
        return self.__dict__.get("reader")

    @reader.setter
    def reader(self, value):
        if value is not None and self.interrupt:
            self.interrupt = False
            raise KeyboardInterrupt
        self.__dict__["reader"] = value


CTRL_C = [
    # (id, the step interrupted, where)
    ("begin_run, as velmio's lock is let go", "begin", "let go"),
    ("begin_run, as the thread's run is set", "begin", "run set"),
    ("end_run, while velmio's lock is waited for", "end", "waited for"),
]


@pytest.mark.parametrize("step, where", [pytest.param(*c[1:], id=c[0]) for c in CTRL_C])
def test_ctrl_c_in_begin_run_or_end_run_leaves_no_run_open(replace_store, market_of, monkeypatch,
                                                          step, where):
    # The test's own count of open runs, so that a run left open fails this
    # test alone.
    monkeypatch.setattr(_store, "_open_runs", copy.copy(_store._open_runs))
    token = _api._begin_run() if step == "end" else None
    assert market_of() == 0
    with monkeypatch.context() as ctrl_c:
        if where == "run set":
            ctrl_c.setattr(_store, "_local", _LocalWithCtrlC())
        else:
            ctrl_c.setattr(_store, "_lock", _LockWithCtrlC(_store._lock, where))
        if step == "begin":
            with pytest.raises(KeyboardInterrupt):
                _api._begin_run()
        else:
            # An end that the interrupt does not reach ends the run all the same.
            with contextlib.suppress(KeyboardInterrupt):
                _api._end_run(token)
    replace_store(1)
    assert market_of() == 1


# Ctrl-C as a call ends (outside any run), where its hold on the store is let
# go: the call stops with the KeyboardInterrupt, and the hold ends all the
# same, so that the store closes once it is replaced.

@pytest.mark.parametrize("where", [
    pytest.param(["_Reader.end"], id="as the call's hold ends"),
    pytest.param(["_Store.release"], id="as the store's release begins"),
    pytest.param(["lock"], id="while the release waits for the store's lock"),
])
def test_ctrl_c_as_a_call_ends_leaves_its_store_free_to_close(replace_store, two_markets,
                                                              tmp_path, ctrl_c_at, where):
    velmio.get_latest_trading_date()
    read = _store._current
    armed, landed = ctrl_c_at(where, read)
    with pytest.raises(KeyboardInterrupt), armed():
        velmio.get_latest_trading_date()
    assert all(landed())
    velmio.set_store(write_store(tmp_path / "other.duckdb", two_markets[1]))
    assert read._closed and not read._holders and not read._cursors
