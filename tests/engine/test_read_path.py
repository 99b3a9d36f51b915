"""The engine's read path with our own velmio against the public calls.

With our own velmio the context reads prices through velmio's columnar read
and the end-date capping asks velmio without a query; with any other client
(here: velmio's own calls behind a wrapper, which the engine cannot tell from
another client) it makes the public calls. Both must give the same tables.
"""

import warnings

import numpy as np
import pandas as pd
import pytest
import velmio
from velmio import _api, _store, sample

from ostrel import MA, RANK, STD, TS_RANK, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow
from ostrel.engine_v2.dromwell import ensure_end_date
from ostrel.exception import OstrelDataUnavailable

START, END = "2020-02-03", "2020-05-29"
F = Factor


@pytest.fixture
def public_calls(monkeypatch):
    """Puts velmio's public calls behind wrappers (as another client would
    stand there) and counts the price calls; returns the counts."""
    calls = {"get_price": 0}

    def wrap(name):
        own = getattr(_api, name)

        def call(*args, **kwargs):
            calls[name] = calls.get(name, 0) + 1
            return own(*args, **kwargs)

        return call

    for name in ("get_price", "all_instruments"):
        monkeypatch.setattr(velmio, name, wrap(name))
    return calls


@pytest.fixture
def price_frames(monkeypatch):
    """Counts the long price frames velmio builds (the public get_price)."""
    built = []
    own = _api._shape_price

    def shape(*args):
        built.append(args[1])
        return own(*args)

    monkeypatch.setattr(_api, "_shape_price", shape)
    return built


@pytest.fixture(scope="module")
def codes(velmio_store):
    stocks = velmio.all_instruments("CS").order_book_id.tolist()
    # an unknown code and a repeated one as well
    return stocks[:30] + ["NOPE.XSHE", stocks[3]]


EXPRESSIONS = {
    "price ratio": F("close") / F("open") - 1,
    "rolling": MA(F("close"), 5) / F("close"),
    "cross-sectional": RANK(STD(F("close"), 5)),
    "rolling rank of volume": TS_RANK(F("volume"), 5),
    "unadjusted only": F("close_unadjusted") * F("volume_unadjusted"),
    "both adjustments": F("close") / F("close_unadjusted"),
    "turnover": F("total_turnover") / (F("num_trades") + 1),
    "stored field": F("market_cap") / F("close"),
}


@pytest.mark.parametrize("name", list(EXPRESSIONS))
@pytest.mark.parametrize("universe", [None, "all", "000300.XSHG"])
def test_both_paths_give_the_same_table(codes, monkeypatch, price_frames, name, universe):
    factor = EXPRESSIONS[name]
    own = execute_factor(factor, codes, START, END, universe=universe)
    assert price_frames == []  # no long frame was built for the run's prices
    with monkeypatch.context() as m:
        m.setattr(velmio, "get_price", lambda *a, **k: _api.get_price(*a, **k))
        public = execute_factor(factor, codes, START, END, universe=universe)
    assert price_frames  # the public call was made
    pd.testing.assert_frame_equal(own, public)
    assert own.notna().to_numpy().any()


def test_context_reads_the_same_through_both_paths(codes, public_calls):
    leaves = [F("close"), F("open_unadjusted"), F("volume")]
    start, end = pd.Timestamp(START), pd.Timestamp(END)
    public = ThreadingBrenlow(leaves, codes, start, end)
    assert public_calls["get_price"] == 2
    velmio.get_price = _api.get_price  # our own velmio again (the fixture restores its wrapper)
    own = ThreadingBrenlow(leaves, codes, start, end)
    assert public_calls["get_price"] == 2
    for code in codes:
        np.testing.assert_array_equal(own.get_mask_for(code), public.get_mask_for(code))
        for leaf in leaves:
            np.testing.assert_array_equal(own.get_factor_value(leaf, code),
                                          public.get_factor_value(leaf, code))


def test_a_subclass_mask_decides_the_rows(codes):
    class FirstDaysOnly(ThreadingBrenlow):
        def get_mask_for(self, order_book_id):
            mask = np.zeros(self.ndays, dtype=bool)
            mask[:4] = True
            return mask

    ctx = FirstDaysOnly([F("close")], codes[:2], pd.Timestamp(START), pd.Timestamp(END))
    table = ctx._context[F("close")]
    np.testing.assert_array_equal(ctx.get_factor_value(F("close"), codes[0]),
                                  table[codes[0]].to_numpy()[:4])


@pytest.fixture
def queries(monkeypatch):
    """Counts the store queries made."""
    made = []
    for name in ("execute", "columns"):
        own = getattr(_store._Store, name)
        monkeypatch.setattr(_store._Store, name,
                            lambda self, *a, _own=own, **k: made.append(a[0]) or _own(self, *a, **k))
    return made


@pytest.fixture(params=[True, False], ids=["published", "unpublished"])
def latest_market(request, tmp_path):
    path = tmp_path / "late.duckdb"
    sample.build(path, stocks=12, start="2020-01-01", end="2020-08-31", seed=3,
                 unpublished_days=0 if request.param else 1)
    previous = velmio.set_store(path)
    yield pd.Timestamp(velmio.get_latest_trading_date())
    velmio.set_store(previous)


@pytest.mark.parametrize("days_after", [0, 3])
def test_end_date_capping_makes_no_query_and_answers_as_the_probe(
        latest_market, queries, monkeypatch, days_after):
    end = latest_market + pd.Timedelta(days=days_after)
    with warnings.catch_warnings(record=True) as own_warnings:
        warnings.simplefilter("always")
        own = ensure_end_date(end)
    assert queries == []
    probes = []
    monkeypatch.setattr(velmio, "get_price",
                        lambda *a, **k: probes.append(a) or _api.get_price(*a, **k))
    with warnings.catch_warnings(record=True) as probe_warnings:
        warnings.simplefilter("always")
        probed = ensure_end_date(end)
    assert len(probes) == 1
    assert own == probed and type(own) is type(probed)
    assert [str(w.message) for w in own_warnings] == [str(w.message) for w in probe_warnings]


@pytest.mark.parametrize("ids, start, end, message", [
    (["NOPE.XSHE", "NOPE.XSHG"], START, END, "no prices for any of the order_book_ids"),
    (None, "2010-01-04", "2010-03-31", "no trading date from 2010-01-04 to 2010-03-31"),
])
def test_both_paths_refuse_a_run_without_prices_alike(codes, monkeypatch, ids, start, end,
                                                      message):
    ids = ids or codes[:3]
    errors = []
    for public in (False, True):
        with monkeypatch.context() as m:
            if public:
                m.setattr(velmio, "get_price", lambda *a, **k: _api.get_price(*a, **k))
            with pytest.raises(OstrelDataUnavailable) as info:
                execute_factor(F("close") * 1, ids, start, end)
        errors.append(str(info.value))
    assert errors[0] == errors[1] and message in errors[0]
