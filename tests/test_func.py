"""ostrel.func and ostrel._corvi: module frames, the nodes the operators build,
their plain-value short cuts, their errors, and the kernels on one series."""

import builtins
import importlib.machinery
import math
import re
import subprocess
import sys
import tempfile
import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel import _corvi, func
from ostrel.exception import OstrelUserException
from ostrel.interface import AbstractFactor, LeafFactor, ShiftedFactor
from ostrel.leaf import Factor
from ostrel.utils import FixShift

nan = float("nan")
C, O, H = Factor("close"), Factor("open"), Factor("high")
_ref = func.RefFactor._ref
_shift = ShiftedFactor._shift


def printed(node):
    """repr with the constant nodes (default object repr) written as `c`."""
    return re.sub(r"<ostrel\.interface\.ConstantFactor object at 0x[0-9a-f]+>", "c", repr(node))


def evaluate(node, **series):
    """The engine's per-instrument contract in ten lines: leaves become the
    instrument's values, pairs call their callable, and the result is written
    onto the last days, NaN before."""

    def walk(tree):
        if isinstance(tree, LeafFactor):
            return np.asarray(series[tree.name], dtype=float)
        if isinstance(tree, tuple) and len(tree) == 2 and callable(tree[0]):
            return tree[0](*[walk(a) for a in tree[1]])
        return tree

    length = len(next(iter(series.values())))
    out = np.full(length, nan)
    with np.errstate(all="ignore"):  # numpy's own warnings for 0 ** -1 and the like
        values = np.asarray(walk(node.expr), dtype=float)
    if len(values):
        out[length - len(values):] = values
    return out


def same(a, b):
    np.testing.assert_allclose(np.asarray(a, dtype=float), np.asarray(b, dtype=float),
                               rtol=1e-12, atol=0, equal_nan=True)


# ---------------------------------------------------------------- module frames

ALL = ["AS_FLOAT", "ABS", "SIGN", "LOG", "EXP", "EQUAL", "SIGNEDPOWER", "REF", "DELAY",
       "DELTA", "PCT_CHANGE", "MIN", "FMIN", "MAX", "FMAX", "IF", "CROSS", "TS_FILLNA", "DMA",
       "SMA_CN", "EMA_CN"]


@pytest.mark.parametrize("module", ["ostrel.func", "ostrel._corvi"])
def test_modules_are_installed_extension_modules(module):
    mod = sys.modules[module]
    assert mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))


def test_star_import_binds_exactly_the_public_names():
    assert func.__all__ == ALL
    ns = {}
    exec("from ostrel.func import *", ns)
    assert set(ns) - {"__builtins__"} == set(ALL)
    assert ns["DELAY"] is ns["REF"] is func.REF
    assert ns["ABS"] is builtins.abs
    for hidden in ["as_float", "cross", "RefFactor", "FILLNA_METHODS", "fillna_value",
                   "fillna_forward", "fillna_mean", "dma", "dma_array"]:
        assert hidden not in ns and hasattr(func, hidden)


def test_dma_kernels_are_the_corvi_objects_and_the_fill_table_is_in_order():
    assert func.dma is _corvi.dma and func.dma_array is _corvi.dma_array
    assert list(func.FILLNA_METHODS) == ["value", "forward", "MA"]
    assert list(func.FILLNA_METHODS.values()) == [
        func.fillna_value, func.fillna_forward, func.fillna_mean]


def test_package_root_offers_every_operator():
    for name in ALL:
        assert getattr(ostrel, name) is getattr(func, name)
        assert name in ostrel.__all__
    assert ostrel.Factor is Factor


@pytest.mark.parametrize("name, summary", [
    ("as_float", "转为浮点数"),
    ("AS_FLOAT", "转换为浮点数"),
    ("SIGN", "求符号"),
    ("LOG", "自然对数（自然常数e为底的对数）"),
    ("EXP", "自然常数e为底的幂运算"),
    ("EQUAL", "left == right"),
    ("SIGNEDPOWER", "SIGN(x) * (ABS(x) ** e)"),
    ("MIN", "最小值"),
    ("FMIN", "最小值，尽可能忽略nan"),
    ("MAX", "最大值"),
    ("FMAX", "最大值，尽可能忽略nan"),
    ("IF", "条件选择"),
    ("RefFactor", "对因子值在时间序列上进行平移处理的因子类（方向往前）"),
    ("REF", "简单时间序列上的因子平移函数"),
    ("DELTA", "今日与d日前的值的差"),
    ("PCT_CHANGE", "当前值与n日前值的变化率（增长率）"),
    ("cross", "交叉对比函数"),
    ("CROSS", "交叉比较"),
    ("TS_FILLNA", "nan值填充"),
    ("fillna_value", "nan值填充"),
    ("fillna_forward", "向前填充"),
    ("fillna_mean", "滚动均值填充"),
    ("DMA", "动态移动平均, 参数alpha"),
    ("SMA_CN", "简单移动平均"),
    ("EMA_CN", "指数移动平均"),
])
def test_help_texts_open_with_their_summary_line(name, summary):
    doc = getattr(func, name).__doc__
    assert doc.splitlines()[0] == summary
    assert "Parameters\n----------" in doc


def test_arguments_go_by_name_too():
    assert repr(func.REF(factor=C, shift=1)) == "REF(Factor('close'), 1)"
    assert func.MIN(left=1, right=2) == 1
    assert repr(func.TS_FILLNA(factor=C, nv=2, method="MA")) == "fillna_mean(Factor('close'))"
    same(_corvi.dma(s=np.array([1.0, 2.0]), alpha=0.5), [1.0, 1.5])


# ---------------------------------------------------------------- nodes

R3 = func.REF(O, 3)
R2C, R5O = func.REF(C, 2), func.REF(O, 5)
DIVIDE = np.true_divide.__name__

NODES = [
    # (built node, printed form, expr, shift, dependencies)
    (lambda: func.AS_FLOAT(C), "as_float(Factor('close'))", (func.as_float, (C,)), 0, [C]),
    (lambda: func.SIGN(C), "sign(Factor('close'))", (np.sign, (C,)), 0, [C]),
    (lambda: func.LOG(C), "log(Factor('close'))", (np.log, (C,)), 0, [C]),
    (lambda: func.EXP(R3), "exp(REF(Factor('open'), 3))", (np.exp, ((_ref, (O, 3)),)), 3, [O]),
    (lambda: func.ABS(C), "absolute(Factor('close'))", (np.abs, (C,)), 0, [C]),
    (lambda: func.EQUAL(C, 3), "equal(Factor('close'), c)", (np.equal, (C, 3.0)), 0, [C]),
    (lambda: func.EQUAL(3, C), "equal(c, Factor('close'))", (np.equal, (3.0, C)), 0, [C]),
    (lambda: func.SIGNEDPOWER(C, 2),
     "multiply(sign(Factor('close')), power(absolute(Factor('close')), c))",
     (np.multiply, ((np.sign, (C,)), (np.power, ((np.abs, (C,)), 2.0)))), 0, [C, C]),
    (lambda: func.SIGNEDPOWER(C, R3),
     "multiply(shift(sign(Factor('close')), 3), "
     "power(shift(absolute(Factor('close')), 3), REF(Factor('open'), 3)))",
     (np.multiply, ((_shift, ((np.sign, (C,)), 3)),
                    (np.power, ((_shift, ((np.abs, (C,)), 3)), (_ref, (O, 3)))))),
     3, [C, C, O]),
    (lambda: func.MIN(C, 0), "minimum(Factor('close'), c)", (np.minimum, (C, 0.0)), 0, [C]),
    (lambda: func.MIN(0, C), "minimum(c, Factor('close'))", (np.minimum, (0.0, C)), 0, [C]),
    (lambda: func.FMIN(C, O), "fmin(Factor('close'), Factor('open'))", (np.fmin, (C, O)), 0,
     [C, O]),
    (lambda: func.MAX(R2C, R5O),
     "maximum(shift(REF(Factor('close'), 2), 3), REF(Factor('open'), 5))",
     (np.maximum, ((_shift, ((_ref, (C, 2)), 3)), (_ref, (O, 5)))), 5, [C, O]),
    (lambda: func.FMAX(C, 1), "fmax(Factor('close'), c)", (np.fmax, (C, 1.0)), 0, [C]),
    (lambda: func.IF(C > 0, 1, -1), "where(greater(Factor('close'), c), c, c)",
     (np.where, ((np.greater, (C, 0.0)), 1.0, -1.0)), 0, [C]),
    (lambda: func.IF(C > O, H, R3),
     "where(shift(greater(Factor('close'), Factor('open')), 3), shift(Factor('high'), 3), "
     "REF(Factor('open'), 3))",
     (np.where, ((_shift, ((np.greater, (C, O)), 3)), (_shift, (H, 3)), (_ref, (O, 3)))),
     3, [C, O, H, O]),
    (lambda: func.REF(C, 2), "REF(Factor('close'), 2)", (_ref, (C, 2)), 2, [C]),
    (lambda: func.REF(R3, 1), "REF(REF(Factor('open'), 3), 1)", (_ref, ((_ref, (O, 3)), 1)), 4,
     [O]),
    (lambda: func.REF(C, True), "REF(Factor('close'), True)", (_ref, (C, True)), 1, [C]),
    (lambda: func.DELTA(C, 1), "subtract(shift(Factor('close'), 1), REF(Factor('close'), 1))",
     (np.subtract, ((_shift, (C, 1)), (_ref, (C, 1)))), 1, [C, C]),
    (lambda: func.DELTA(C, 0), "subtract(Factor('close'), Factor('close'))",
     (np.subtract, (C, C)), 0, [C, C]),
    (lambda: func.PCT_CHANGE(C, 1),
     f"subtract({DIVIDE}(shift(Factor('close'), 1), REF(Factor('close'), 1)), c)",
     (np.subtract, ((np.true_divide, ((_shift, (C, 1)), (_ref, (C, 1)))), 1.0)), 1, [C, C]),
    (lambda: func.CROSS(C, O), "cross(Factor('close'), Factor('open'))", (func.cross, (C, O)),
     1, [C, O]),
    (lambda: func.CROSS(C, R5O), "cross(shift(Factor('close'), 5), REF(Factor('open'), 5))",
     (func.cross, ((_shift, (C, 5)), (_ref, (O, 5)))), 6, [C, O]),
    (lambda: func.CROSS(0, C), "cross(c, Factor('close'))", (func.cross, (0.0, C)), 1, [C]),
    (lambda: func.TS_FILLNA(C, 0), "fillna_value(Factor('close'))",
     (func.fillna_value, (C, 0)), 0, [C]),
    (lambda: func.TS_FILLNA(R3, 3, "forward"), "fillna_forward(REF(Factor('open'), 3))",
     (func.fillna_forward, ((_ref, (O, 3)), 3)), 3, [O]),
    (lambda: func.TS_FILLNA(C, 5, "MA"), "fillna_mean(Factor('close'))",
     (func.fillna_mean, (C, 5)), 0, [C]),
    (lambda: func.DMA(C, 0.5), "dma(Factor('close'), c)", (_corvi.dma, (C, 0.5)), 0, [C]),
    (lambda: func.DMA(C, "0.5"), "dma(Factor('close'), c)", (_corvi.dma, (C, 0.5)), 0, [C]),
    (lambda: func.DMA(C, R3), "dma_array(shift(Factor('close'), 3), REF(Factor('open'), 3))",
     (_corvi.dma_array, ((_shift, (C, 3)), (_ref, (O, 3)))), 3, [C, O]),
    (lambda: func.SMA_CN(C, 3, 1), "dma(Factor('close'), c)",
     (_corvi.dma, (C, 0.3333333333333333)), 0, [C]),
    (lambda: func.EMA_CN(C, 12), "dma(Factor('close'), c)",
     (_corvi.dma, (C, 0.15384615384615385)), 0, [C]),
    (lambda: func.EMA_CN(C, O), "dma_array(Factor('close'), true_divide(c, add(Factor('open'), c)))"
     .replace("true_divide", DIVIDE),
     (_corvi.dma_array, (C, (np.true_divide, (2.0, (np.add, (O, 1.0)))))), 0, [C, O]),
]


@pytest.mark.parametrize("build, text, expr, shift, deps", NODES)
def test_operator_nodes(build, text, expr, shift, deps):
    node = build()
    assert isinstance(node, AbstractFactor)
    assert printed(node) == text
    assert node.expr == expr
    assert node.shift == shift
    assert node.dependencies == deps


def test_kernels_print_under_their_own_names():
    assert [f.__name__ for f in (func.as_float, func.cross, func.fillna_value,
                                 func.fillna_forward, func.fillna_mean, _corvi.dma,
                                 _corvi.dma_array)] == [
        "as_float", "cross", "fillna_value", "fillna_forward", "fillna_mean", "dma", "dma_array"]


def test_ref_node_members():
    node = func.REF(C, 2)
    assert type(node) is func.RefFactor and type(node).__bases__ == (AbstractFactor,)
    assert node.expr[0] is func.RefFactor._ref
    assert node.dependencies == C.dependencies
    with pytest.raises(AttributeError):
        node.shift = 3


def test_fix_shift_answers_its_node_and_one_more_day():
    inner = func.MIN(C, R3)
    node = FixShift(inner, 1)
    assert isinstance(node, AbstractFactor)
    assert node.expr == inner.expr and node.dependencies == inner.dependencies
    assert node.shift == 4
    # It takes part in the algebra like any node: the other side is aligned to it.
    assert printed(node + C) == "add(minimum(shift(Factor('close'), 3), REF(Factor('open'), 3)), " \
                                "shift(Factor('close'), 4))"


# ---------------------------------------------------------------- plain-value short cuts

N1, N2 = float("nan"), float("nan")
A, B = object(), object()

SHORT_CUTS = [
    # (call, expected, compared by identity)
    (lambda: func.EQUAL(2, 2.0), True, True),
    (lambda: func.EQUAL(1, 2), False, True),
    (lambda: func.EQUAL(N1, 1.0), N1, True),
    (lambda: func.EQUAL(1.0, N2), N2, True),
    (lambda: func.EQUAL(N1, N2), N1, True),
    (lambda: func.MIN(1, 2), 1, False),
    (lambda: func.MIN(2, 1), 1, False),
    (lambda: func.MIN(1, 1.0), 1.0, False),
    (lambda: func.MIN(1, 2.5), 1, False),
    (lambda: func.MIN(N1, 1), N1, True),
    (lambda: func.MIN(1, N1), N1, True),
    (lambda: func.MIN(N1, N2), N1, True),
    (lambda: func.FMIN(N1, 1), 1, False),
    (lambda: func.FMIN(1, N1), 1, False),
    (lambda: func.FMIN(N1, N2), N2, True),
    (lambda: func.MAX(N1, 1), N1, True),
    (lambda: func.MAX(N1, N2), N1, True),
    (lambda: func.MAX(3, 2), 3, False),
    (lambda: func.FMAX(1, N1), 1, False),
    (lambda: func.FMAX(N1, N2), N2, True),
    (lambda: func.IF(True, A, B), A, True),
    (lambda: func.IF(0, A, B), B, True),
    (lambda: func.IF(None, A, B), B, True),
    (lambda: func.IF(1, C, 0), C, True),
    (lambda: func.IF(True, "a", 1), "a", False),
    (lambda: func.REF(C, 0), C, True),
    (lambda: func.REF(5, 0), 5, False),
    (lambda: func.DELTA(5, 0), 0, False),
    (lambda: func.PCT_CHANGE(5, 0), 0.0, False),
    (lambda: func.ABS(-3), 3, False),
]


@pytest.mark.parametrize("call, expected, identical", SHORT_CUTS)
def test_plain_values_are_answered_at_once(call, expected, identical):
    got = call()
    if identical:
        assert got is expected
    else:
        assert got == expected and type(got) is type(expected)


def test_max_of_equal_zeros_is_the_right_one():
    assert math.copysign(1.0, func.MAX(0.0, -0.0)) == -1.0


# ---------------------------------------------------------------- errors

ERRORS = [
    # (call, error type, exact message or None for "any")
    (lambda: func.SIGN(5), AssertionError, "factor expected as the operand of sign, got 5 (int)"),
    (lambda: func.LOG(1.0), AssertionError,
     "factor expected as the operand of log, got 1.0 (float)"),
    (lambda: func.AS_FLOAT(0), AssertionError,
     "factor expected as the operand of as_float, got 0 (int)"),
    (lambda: func.SIGNEDPOWER(5, 2), AssertionError,
     "factor expected as the operand of sign, got 5 (int)"),
    (lambda: func.REF(C, -1), AssertionError,
     "REF: shift should be an int of at least 0, got -1 (int)"),
    (lambda: func.REF(C, 1.5), AssertionError,
     "REF: shift should be an int of at least 0, got 1.5 (float)"),
    (lambda: func.REF(C, np.array([1, 2])), AssertionError,
     "REF: shift should be an int of at least 0, got array([1, 2]) (ndarray)"),
    (lambda: func.REF(5, 1), AssertionError, "factor expected as the operand of REF, got 5 (int)"),
    (lambda: func.DELTA(5, 1), AssertionError,
     "factor expected as the operand of REF, got 5 (int)"),
    (lambda: func.REF(C, None), AssertionError,
     "REF: shift should be an int of at least 0, got None (NoneType)"),
    (lambda: func.TS_FILLNA(C, 3, "ma"), ValueError,
     "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ma"),
    (lambda: func.TS_FILLNA(C, 3, "ffill"), ValueError,
     "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ffill"),
    # A method no table can hold is no method of it: the same refusal.
    (lambda: func.TS_FILLNA(C, 3, ["forward"]), ValueError,
     "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ['forward']"),
    (lambda: func.TS_FILLNA(C, 3, {"MA": 1}), ValueError,
     "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got {'MA': 1}"),
    (lambda: func.TS_FILLNA(C, 3, np.array(["value"])), ValueError,
     "TS_FILLNA: method should be one of ['value', 'forward', 'MA'], got ['value']"),
    (lambda: func.TS_FILLNA(C, 0, "forward"), ValueError,
     "TS_FILLNA: nv should be an int greater than 0, got 0"),
    (lambda: func.TS_FILLNA(C, 2.0, "MA"), ValueError,
     "TS_FILLNA: nv should be an int greater than 0, got 2.0"),
    (lambda: func.TS_FILLNA(C, np.float64(2.0), "forward"), ValueError,
     "TS_FILLNA: nv should be an int greater than 0, got 2.0"),
    (lambda: func.TS_FILLNA(5, 1), AssertionError,
     "factor expected as the operand of fillna_value, got 5 (int)"),
    (lambda: func.CROSS(3, 4), OstrelUserException,
     "CROSS: at least one factor expected, got two number: 3 4"),
    (lambda: func.CROSS(1.5, np.array([1, 2])), OstrelUserException,
     "CROSS: at least one factor expected, got two number: 1.5 [1 2]"),
    (lambda: func.SMA_CN(C, 0, 1), ValueError,
     "SMA_CN: N should be a period of at least 1, got 0 (int)"),
    (lambda: func.EMA_CN(C, -1), ValueError,
     "EMA_CN: N should be a period of at least 1, got -1 (int)"),
    (lambda: func.DMA(C, "abc"), ValueError, None),
    (lambda: func.DMA(C, np.array([0.1, 0.2])), TypeError, None),
    (lambda: func.DMA(1, 0.5), AssertionError,
     "dma: at least one operand should be a factor, got 1 (int), 0.5 (float)"),
    (lambda: func.IF(C > 0, "a", 1), ValueError, "invalid constant value a"),
    (lambda: func.MIN(None, 1), TypeError, None),
    (lambda: func.MIN(np.array([1, 2]), 1), ValueError, None),
    (lambda: func.EQUAL(np.array([1, 2]), 3), ValueError, None),
    (lambda: func.IF(np.array([1, 2]), 1, 2), ValueError, None),
    (lambda: func.REF(C), TypeError, None),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def run_optimised(code):
    """Runs `code` under `python -O` against the installed package."""
    return subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                          cwd=str(tempfile.gettempdir()))


def test_under_python_O_preconditions_and_the_length_check_of_dma_array_stay():
    result = run_optimised(
        "import numpy as np\n"
        "from ostrel import func, _corvi\n"
        "from ostrel.leaf import Factor\n"
        "for call in (lambda: func.REF(Factor('close'), 1.5), lambda: func.SIGN(5),\n"
        "             lambda: _corvi.dma_array(np.ones(3), np.ones(2))):\n"
        "    try:\n"
        "        call()\n"
        "    except AssertionError as e:\n"
        "        print('refused', repr(str(e)))\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused 'REF: shift should be an int of at least 0, got 1.5 (float)'",
        "refused 'factor expected as the operand of sign, got 5 (int)'",
        "refused 'dma_array: s and alpha should have the same length, got 3 and 2'"]


# ---------------------------------------------------------------- dynamic moving average kernels

def dma_loop(x, alpha):
    """The recursion written out; Python floats round each step as the kernel must."""
    y = [x[0]] if len(x) else []
    keep = 1.0 - alpha
    for v in x[1:]:
        y.append(alpha * v + keep * y[-1])
    return np.array(y, dtype=float)


def dma_array_loop(x, alpha):
    y = [x[0]] if len(x) else []
    for v, a in zip(x[1:], alpha[1:]):
        y.append(a * v + (1.0 - a) * y[-1])
    return np.array(y, dtype=float)


@pytest.mark.parametrize("x, alpha, expected", [
    ([1, 2, 3], 0.5, [1, 1.5, 2.25]),
    ([10, 20, 30, 40], 0.2, [10, 12, 15.6, 20.48]),
    ([7], 0.3, [7]),
    ([7], nan, [7]),
    ([3, 1, 4, 1, 5], 1.0, [3, 1, 4, 1, 5]),
    ([3, 1, 4, 1, 5], 0.0, [3, 3, 3, 3, 3]),
    ([1, nan, 3], 0.5, [1, nan, nan]),
    ([1, nan, 3], 1.0, [1, nan, nan]),
    ([nan, 1, 2], 0.5, [nan, nan, nan]),
    ([1, np.inf, 3], 1.0, [1, np.inf, nan]),
    ([1, 2, 3], 1.5, [1, 2.5, 3.25]),
])
def test_dma(x, alpha, expected):
    same(_corvi.dma(np.array(x, dtype=float), alpha), expected)


def test_dma_of_nothing_is_an_empty_float64_array():
    out = _corvi.dma(np.array([], dtype=float), 0.5)
    assert out.dtype == np.float64 and out.shape == (0,)
    assert _corvi.dma_array(np.array([]), np.array([])).shape == (0,)


def test_dma_array_ignores_the_first_weight():
    same(_corvi.dma_array(np.array([1.0, 2, 3]), np.array([9.0, 0.5, 0.5])), [1, 1.5, 2.25])
    same(_corvi.dma_array(np.array([1.0, 2, 3]), np.array([0.5, nan, 0.5])), [1, nan, nan])


def test_recursions_match_the_loop_bit_for_bit_on_strided_read_only_input():
    rng = np.random.default_rng(7)
    base = rng.normal(100, 5, 4001)
    x = base[::2]  # a strided view
    x.flags.writeable = False
    weights = rng.uniform(0, 1, len(base))[::2]
    weights.flags.writeable = False
    for alpha in (2 / 13, 1 / 3, 0.9):
        assert np.array_equal(_corvi.dma(x, alpha), dma_loop(list(x), alpha))
    assert np.array_equal(_corvi.dma_array(x, weights), dma_array_loop(list(x), list(weights)))
    assert np.array_equal(base[::2], x)


def test_dma_matches_pandas_ewm_without_adjustment():
    x = np.random.default_rng(1).normal(0, 1, 500)
    same(_corvi.dma(x, 2 / 13), pd.Series(x).ewm(alpha=2 / 13, adjust=False).mean())


def test_dma_takes_a_series_by_position():
    s = pd.Series([1.0, 2.0, 3.0], index=[2, 0, 1])
    same(_corvi.dma(s, 0.5), [1, 1.5, 2.25])
    same(_corvi.dma_array(s, pd.Series([0.0, 0.5, 0.5], index=[9, 8, 7])), [1, 1.5, 2.25])


REFUSED = [
    ([1.0, 2.0], TypeError),
    (None, TypeError),
    (np.array([1, 2, 3]), TypeError),
    (np.array([True, False]), TypeError),
    (np.array([1.0, 2.0], dtype=np.float32), TypeError),
    (np.array([1.0, 2.0]).astype(">f8"), TypeError),
    (np.ones((2, 2)), ValueError),
    (np.float64(1.0), TypeError),
]


@pytest.mark.parametrize("bad, error", REFUSED)
def test_dma_kernels_refuse_anything_but_one_dimensional_float64(bad, error):
    good = np.ones(2)
    with pytest.raises(error):
        _corvi.dma(bad, 0.5)
    with pytest.raises(error):
        _corvi.dma_array(bad, good)
    with pytest.raises(error):
        _corvi.dma_array(good, bad)


@pytest.mark.parametrize("alpha, error", [("0.5", TypeError), (None, TypeError)])
def test_dma_refuses_a_weight_that_is_not_a_number(alpha, error):
    with pytest.raises(error):
        _corvi.dma(np.ones(3), alpha)


def test_dma_array_refuses_different_lengths_naming_both():
    with pytest.raises(AssertionError) as info:
        _corvi.dma_array(np.ones(3), np.ones(2))
    assert str(info.value) == "dma_array: s and alpha should have the same length, got 3 and 2"


# ---------------------------------------------------------------- crossing kernel

def arr(*values, dtype=float):
    return np.array(values, dtype=dtype)


@pytest.mark.parametrize("s1, s2, expected", [
    (arr(1, 2, 3, 2, 4), arr(2, 2, 2, 2, 2), [False, True, False, True]),
    (arr(1, 3, 1, 3), 2.0, [True, False, True]),
    (2.0, arr(1, 3, 1, 3), [False, True, False]),
    (arr(1, 3), 2, [True]),
    (arr(5), 2.0, []),
    (arr(), 2.0, []),
    (arr(1, nan, 3), 2.0, [False, False]),
    (arr(nan, 3), 2.0, [False]),
    (arr(1, 3), arr(2, nan), [False]),
    (arr(False, True, False, True, dtype=bool), 0.5, [True, False, True]),
    (arr(-1, 1, dtype=np.int64), arr(0, 0, dtype=np.uint64), [True]),
    (pd.Series([1.0, 3.0], index=[5, 4]), pd.Series([2.0, 2.0], index=[4, 5]), [True]),
])
def test_cross(s1, s2, expected):
    out = func.cross(s1, s2)
    assert out.dtype == np.bool_
    assert out.tolist() == expected


def test_cross_matches_numpy_on_random_series():
    rng = np.random.default_rng(3)
    a, b = rng.integers(0, 4, 300).astype(float), rng.integers(0, 4, 300).astype(float)
    a[::17] = nan
    assert np.array_equal(func.cross(a, b), (a[1:] > b[1:]) & (a[:-1] <= b[:-1]))


@pytest.mark.parametrize("s1, s2, error", [
    (1.0, 2.0, TypeError),
    (arr(1, 2, 3), arr(1, 2), ValueError),
    (arr(1, 2), "a", TypeError),
])
def test_cross_refusals(s1, s2, error):
    with pytest.raises(error):
        func.cross(s1, s2)


# ---------------------------------------------------------------- fill kernels

@pytest.mark.parametrize("kernel, x, n, expected", [
    (func.fillna_value, [nan, 1, nan], 0, [0, 1, 0]),
    (func.fillna_value, [nan, np.inf, nan], -1.5, [-1.5, np.inf, -1.5]),
    (func.fillna_forward, [1, nan, nan, nan, 5, nan], 2, [1, 1, 1, nan, 5, 5]),
    (func.fillna_forward, [nan, nan, 3], 1, [nan, nan, 3]),
    (func.fillna_forward, [nan, nan, 3], 100, [nan, nan, 3]),
    (func.fillna_forward, [2, nan, 4, nan, nan], 1, [2, 2, 4, 4, nan]),
    (func.fillna_forward, [nan, 2, nan, nan], 5, [nan, 2, 2, 2]),
    (func.fillna_mean, [1, 2, nan, 4, nan, nan], 3, [1, 2, 1.5, 4, 4, 4]),
    (func.fillna_mean, [nan, nan, nan, 1], 2, [nan, nan, nan, 1]),
    (func.fillna_mean, [1, nan, nan, nan], 2, [1, 1, nan, nan]),
    (func.fillna_mean, [nan, 5], 1, [nan, 5]),
])
def test_fill_kernels(kernel, x, n, expected):
    x = np.array(x, dtype=float)
    x.flags.writeable = False
    before = x.copy()
    out = kernel(x, n)
    same(out, expected)
    assert out is not x and np.array_equal(x, before, equal_nan=True)


@pytest.mark.parametrize("kernel, x, n", [
    (func.fillna_forward, [1.0, 2.0, 3.0], 1),
    (func.fillna_mean, [nan, 1.0, 2.0], 2),
    (func.fillna_mean, [1.0, nan], 3),
    (func.fillna_mean, [], 2),
    (func.fillna_forward, [True, False], 1),
    (func.fillna_mean, [1, 2], 1),
])
def test_fill_kernels_return_their_input_when_nothing_is_filled(kernel, x, n):
    x = np.array(x)
    assert kernel(x, n) is x


def test_fillna_value_always_makes_a_new_array_of_the_same_type():
    for x in (np.array([1.0, 2.0]), np.array([True, False]), np.array([1, 2], dtype=np.int32)):
        out = func.fillna_value(x, 0)
        assert out is not x and out.dtype == x.dtype and np.array_equal(out, x)
    x32 = np.array([nan, 1], dtype=np.float32)
    assert func.fillna_value(x32, 2.5).dtype == np.float32


def fillna_mean_reference(s, n):
    """Each NaN from n - 1 on takes the NaN-ignoring mean of its trailing window."""
    out = s.copy()
    if len(s) < n:
        return out
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN windows
        means = np.nanmean(np.lib.stride_tricks.sliding_window_view(s, n), axis=1)
    mask = np.isnan(s[n - 1:])
    out[n - 1:][mask] = means[mask]
    return out


@pytest.mark.parametrize("n", [1, 2, 3, 7, 40])
def test_fill_kernels_agree_with_pandas_and_numpy_on_random_gaps(n):
    rng = np.random.default_rng(n)
    x = rng.normal(0, 1, 2000)
    x[rng.uniform(size=x.size) < 0.3] = nan
    x[100:160] = nan  # one long gap
    same(func.fillna_forward(x, n), pd.Series(x).ffill(limit=n))
    same(func.fillna_mean(x, n), fillna_mean_reference(x, n))
    same(func.fillna_value(x, 9.0), pd.Series(x).fillna(9.0))


# Windows whose sum leaves the range of doubles though their mean does not,
# and windows near the smallest doubles: each filled mean is the one of the
# values scaled by 2^-k, scaled back, to the bit.  A window holding an
# infinity keeps giving it (or NaN for both signs).
@pytest.mark.parametrize("x, n, k", [
    ([1.7e308, 1.7e308, nan, 1], 3, 1000),  # was inf
    ([-1e308, -1.5e308, 1e307, nan, nan], 4, 1000),
    ([1.7e308, -1.7e308, 1.7e308, nan, 1.7e308, 1.6e308, nan], 3, 1000),
    ([np.inf, 1.7e308, 1.7e308, nan], 4, 1000),
    ([np.inf, -np.inf, 1e308, nan], 4, 1000),
    ([3e-300, 1e-300, nan, 2e-300, nan], 3, -990),
])
def test_fillna_mean_at_the_ends_of_the_range_of_doubles(x, n, k):
    x = np.array(x)
    with np.errstate(over="ignore", invalid="ignore"):
        want = func.fillna_mean(x * 2.0**-k, n) * 2.0**k
    got = func.fillna_mean(x, n)
    np.testing.assert_array_equal(got, want)


def test_fillna_mean_of_a_gapped_series_near_the_largest_double():
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, 500) * 1.7e308
    x[rng.uniform(size=x.size) < 0.3] = nan
    want = func.fillna_mean(x * 2.0**-1000, 7) * 2.0**1000
    got = func.fillna_mean(x, 7)
    np.testing.assert_array_equal(got, want)
    assert not np.isinf(got).any()


def test_fill_kernels_refuse_a_bad_count():
    with pytest.raises(ValueError):
        func.fillna_mean(np.array([nan, 1.0]), 0)
    with pytest.raises(TypeError):
        func.fillna_forward(np.array([nan, 1.0]), 1.5)


# ---------------------------------------------------------------- shift and conversion kernels

@pytest.mark.parametrize("n, expected", [
    (2, [1, 2, 3]),
    (1, [1, 2, 3, 4]),
    (5, []),
    (7, []),
    (0, [1, 2, 3, 4, 5]),
    (True, [1, 2, 3, 4]),
])
def test_ref_kernel_drops_the_newest_values_as_a_view(n, expected):
    s = np.array([1.0, 2, 3, 4, 5])
    out = func.RefFactor._ref(s, n)
    assert out.tolist() == expected
    assert len(out) == 0 or np.shares_memory(out, s)


def test_ref_factor_of_zero_keeps_every_value():
    # A plain s[:-0] would slice everything away.
    node = func.RefFactor(C, 0)
    same(evaluate(node, close=[1.0, 2.0, 3.0]), [1, 2, 3])


@pytest.mark.parametrize("x, expected, is_input", [
    (np.array([1.5, nan]), [1.5, nan], True),
    (np.array([True, False]), [1.0, 0.0], False),
    (np.array([3, -2], dtype=np.int64), [3.0, -2.0], False),
    (pd.Series([1.0, 2.0]), [1.0, 2.0], True),
])
def test_as_float(x, expected, is_input):
    out = func.as_float(x)
    assert (out is x) == is_input
    assert out.dtype == np.float64
    same(out, expected)


def test_as_float_needs_an_element_type():
    with pytest.raises(AttributeError):
        func.as_float([1, 2])


# ---------------------------------------------------------------- operators on one instrument

CLOSE = [10.0, 11.0, 13.0, 12.0]


@pytest.mark.parametrize("build, data, expected", [
    (lambda: func.REF(C, 1), {"close": CLOSE}, [nan, 10, 11, 13]),
    (lambda: func.DELAY(C, 2), {"close": CLOSE}, [nan, nan, 10, 11]),
    (lambda: func.DELTA(C, 1), {"close": CLOSE}, [nan, 1, 2, -1]),
    (lambda: func.PCT_CHANGE(C, 1), {"close": CLOSE}, [nan, 0.1, 2 / 11, -1 / 13]),
    (lambda: func.DELTA(C, 0), {"close": [1.0, nan, 3.0]}, [0, nan, 0]),
    (lambda: func.SIGNEDPOWER(C, 0.5), {"close": [-4.0, 0.0, 9.0]}, [-2, 0, 3]),
    (lambda: func.SIGNEDPOWER(C, -1), {"close": [-4.0, 0.0, 2.0]}, [-0.25, nan, 0.5]),
    (lambda: func.SIGNEDPOWER(C, 0), {"close": [-4.0, 0.0, 2.0]}, [-1, 0, 1]),
    (lambda: func.SIGNEDPOWER(C, func.REF(O, 1)),
     {"close": [-4.0, -4.0, 9.0], "open": [1.0, 0.5, 0.5]}, [nan, -4, 3]),
    (lambda: func.SIGN(C), {"close": [-2.0, 0.0, 3.0, nan]}, [-1, 0, 1, nan]),
    (lambda: func.AS_FLOAT(C > 0), {"close": [-2.0, 0.0, 3.0, nan]}, [0, 0, 1, 0]),
    (lambda: func.EQUAL(C, 3), {"close": [3.0, 2.0, nan]}, [1, 0, 0]),
    (lambda: func.MIN(C, O), {"close": [1.0, nan, 5.0], "open": [2.0, 1.0, nan]}, [1, nan, nan]),
    (lambda: func.FMIN(C, O), {"close": [1.0, nan, 5.0], "open": [2.0, 1.0, nan]}, [1, 1, 5]),
    (lambda: func.FMAX(C, O), {"close": [1.0, nan, nan], "open": [2.0, 1.0, nan]}, [2, 1, nan]),
    (lambda: func.IF(C > 0, 1, -1), {"close": [2.0, -1.0, nan]}, [1, -1, -1]),
    (lambda: func.IF(C, 1, -1), {"close": [2.0, 0.0, nan]}, [1, -1, 1]),
    (lambda: func.CROSS(C, O), {"close": [1.0, 3.0, 4.0, 1.0, 5.0],
                                "open": [2.0, 2.0, 2.0, 2.0, 2.0]}, [nan, 1, 0, 0, 1]),
    (lambda: func.CROSS(C, 80), {"close": [70.0, 81.0, 79.0, 90.0]}, [nan, 1, 0, 1]),
    (lambda: func.CROSS(C, func.REF(O, 1)), {"close": [5.0, 1.0, 3.0],
                                             "open": [2.0, 2.0, 2.0]}, [nan, nan, 1]),
    (lambda: func.TS_FILLNA(C, 1, "forward"), {"close": [1.0, nan, nan, 4.0]}, [1, 1, nan, 4]),
    (lambda: func.TS_FILLNA(func.REF(C, 1), 0), {"close": [nan, 2.0, nan]}, [nan, 0, 2]),
    (lambda: func.DMA(C, 0.5), {"close": [1.0, 2.0, 3.0]}, [1, 1.5, 2.25]),
    (lambda: func.DMA(C, func.REF(O, 1)), {"close": [9.0, 1.0, 2.0, 3.0],
                                           "open": [0.5, 0.5, 0.5, 0.0]},
     [nan, 1, 1.5, 2.25]),
    (lambda: func.EMA_CN(C, 3), {"close": [1.0, 2.0, 3.0]}, [1, 1.5, 2.25]),
    (lambda: func.SMA_CN(C, 4, 2), {"close": [1.0, 2.0, 3.0]}, [1, 1.5, 2.25]),
])
def test_operators_on_one_instrument(build, data, expected):
    same(evaluate(build(), **data), expected)


def test_dma_over_a_comparison_fails_when_evaluated_not_when_built():
    node = func.DMA(C > O, 0.5)
    with pytest.raises(TypeError):
        evaluate(node, close=[1.0, 2.0], open=[2.0, 1.0])
