"""A factor's value on a date does not depend on the start date asked for: the
engine starts each instrument's data at the start less the look-back and a
warm-up, or further back where a suspension leaves it short of its windows,
so a later start moves every window to another place in the arrays, and the
values on the dates both runs cover must come out the same bits.  Every alpha,
every indicator line without a recursive average, and fills, which read
earlier values than their look-back counts: on the small market
from three start dates, and on the whole sample market from a start right
after long suspensions.  The whole sweep over the six such starts of the
sample market runs with OSTREL_SWEEP=all in the environment (about two
minutes)."""

import contextlib
import io
import os

import numpy as np
import pytest
import velmio

from ostrel import LOG, MA, RANK, REF, TS_FILLNA, Factor

import ostrel.indicators as ind
import ostrel.kestrin as kestrin
from ostrel.engine_v2 import execute_factor
from ostrel.interface import AbstractFactor

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

STARTS = ["2020-02-03", "2020-05-06", "2020-08-03"]
END = "2020-12-31"
# The averages that feed their own past back (EMA_CN, SMA_CN, DMA and what is
# built on them) depend on where their warm-up began, by definition.
RECURSIVE = {"dma", "dma_array"}


def kernels(factor):
    """The names of the kernels an expression calls, cross-sectional steps included."""
    names, stack = set(), [factor.expr]
    while stack:
        e = stack.pop()
        if isinstance(e, tuple) and len(e) == 2 and callable(e[0]):
            names.add(getattr(e[0], "__name__", ""))
            stack.extend(e[1])
        elif isinstance(e, tuple):
            stack.extend(e)
        elif isinstance(e, AbstractFactor) and hasattr(e, "sub_factors"):
            stack.extend(sub.expr for sub in e.sub_factors)
    return names


def indicator_lines():
    for name in ind.__all__:
        result = getattr(ind, name)()
        if isinstance(result, tuple):
            yield from ((f"{name}.{field}", line) for field, line in zip(result._fields, result))
        else:
            yield name, result


FACTORS = [(f"alpha{n:03}", kestrin.ALPHA_(n)) for n in range(1, 102)]
FACTORS += [(name, line) for name, line in indicator_lines() if not kernels(line) & RECURSIVE]
# NaN on the days a stock closes below its open.
GAPPY = LOG(Factor("close") - Factor("open"))
FACTORS += [
    ("fill-forward", TS_FILLNA(GAPPY, 3, "forward")),
    ("fill-MA", TS_FILLNA(GAPPY, 5, "MA")),
    ("fill-over-RANK", TS_FILLNA(RANK(GAPPY), 5, "forward")),
    ("RANK-over-fill", RANK(TS_FILLNA(GAPPY, 4, "MA"))),
]


# Starts right after long suspensions in the sample market: the usual data
# window (look-back plus 126 trading days) holds too few of those stocks'
# traded days, and cross-sections read on their earlier days.
SUSPENSION_STARTS = ["2016-06-01", "2017-08-09", "2018-10-12", "2019-10-09", "2021-07-08",
                     "2022-12-08"]
SWEEP = SUSPENSION_STARTS if os.environ.get("OSTREL_SWEEP") == "all" else ["2021-07-08"]


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()[:24]


def bits(table):
    values = table.to_numpy(dtype=float)
    return np.where(np.isnan(values), np.nan, values).view(np.uint64)


@pytest.mark.parametrize("name, factor", FACTORS, ids=[name for name, _ in FACTORS])
def test_the_same_date_has_the_same_value_whatever_the_start(codes, name, factor):
    assert_same_values(factor, codes, STARTS, END, name)


def assert_same_values(factor, codes, starts, end, name):
    """The runs from each start give the same bits on the dates the last covers."""
    tables = [execute_factor(factor, codes, start, end) for start in starts]
    common = tables[-1].index
    assert tables[-1].notna().to_numpy().any(), "a comparison of values, not of blanks"
    reference = bits(tables[-1])
    for start, table in zip(starts, tables[:-1]):
        other = bits(table.loc[common])
        if not np.array_equal(other, reference):
            row, col = np.argwhere(other != reference)[0]
            pytest.fail(f"{name} from {start} differs on {common[row].date()} for {codes[col]}: "
                        f"{table.loc[common].iloc[row, col]!r} against "
                        f"{tables[-1].iloc[row, col]!r} from {starts[-1]}")


@pytest.fixture(scope="module")
def whole_market(velmio_store, default_sample_market):
    """Every stock of the default sample market (the small test market is set
    aside for the module)."""
    previous = velmio.set_store(None)
    saved = os.environ.pop(velmio._store.ENV_VAR, None)
    try:
        yield velmio.all_instruments("CS").order_book_id.tolist()
    finally:
        if saved is not None:
            os.environ[velmio._store.ENV_VAR] = saved
        velmio.set_store(previous)


@pytest.mark.skipif(os.environ.get("OSTREL_SANITIZED") == "1",
                    reason="the whole market, many times slower under the sanitizers; the "
                           "small market's runs above take the same code paths")
@pytest.mark.parametrize("start", SWEEP)
@pytest.mark.parametrize("name, factor", FACTORS, ids=[name for name, _ in FACTORS])
def test_a_start_right_after_suspensions_changes_no_value(whole_market, start, name, factor):
    # From a year before, and from the start itself, to a month after.
    earlier = velmio.trading_date_offset(start, -250)
    end = velmio.trading_date_offset(start, 20)
    with contextlib.redirect_stdout(io.StringIO()):  # the industry notices
        assert_same_values(factor, whole_market, [earlier, start], end, name)


@pytest.mark.parametrize("factor, codes, starts, end, date, code, value", [
    # one stock back from a long suspension, a plain moving average
    (MA(Factor("close"), 61), ["002603.XSHE"], ["2016-06-01", "2018-10-12"], "2018-12-31",
     "2018-10-12", "002603.XSHE", 10.79042086593982),
    # a time-series operator over a cross-section read on a suspended stock's
    # earlier day
    (REF(RANK(MA(Factor("volume"), 30)), 1), ["002918.XSHE", "300211.XSHE", "600732.XSHG"],
     ["2019-03-01", "2021-07-08"], "2021-07-09", "2021-07-08", "002918.XSHE", 2 / 3),
    # an alpha without a recursive average, on ordinary dates
    (kestrin.ALPHA_(92), None, ["2020-02-03", "2021-07-15"], "2021-07-30", "2021-07-19",
     "002918.XSHE", 1 / 7),
    # a fill adds no look-back but reads earlier values: the run's first day
    (TS_FILLNA(GAPPY, 3, "forward"), ["000001.XSHE"], ["2024-04-22", "2024-04-29"],
     "2024-05-08", "2024-04-29", "000001.XSHE", -0.1328201756551107),
    # and a stock's first days back from two long suspensions
    (REF(TS_FILLNA(GAPPY, 7, "MA"), 40), ["000813.XSHE"], ["2023-02-10", "2024-04-29"],
     "2024-05-08", "2024-05-06", "000813.XSHE", -np.inf),
], ids=["MA-after-suspension", "REF-of-RANK", "alpha092", "fill-first-day", "fill-after-suspension"])
def test_reported_cases(whole_market, factor, codes, starts, end, date, code, value):
    codes = whole_market if codes is None else codes
    for start in starts:
        table = execute_factor(factor, codes, start, end)
        assert table.loc[date, code] == pytest.approx(value, rel=1e-12)


def test_the_table_leaves_out_only_the_recursive_indicator_lines():
    names = {name for name, _ in FACTORS}
    assert {"MACD.DIFF", "KDJ.K", "TRIX.TRIX", "FSL.SWS"}.isdisjoint(names)
    assert {"BOLL.UPPER", "CCI", "DMI.DI1", "CR.MACR4", "MFI"} <= names
