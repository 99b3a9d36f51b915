"""The rolling nodes and operators of ostrel.rolling, and rolling_window."""

import numpy as np
import pytest
import velmio

import ostrel
from ostrel import rolling
from ostrel.engine_v2 import execute_factor
from ostrel.interface import BinaryCombinedFactor, ShiftedFactor
from ostrel.leaf import Factor
from ostrel.utils import rolling_window

ALL = ["COUNT", "TS_RANK", "EVERY", "PRODUCT", "COV", "COVARIANCE", "TS_REGRESSION", "TS_ZSCORE",
       "TS_SKEW", "TS_KURT", "AVEDEV", "TS_ARGMAX", "TS_ARGMIN", "CORR", "CORRELATION", "MA",
       "EMA", "WMA", "SMA", "STD", "STDDEV", "VAR", "DECAY_LINEAR", "SLOPE", "SUM", "TS_MIN",
       "TS_MAX", "HHV", "LLV"]

ONE_INPUT = {"MA": "ma", "EMA": "ema", "WMA": "wma", "SUM": "sum", "PRODUCT": "product",
             "COUNT": "count", "VAR": "var", "STD": "std", "AVEDEV": "avedev",
             "TS_ZSCORE": "zscore", "TS_SKEW": "skew", "TS_KURT": "kurt", "TS_MAX": "ts_max",
             "TS_MIN": "ts_min", "TS_ARGMAX": "ts_argmax", "TS_ARGMIN": "ts_argmin",
             "TS_RANK": "ts_rank", "SLOPE": "slope"}


@pytest.fixture
def close():
    return Factor("close")


@pytest.fixture
def volume():
    return Factor("volume")


def evaluate(tree, values):
    """What the engine does with a tree, for one instrument: leaves become
    their values, pairs call their function on their evaluated arguments."""
    if isinstance(tree, tuple) and len(tree) == 2 and callable(tree[0]):
        return tree[0](*(evaluate(arg, values) for arg in tree[1]))
    if isinstance(tree, ostrel.interface.LeafFactor):
        return values[tree.name]
    return tree


def test_module_lists_exactly_its_operators():
    assert rolling.__all__ == ALL
    namespace = {}
    exec("from ostrel.rolling import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)


def test_package_root_offers_the_operators():
    for name in ALL:
        assert getattr(ostrel, name) is getattr(rolling, name)
    assert set(ALL) <= set(ostrel.__all__)


@pytest.mark.parametrize("second, first", [
    ("COV", "COVARIANCE"), ("CORR", "CORRELATION"), ("SMA", "MA"), ("DECAY_LINEAR", "WMA"),
    ("STDDEV", "STD"), ("HHV", "TS_MAX"), ("LLV", "TS_MIN"),
])
def test_second_names_are_the_same_functions(second, first):
    assert getattr(rolling, second) is getattr(rolling, first)


@pytest.mark.parametrize("operator, kernel", ONE_INPUT.items())
def test_one_input_operators(operator, kernel, close):
    node = getattr(rolling, operator)(close, 5)
    assert type(node) is rolling.RollingWindowFactor
    assert node.expr == (getattr(rolling, kernel), (close, 5))
    assert node.shift == 4
    assert node.dependencies == [close]
    assert repr(node) == f"{kernel}(Factor('close'), 5)"


@pytest.mark.parametrize("operator, kernel", [("SMA", "ma"), ("DECAY_LINEAR", "wma"),
                                              ("STDDEV", "std"), ("HHV", "ts_max"),
                                              ("LLV", "ts_min")])
def test_second_names_print_as_the_kernel(operator, kernel, close):
    assert repr(getattr(rolling, operator)(close, 5)) == f"{kernel}(Factor('close'), 5)"


@pytest.mark.parametrize("build, shift, text", [
    (lambda c: rolling.MA(rolling.MA(c, 5), 10), 13, "ma(ma(Factor('close'), 5), 10)"),
    (lambda c: rolling.SUM(rolling.MA(c, 5), 3), 6, "sum(ma(Factor('close'), 5), 3)"),
    (lambda c: rolling.STD(c, 1), 0, "std(Factor('close'), 1)"),
    (lambda c: rolling.TS_RANK(-c, 3), 2, "ts_rank(negative(Factor('close')), 3)"),
])
def test_look_back_grows_by_the_window(build, shift, text, close):
    node = build(close)
    assert node.shift == shift
    assert repr(node) == text


def test_window_names(close):
    assert rolling.TS_ARGMAX(close, n=3).expr[1][1] == 3
    assert rolling.TS_ARGMIN(factor=close, n=3).shift == 2
    assert rolling.MA(factor=close, window=3).shift == 2
    with pytest.raises(TypeError):
        rolling.TS_ARGMAX(close, window=3)


@pytest.mark.parametrize("operator, kernel", [("CORRELATION", "correlation"),
                                              ("COVARIANCE", "covariance"),
                                              ("CORR", "correlation"), ("COV", "covariance")])
def test_two_input_operators(operator, kernel, close, volume):
    node = getattr(rolling, operator)(close, volume, 10)
    assert type(node) is rolling.CombinedRollingWindowFactor
    assert node.expr == (getattr(rolling, kernel), (10, close, volume))
    assert node.shift == 9
    assert node.dependencies == [close, volume]
    assert repr(node) == f"{kernel}(Factor('close'), Factor('volume'))"


@pytest.mark.parametrize("operator", ["CORR", "CORRELATION"])
@pytest.mark.parametrize("first, second", [("close", "open"), ("high", "low"), ("close", "volume")])
def test_correlations_of_the_sample_market_lie_within_one(operator, first, second, velmio_store):
    # Rounding took 18 % of these windows of two past 1 (to 1.0000000000000004).
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    dates = velmio.get_trading_dates("1990-01-01", "2100-01-01")
    factor = getattr(rolling, operator)(Factor(first), Factor(second), 2)
    with np.errstate(invalid="ignore"):
        values = execute_factor(factor, codes, dates[1], dates[-1]).to_numpy()
    values = values[~np.isnan(values)]
    assert len(values) > 10000
    assert (np.abs(values) <= 1).all()


def test_regression_takes_x_before_y(close, volume):
    node = rolling.TS_REGRESSION(volume, close, 20)
    assert node._factors == [close, volume]
    assert node.expr == (rolling.regression, (20, close, volume))
    assert node.dependencies == [close, volume]
    node = rolling.TS_REGRESSION(Y=volume, X=close, window=3)
    values = {"close": np.array([1.0, 2.0, 3.0, 4.0]), "volume": np.array([2.0, 4.0, 5.0, 9.0])}
    np.testing.assert_allclose(evaluate(node.expr, values), [1.5, 2.5])


def test_inputs_of_different_look_back_are_aligned(close, volume):
    ma = rolling.MA(close, 5)
    node = rolling.CORRELATION(ma, volume, 10)
    assert node.shift == 13
    assert node._factors[0] is ma
    shifted = node._factors[1]
    assert type(shifted) is ShiftedFactor and shifted._n == 4
    assert node.expr[1][2] == shifted.expr
    assert repr(node) == ("correlation(ma(Factor('close'), 5), "
                          "shift(Factor('volume'), 4))")
    # evaluated on one instrument, both inputs reach the kernel equally long
    values = {"close": np.arange(30.0), "volume": np.arange(30.0) ** 2}
    assert len(evaluate(node.expr, values)) == 30 - node.shift


def test_inputs_of_equal_look_back_stay_unwrapped(close, volume):
    a, b = rolling.MA(close, 5), rolling.SUM(volume, 5)
    node = rolling.COVARIANCE(a, b, 3)
    assert node._factors[0] is a and node._factors[1] is b
    assert node.shift == 6


def test_the_same_input_twice(close):
    node = rolling.CORRELATION(close, close, 5)
    assert node._factors == [close, close]
    assert node.dependencies == [close, close]


def test_every_counts_against_the_window(close):
    node = rolling.EVERY(close, 2)
    assert type(node) is BinaryCombinedFactor
    assert node.expr[0] is np.equal
    count, window = node.expr[1]
    assert count == (rolling.count, (close, 2)) and window == 2.0
    assert node.shift == 1
    result = evaluate(node.expr, {"close": np.array([0.0, 1.5, np.nan, 0.0])})
    np.testing.assert_array_equal(result, [False, True, False])


@pytest.mark.parametrize("build, message", [
    (lambda: rolling.RollingWindowFactor(rolling.ma, 5, 3.0),
     "factor expected as the input of ma, got 3.0 (float)"),
    (lambda: rolling.MA(3.0, 5), "factor expected as the input of ma, got 3.0 (float)"),
    (lambda: rolling.CORRELATION(Factor("close"), 2.0, 5),
     "factor expected as input 2 of correlation, got 2.0 (float)"),
    (lambda: rolling.EVERY("close", 5), "factor expected as the input of count, got 'close' (str)"),
])
def test_an_input_that_is_no_factor_fails_the_assertion(build, message):
    with pytest.raises(AssertionError) as info:
        build()
    assert str(info.value) == message


def test_degenerate_constructions(close):
    with pytest.raises(ValueError):
        rolling.CombinedRollingWindowFactor(rolling.covariance, 5)
    node = rolling.RollingWindowFactor(rolling.ma, None, close)  # the node checks no window...
    with pytest.raises(TypeError):
        node.shift  # ...and fails when the look-back is asked for
    with pytest.raises(TypeError):
        rolling.CORRELATION(close, close, None)


def test_operators_build_new_nodes_each_time(close):
    assert rolling.MA(close, 5) is not rolling.MA(close, 5)


# ---------------------------------------------------------------- rolling_window

def test_window_matrix_rows_are_the_windows():
    x = np.arange(6.0)
    r = rolling_window(x, 3)
    np.testing.assert_array_equal(r, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5]])
    assert r.dtype == x.dtype
    assert np.shares_memory(r, x)
    assert not r.flags.writeable


@pytest.mark.parametrize("x, n, shape", [
    (np.arange(3.0), 3, (1, 3)),
    (np.arange(2.0), 3, (0, 3)),
    (np.array([True, False]), 1, (2, 1)),
])
def test_window_matrix_shapes(x, n, shape):
    r = rolling_window(x, n)
    assert r.shape == shape and r.dtype == x.dtype


def test_window_matrix_refuses_a_window_below_one():
    with pytest.raises(ValueError):
        rolling_window(np.arange(3.0), 0)
