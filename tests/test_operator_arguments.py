"""Operators refuse wrong arguments when they are called, with a message that
names the operator (or the node's callable), the argument and the value."""

import numpy as np
import pytest

from ostrel import (BOTTOM, CORRELATION, CS_FILLNA, CS_REGRESSION_RESIDUAL, CS_ZSCORE, DEMEAN,
                   DMA, EVERY, FIX, INDUSTRY_NEUTRALIZE, MA, QUANTILE, RANK, REF, SCALE, SIGN,
                   TOP, TS_ARGMAX, TS_RANK, TS_REGRESSION, Factor)
from ostrel import _corvi
from ostrel.interface import BinaryCombinedFactor, CombinedFactor, ShiftedFactor

close = Factor("close")

# (call, error type, texts the message must hold)
CASES = [
    # rolling windows: what the kernels would refuse at run time, refused here
    (lambda: MA(close, "5"), TypeError, ["MA: window", "'5' (str)"]),
    (lambda: MA(close, 5.0), TypeError, ["MA: window", "5.0 (float)"]),
    (lambda: MA(close, None), TypeError, ["MA: window", "None"]),
    (lambda: MA(close, 0), ValueError, ["MA: window should be an int of at least 1", "0 (int)"]),
    (lambda: TS_RANK(close, -3), ValueError, ["TS_RANK: window", "-3 (int)"]),
    (lambda: TS_ARGMAX(close, 2.5), TypeError, ["TS_ARGMAX: n", "2.5 (float)"]),
    (lambda: CORRELATION(close, close, "10"), TypeError, ["CORRELATION: window", "'10'"]),
    (lambda: TS_REGRESSION(close, close, 0), ValueError, ["TS_REGRESSION: window", "0"]),
    (lambda: EVERY(close, 0), ValueError, ["EVERY: window", "0 (int)"]),
    # rolling inputs: the nodes' assertions
    (lambda: MA(3.0, 5), AssertionError, ["factor expected", "ma", "3.0 (float)"]),
    (lambda: CORRELATION(close, 2.0, 5), AssertionError, ["input 2 of correlation", "2.0"]),
    # element-wise and time-shift operators
    (lambda: SIGN(5), AssertionError, ["factor expected", "sign", "5 (int)"]),
    (lambda: REF(close, -1), AssertionError, ["REF: shift", "-1 (int)"]),
    (lambda: REF(close, 1.5), AssertionError, ["REF: shift", "1.5 (float)"]),
    (lambda: REF("close", 1), AssertionError, ["factor expected", "REF", "'close' (str)"]),
    (lambda: DMA(close, "x"), ValueError, ["DMA: alpha", "'x' (str)"]),
    (lambda: DMA(close, [0.1, 0.2]), TypeError, ["DMA: alpha", "[0.1, 0.2] (list)"]),
    (lambda: DMA(1, 0.5), AssertionError, ["dma", "at least one operand", "1 (int)"]),
    # cross-sectional operators take factor expressions
    (lambda: RANK(5), TypeError, ["RANK: factor", "5 (int)"]),
    (lambda: SCALE("close"), TypeError, ["SCALE: factor", "'close' (str)"]),
    (lambda: SCALE(close, "x"), TypeError, ["SCALE: to", "'x' (str)"]),
    (lambda: DEMEAN(None), TypeError, ["DEMEAN: factor", "None"]),
    (lambda: CS_ZSCORE(1.0), TypeError, ["CS_ZSCORE: factor", "1.0 (float)"]),
    (lambda: QUANTILE([1, 2]), TypeError, ["QUANTILE: factor", "[1, 2] (list)"]),
    (lambda: TOP(5), TypeError, ["TOP: factor", "5 (int)"]),
    (lambda: TOP(close, "x"), TypeError, ["TOP: threshold", "'x' (str)"]),
    (lambda: BOTTOM(close, None), TypeError, ["BOTTOM: threshold", "None"]),
    (lambda: INDUSTRY_NEUTRALIZE(5), TypeError, ["INDUSTRY_NEUTRALIZE: factor", "5 (int)"]),
    (lambda: INDUSTRY_NEUTRALIZE(close, "SWS"), AssertionError,
     ["INDUSTRY_NEUTRALIZE: source", "'SWS' (str)"]),
    (lambda: CS_FILLNA(close, None), AssertionError, ["CS_FILLNA: source", "None"]),
    (lambda: CS_REGRESSION_RESIDUAL(5, close), TypeError, ["CS_REGRESSION_RESIDUAL: Y", "5"]),
    (lambda: CS_REGRESSION_RESIDUAL(close, close, 5), TypeError,
     ["CS_REGRESSION_RESIDUAL: X", "5 (int)"]),
    # pinning
    (lambda: FIX(3, "000001.XSHE"), TypeError, ["FIX: factor", "3 (int)"]),
    (lambda: FIX(close, 1), TypeError, ["FIX: order_book_id", "1 (int)"]),
    # the node constructors' own preconditions
    (lambda: BinaryCombinedFactor(np.add, 1, 2), AssertionError, ["add", "1 (int), 2 (int)"]),
    (lambda: CombinedFactor(np.where), AssertionError, ["where", "no operand"]),
    (lambda: ShiftedFactor("close", 1), AssertionError, ["shift", "'close' (str)"]),
    (lambda: _corvi.dma_array(np.ones(3), np.ones(2)), AssertionError,
     ["dma_array", "same length", "3 and 2"]),
]


@pytest.mark.parametrize("call, error, texts", CASES)
def test_wrong_arguments_are_named(call, error, texts, capsys):
    with pytest.raises(error) as info:
        call()
    for text in texts:
        assert text in str(info.value)


def test_a_long_value_is_shortened_in_the_message():
    with pytest.raises(TypeError) as info:
        RANK(list(range(1000)))
    assert len(str(info.value)) < 150 and str(info.value).endswith("... (list)")


@pytest.mark.parametrize("call", [
    lambda: MA(close, np.int64(5)),
    lambda: MA(close, True),  # a bool is an int of 1, as for the kernels
    lambda: CORRELATION(close, close, np.int32(3)),
    lambda: TOP(close, np.float32(2.5)),
    lambda: SCALE(close, 0.5),
    lambda: DMA(close, "0.5"),  # a text holding a number, as float() reads it
    lambda: FIX(close, np.str_("000001.XSHE")),
])
def test_right_arguments_of_other_types_still_build(call):
    assert call() is not None
