"""Child program of test_code_containers.py: every entry that takes
instrument codes, called with the codes in one container, each result
compared with the one the same codes give as a list.

    python code_containers_child.py STORE CONTAINER REFERENCE

The container "list" writes its results to the file REFERENCE; any other
container reads them from there.  On stdout, one JSON line (after the marker
"@@ ") before each entry runs and one after it, saying whether its result
matched; a crash leaves a begun entry without its end, which names it.
"""

import json
import pickle
import sys
import warnings

import numpy as np
import pandas as pd
import pyarrow as pa
import velmio

from ostrel import FIX, MA, RANK, Factor, notebook
from ostrel.analysis import factor_analysis
from ostrel.analysis import pemrith
from ostrel.analysis.sarvick import Sarvick
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow
from ostrel.engine_v2.dromwell import _exec_factor
from ostrel.interface import UserDefinedLeafFactor
from ostrel.utils import get_leaves

warnings.simplefilter("ignore")  # end-date capping, empty slices of the analysis

store, container, reference = sys.argv[1:]
velmio.set_store(store)

START, END, DAY = "2020-03-02", "2020-06-30", "2020-04-01"
DATES = pd.DatetimeIndex(["2020-03-02", "2020-04-01", "2020-04-24", "2020-06-30"])

# Every stock of the market, in an order of the caller's own (neither the
# stock list's nor sorted), as the stock list's own column holds them.
stocks = velmio.all_instruments("CS")
column = stocks["order_book_id"].iloc[np.random.default_rng(27).permutation(len(stocks))]
CODES = column.tolist()
close = Factor("close")

CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "numpy str": np.array,
    "numpy object": lambda c: np.array(c, dtype=object),
    "Series object": lambda c: pd.Series(c, dtype=object),
    "Series str": lambda c: pd.Series(c, dtype="str"),
    "Series string[pyarrow]": lambda c: pd.Series(c, dtype="string[pyarrow]"),
    "Index object": lambda c: pd.Index(c, dtype=object),
    "Index str": lambda c: pd.Index(c, dtype="str"),
    "Index string[pyarrow]": lambda c: pd.Index(c, dtype="string[pyarrow]"),
    # pandas' own arrays, which pandas 3 hands out as a Series' or an Index's
    # `.values` where a numpy array came before, and as `.array`.
    "Series str .values": lambda c: pd.Series(c, dtype="str").values,
    "Series object .array": lambda c: pd.Series(c, dtype=object).array,
    "Series string[python] .array": lambda c: pd.Series(c, dtype="string[python]").array,
    "Series string Arrow .array": lambda c: pd.Series(c, dtype=pd.ArrowDtype(pa.string())).array,
    # As users hold them: a column of the stock list, and a factor table's columns.
    "stock-list column": lambda c: column,
    "factor table columns": lambda c: execute_factor(close, c, START, START).columns,
}


def user_leaf():
    """A user-defined leaf of closes, whose function records what it was given."""
    given = []

    def closes(order_book_ids, start_date, end_date):
        given.append((type(order_book_ids).__name__, [type(c).__name__ for c in order_book_ids]))
        table = velmio.get_price(list(order_book_ids), start_date, end_date, fields="close")
        return table.reindex(columns=list(order_book_ids))

    return UserDefinedLeafFactor("closes", closes), given


def with_user_leaf(codes):
    leaf, given = user_leaf()
    return execute_factor(MA(leaf, 3) / close, codes, START, END), given


def evaluated(factor, codes, universe=None):
    """The evaluator on a context of its own, both given the codes as they come."""
    context = ThreadingBrenlow(get_leaves(factor), codes, pd.Timestamp(START), pd.Timestamp(END),
                               universe=universe)
    return _exec_factor(factor, codes, context)


def factor_table():
    return execute_factor(RANK(MA(close, 5)), CODES, START, END)


def relabelled(codes):
    """The factor table with the codes in the container as its columns."""
    return factor_table().set_axis(codes, axis="columns")


ranked = RANK(MA(close, 5))
# name: (call, whether the result is a factor table with one column per code)
ENTRIES = {
    "engine close": (lambda c: execute_factor(close, c, START, END), True),
    "engine stored field": (lambda c: execute_factor(Factor("pe_ratio"), c, START, END), True),
    "engine RANK": (lambda c: execute_factor(ranked, c, START, END), True),
    "engine RANK universe=000300.XSHG":
        (lambda c: execute_factor(ranked, c, START, END, universe="000300.XSHG"), True),
    "engine RANK universe=all": (lambda c: execute_factor(ranked, c, START, END, universe="all"), True),
    "engine FIX": (lambda c: execute_factor(FIX(close, CODES[0]) / close, c, START, END), True),
    "engine user-defined leaf": (with_user_leaf, False),
    "evaluator MA": (lambda c: evaluated(MA(close, 5) / close, c), True),
    "evaluator FIX": (lambda c: evaluated(FIX(close, CODES[0]) / close, c), True),
    "evaluator RANK universe=000300.XSHG": (lambda c: evaluated(ranked, c, "000300.XSHG"), True),
    "evaluator RANK universe=all": (lambda c: evaluated(ranked, c, "all"), True),
    "notebook execute_factor": (lambda c: notebook.execute_factor(close * 1, c, START, END), True),
    "notebook execute_factor RANK universe=000300.XSHG":
        (lambda c: notebook.execute_factor(ranked, c, START, END, universe="000300.XSHG"), True),
    "analysis factor_analysis, codes as columns":
        (lambda c: factor_analysis(relabelled(c), Sarvick(), 5, start_date="2020-03-03",
                                   end_date=END)._asdict(), False),
    "notebook factor_analysis, codes as columns":
        (lambda c: notebook.factor_analysis(relabelled(c), 5)._asdict(), False),
    "pemrith load_returns": (lambda c: pemrith.load_returns(Sarvick(), c, START, END, 5), False),
    "pemrith load_returns_v2":
        (lambda c: pemrith.load_returns_v2(c, START, END, DATES, -1, Sarvick()), False),
    "Sarvick is_st_stock": (lambda c: Sarvick.is_st_stock(c, DAY), False),
    "Sarvick get_close_price": (lambda c: Sarvick.get_close_price(c, START, END), False),
    "Sarvick is_suspended": (lambda c: Sarvick.is_suspended(c, DAY), False),
    "Sarvick get_industry_tag": (lambda c: Sarvick().get_industry_tag(c, DAY), False),
    "Sarvick get_price_change_rate": (lambda c: Sarvick.get_price_change_rate(c, START, END), False),
    "Sarvick get_style_factor": (lambda c: Sarvick.get_style_factor(c, DAY, None), False),
    "Sarvick get_market_cap": (lambda c: Sarvick.get_market_cap(c, DAY), False),
    "Sarvick instruments": (lambda c: Sarvick().instruments(c), False),
    "Sarvick _close_price": (lambda c: Sarvick._close_price(c, START, END), False),
    "Sarvick _st_flags": (lambda c: Sarvick._st_flags(c, DATES), False),
    "Sarvick _suspended_flags": (lambda c: Sarvick._suspended_flags(c, DATES), False),
    "Sarvick _industry_tags": (lambda c: Sarvick._industry_tags(c, DATES), False),
    "Sarvick _market_caps": (lambda c: Sarvick._market_caps(c, DATES), False),
    "Sarvick _style_factors": (lambda c: Sarvick._style_factors(c, DATES, None), False),
    "velmio get_price": (lambda c: velmio.get_price(c, START, END, fields=["close", "volume"],
                                                    expect_df=True), False),
    "velmio get_price, one field": (lambda c: velmio.get_price(c, START, END, fields="close"), False),
    "velmio get_factor": (lambda c: velmio.get_factor(c, "pe_ratio", START, END), False),
    "velmio get_factor, by date": (lambda c: velmio.get_factor(c, "pe_ratio", START, END,
                                                               expect_df=False), False),
    "velmio get_style_factor_exposure":
        (lambda c: velmio.get_style_factor_exposure(c, START, END), False),
    "velmio instruments": (lambda c: velmio.instruments(c), False),
    "velmio get_instrument_industry": (lambda c: velmio.get_instrument_industry(c, date=DAY), False),
    "velmio get_st_days": (lambda c: velmio.client.get_client().execute("get_st_days", c, START, END),
                           False),
    "velmio get_suspended_days":
        (lambda c: velmio.client.get_client().execute("get_suspended_days", c, START, END), False),
    "velmio industry periods":
        (lambda c: velmio._history.industry_periods(c, "citics_2019", START, END), False),
    "velmio field on dates":
        (lambda c: velmio._history.field_on_dates(c, "market_cap", DATES), False),
    "velmio style exposures on dates":
        (lambda c: velmio._history.style_exposures_on(c, DATES, None), False),
}


def label_types(index):
    return [[type(x).__name__ for x in index.get_level_values(i)] for i in range(index.nlevels)]


def difference(got, want, where="result"):
    """The first difference between two results, as text, or None.  Labels
    must match in type too: a numpy str_ or a pandas string label reads as
    equal to a str."""
    if type(got) is not type(want):
        return f"{where}: a {type(got).__name__}, expected a {type(want).__name__}"
    try:
        if isinstance(got, pd.DataFrame):
            pd.testing.assert_frame_equal(got, want, check_index_type=True,
                                          check_column_type=True, check_exact=True)
            axes = [("index", got.index, want.index), ("columns", got.columns, want.columns)]
        elif isinstance(got, pd.Series):
            pd.testing.assert_series_equal(got, want, check_index_type=True, check_exact=True)
            axes = [("index", got.index, want.index)]
        elif isinstance(got, np.ndarray):
            assert got.dtype == want.dtype, f"dtype {got.dtype}, expected {want.dtype}"
            np.testing.assert_array_equal(got, want)
            axes = []
        elif isinstance(got, dict):
            assert list(got) == list(want), f"keys {list(got)}, expected {list(want)}"
            for (key, value), wanted_key in zip(got.items(), want):
                assert type(key) is type(wanted_key), f"key {key!r} a {type(key).__name__}"
                found = difference(value, want[key], f"{where}[{key!r}]")
                if found:
                    return found
            return None
        elif isinstance(got, (list, tuple)):
            assert len(got) == len(want), f"{len(got)} items, expected {len(want)}"
            for i, (a, b) in enumerate(zip(got, want)):
                found = difference(a, b, f"{where}[{i}]")
                if found:
                    return found
            return None
        elif isinstance(got, float) and np.isnan(want):
            assert np.isnan(got), f"{got!r}, expected NaN"
            return None
        else:
            assert got == want, f"{got!r}, expected {want!r}"
            return None
    except AssertionError as e:
        return f"{where}: {e}"
    for name, a, b in axes:
        if label_types(a) != label_types(b):
            return f"{where}: {name} labels of types {label_types(a)}, expected {label_types(b)}"
    return None


def say(**line):
    print("@@", json.dumps(line), flush=True)


codes = CONTAINERS[container](CODES)
results = {}
wanted = {} if container == "list" else pickle.load(open(reference, "rb"))
for name, (call, by_code) in ENTRIES.items():
    say(begin=name)
    try:
        result = call(codes)
    except Exception as e:
        say(end=name, error=f"{type(e).__name__}: {e}")
        continue
    problem = None
    if by_code and (list(result.columns) != CODES or label_types(result.columns) != [["str"] * len(CODES)]):
        problem = "columns are not the codes as plain str in the caller's order"
    if container == "list":
        results[name] = result
    else:
        problem = problem or difference(result, wanted[name])
    say(end=name, error=problem)
if container == "list":
    with open(reference, "wb") as f:
        pickle.dump(results, f)
