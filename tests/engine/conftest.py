"""A small fake market-data client for engine tests.

The fake answers the calls the engine makes from plain tables the test
writes, records every call, and can leave holes the real client never leaves
(missing first dates, codes without rows) so the engine's handling of them
shows.
"""

import threading

import numpy as np
import pandas as pd
import pytest
import velmio

PRICE_FIELDS = ["open", "close", "high", "low", "volume", "total_turnover", "num_trades"]


class FakeClient:
    def __init__(self, dates, bars, fields=None, instruments=None, components=None,
                 published=True, latest=None):
        self.dates = pd.DatetimeIndex(pd.to_datetime(dates))
        # bars: {code: DataFrame indexed by date with price fields}; rows may be missing
        self.bars = bars
        self.fields = fields or {}  # name -> DataFrame dates x codes, or None
        self.instruments = instruments
        self.components = components or {}
        self.published = published
        self.latest = pd.Timestamp(latest) if latest is not None else self.dates[-1]
        self.calls = []
        self.gate = None  # a threading.Event that get_factor waits for, when set
        self.unadjusted_gaps = []  # dates the unadjusted answer leaves out

    # ----------------------------------------------------------------- calendar
    def _range(self, start, end):
        start, end = pd.Timestamp(start), pd.Timestamp(end)
        return self.dates[(self.dates >= start) & (self.dates <= end)]

    def get_trading_dates(self, start_date, end_date):
        self.calls.append(("get_trading_dates", start_date, end_date))
        return [d.date() for d in self._range(start_date, end_date)]

    def get_latest_trading_date(self):
        self.calls.append(("get_latest_trading_date",))
        return self.latest.date()

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return self.dates[self.dates < pd.Timestamp(date)][-1].date()

    def trading_date_offset(self, date, n):
        self.calls.append(("trading_date_offset", date, n))
        pos = int(np.searchsorted(self.dates, pd.Timestamp(date)))
        return self.dates[max(0, min(len(self.dates) - 1, pos + n))]

    # ----------------------------------------------------------------- prices
    def get_price(self, order_book_ids, start_date, end_date=None, frequency="1d",
                  adjust_type="post", fields=None, expect_df=True):
        self.calls.append(("get_price", order_book_ids, start_date, end_date, adjust_type,
                           fields if isinstance(fields, str) else list(fields or [])))
        if isinstance(order_book_ids, str):  # the end-date probe
            return pd.DataFrame({"volume": [1.0]}) if self.published else None
        frames = []
        for code in order_book_ids:
            if code not in self.bars:
                continue
            b = self.bars[code]
            if adjust_type == "none":
                b = b.drop(index=self.unadjusted_gaps, errors="ignore")
            b = b[(b.index >= pd.Timestamp(start_date)) & (b.index <= pd.Timestamp(end_date))]
            b = b[list(fields)].copy()
            b.index = pd.MultiIndex.from_product([[code], b.index], names=["order_book_id", "date"])
            frames.append(b)
        return pd.concat(frames) if frames else None

    # ----------------------------------------------------------------- fields
    def get_factor(self, order_book_ids, factor, start_date, end_date, universe=None,
                   expect_df=True):
        self.calls.append(("get_factor", factor, start_date, end_date, universe))
        if self.gate is not None:
            self.gate.wait(5)
        table = self.fields.get(factor)
        if isinstance(table, Exception):
            raise table
        if table is None:
            return None
        known = [c for c in dict.fromkeys(order_book_ids) if c in table.columns]
        t = table.loc[pd.Timestamp(start_date):pd.Timestamp(end_date), known]
        long = t.stack(future_stack=True).dropna().rename(factor)
        long.index = long.index.set_names(["date", "order_book_id"])
        return long.swaplevel().sort_index().to_frame()

    # ----------------------------------------------------------------- instruments
    def all_instruments(self, type="CS", date=None):
        self.calls.append(("all_instruments", type, date))
        return self.instruments.copy()

    def index_components(self, order_book_id, start_date=None, end_date=None):
        self.calls.append(("index_components", order_book_id, start_date, end_date))
        return self.components


def drain_pool():
    """Waits until the engine's shared workers have finished every task given
    to them so far.  A run that fails leaves its fetches running (nobody waits
    for them); finished late, they would call the next test's client."""
    from ostrel.engine_v2.brenlow import ThreadingBrenlow

    pool = ThreadingBrenlow.pool
    workers = pool._processes
    everyone = threading.Barrier(workers)  # all workers free at once: nothing older runs
    for waiting in [pool.apply_async(everyone.wait, (10,)) for _ in range(workers)]:
        waiting.get(20)


@pytest.fixture
def install(monkeypatch):
    """install(client) routes the engine's velmio calls to the fake."""

    def _install(client):
        for name in ("get_trading_dates", "get_latest_trading_date", "get_previous_trading_date",
                     "trading_date_offset", "get_price", "get_factor", "all_instruments",
                     "index_components"):
            monkeypatch.setattr(velmio, name, getattr(client, name), raising=False)
        return client

    yield _install
    drain_pool()


@pytest.fixture
def fake_client(install):
    """fake_client(dates, bars, **kw) builds a FakeClient and installs it."""

    def _make(dates, bars, **kw):
        return install(FakeClient(dates, bars, **kw))

    return _make


def make_bars(dates, volume, close=None):
    """Bars of one instrument from per-date volume (NaN volume: no row at all)."""
    dates = pd.DatetimeIndex(pd.to_datetime(dates))
    volume = np.asarray(volume, dtype=float)
    close = np.arange(1.0, len(dates) + 1) * 10 if close is None else np.asarray(close, float)
    df = pd.DataFrame({f: close for f in PRICE_FIELDS}, index=dates)
    df["volume"] = volume
    df["total_turnover"] = volume * close
    df["num_trades"] = volume
    return df[~np.isnan(volume)]


@pytest.fixture
def threading_event():
    return threading.Event()


@pytest.fixture
def bars():
    return make_bars


@pytest.fixture
def fake(install, bars):
    """A five-day market of three stocks:
    A trades every day; B lists on day 3; C is suspended on day 2 and 4.
    No stock has a row on day 1 except A, and nobody has a row for D."""
    dates = ["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"]
    nan = np.nan
    client = FakeClient(
        dates,
        {
            "A": bars(dates, [1, 2, 3, 4, 5], close=[10, 11, 12, 13, 14]),
            "B": bars(dates, [nan, nan, 7, 8, 9], close=[0, 0, 20, 21, 22]),
            "C": bars(dates, [5, 0, 5, 0, 5], close=[30, 30, 31, 31, 32]),
        },
        fields={
            "pe_ratio": pd.DataFrame({"A": [1.0, 2, 3, 4, 5], "C": [6.0, 7, 8, 9, 10]},
                                     index=pd.to_datetime(dates)),
        },
        instruments=pd.DataFrame({
            "order_book_id": ["A", "B", "C", "E"],
            "symbol": ["a", "b", "c", "e"],
            "listed_date": ["2019-01-01", "2020-01-06", "2019-01-01", "2999-12-31"],
            "de_listed_date": ["0000-00-00", "0000-00-00", "2020-01-07", "0000-00-00"],
        }),
    )
    return install(client)
