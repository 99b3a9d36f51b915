"""Where a run's data starts.

Windows count an instrument's own traded days, the usual data window (the
look-back plus 126 trading days before the start) counts trading dates.  A
stock suspended inside that window needs its data from further back, and so
does every stock whose values a cross-section reads on the suspended stock's
earlier days.  A market of 400 trading days where:

- A trades every day;
- B is suspended for 200 trading days just before the start;
- C lists two days before the start;
- D stopped trading long before the start.
"""

import numpy as np
import pandas as pd
import pytest

from ostrel import EMA_CN, MA, RANK, REF, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow


close, volume = Factor("close"), Factor("volume")
DATES = pd.bdate_range("2019-01-01", periods=400)
START = DATES[350]
EARLIER = DATES[200]
END = DATES[-1]


def traded(days):
    """Volumes: 1 on the given positions, 0 elsewhere."""
    v = np.zeros(len(DATES))
    v[days] = 1.0
    return v


@pytest.fixture
def market(fake_client, bars):
    rng = np.random.default_rng(5)
    prices = {code: 10 + rng.random(len(DATES)).cumsum() for code in "ABCD"}
    positions = np.arange(len(DATES))
    volumes = {
        "A": traded(positions),
        "B": traded(positions[(positions < 150) | (positions >= 350)]),
        "C": traded(positions[positions >= 348]),
        "D": traded(positions[positions < 100]),
    }
    listed = {"A": "2018-01-02", "B": "2018-01-02", "C": str(DATES[348].date()), "D": "2018-01-02"}
    client = fake_client(
        DATES,
        {code: bars(DATES, volumes[code], close=prices[code]) for code in "ABCD"},
        instruments=pd.DataFrame({
            "order_book_id": list("ABCD"), "symbol": list("abcd"),
            "listed_date": [listed[c] for c in "ABCD"],
            "de_listed_date": ["0000-00-00"] * 4,
        }),
    )
    client.prices = prices
    return client


class Recording(ThreadingBrenlow):
    """Our context, recording the data start it is given."""

    starts = []

    def __init__(self, leaves, order_book_ids, start_date, end_date, universe=None):
        Recording.starts.append(pd.Timestamp(start_date))
        super().__init__(leaves, order_book_ids, start_date, end_date, universe=universe)


def usual_start(lookback):
    return DATES[max(0, 350 - lookback - 126)]


def test_a_suspended_stock_reaches_back_to_its_own_window(market):
    table = execute_factor(MA(close, 5), list("ABCD"), START, END)
    b = market.prices["B"]
    # B's first value after its suspension is the mean of its last five
    # traded days: the first day back and four before the suspension.
    assert table.loc[START, "B"] == pytest.approx(np.mean(np.r_[b[146:150], b[350]]))
    assert table.loc[START, "A"] == pytest.approx(market.prices["A"][346:351].mean())
    assert np.isnan(table.loc[START, "C"])  # listed two days before: three traded days
    assert table["D"].isna().all()
    later = table.index >= DATES[352]
    assert table.loc[later, "C"].notna().all()


@pytest.mark.parametrize("factor", [
    pytest.param(MA(close, 5), id="a window"),
    pytest.param(REF(RANK(MA(close, 3)), 1), id="a shift over a cross-section"),
    pytest.param(RANK(MA(close, 3)) * REF(MA(volume, 2), 3), id="a cross-section and a window"),
])
def test_the_start_does_not_change_a_value(market, factor):
    late = execute_factor(factor, list("ABCD"), START, END)
    early = execute_factor(factor, list("ABCD"), EARLIER, END).loc[late.index]
    pd.testing.assert_frame_equal(late, early)
    assert late.notna().to_numpy().any()


def test_a_cross_section_read_on_a_suspended_stock_s_earlier_day_is_complete(market):
    # B's previous traded day is position 149: the rank there needs A's and
    # C's three-day windows then, far before the usual window.
    table = execute_factor(REF(RANK(MA(close, 3)), 1), ["B", "A"], START, END)
    a, b = market.prices["A"], market.prices["B"]
    ma_a, ma_b = a[147:150].mean(), b[147:150].mean()
    assert table.loc[START, "B"] == (1.0 if ma_b > ma_a else 0.5)


def test_stocks_that_traded_every_day_read_the_usual_window(market):
    Recording.starts = []
    market.calls.clear()
    execute_factor(MA(close, 5), ["A", "C"], START, END, brenlow_class=Recording)
    assert Recording.starts == [usual_start(4)]
    offsets = [c for c in market.calls if c[0] == "trading_date_offset"]
    assert offsets == [("trading_date_offset", START, -130)]
    # Only the recent listing needed the stock list to tell it has no history.
    assert market.calls.count(("all_instruments", "CS", None)) == 1


def test_the_data_start_moves_back_only_as_far_as_needed(market):
    Recording.starts = []
    execute_factor(MA(close, 5), ["A", "B"], START, END, brenlow_class=Recording)
    # B's fourth traded day before the start is position 146.
    assert Recording.starts == [DATES[146]]


def test_recursive_averages_keep_their_warm_up(market):
    Recording.starts = []
    market.calls.clear()
    execute_factor(EMA_CN(close, 12), ["A", "B"], START, END, brenlow_class=Recording)
    assert Recording.starts == [usual_start(0)]
    # A factor without look-back reads no calendar of its own: its one
    # request is the context's (the end-date probe asks for one day).
    reads = [c for c in market.calls if c[0] == "get_price" and c[2] != c[3]]
    assert [c[-1] for c in reads] == [["close", "volume"]]


def test_each_series_starts_where_it_needs_to(market):
    # A's series starts at the usual window even when B's reaches further:
    # what A's recursive average sees does not depend on B being asked for.
    f = EMA_CN(MA(close, 5), 3)
    alone = execute_factor(f, ["A"], START, END)
    with_b = execute_factor(f, ["A", "B"], START, END)
    pd.testing.assert_series_equal(alone["A"], with_b["A"])
