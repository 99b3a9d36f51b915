"""Which store reads see while runs are open and an import replaces the file.

A run (the engine's, a factor test's) keeps the store it began on for every
read of the process, on any thread, until the last open run ends; then
reads go to the new file. Runs are marked as the engine marks them.
"""

import concurrent.futures

import pytest

import velmio
from velmio import _api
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
