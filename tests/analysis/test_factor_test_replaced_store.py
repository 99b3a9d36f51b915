"""A factor test while an import replaces the store it reads.

A factor test reads one store from start to end, the one its first read
finds, from either entry: the analysis's (its calendar, prices and every
date's facts, through our data source or a user's that reads velmio) and the
notebook's (its calendar and stock list, the engine's run, then the
analysis). Its answer is one store's answer, never a mix of two.
"""

import concurrent.futures
import math

import numpy as np
import pandas as pd
import pytest

import velmio
from ostrel import Factor, notebook
from ostrel.analysis import factor_analysis
from ostrel.analysis.sarvick import Sarvick
from ostrel.interface import UserDefinedLeafFactor
from velmio import sample

START, END = "2019-07-01", "2019-12-31"


class OwnSource(Sarvick):
    """A user's data source: asked date by date through the public methods,
    which read velmio."""


class ThreadedSource(Sarvick):
    """A user's data source that reads the industries on a thread of its own,
    which the test knows nothing of."""

    def get_industry_tag(self, order_book_ids, date):
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(super().get_industry_tag, order_book_ids, date).result()


@pytest.fixture(scope="module")
def table(two_markets):
    """A factor table of the markets' stocks on their trading dates, read from
    neither store."""
    inst = two_markets[0]["instruments"]
    codes = inst.order_book_id[inst.type == "CS"].tolist()
    days = pd.DatetimeIndex(sample.trading_calendar(START, END))
    values = np.random.default_rng(0).standard_normal((len(days), len(codes)))
    return pd.DataFrame(values, index=days, columns=codes)


def analysis_test(table, source=Sarvick, update_class=None):
    return factor_analysis(table.copy(), source(), 5, neutralization="industry",
                           update_class=update_class)


def _close_over_open(order_book_ids, start_date, end_date):
    """A user-defined leaf that reads velmio itself (on a pool thread)."""
    price = velmio.get_price(order_book_ids, start_date, end_date, fields=["close", "open"])
    return (price["close"] / price["open"]).unstack("order_book_id").reindex(columns=order_book_ids)


def notebook_test(leaf=_close_over_open):
    return notebook.factor_analysis(UserDefinedLeafFactor("close/open", leaf), 5, START, END)


def same(a, b):
    """Whether two factor test results are equal field by field."""
    for x, y in zip(a, b):
        if isinstance(x, dict):
            x, y = pd.Series(x), pd.Series(y)
        if isinstance(x, (pd.Series, pd.DataFrame)):
            if not x.equals(y):
                return False
        elif not (x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))):
            return False
    return True


def each_store(replace_store, run):
    """`run()`'s answer on each market alone."""
    answers = []
    for i in (0, 1):
        replace_store(i)
        answers.append(run())
    assert not same(*answers)
    replace_store(0)
    return answers


class ImportOnHeadStart:
    """A progress object that has the store replaced when the test gives it
    its head start: after the prices, before every date's facts."""

    def __init__(self, store):
        self.store, self.current, self.end, self.replaced = store, 0, 1, False

    def more(self, value):
        if not self.replaced:
            self.store(1)
            self.replaced = True
        self.current += value

    def update_state(self, value):
        self.current = value


@pytest.mark.parametrize("source", [Sarvick, OwnSource, ThreadedSource])
def test_a_store_replaced_inside_an_analysis_test_is_read_whole(replace_store, open_stores, table,
                                                                source):
    expected = each_store(replace_store, lambda: analysis_test(table, source))
    progress = ImportOnHeadStart(replace_store)
    got = analysis_test(table, source, progress)
    assert progress.replaced and same(got, expected[0])
    # The next test reads the new store; the old one closed with the test.
    assert same(analysis_test(table, source), expected[1])
    assert len(open_stores()) == 1


def test_a_store_replaced_inside_the_notebooks_engine_run_is_read_whole(replace_store,
                                                                        open_stores):
    # The engine's run is part of the notebook's test: the analysis after it
    # reads the store the run read, not the one the import left.
    expected = each_store(replace_store, notebook_test)
    replaced = []

    def import_then_read(order_book_ids, start_date, end_date):
        if not replaced:
            replace_store(1)
            replaced.append(True)
        return _close_over_open(order_book_ids, start_date, end_date)

    got = notebook_test(import_then_read)
    assert replaced and same(got, expected[0])
    assert same(notebook_test(), expected[1])
    assert len(open_stores()) == 1


def test_an_import_racing_factor_tests_from_both_entries(replace_store, race_imports, open_stores,
                                                         table):
    # Tests back to back on two threads, one per entry, while imports replace
    # the store again and again, each replacement on tests in flight.
    runs = {"analysis": lambda: analysis_test(table), "notebook": notebook_test}
    expected = {name: each_store(replace_store, run) for name, run in runs.items()}
    answers = race_imports(runs, imports=4)
    for name, got in answers.items():
        for answer in got:
            assert any(same(answer, e) for e in expected[name]), f"a {name} test mixed two stores"
    assert len(open_stores()) == 1
