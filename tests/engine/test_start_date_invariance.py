"""A factor's value on a date does not depend on the start date asked for: the
engine starts each instrument's data at the start less the look-back and a
warm-up, so a later start moves every window to another place in the arrays,
and the values on the dates both runs cover must come out the same bits.
Every alpha and every indicator line without a recursive average, on the
sample market, from three start dates."""

import numpy as np
import pytest
import velmio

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


@pytest.fixture(scope="module")
def codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()[:24]


def bits(table):
    values = table.to_numpy(dtype=float)
    return np.where(np.isnan(values), np.nan, values).view(np.uint64)


@pytest.mark.parametrize("name, factor", FACTORS, ids=[name for name, _ in FACTORS])
def test_the_same_date_has_the_same_value_whatever_the_start(codes, name, factor):
    tables = [execute_factor(factor, codes, start, END) for start in STARTS]
    common = tables[-1].index
    assert tables[-1].notna().to_numpy().any(), "a comparison of values, not of blanks"
    reference = bits(tables[-1])
    for start, table in zip(STARTS, tables[:-1]):
        other = bits(table.loc[common])
        if not np.array_equal(other, reference):
            row, col = np.argwhere(other != reference)[0]
            pytest.fail(f"{name} from {start} differs on {common[row].date()} for {codes[col]}: "
                        f"{table.loc[common].iloc[row, col]!r} against "
                        f"{tables[-1].iloc[row, col]!r} from {STARTS[-1]}")


def test_the_table_leaves_out_only_the_recursive_indicator_lines():
    names = {name for name, _ in FACTORS}
    assert {"MACD.DIFF", "KDJ.K", "TRIX.TRIX", "FSL.SWS"}.isdisjoint(names)
    assert {"BOLL.UPPER", "CCI", "DMI.DI1", "CR.MACR4", "MFI"} <= names
