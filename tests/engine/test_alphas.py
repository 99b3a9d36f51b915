"""Alphas computed by the engine: the worked cases of their formulas on a small
fake market, and every alpha on the sample market."""

import numpy as np
import pandas as pd
import pytest
import velmio

import ostrel.kestrin as kestrin
from ostrel import CORRELATION, DELTA, INDUSTRY_NEUTRALIZE, RANK, SIGN, TS_MAX, TS_RANK
from ostrel.engine_v2 import execute_factor
from ostrel.kestrin import ADV, CLOSE, HIGH, OPEN, VWAP

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

DATES = pd.bdate_range("2020-01-01", periods=160)
CODES = ["A", "B", "C", "D"]
INDUSTRIES = {"A": "银行", "B": "银行", "C": "医药", "D": "医药"}
LISTED = pd.DataFrame({"order_book_id": CODES, "symbol": CODES, "listed_date": "2019-01-01",
                       "de_listed_date": "0000-00-00"})


def random_bars(rng, days):
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, days)))
    spread = rng.uniform(0.01, 0.05, days) * close
    volume = rng.integers(1000, 5000, days).astype(float)
    return pd.DataFrame({
        "open": close * (1 + rng.normal(0, 0.01, days)),
        "close": close,
        "high": close + spread,
        "low": close - spread,
        "volume": volume,
        "total_turnover": volume * close * (1 + rng.normal(0, 0.005, days)),
        "num_trades": volume,
    }, index=DATES)


@pytest.fixture
def market(fake_client, monkeypatch):
    """Four random-walk stocks in two industries over 160 days; the test may
    blank a field of one stock."""

    def industry(order_book_ids, source="citics_2019", date=None, level=1):
        return pd.DataFrame({"first_industry_name": [INDUSTRIES.get(c) for c in order_book_ids]},
                            index=pd.Index(order_book_ids, name="order_book_id"))

    monkeypatch.setattr(velmio, "get_instrument_industry", industry)
    rng = np.random.default_rng(11)
    bars = {code: random_bars(rng, len(DATES)) for code in CODES}
    fake_client(DATES, bars, instruments=LISTED)
    return bars


def run(factor):
    return execute_factor(factor, CODES, DATES[100], DATES[-1])


# The power of a rank whose exponent is a TS_RANK: on a day whose exponent
# sorts first in its window the exponent is 0 and the power 1, even where the
# rank is missing, so the alpha is -1.
ZERO_EXPONENT = [
    (70, lambda: RANK(DELTA(VWAP, 1)),
     lambda: TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18),
     "total_turnover"),
    (80, lambda: RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE((OPEN * 0.868128) + (HIGH * (1 - 0.868128))), 4))),
     lambda: TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6),
     "open"),
]


@pytest.mark.parametrize("n, base, exponent, blanked", ZERO_EXPONENT)
def test_zero_exponent_gives_minus_one_even_without_a_base(market, n, base, exponent, blanked):
    market["A"][blanked] = np.nan  # A has no base on any day
    alpha = run(kestrin.ALPHA_(n))
    b, e = run(base()), run(exponent())
    zero = e == 0
    assert (zero["A"] & b["A"].isna()).sum() > 0
    assert (alpha[zero] == -1).sum().sum() == zero.sum().sum()
    assert alpha["A"][~zero["A"] & e["A"].notna()].isna().all()
    present = b.notna() & e.notna()
    np.testing.assert_allclose(alpha[present].to_numpy(), (-(b ** e))[present].to_numpy(),
                               rtol=1e-12)


def test_alpha_084_with_a_zero_base(market):
    # SIGNEDPOWER(x, e) = SIGN(x) * |x| ** e: at x = 0 that is 0 for e >= 0
    # and 0 * inf, missing, for e < 0.
    alpha = run(kestrin.alpha084)
    x = run(TS_RANK(VWAP - TS_MAX(VWAP, 15), 21))
    e = run(DELTA(CLOSE, 5))
    at_zero = x == 0
    assert (at_zero & (e >= 0)).sum().sum() > 0 and (at_zero & (e < 0)).sum().sum() > 0
    assert (alpha[at_zero & (e >= 0)] == 0).sum().sum() == (at_zero & (e >= 0)).sum().sum()
    assert alpha[at_zero & (e < 0)].isna().all().all()
    above = x > 0
    np.testing.assert_allclose(alpha[above].to_numpy(), (x ** e)[above].to_numpy(), rtol=1e-12)


def test_alpha_083_with_zero_inner_spread(fake_client):
    # Turnover is volume times close exactly, so VWAP equals CLOSE every day:
    # the inner quotient divides by zero.  It is infinite where HIGH differs
    # from LOW, making the alpha 0, and 0 / 0, missing, where they are equal.
    days = 40
    rng = np.random.default_rng(5)
    bars = {}
    for code in CODES:
        close = rng.integers(10, 50, days).astype(float)
        volume = rng.integers(100, 900, days).astype(float)
        spread = np.arange(days) % 2  # HIGH equals LOW on even days
        bars[code] = pd.DataFrame({"open": close, "close": close, "high": close + spread,
                                   "low": close - spread, "volume": volume,
                                   "total_turnover": volume * close, "num_trades": volume},
                                  index=DATES[:days])
    fake_client(DATES[:days], bars, instruments=LISTED)
    alpha = execute_factor(kestrin.alpha083, CODES, DATES[10], DATES[days - 1])
    flat = pd.Series(np.arange(days) % 2 == 0, index=DATES[:days]).reindex(alpha.index)
    assert alpha[flat.to_numpy()].isna().all().all()
    assert (alpha[~flat.to_numpy()] == 0).all().all()


@pytest.mark.parametrize("n", range(1, 102))
def test_every_alpha_runs_on_the_sample_market(sample_codes, n):
    table = execute_factor(kestrin.ALPHA_(n), sample_codes, "2020-11-02", "2020-12-31")
    assert list(table.columns) == sample_codes
    assert table.index[0] == pd.Timestamp("2020-11-02")
    # The data window reaches back far enough for every look-back.
    assert table.notna().to_numpy().any(axis=1).all()


@pytest.fixture(scope="module")
def sample_codes(velmio_store):
    return velmio.all_instruments("CS").order_book_id.tolist()
