"""The formulaic alpha library: its names, its lookups, and the 101 alpha
expressions against their formulas written in Python."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ostrel.kestrin as kestrin
from ostrel import (ABS, AS_FLOAT, CORRELATION, COVARIANCE, DECAY_LINEAR, DELAY, DELTA, EQUAL,
                    IF, INDUSTRY_NEUTRALIZE, LOG, MA, MAX, MIN, PRODUCT, RANK, SCALE, SIGN,
                    SIGNEDPOWER, STDDEV, SUM, TS_ARGMAX, TS_ARGMIN, TS_MAX, TS_MIN, TS_RANK,
                    Fundamentals, Pricing)
from ostrel.cross_sectional import CrossSectionalFactor
from ostrel.interface import LeafFactor
from ostrel.kestrin import ADV, ALPHA_, ALPHAS, CAP, CLOSE, HIGH, LOW, OPEN, RETURNS, VOLUME, VWAP
from ostrel.utils import get_leaves

NOTICE = ">>> industry nuetralize with source = citics 2019"


# ---------------------------------------------------------------- names and lookups


def test_module_binds_its_names_in_set_up_order():
    names = list(vars(kestrin))
    alphas = [f"alpha{k:03}" for k in range(1, 102)]
    assert names[-101:] == alphas
    own = ["__all__", "OPEN", "CLOSE", "LOW", "HIGH", "VOLUME", "RETURNS", "CAP", "VWAP",
           "ADV", "ALPHA_", "ALPHAS"]
    assert [n for n in names if n in own] == own
    assert names.index("VWAP") < names.index("ADV") < names.index("alpha001")
    # Package names come in before the module's own, and none of those holds "alpha".
    assert names.index("RANK") < names.index("__all__")
    assert not [n for n in names[:-101] if "alpha" in n]
    assert kestrin.__all__ == ["ALPHA_", "ALPHAS"]


def test_shared_series_are_the_catalogue_leaves():
    assert OPEN is Pricing.open and CLOSE is Pricing.close and LOW is Pricing.low
    assert HIGH is Pricing.high and VOLUME is Pricing.volume
    assert CAP is Fundamentals.market_cap
    assert RETURNS.shift == 1
    assert RETURNS.dependencies == [CLOSE, CLOSE, CLOSE]
    assert VWAP.shift == 0
    assert VWAP.dependencies == [Pricing.total_turnover, Pricing.volume]
    assert VWAP.dependencies[1] is VOLUME


@pytest.mark.parametrize("n, shift", [(1, 0), (20, 19), (180, 179)])
def test_adv_is_a_new_moving_average_of_volume(n, shift):
    node = ADV(n)
    assert node.shift == shift
    assert tree(node) == tree(MA(VOLUME, n))
    assert ADV(n) is not node


def test_adv_reads_ma_and_volume_when_called(monkeypatch):
    monkeypatch.setattr(kestrin, "MA", lambda factor, n: ("MA", factor, n))
    monkeypatch.setattr(kestrin, "VOLUME", "volume series")
    assert ADV(5) == ("MA", "volume series", 5)


@pytest.mark.parametrize("n, name", [
    (1, "alpha001"), (42, "alpha042"), (100, "alpha100"), (101, "alpha101"),
    (np.int64(7), "alpha007"), (True, "alpha001"),
])
def test_alpha_by_number(n, name):
    assert ALPHA_(n) is getattr(kestrin, name)


@pytest.mark.parametrize("n", [0, 102, 1000, -1, 1.5])
def test_a_number_that_names_no_alpha_gives_none(n):
    assert ALPHA_(n) is None


@pytest.mark.parametrize("text", ["1", "001", "alpha001", ""])
def test_alpha_by_text_is_refused(text):
    # "{:03}" would pad the text on the right: "1" would find alpha100.
    with pytest.raises(ValueError, match="expected the alpha's number"):
        ALPHA_(text)


def test_all_alphas_in_number_order():
    alphas = ALPHAS()
    assert list(alphas) == [f"WorldQuant_alpha{k:03}" for k in range(1, 102)]
    assert all(alphas[f"WorldQuant_alpha{k:03}"] is ALPHA_(k) for k in range(1, 102))
    again = ALPHAS()
    assert again == alphas and again is not alphas


def test_lookups_see_names_bound_after_set_up(monkeypatch):
    extra = object()
    monkeypatch.setattr(kestrin, "alpha102", extra, raising=False)
    monkeypatch.setattr(kestrin, "my_alpha", extra, raising=False)
    for other_case in ("Alpha_x", "ALPHA_X"):
        monkeypatch.setattr(kestrin, other_case, extra, raising=False)
    assert ALPHA_(102) is extra
    assert list(ALPHAS())[-2:] == ["WorldQuant_alpha102", "WorldQuant_my_alpha"]
    assert len(ALPHAS()) == 103


# ---------------------------------------------------------------- the 101 alphas


def tree(node):
    """A node's evaluation tree as nested tuples that compare with ==: callables
    by name, numbers with their type, leaves by field name, cross-sectional
    nodes by kernel, arguments and operand tree."""

    def walk(x):
        if isinstance(x, CrossSectionalFactor):
            return ("cross-sectional", x._func.__name__, walk(x._factor.expr), x._args,
                    sorted(x._kwargs.items()))
        if isinstance(x, LeafFactor):
            return ("leaf", x.name)
        if isinstance(x, tuple) and len(x) == 2 and callable(x[0]):
            return (x[0].__name__, tuple(walk(a) for a in x[1]))
        if isinstance(x, (bool, int, float)):
            return (type(x).__name__, x)
        raise TypeError(f"unexpected tree element {x!r}")

    return walk(node.expr)


# Each alpha as the Python statement it stands for.  `==` between factors is
# the identity test, so equality is written EQUAL(a, b).
FORMULAS = {
    1: lambda: RANK(TS_ARGMAX(SIGNEDPOWER(IF(RETURNS < 0, STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5,
    2: lambda: -1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK((CLOSE - OPEN) / OPEN), 6),
    3: lambda: -1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10),
    4: lambda: -1 * TS_RANK(RANK(LOW), 9),
    5: lambda: RANK(OPEN - (SUM(VWAP, 10) / 10)) * (-1 * ABS(RANK(CLOSE - VWAP))),
    6: lambda: -1 * CORRELATION(OPEN, VOLUME, 10),
    7: lambda: IF(ADV(20) < VOLUME, (-1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60)) * SIGN(DELTA(CLOSE, 7)), -1),
    8: lambda: -1 * RANK((SUM(OPEN, 5) * SUM(RETURNS, 5)) - DELAY(SUM(OPEN, 5) * SUM(RETURNS, 5), 10)),
    9: lambda: IF(0 < TS_MIN(DELTA(CLOSE, 1), 5), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 5) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1))),
    10: lambda: RANK(IF(0 < TS_MIN(DELTA(CLOSE, 1), 4), DELTA(CLOSE, 1), IF(TS_MAX(DELTA(CLOSE, 1), 4) < 0, DELTA(CLOSE, 1), -1 * DELTA(CLOSE, 1)))),
    11: lambda: (RANK(TS_MAX(VWAP - CLOSE, 3)) + RANK(TS_MIN(VWAP - CLOSE, 3))) * RANK(DELTA(VOLUME, 3)),
    12: lambda: SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1)),
    13: lambda: -1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5)),
    14: lambda: (-1 * RANK(DELTA(RETURNS, 3))) * CORRELATION(OPEN, VOLUME, 10),
    15: lambda: -1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3),
    16: lambda: -1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5)),
    17: lambda: ((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(DELTA(DELTA(CLOSE, 1), 1))) * RANK(TS_RANK(VOLUME / ADV(20), 5)),
    18: lambda: -1 * RANK((STDDEV(ABS(CLOSE - OPEN), 5) + (CLOSE - OPEN)) + CORRELATION(CLOSE, OPEN, 10)),
    19: lambda: (-1 * SIGN((CLOSE - DELAY(CLOSE, 7)) + DELTA(CLOSE, 7))) * (1 + RANK(1 + SUM(RETURNS, 250))),
    20: lambda: ((-1 * RANK(OPEN - DELAY(HIGH, 1))) * RANK(OPEN - DELAY(CLOSE, 1))) * RANK(OPEN - DELAY(LOW, 1)),
    21: lambda: IF(((SUM(CLOSE, 8) / 8) + STDDEV(CLOSE, 8)) < (SUM(CLOSE, 2) / 2), -1, IF((SUM(CLOSE, 2) / 2) < ((SUM(CLOSE, 8) / 8) - STDDEV(CLOSE, 8)), 1, IF((1 < (VOLUME / ADV(20))) | EQUAL(VOLUME / ADV(20), 1), 1, -1))),
    22: lambda: -1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20))),
    23: lambda: IF((SUM(HIGH, 20) / 20) < HIGH, -1 * DELTA(HIGH, 2), 0),
    24: lambda: IF(((DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100)) < 0.05) | EQUAL(DELTA(SUM(CLOSE, 100) / 100, 100) / DELAY(CLOSE, 100), 0.05), -1 * (CLOSE - TS_MIN(CLOSE, 100)), -1 * DELTA(CLOSE, 3)),
    25: lambda: RANK((((-1 * RETURNS) * ADV(20)) * VWAP) * (HIGH - CLOSE)),
    26: lambda: -1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3),
    27: lambda: IF(0.5 < RANK(SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0), -1, 1),
    28: lambda: SCALE((CORRELATION(ADV(20), LOW, 5) + ((HIGH + LOW) / 2)) - CLOSE),
    29: lambda: MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK(-1 * RANK(DELTA(CLOSE - 1, 5)))), 2), 1))))), 1), 5) + TS_RANK(DELAY(-1 * RETURNS, 6), 5),
    30: lambda: ((1.0 - RANK((SIGN(CLOSE - DELAY(CLOSE, 1)) + SIGN(DELAY(CLOSE, 1) - DELAY(CLOSE, 2))) + SIGN(DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))) * SUM(VOLUME, 5)) / SUM(VOLUME, 20),
    31: lambda: (RANK(RANK(RANK(DECAY_LINEAR(-1 * RANK(RANK(DELTA(CLOSE, 10))), 10)))) + RANK(-1 * DELTA(CLOSE, 3))) + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12))),
    32: lambda: SCALE((SUM(CLOSE, 7) / 7) - CLOSE) + (20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230))),
    33: lambda: RANK(-1 * ((1 - (OPEN / CLOSE)) ** 1)),
    34: lambda: RANK((1 - RANK(STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5))) + (1 - RANK(DELTA(CLOSE, 1)))),
    35: lambda: (TS_RANK(VOLUME, 32) * (1 - TS_RANK((CLOSE + HIGH) - LOW, 16))) * (1 - TS_RANK(RETURNS, 32)),
    36: lambda: ((((2.21 * RANK(CORRELATION(CLOSE - OPEN, DELAY(VOLUME, 1), 15))) + (0.7 * RANK(OPEN - CLOSE))) + (0.73 * RANK(TS_RANK(DELAY(-1 * RETURNS, 6), 5)))) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6)))) + (0.6 * RANK(((SUM(CLOSE, 200) / 200) - OPEN) * (CLOSE - OPEN))),
    37: lambda: RANK(CORRELATION(DELAY(OPEN - CLOSE, 1), CLOSE, 200)) + RANK(OPEN - CLOSE),
    38: lambda: (-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(CLOSE / OPEN),
    39: lambda: (-1 * RANK(DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR(VOLUME / ADV(20), 9))))) * (1 + RANK(SUM(RETURNS, 250))),
    40: lambda: (-1 * RANK(STDDEV(HIGH, 10))) * CORRELATION(HIGH, VOLUME, 10),
    41: lambda: ((HIGH * LOW) ** 0.5) - VWAP,
    42: lambda: RANK(VWAP - CLOSE) / RANK(VWAP + CLOSE),
    43: lambda: TS_RANK(VOLUME / ADV(20), 20) * TS_RANK(-1 * DELTA(CLOSE, 7), 8),
    44: lambda: -1 * CORRELATION(HIGH, RANK(VOLUME), 5),
    45: lambda: -1 * ((RANK(SUM(DELAY(CLOSE, 5), 20) / 20) * CORRELATION(CLOSE, VOLUME, 2)) * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2))),
    46: lambda: IF(0.25 < (((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)), -1, IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < 0, 1, -1 * (CLOSE - DELAY(CLOSE, 1)))),
    47: lambda: (((RANK(1 / CLOSE) * VOLUME) / ADV(20)) * ((HIGH * RANK(HIGH - CLOSE)) / (SUM(HIGH, 5) / 5))) - RANK(VWAP - DELAY(VWAP, 5)),
    48: lambda: INDUSTRY_NEUTRALIZE((CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1)) / CLOSE) / SUM((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)) ** 2, 250),
    49: lambda: IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.1, 1, -1 * (CLOSE - DELAY(CLOSE, 1))),
    50: lambda: -1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5),
    51: lambda: IF((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.05, 1, -1 * (CLOSE - DELAY(CLOSE, 1))),
    52: lambda: (((-1 * TS_MIN(LOW, 5)) + DELAY(TS_MIN(LOW, 5), 5)) * RANK((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220)) * TS_RANK(VOLUME, 5),
    53: lambda: -1 * DELTA(((CLOSE - LOW) - (HIGH - CLOSE)) / (CLOSE - LOW), 9),
    54: lambda: (-1 * ((LOW - CLOSE) * (OPEN ** 5))) / ((LOW - HIGH) * (CLOSE ** 5)),
    55: lambda: -1 * CORRELATION(RANK((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12))), RANK(VOLUME), 6),
    56: lambda: 0 - (1 * (RANK(SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3)) * RANK(RETURNS * CAP))),
    57: lambda: 0 - (1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2))),
    58: lambda: -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6),
    59: lambda: -1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE((VWAP * 0.728317) + (VWAP * (1 - 0.728317))), VOLUME, 4), 16), 8),
    60: lambda: 0 - (1 * ((2 * SCALE(RANK((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME))) - SCALE(RANK(TS_ARGMAX(CLOSE, 10))))),
    61: lambda: RANK(VWAP - TS_MIN(VWAP, 16)) < RANK(CORRELATION(VWAP, ADV(180), 18)),
    62: lambda: (RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK((RANK(OPEN) + RANK(OPEN)) < (RANK((HIGH + LOW) / 2) + RANK(HIGH)))) * -1,
    63: lambda: (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION((VWAP * 0.318108) + (OPEN * (1 - 0.318108)), SUM(ADV(180), 37), 14), 12))) * -1,
    64: lambda: (RANK(CORRELATION(SUM((OPEN * 0.178404) + (LOW * (1 - 0.178404)), 13), SUM(ADV(120), 13), 17)) < RANK(DELTA((((HIGH + LOW) / 2) * 0.178404) + (VWAP * (1 - 0.178404)), 4))) * -1,
    65: lambda: (RANK(CORRELATION((OPEN * 0.00817205) + (VWAP * (1 - 0.00817205)), SUM(ADV(60), 9), 6)) < RANK(OPEN - TS_MIN(OPEN, 14))) * -1,
    66: lambda: (RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR((((LOW * 0.96633) + (LOW * (1 - 0.96633))) - VWAP) / (OPEN - ((HIGH + LOW) / 2)), 11), 7)) * -1,
    67: lambda: (RANK(HIGH - TS_MIN(HIGH, 2)) ** RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) * -1,
    68: lambda: (TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA((CLOSE * 0.518371) + (LOW * (1 - 0.518371)), 1))) * -1,
    69: lambda: (RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)) ** TS_RANK(CORRELATION((CLOSE * 0.490655) + (VWAP * (1 - 0.490655)), ADV(20), 5), 9)) * -1,
    70: lambda: (RANK(DELTA(VWAP, 1)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1,
    71: lambda: MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), TS_RANK(DECAY_LINEAR(RANK((LOW + OPEN) - (VWAP + VWAP)) ** 2, 16), 4)),
    72: lambda: RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 9), 10)) / RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3)),
    73: lambda: MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR((DELTA((OPEN * 0.147155) + (LOW * (1 - 0.147155)), 2) / ((OPEN * 0.147155) + (LOW * (1 - 0.147155)))) * -1, 3), 17)) * -1,
    74: lambda: (RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK((HIGH * 0.0261661) + (VWAP * (1 - 0.0261661))), RANK(VOLUME), 11))) * -1,
    75: lambda: RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12)),
    76: lambda: MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1,
    77: lambda: MIN(RANK(DECAY_LINEAR((((HIGH + LOW) / 2) + HIGH) - (VWAP + HIGH), 20)), RANK(DECAY_LINEAR(CORRELATION((HIGH + LOW) / 2, ADV(40), 3), 6))),
    78: lambda: RANK(CORRELATION(SUM((LOW * 0.352233) + (VWAP * (1 - 0.352233)), 20), SUM(ADV(40), 20), 7)) ** RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6)),
    79: lambda: RANK(DELTA(INDUSTRY_NEUTRALIZE((CLOSE * 0.60733) + (OPEN * (1 - 0.60733))), 1)) < RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15)),
    80: lambda: (RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE((OPEN * 0.868128) + (HIGH * (1 - 0.868128))), 4))) ** TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) * -1,
    81: lambda: (RANK(LOG(PRODUCT(RANK(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)) ** 4), 15))) < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1,
    82: lambda: MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), (OPEN * 0.634196) + (OPEN * (1 - 0.634196)), 17), 7), 13)) * -1,
    83: lambda: (RANK(DELAY((HIGH - LOW) / (SUM(CLOSE, 5) / 5), 2)) * RANK(RANK(VOLUME))) / (((HIGH - LOW) / (SUM(CLOSE, 5) / 5)) / (VWAP - CLOSE)),
    84: lambda: SIGNEDPOWER(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21), DELTA(CLOSE, 5)),
    85: lambda: RANK(CORRELATION((HIGH * 0.876703) + (CLOSE * (1 - 0.876703)), ADV(30), 10)) ** RANK(CORRELATION(TS_RANK((HIGH + LOW) / 2, 4), TS_RANK(VOLUME, 10), 7)),
    86: lambda: (TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK((OPEN + CLOSE) - (VWAP + OPEN))) * -1,
    87: lambda: MAX(RANK(DECAY_LINEAR(DELTA((CLOSE * 0.369701) + (VWAP * (1 - 0.369701)), 2), 3)), TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1,
    88: lambda: MIN(RANK(DECAY_LINEAR((RANK(OPEN) + RANK(LOW)) - (RANK(HIGH) + RANK(CLOSE)), 8)), TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3)),
    89: lambda: TS_RANK(DECAY_LINEAR(CORRELATION((LOW * 0.967285) + (LOW * (1 - 0.967285)), ADV(10), 7), 6), 4) - TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15),
    90: lambda: (RANK(CLOSE - TS_MAX(CLOSE, 5)) ** TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1,
    91: lambda: (TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1,
    92: lambda: MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT((((HIGH + LOW) / 2) + CLOSE) < (LOW + OPEN)), 15), 19), TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7)),
    93: lambda: TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(DECAY_LINEAR(DELTA((CLOSE * 0.524434) + (VWAP * (1 - 0.524434)), 3), 16)),
    94: lambda: (RANK(VWAP - TS_MIN(VWAP, 12)) ** TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1,
    95: lambda: RANK(OPEN - TS_MIN(OPEN, 12)) < TS_RANK(RANK(CORRELATION(SUM((HIGH + LOW) / 2, 19), SUM(ADV(40), 19), 13)) ** 5, 12),
    96: lambda: MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) * -1,
    97: lambda: (RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE((LOW * 0.721001) + (VWAP * (1 - 0.721001))), 3), 20)) - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) * -1,
    98: lambda: RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8)),
    99: lambda: (RANK(CORRELATION(SUM((HIGH + LOW) / 2, 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1,
    100: lambda: 0 - (1 * (((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME))))) - SCALE(INDUSTRY_NEUTRALIZE(CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30))))) * (VOLUME / ADV(20)))),
    101: lambda: (CLOSE - OPEN) / ((HIGH - LOW) + 0.001),
}


@pytest.mark.parametrize("n", range(1, 102))
def test_alpha_is_its_formula(n):
    expected = FORMULAS[n]()
    assert tree(ALPHA_(n)) == tree(expected)
    assert ALPHA_(n).shift == expected.shift


# (number, look-back, fields read)
LOOK_BACKS = [
    (1, 24, "close"),
    (2, 7, "open close volume"),
    (3, 9, "open volume"),
    (4, 8, "low"),
    (5, 9, "open close volume total_turnover"),
    (6, 9, "open volume"),
    (7, 66, "close volume"),
    (8, 15, "open close"),
    (9, 5, "close"),
    (10, 4, "close"),
    (11, 3, "close volume total_turnover"),
    (12, 1, "close volume"),
    (13, 4, "close volume"),
    (14, 9, "open close volume"),
    (15, 4, "high volume"),
    (16, 4, "high volume"),
    (17, 23, "close volume"),
    (18, 9, "open close"),
    (19, 250, "close"),
    (20, 1, "open close high low"),
    (21, 19, "close volume"),
    (22, 19, "close high volume"),
    (23, 19, "high"),
    (24, 199, "close"),
    (25, 19, "close high volume total_turnover"),
    (26, 10, "high volume"),
    (27, 6, "volume total_turnover"),
    (28, 23, "close high low volume"),
    (29, 11, "close"),
    (30, 19, "close volume"),
    (31, 30, "close low volume"),
    (32, 234, "close volume total_turnover"),
    (33, 0, "open close"),
    (34, 5, "close"),
    (35, 32, "close high low volume"),
    (36, 199, "open close volume total_turnover"),
    (37, 200, "open close"),
    (38, 9, "open close"),
    (39, 250, "close volume"),
    (40, 9, "high volume"),
    (41, 0, "high low volume total_turnover"),
    (42, 0, "close volume total_turnover"),
    (43, 38, "close volume"),
    (44, 4, "high volume"),
    (45, 24, "close volume"),
    (46, 20, "close"),
    (47, 19, "close high volume total_turnover"),
    (48, 251, "close"),
    (49, 20, "close"),
    (50, 8, "volume total_turnover"),
    (51, 20, "close"),
    (52, 240, "close low volume"),
    (53, 9, "close high low"),
    (54, 0, "open close high low"),
    (55, 16, "close high low volume"),
    (56, 10, "close market_cap"),
    (57, 30, "close volume total_turnover"),
    (58, 15, "volume total_turnover"),
    (59, 25, "volume total_turnover"),
    (60, 9, "close high low volume"),
    (61, 196, "volume total_turnover"),
    (62, 49, "open high low volume total_turnover"),
    (63, 239, "open close volume total_turnover"),
    (64, 147, "open high low volume total_turnover"),
    (65, 72, "open volume total_turnover"),
    (66, 16, "open high low volume total_turnover"),
    (67, 24, "high volume total_turnover"),
    (68, 35, "close high low volume"),
    (69, 31, "close volume total_turnover"),
    (70, 83, "close volume total_turnover"),
    (71, 225, "open close low volume total_turnover"),
    (72, 56, "high low volume total_turnover"),
    (73, 20, "open low volume total_turnover"),
    (74, 79, "close high volume total_turnover"),
    (75, 60, "low volume total_turnover"),
    (76, 140, "low volume total_turnover"),
    (77, 46, "high low volume total_turnover"),
    (78, 64, "low volume total_turnover"),
    (79, 171, "open close volume total_turnover"),
    (80, 18, "open high volume"),
    (81, 79, "volume total_turnover"),
    (82, 34, "open volume"),
    (83, 6, "close high low volume total_turnover"),
    (84, 34, "close volume total_turnover"),
    (85, 38, "close high low volume"),
    (86, 57, "open close volume total_turnover"),
    (87, 109, "close volume total_turnover"),
    (88, 94, "open close high low volume"),
    (89, 26, "low volume total_turnover"),
    (90, 45, "close low volume"),
    (91, 34, "close volume total_turnover"),
    (92, 48, "open close high low volume"),
    (93, 122, "close volume total_turnover"),
    (94, 81, "volume total_turnover"),
    (95, 80, "open high low volume"),
    (96, 102, "close volume total_turnover"),
    (97, 118, "low volume total_turnover"),
    (98, 55, "open volume total_turnover"),
    (99, 86, "high low volume"),
    (100, 29, "close high low volume"),
    (101, 0, "open close high low"),
]


@pytest.mark.parametrize("n, shift, fields", LOOK_BACKS)
def test_look_back_and_leaves(n, shift, fields):
    alpha = ALPHA_(n)
    assert alpha.shift == shift
    assert sorted(leaf.name for leaf in get_leaves(alpha)) == sorted(fields.split())


@pytest.mark.parametrize("n, weight", [(59, 0.271683), (63, 0.6818919999999999),
                                       (89, 0.03271500000000005), (93, 0.47556600000000004),
                                       (97, 0.278999)])
def test_complementary_weights_are_the_double_differences(n, weight):
    def constants(t):
        if t[:1] == ("float",):
            yield t[1]
        for part in t:
            if isinstance(part, tuple):
                yield from constants(part)

    assert weight in set(constants(tree(ALPHA_(n))))


# ---------------------------------------------------------------- loading


def load(prepare, hang_limit):
    """Imports ostrel.kestrin in a fresh interpreter after `prepare` changed
    the package namespace; then puts the package back as it was and imports
    again.  Returns both attempts' output."""
    script = textwrap.dedent("""
        import sys
        import ostrel
        saved_all, saved = list(ostrel.__all__), dict(vars(ostrel))

        def drop(name):
            delattr(ostrel, name)
            ostrel.__all__.remove(name)

        def attempt():
            try:
                import ostrel.kestrin
                print("LOADED", len(ostrel.kestrin.ALPHAS()))
            except BaseException as e:
                print("FAILED", type(e).__name__, e, repr(e.__cause__))
            sys.stdout.flush()

    """) + textwrap.dedent(prepare) + textwrap.dedent("""
        attempt()
        print("RETRY")
        vars(ostrel).update(saved)
        ostrel.__all__[:] = saved_all
        attempt()
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd="/", timeout=hang_limit(15))
    assert run.returncode == 0, run.stderr
    first, second = run.stdout.split("RETRY\n")
    return first.splitlines(), second.splitlines()


def test_loading_prints_the_industry_notice_21_times(hang_limit):
    first, _ = load("", hang_limit)
    assert first == [NOTICE] * 21 + ["LOADED 101"]


@pytest.mark.parametrize("prepare, error, notices", [
    # MA is first needed by ADV(20) in alpha 7, INDUSTRY_NEUTRALIZE in alpha 48.
    ('drop("MA")', "NameError name 'MA' is not defined None", 0),
    ('drop("RANK")', "NameError name 'RANK' is not defined None", 0),
    ('drop("INDUSTRY_NEUTRALIZE")',
     "NameError name 'INDUSTRY_NEUTRALIZE' is not defined None", 0),
    # An operator's own error, first raised in alpha 98, after 18 notices.
    ("""
     def TS_ARGMIN(*args):
         raise ZeroDivisionError("arg-min failed")
     ostrel.TS_ARGMIN = TS_ARGMIN
     """, "ZeroDivisionError arg-min failed None", 18),
])
def test_a_failed_load_raises_the_original_error_and_leaves_no_module(prepare, error, notices,
                                                                     hang_limit):
    first, second = load(prepare, hang_limit)
    assert first == [NOTICE] * notices + [f"FAILED {error}"]
    # The half-built module is gone: the next import runs the whole set-up.
    assert second == [NOTICE] * 21 + ["LOADED 101"]


def test_package_without_all_gives_its_public_names(hang_limit):
    first, _ = load("""
        del ostrel.__all__
        ostrel.my_alpha = "taken in"
        ostrel._hidden_alpha = "left out"
    """, hang_limit)
    assert first[-1] == "LOADED 102"
    first, _ = load("""
        del ostrel.__all__
        ostrel.my_alpha = "taken in"
        import ostrel.kestrin
        keys = list(ostrel.kestrin.ALPHAS())
        print(keys[0], len(keys), ostrel.kestrin.my_alpha, hasattr(ostrel.kestrin, "_hidden_alpha"))
    """, hang_limit)
    assert first[-2] == "WorldQuant_my_alpha 102 taken in False"
