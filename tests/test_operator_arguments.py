"""Operators refuse wrong arguments when they are called, with a message that
names the operator (or the node's callable), the argument and the value."""

import numpy as np
import pytest

from ostrel import (BOTTOM, CORRELATION, CS_FILLNA, CS_REGRESSION_RESIDUAL, CS_ZSCORE, DELTA,
                   DEMEAN, DMA, EMA_CN, EVERY, FIX, IF, INDUSTRY_NEUTRALIZE, MA, QUANTILE, RANK,
                   REF, SCALE, SIGN, SMA_CN, TOP, TS_ARGMAX, TS_RANK, TS_REGRESSION, Factor)
from ostrel import _corvi
from ostrel import indicators as ind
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
    # windows no count holds
    (lambda: MA(close, 2**63), ValueError,
     ["MA: window should be an int of at most 9223372036854775807", "9223372036854775808 (int)"]),
    (lambda: TS_RANK(close, -2**64), ValueError, ["TS_RANK: window", "at least 1"]),
    (lambda: CORRELATION(close, close, 2**63), ValueError, ["CORRELATION: window", "at most"]),
    (lambda: EVERY(close, 2**70), ValueError, ["EVERY: window", str(2**70)]),
    # rolling inputs: the nodes' assertions
    (lambda: MA(3.0, 5), AssertionError, ["factor expected", "ma", "3.0 (float)"]),
    (lambda: CORRELATION(close, 2.0, 5), AssertionError, ["input 2 of correlation", "2.0"]),
    # element-wise and time-shift operators
    (lambda: SIGN(5), AssertionError, ["factor expected", "sign", "5 (int)"]),
    (lambda: REF(close, -1), AssertionError, ["REF: shift", "-1 (int)"]),
    (lambda: REF(close, 1.5), AssertionError, ["REF: shift", "1.5 (float)"]),
    (lambda: REF(close, 2**63), AssertionError,
     ["REF: shift should be an int of at most 9223372036854775807", "9223372036854775808 (int)"]),
    (lambda: DELTA(close, 2**63), AssertionError, ["REF: shift", "9223372036854775808 (int)"]),
    (lambda: REF("close", 1), AssertionError, ["factor expected", "REF", "'close' (str)"]),
    (lambda: DMA(close, "x"), ValueError, ["DMA: alpha", "'x' (str)"]),
    (lambda: DMA(close, [0.1, 0.2]), TypeError, ["DMA: alpha", "[0.1, 0.2] (list)"]),
    (lambda: DMA(1, 0.5), AssertionError, ["dma", "at least one operand", "1 (int)"]),
    # recursive averages: weights outside 0..1 grow without bound
    (lambda: DMA(close, -1), ValueError,
     ["DMA: alpha should be a weight from 0 to 1 or a factor", "-1 (int)"]),
    (lambda: DMA(close, 1.5), ValueError, ["DMA: alpha", "1.5 (float)"]),
    (lambda: DMA(close, "2"), ValueError, ["DMA: alpha", "'2' (str)"]),
    (lambda: DMA(close, float("nan")), ValueError, ["DMA: alpha", "nan (float)"]),
    (lambda: EMA_CN(close, 0), ValueError, ["EMA_CN: N should be a period of at least 1", "0 (int)"]),
    (lambda: EMA_CN(close, -1), ValueError, ["EMA_CN: N", "-1 (int)"]),
    (lambda: EMA_CN(close, 0.5), ValueError, ["EMA_CN: N", "0.5 (float)"]),
    (lambda: EMA_CN(close, None), TypeError, ["EMA_CN: N should be a number or a factor", "None"]),
    (lambda: SMA_CN(close, 0, 1), ValueError, ["SMA_CN: N should be a period of at least 1", "0"]),
    (lambda: SMA_CN(close, -3, 1), ValueError, ["SMA_CN: N", "-3 (int)"]),
    (lambda: SMA_CN(close, 3, 0), ValueError,
     ["SMA_CN: M should be a weight from 1 to N", "0 (int) with N 3 (int)"]),
    (lambda: SMA_CN(close, 3, 4), ValueError, ["SMA_CN: M", "4 (int) with N 3 (int)"]),
    (lambda: SMA_CN(close, close, 0), ValueError, ["SMA_CN: M", "0 (int)"]),
    (lambda: SMA_CN(close, "3", 1), TypeError, ["SMA_CN: N", "'3' (str)"]),
    # ... and the indicators built on them refuse the same way
    (lambda: ind.MACD(SHORT=-3), ValueError, ["EMA_CN: N", "-3 (int)"]),
    (lambda: ind.MACD(M=-1), ValueError, ["EMA_CN: N", "-1 (int)"]),
    (lambda: ind.KDJ(M1=-3), ValueError, ["EMA_CN: N", "-7 (int)"]),  # 2 * M1 - 1
    (lambda: ind.KDJ(M1=0), ValueError, ["EMA_CN: N", "-1 (int)"]),
    (lambda: ind.KDJ(M2=0), ValueError, ["EMA_CN: N", "-1 (int)"]),
    (lambda: ind.MARSI(N=0), ValueError, ["SMA_CN: N", "0 (int)"]),
    (lambda: ind.LWR(M1=-3), ValueError, ["SMA_CN: N", "-3 (int)"]),
    (lambda: ind.LWR(M2=0), ValueError, ["SMA_CN: N", "0 (int)"]),
    (lambda: ind.TRIX(M1=0), ValueError, ["EMA_CN: N", "0 (int)"]),
    (lambda: ind.CYF(N=-5), ValueError, ["EMA_CN: N", "-5 (int)"]),
    (lambda: ind.CYR(N=0), ValueError, ["EMA_CN: N", "0 (int)"]),
    (lambda: ind.SKD(M=-2), ValueError, ["EMA_CN: N", "-2 (int)"]),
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
    lambda: MA(close, 2**63 - 1),
    lambda: REF(close, 2**62),
    # the ends of the recursive averages' ranges, and weights given as factors
    lambda: DMA(close, 0),
    lambda: DMA(close, 1),
    lambda: DMA(close, np.float32(0.25)),
    lambda: DMA(close, close * 3),  # a factor's weight is its own affair
    lambda: EMA_CN(close, 1),
    lambda: EMA_CN(close, 2.5),
    lambda: EMA_CN(close, float("inf")),
    lambda: EMA_CN(close, close),
    lambda: SMA_CN(close, 1, 1),
    lambda: SMA_CN(close, 5, 5),
    lambda: SMA_CN(close, 5.5, 1.5),
    lambda: SMA_CN(close, close, 1),
    lambda: SMA_CN(close, 3, IF(close > 0, 1, 2)),
    lambda: ind.KDJ(M1=1, M2=1),
    lambda: ind.MACD(SHORT=1, LONG=1, M=1),
    lambda: ind.MCST(),
    lambda: ind.FSL(),
])
def test_right_arguments_of_other_types_still_build(call):
    assert call() is not None
