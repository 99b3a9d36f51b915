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

A fill (TS_FILLNA 'forward' or 'MA') adds no look-back, yet reads up to nv
earlier values: the data window counts those too.
"""

import numpy as np
import pandas as pd
import pytest

from ostrel import EMA_CN, FIX, LOG, MA, RANK, REF, TS_FILLNA, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.engine_v2.brenlow import ThreadingBrenlow
from ostrel.func import fillna_forward
from ostrel.interface import AbstractFactor

pytestmark = pytest.mark.filterwarnings("ignore:invalid value encountered in log:RuntimeWarning")

close, volume = Factor("close"), Factor("volume")
# NaN on about half of the days, for the fills to fill.
gappy = LOG(close % 1 - 0.5)
DATES = pd.bdate_range("2019-01-01", periods=400)
START = DATES[350]
EARLIER = DATES[200]
END = DATES[-1]


def traded(days):
    """Volumes: 1 on the given positions, 0 elsewhere."""
    v = np.zeros(len(DATES))
    v[days] = 1.0
    return v


class OwnFill(AbstractFactor):
    """A node of a user's own class, known to the engine by its tree alone."""

    expr = property(lambda self: (fillna_forward, (gappy.expr, 3)))
    dependencies = property(lambda self: gappy.dependencies)
    shift = property(lambda self: 0)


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
    pytest.param(TS_FILLNA(gappy, 3, "forward"), id="a forward fill"),
    pytest.param(REF(TS_FILLNA(gappy, 4, "MA"), 2), id="a shifted mean fill"),
    pytest.param(TS_FILLNA(RANK(gappy), 3, "forward"), id="a fill over a cross-section"),
    pytest.param(REF(RANK(TS_FILLNA(gappy, 4, "MA")), 1), id="a cross-section over a fill"),
    pytest.param(FIX(TS_FILLNA(gappy, 3, "forward"), "A"), id="a pinned fill"),
    pytest.param(FIX(REF(RANK(MA(close, 3)), 1), "B"), id="a pinned shift over a cross-section"),
    pytest.param(OwnFill() * 2, id="a fill in a user's own node"),
])
def test_the_start_does_not_change_a_value(market, factor):
    late = execute_factor(factor, list("ABCD"), START, END)
    early = execute_factor(factor, list("ABCD"), EARLIER, END).loc[late.index]
    pd.testing.assert_frame_equal(late, early)
    assert late.notna().to_numpy().any()


def test_a_repeated_code_reaches_back_at_each_of_its_places(market):
    table = execute_factor(MA(close, 5), ["B", "A", "B"], START, END)
    b, a = market.prices["B"], market.prices["A"]
    first_b = np.mean(np.r_[b[146:150], b[350]])
    assert list(table.loc[START]) == pytest.approx([first_b, a[346:351].mean(), first_b])


def test_a_cross_section_read_on_a_suspended_stock_s_earlier_day_is_complete(market):
    # B's previous traded day is position 149: the rank there needs A's and
    # C's three-day windows then, far before the usual window.
    table = execute_factor(REF(RANK(MA(close, 3)), 1), ["B", "A"], START, END)
    a, b = market.prices["A"], market.prices["B"]
    ma_a, ma_b = a[147:150].mean(), b[147:150].mean()
    assert table.loc[START, "B"] == (1.0 if ma_b > ma_a else 0.5)


@pytest.mark.parametrize("factor, reach", [
    (MA(close, 5), 4),
    (TS_FILLNA(gappy, 3, "forward"), 3),  # no look-back: the fill's reach alone
    (TS_FILLNA(MA(gappy, 5), 3, "MA"), 6),  # a mean over 3 reads the 2 values before
    (TS_FILLNA(gappy, 0.5), 0),  # a fill by value reads nothing earlier
])
def test_stocks_that_traded_every_day_read_the_usual_window(market, factor, reach):
    Recording.starts = []
    market.calls.clear()
    execute_factor(factor, ["A", "C"], START, END, brenlow_class=Recording)
    assert Recording.starts == [usual_start(reach) if reach else START]
    offsets = [c for c in market.calls if c[0] == "trading_date_offset"]
    assert offsets == ([("trading_date_offset", START, -reach - 126)] if reach else [])
    # Only the recent listing needed the stock list to tell it has no history.
    assert market.calls.count(("all_instruments", "CS", None)) == (1 if reach else 0)


@pytest.mark.parametrize("factor, first", [
    (MA(close, 5), 146),  # B's fourth traded day before the start
    (TS_FILLNA(gappy, 3, "forward"), 147),  # the third
    (TS_FILLNA(gappy, 3, "MA"), 148),  # the second
    (TS_FILLNA(RANK(gappy), 3, "forward"), 147),  # the ranks of B's third, of A's too
])
def test_the_data_start_moves_back_only_as_far_as_needed(market, factor, first):
    Recording.starts = []
    execute_factor(factor, ["A", "B"], START, END, brenlow_class=Recording)
    assert Recording.starts == [DATES[first]]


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
