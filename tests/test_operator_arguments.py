"""Operators refuse wrong arguments when they are called, with a message that
names the operator (or the node's callable), the argument and the value, and
they do so alike whether or not Python runs with -O.

Every case is written as the source of a call, so that the one table runs
twice: here, and in a child interpreter started with -O, where Python drops
its `assert` statements (the argument checks must not go with them)."""

import inspect
import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel import RANK
from ostrel import indicators as ind
from ostrel.cross_sectional import CrossSectionalFactor
from ostrel.interface import AbstractFactor

# The names a case may use: every public operator, as `from ostrel import *` gives them.
NAMES = {}
exec("import numpy as np\n"
     "from ostrel import *\n"
     "from ostrel import _corvi, func, kestrin\n"
     "from ostrel import indicators as ind\n"
     "from ostrel.interface import BinaryCombinedFactor, CombinedFactor, ShiftedFactor\n"
     "close = Factor('close')\n", NAMES)


def plain(value):
    return [type(value).__name__, repr(value)]


def tree(t):
    """An evaluation tree in plain terms: callables by name, self-standing
    nodes by their printed form (a cross-sectional node with its options and
    sub-factors), numbers with their type, so that 5 and np.int64(5) differ."""
    if isinstance(t, CrossSectionalFactor):
        options = {k: plain(v) for k, v in getattr(t, "_kwargs", {}).items()}
        return [repr(t), options, [described(f) for f in t.sub_factors]]
    if isinstance(t, AbstractFactor):
        return repr(t)
    if isinstance(t, tuple):
        func, args = t
        return [getattr(func, "__name__", repr(func)), [tree(a) for a in args]]
    return plain(t)


def described(result):
    if isinstance(result, AbstractFactor):
        return [tree(result.expr), plain(result.shift)]
    if isinstance(result, tuple):  # an indicator's named lines
        return [described(line) for line in result]
    return plain(result)


def outcome(call):
    """What a call gives: ["built", its description], or the error's type
    name and message (also of a node built broken, which fails when read)."""
    try:
        return ["built", described(eval(call, NAMES))]
    except Exception as e:
        return [type(e).__name__, str(e)]


def outcomes(calls):
    return {call: outcome(call) for call in calls}


# ---------------------------------------------------------------- refused

def window_cases(op, parameter="window", call="{op}(close, {w})", only=None):
    """A window operator refusing what is no count of values (`only` these
    of them, when given)."""
    def row(value, error, bound, shown):
        return (call.format(op=op, w=value), error,
                [f"{op}: {parameter} should be an int of {bound}, got {shown}"])
    rows = [
        row("0", "ValueError", "at least 1", "0 (int)"),
        row("-1", "ValueError", "at least 1", "-1 (int)"),
        row("False", "ValueError", "at least 1", "False (bool)"),
        row("np.int64(-3)", "ValueError", "at least 1", "np.int64(-3) (int64)"),
        row("-2**64", "ValueError", "at least 1", f"{-2**64} (int)"),
        row("2**63", "ValueError", "at most 9223372036854775807", f"{2**63} (int)"),
        row("np.uint64(2**63)", "ValueError", "at most 9223372036854775807",
            f"np.uint64({2**63}) (uint64)"),
        row("5.0", "TypeError", "at least 1", "5.0 (float)"),
        row("np.float64(5.0)", "TypeError", "at least 1", "np.float64(5.0) (float64)"),
        row("'5'", "TypeError", "at least 1", "'5' (str)"),
        row("None", "TypeError", "at least 1", "None (NoneType)"),
        row("np.array([5])", "TypeError", "at least 1", "array([5]) (ndarray)"),
    ]
    return [r for r in rows if only is None or r[0] in [call.format(op=op, w=w) for w in only]]


def shift_cases(call, op="REF"):
    """REF, and DELTA and PCT_CHANGE through it, refusing what is no count of
    trading days; a negative shift would look into the future."""
    def row(value, bound, shown):
        return (call.format(value), "AssertionError",
                [f"REF: shift should be an int of {bound}, got {shown}"])
    return [
        row("-1", "at least 0", "-1 (int)"),
        row("np.int64(-1)", "at least 0", "np.int64(-1) (int64)"),
        row("-2**64", "at least 0", f"{-2**64} (int)"),
        row("2**63", "at most 9223372036854775807", f"{2**63} (int)"),
        row("1.5", "at least 0", "1.5 (float)"),
        row("1.0", "at least 0", "1.0 (float)"),
        row("np.float64(1.0)", "at least 0", "np.float64(1.0) (float64)"),
        row("'5'", "at least 0", "'5' (str)"),
        row("None", "at least 0", "None (NoneType)"),
        row("np.array([1, 2])", "at least 0", "array([1, 2]) (ndarray)"),
    ]


def fill_cases(method):
    return [(f"TS_FILLNA(close, {nv}, '{method}')", "ValueError",
             [f"TS_FILLNA: nv should be an int greater than 0, got {shown}"])
            for nv, shown in [("0", "0"), ("-1", "-1"), ("False", "False"), ("2.0", "2.0"),
                              ("np.float64(2.0)", "2.0"), ("'3'", "3"), ("None", "None"),
                              ("np.int64(0)", "0"), ("np.array([1, 2])", "[1 2]")]]


SINGLE_WINDOW_OPERATORS = ["MA", "EMA", "WMA", "SUM", "PRODUCT", "COUNT", "VAR", "STD", "AVEDEV",
                           "TS_ZSCORE", "TS_SKEW", "TS_KURT", "TS_MAX", "TS_MIN", "TS_RANK",
                           "SLOPE"]

# (call, error type, texts the message must hold)
REFUSED = [
    # rolling windows: what the kernels would refuse at run time, refused here
    *window_cases("MA"),
    *window_cases("TS_ARGMAX", "n"),
    *window_cases("CORRELATION", call="{op}(close, close, {w})"),
    *window_cases("TS_REGRESSION", call="{op}(close, close, {w})"),
    *window_cases("EVERY"),
    *[row for op in SINGLE_WINDOW_OPERATORS if op != "MA"
      for row in window_cases(op, only=["-1", "'5'", "np.float64(5.0)"])],
    *window_cases("TS_ARGMIN", "n", only=["-1", "'5'", "np.float64(5.0)"]),
    *window_cases("COVARIANCE", call="{op}(close, close, {w})", only=["-1", "'5'"]),
    # second names are the operators themselves, and say so
    ("SMA(close, -1)", "ValueError", ["MA: window should be an int of at least 1, got -1 (int)"]),
    ("HHV(close, '5')", "TypeError", ["TS_MAX: window", "'5' (str)"]),
    ("LLV(close, 0)", "ValueError", ["TS_MIN: window", "0 (int)"]),
    ("STDDEV(close, 1.5)", "TypeError", ["STD: window", "1.5 (float)"]),
    ("DECAY_LINEAR(close, None)", "TypeError", ["WMA: window", "None"]),
    ("CORR(close, close, -2)", "ValueError", ["CORRELATION: window", "-2 (int)"]),
    ("COV(close, close, '3')", "TypeError", ["COVARIANCE: window", "'3' (str)"]),
    # rolling inputs: the nodes' assertions
    ("MA(3.0, 5)", "AssertionError", ["factor expected", "ma", "3.0 (float)"]),
    ("MA(5, 3)", "AssertionError", ["factor expected as the input of ma, got 5 (int)"]),
    ("CORRELATION(close, 2.0, 5)", "AssertionError", ["input 2 of correlation", "2.0"]),
    # element-wise and time-shift operators
    ("SIGN(5)", "AssertionError", ["factor expected", "sign", "5 (int)"]),
    *shift_cases("REF(close, {})"),
    *shift_cases("DELAY(close, {})"),
    *shift_cases("DELTA(close, {})"),
    *shift_cases("PCT_CHANGE(close, {})"),
    ("REF('close', 1)", "AssertionError", ["factor expected", "REF", "'close' (str)"]),
    ("REF('close', np.int64(1))", "AssertionError",
     ["factor expected as the operand of REF, got 'close' (str)"]),
    ("DELTA(5, 1)", "AssertionError", ["factor expected as the operand of REF, got 5 (int)"]),
    ("func.RefFactor(3, 2)", "AssertionError", ["factor expected as the operand of REF"]),
    ("CROSS(3, 4)", "OstrelUserException",
     ["CROSS: at least one factor expected, got two number: 3 4"]),
    # missing-value filling: the forward limit and the mean's window are counts
    *fill_cases("forward"),
    *fill_cases("MA"),
    ("TS_FILLNA(close, 3, 'ma')", "ValueError",
     ["TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ma"]),
    ("TS_FILLNA(3, 1)", "AssertionError", ["factor expected as the operand of fillna_value"]),
    ("DMA(close, 'x')", "ValueError", ["DMA: alpha", "'x' (str)"]),
    ("DMA(close, [0.1, 0.2])", "TypeError", ["DMA: alpha", "[0.1, 0.2] (list)"]),
    ("DMA(1, 0.5)", "AssertionError", ["dma", "at least one operand", "1 (int)"]),
    # recursive averages: weights outside 0..1 grow without bound
    ("DMA(close, -1)", "ValueError",
     ["DMA: alpha should be a weight from 0 to 1 or a factor", "-1 (int)"]),
    ("DMA(close, 1.5)", "ValueError", ["DMA: alpha", "1.5 (float)"]),
    ("DMA(close, '2')", "ValueError", ["DMA: alpha", "'2' (str)"]),
    ("DMA(close, float('nan'))", "ValueError", ["DMA: alpha", "nan (float)"]),
    ("EMA_CN(close, 0)", "ValueError", ["EMA_CN: N should be a period of at least 1", "0 (int)"]),
    ("EMA_CN(close, False)", "ValueError", ["EMA_CN: N should be a period of at least 1",
                                            "False (bool)"]),
    ("EMA_CN(close, np.int64(-1))", "ValueError", ["EMA_CN: N", "np.int64(-1) (int64)"]),
    ("EMA_CN(close, -1)", "ValueError", ["EMA_CN: N", "-1 (int)"]),
    ("EMA_CN(close, 0.5)", "ValueError", ["EMA_CN: N", "0.5 (float)"]),
    ("EMA_CN(close, None)", "TypeError", ["EMA_CN: N should be a number or a factor", "None"]),
    ("EMA_CN(close, '12')", "TypeError", ["EMA_CN: N should be a number or a factor",
                                          "'12' (str)"]),
    ("SMA_CN(close, 0, 1)", "ValueError", ["SMA_CN: N should be a period of at least 1", "0"]),
    ("SMA_CN(close, -3, 1)", "ValueError", ["SMA_CN: N", "-3 (int)"]),
    ("SMA_CN(close, 3, 0)", "ValueError",
     ["SMA_CN: M should be a weight from 1 to N", "0 (int) with N 3 (int)"]),
    ("SMA_CN(close, 3, 4)", "ValueError", ["SMA_CN: M", "4 (int) with N 3 (int)"]),
    ("SMA_CN(close, np.int64(3), np.array(4))", "ValueError",
     ["SMA_CN: M", "array(4) (ndarray) with N np.int64(3) (int64)"]),
    ("SMA_CN(close, close, 0)", "ValueError", ["SMA_CN: M", "0 (int)"]),
    ("SMA_CN(close, '3', 1)", "TypeError", ["SMA_CN: N", "'3' (str)"]),
    ("SMA_CN(close, 3, None)", "TypeError", ["SMA_CN: M should be a number or a factor",
                                             "None"]),
    # ... and the indicators and alphas built on them refuse the same way
    ("ind.MACD(SHORT=-3)", "ValueError", ["EMA_CN: N", "-3 (int)"]),
    ("ind.MACD(M=-1)", "ValueError", ["EMA_CN: N", "-1 (int)"]),
    ("ind.KDJ(M1=-3)", "ValueError", ["EMA_CN: N", "-7 (int)"]),  # 2 * M1 - 1
    ("ind.KDJ(M1=0)", "ValueError", ["EMA_CN: N", "-1 (int)"]),
    ("ind.KDJ(M2=0)", "ValueError", ["EMA_CN: N", "-1 (int)"]),
    ("ind.MARSI(N=0)", "ValueError", ["SMA_CN: N", "0 (int)"]),
    ("ind.LWR(M1=-3)", "ValueError", ["SMA_CN: N", "-3 (int)"]),
    ("ind.LWR(M2=0)", "ValueError", ["SMA_CN: N", "0 (int)"]),
    ("ind.TRIX(M1=0)", "ValueError", ["EMA_CN: N", "0 (int)"]),
    ("ind.CYF(N=-5)", "ValueError", ["EMA_CN: N", "-5 (int)"]),
    ("ind.CYR(N=0)", "ValueError", ["EMA_CN: N", "0 (int)"]),
    ("ind.SKD(M=-2)", "ValueError", ["EMA_CN: N", "-2 (int)"]),
    ("ind.MTM(N=-1)", "AssertionError", ["REF: shift should be an int of at least 0, got -1"]),
    ("ind.ROC(N=1.5)", "AssertionError", ["REF: shift", "1.5 (float)"]),
    ("ind.DPO(M2=np.int64(-10))", "AssertionError", ["REF: shift", "np.int64(-10) (int64)"]),
    ("ind.DMI(M2=-6)", "ValueError", ["MA: window should be an int of at least 1, got -6"]),
    ("ind.BOLL(N='20')", "TypeError", ["MA: window", "'20' (str)"]),
    ("ind.PSY(N=np.float64(9.0))", "TypeError", ["COUNT: window", "np.float64(9.0) (float64)"]),
    ("ind.PSY(M=np.float64(12.0))", "TypeError", ["MA: window", "np.float64(12.0) (float64)"]),
    ("kestrin.ADV(-1)", "ValueError", ["MA: window should be an int of at least 1, got -1 (int)"]),
    ("kestrin.ADV('20')", "TypeError", ["MA: window", "'20' (str)"]),
    # cross-sectional operators take factor expressions
    ("RANK(5)", "TypeError", ["RANK: factor", "5 (int)"]),
    ("SCALE('close')", "TypeError", ["SCALE: factor", "'close' (str)"]),
    ("SCALE(close, 'x')", "TypeError", ["SCALE: to", "'x' (str)"]),
    ("DEMEAN(None)", "TypeError", ["DEMEAN: factor", "None"]),
    ("CS_ZSCORE(1.0)", "TypeError", ["CS_ZSCORE: factor", "1.0 (float)"]),
    ("QUANTILE([1, 2])", "TypeError", ["QUANTILE: factor", "[1, 2] (list)"]),
    # ... and counts of groups
    ("QUANTILE(close, 0)", "ValueError", ["bins should be greater than 0, got 0"]),
    ("QUANTILE(close, -1)", "ValueError", ["bins should be greater than 0, got -1"]),
    ("QUANTILE(close, False)", "ValueError", ["bins should be greater than 0, got False"]),
    ("QUANTILE(close, np.int64(0))", "ValueError", ["bins should be greater than 0, got 0"]),
    ("QUANTILE(close, 2**48)", "ValueError", [f"bins should be less than 2**48, got {2**48}"]),
    ("QUANTILE(close, 2.5)", "TypeError", ["bins should be an integer, got 2.5 of type float"]),
    ("QUANTILE(close, '5')", "TypeError", ["bins should be an integer, got '5' of type str"]),
    ("QUANTILE(close, None)", "TypeError",
     ["bins should be an integer, got None of type NoneType"]),
    ("QUANTILE(close, np.array([5]))", "TypeError",
     ["bins should be an integer, got array([5]) of type ndarray"]),
    ("TOP(5)", "TypeError", ["TOP: factor", "5 (int)"]),
    ("TOP(close, 'x')", "TypeError", ["TOP: threshold", "'x' (str)"]),
    ("TOP(close, None)", "TypeError", ["TOP: threshold should be a number, got None"]),
    ("BOTTOM(close, None)", "TypeError", ["BOTTOM: threshold", "None"]),
    ("BOTTOM(close, '10')", "TypeError", ["BOTTOM: threshold should be a number, got '10' (str)"]),
    ("INDUSTRY_NEUTRALIZE(5)", "TypeError", ["INDUSTRY_NEUTRALIZE: factor", "5 (int)"]),
    ("INDUSTRY_NEUTRALIZE(close, 'SWS')", "AssertionError",
     ["INDUSTRY_NEUTRALIZE: source", "'SWS' (str)"]),
    ("CS_FILLNA(close, None)", "AssertionError", ["CS_FILLNA: source", "None"]),
    ("CS_REGRESSION_RESIDUAL(5, close)", "TypeError", ["CS_REGRESSION_RESIDUAL: Y", "5"]),
    ("CS_REGRESSION_RESIDUAL(close, close, 5)", "TypeError",
     ["CS_REGRESSION_RESIDUAL: X", "5 (int)"]),
    # pinning
    ("FIX(3, '000001.XSHE')", "TypeError", ["FIX: factor", "3 (int)"]),
    ("FIX(close, 1)", "TypeError", ["FIX: order_book_id", "1 (int)"]),
    # the node constructors' own preconditions
    ("BinaryCombinedFactor(np.add, 1, 2)", "AssertionError", ["add", "1 (int), 2 (int)"]),
    ("CombinedFactor(np.where)", "AssertionError", ["where", "no operand"]),
    ("ShiftedFactor('close', 1)", "AssertionError", ["shift", "'close' (str)"]),
    ("_corvi.dma_array(np.ones(3), np.ones(2))", "AssertionError",
     ["dma_array", "same length", "3 and 2"]),
]

# ---------------------------------------------------------------- built


def indicator_with(name, make):
    """The indicator called with each of its parameters given as make(default)."""
    params = inspect.signature(getattr(ind, name)).parameters.values()
    return f"ind.{name}(" + ", ".join(f"{p.name}={make(p.default)}" for p in params) + ")"


INDICATORS_WITH_PARAMETERS = [name for name in ind.__all__
                              if inspect.signature(getattr(ind, name)).parameters]

# (call, the call of plain ints it builds the same node as; None: it builds)
BUILT = [
    # any integer is a window, and the node keeps it as the int it holds
    *[(f"{op}(close, {w})", f"{op}(close, 5)")
      for op in SINGLE_WINDOW_OPERATORS + ["TS_ARGMAX", "TS_ARGMIN", "EVERY", "SMA", "HHV"]
      for w in ["np.int64(5)", "np.array(5)"]],
    *[(f"{op}(close, close, {w})", f"{op}(close, close, 3)")
      for op in ["CORRELATION", "COVARIANCE", "TS_REGRESSION", "CORR", "COV"]
      for w in ["np.int32(3)", "np.array(3)"]],
    ("MA(close, np.uint8(5))", "MA(close, 5)"),
    ("MA(close, 2**63 - 1)", None),
    ("MA(close, np.int64(2**63 - 1))", "MA(close, 2**63 - 1)"),
    ("MA(close, True)", None),  # a bool is an int of 1, as for the kernels
    # ... and a shift
    ("REF(close, np.int64(5))", "REF(close, 5)"),
    ("REF(close, np.array(5))", "REF(close, 5)"),
    ("REF(close, np.uint16(5))", "REF(close, 5)"),
    ("REF(close, np.int64(0))", "close"),
    ("REF(close, 0)", "close"),
    ("REF(close, False)", "close"),
    ("REF(close, True)", None),  # kept as given: it prints as REF(Factor('close'), True)
    ("REF(close, 2**62)", None),
    ("DELAY(close, np.int8(2))", "REF(close, 2)"),
    ("DELTA(close, np.array(5))", "DELTA(close, 5)"),
    ("DELTA(close, np.int64(0))", "DELTA(close, 0)"),
    ("PCT_CHANGE(close, np.int64(3))", "PCT_CHANGE(close, 3)"),
    ("PCT_CHANGE(close, np.array(1))", "PCT_CHANGE(close, 1)"),
    # ... a fill's limit and window
    ("TS_FILLNA(close, np.int64(3), 'forward')", "TS_FILLNA(close, 3, 'forward')"),
    ("TS_FILLNA(close, np.array(3), 'MA')", "TS_FILLNA(close, 3, 'MA')"),
    ("TS_FILLNA(close, True, 'forward')", None),
    ("TS_FILLNA(close, 2**70, 'forward')", None),  # more than any series: no limit
    ("TS_FILLNA(close, np.float64(0.5))", None),  # a fill value, not a count
    # ... periods and weights of the recursive averages
    ("EMA_CN(close, np.int64(12))", "EMA_CN(close, 12)"),
    ("EMA_CN(close, np.array(12))", "EMA_CN(close, 12)"),
    ("EMA_CN(close, True)", "EMA_CN(close, 1)"),
    ("SMA_CN(close, np.array(3), np.int64(1))", "SMA_CN(close, 3, 1)"),
    ("DMA(close, np.int64(1))", "DMA(close, 1)"),
    ("DMA(close, np.array(0.5))", "DMA(close, 0.5)"),
    # ... counts of groups and thresholds
    ("QUANTILE(close, np.int64(5))", "QUANTILE(close, 5)"),
    ("QUANTILE(close, np.array(10), False)", "QUANTILE(close, 10, False)"),
    ("QUANTILE(close, True)", None),
    ("TOP(close, np.int64(10))", "TOP(close, 10)"),
    ("BOTTOM(close, np.array(10), True)", "BOTTOM(close, 10, True)"),
    ("TOP(close, np.float32(2.5))", None),  # a number of any kind: kept as given
    ("TOP(close, True)", None),
    # ... and every indicator and alpha parameter that reaches them
    *[(indicator_with(name, lambda v: f"np.int64({v})"), f"ind.{name}()")
      for name in INDICATORS_WITH_PARAMETERS],
    # (BOLL's P and PSY's N also enter arithmetic, where an array is a constant array)
    *[(indicator_with(name, lambda v: f"np.array({v})"), f"ind.{name}()")
      for name in INDICATORS_WITH_PARAMETERS if name not in ("BOLL", "PSY")],
    ("kestrin.ADV(np.int64(20))", "kestrin.ADV(20)"),
    ("kestrin.ALPHA_(np.int64(7))", "kestrin.alpha007"),
    # other arguments of other types
    ("SCALE(close, 0.5)", None),
    ("DMA(close, '0.5')", None),  # a text holding a number, as float() reads it
    ("FIX(close, np.str_('000001.XSHE'))", None),
    ("DMA(close, 0)", None),
    ("DMA(close, 1)", None),
    ("DMA(close, np.float32(0.25))", None),
    ("DMA(close, close * 3)", None),  # a factor's weight is its own affair
    ("EMA_CN(close, 1)", None),
    ("EMA_CN(close, 2.5)", None),
    ("EMA_CN(close, float('inf'))", None),
    ("EMA_CN(close, close)", None),
    ("SMA_CN(close, 1, 1)", None),
    ("SMA_CN(close, 5, 5)", None),
    ("SMA_CN(close, 5.5, 1.5)", None),
    ("SMA_CN(close, close, 1)", None),
    ("SMA_CN(close, 3, IF(close > 0, 1, 2))", None),
    ("ind.KDJ(M1=1, M2=1)", None),
    ("ind.MACD(SHORT=1, LONG=1, M=1)", None),
    ("ind.MCST()", None),
    ("ind.FSL()", None),
]

# ---------------------------------------------------------------- both ways

MODES = ["python", "python -O"]


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    """mode -> call -> outcome, for every call of the tables."""
    calls = [row[0] for row in REFUSED] + [c for row in BUILT for c in row if c is not None]
    out = tmp_path_factory.mktemp("optimised") / "outcomes.json"
    code = ("import json, runpy, sys\n"
            "cases = runpy.run_path(sys.argv[1])\n"
            "json.dump([sys.flags.optimize, cases['outcomes'](json.load(open(sys.argv[2])))],\n"
            "          open(sys.argv[3], 'w'))\n")
    (out.parent / "calls.json").write_text(json.dumps(calls))
    child = subprocess.run([sys.executable, "-O", "-c", code, __file__,
                            str(out.parent / "calls.json"), str(out)],
                           cwd=out.parent, capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    optimize, optimised = json.loads(out.read_text())
    assert optimize == 1
    # through JSON here as well, so that both are read alike
    return {"python": json.loads(json.dumps(outcomes(calls))), "python -O": optimised}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("call, error, texts", REFUSED)
def test_wrong_arguments_are_named(call, error, texts, mode, results):
    kind, message = results[mode][call]
    assert kind == error, message
    for text in texts:
        assert text in message


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("call, same_as", BUILT)
def test_right_arguments_of_other_types_build_as_plain_ints_do(call, same_as, mode, results):
    got = results[mode][call]
    assert got[0] == "built", got
    assert got == results["python"][same_as or call]


def test_the_nodes_keep_an_int_not_the_array_given():
    # A 0-d array can be changed after the node is built; the node must not follow.
    window, shift, bins = np.array(5), np.array(2), np.array(4)
    node = ostrel.MA(ostrel.REF(NAMES["close"], shift), window)
    groups = ostrel.QUANTILE(node, bins)
    window[...], shift[...], bins[...] = 50, 20, 40
    assert (repr(node), node.shift) == ("ma(REF(Factor('close'), 2), 5)", 6)
    assert groups._kwargs["bins"] == 4


def test_numpy_integers_compute_what_ints_do(velmio_store):
    from ostrel.engine_v2 import execute_factor
    import velmio

    def factor(i):
        close = ostrel.Factor("close")
        moved = ostrel.TS_FILLNA(ostrel.DELTA(close, i(3)), i(2), "forward")
        return ostrel.QUANTILE(ostrel.MA(moved, i(5)) / ostrel.REF(close, i(1)), i(3))

    codes = velmio.all_instruments("CS").order_book_id.tolist()
    got = execute_factor(factor(np.int64), codes, "2020-03-02", "2020-04-30")
    want = execute_factor(factor(int), codes, "2020-03-02", "2020-04-30")
    assert got.notna().any().any()
    pd.testing.assert_frame_equal(got, want)


def test_a_long_value_is_shortened_in_the_message():
    with pytest.raises(TypeError) as info:
        RANK(list(range(1000)))
    assert len(str(info.value)) < 150 and str(info.value).endswith("... (list)")
