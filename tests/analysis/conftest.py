"""A small market in memory for the factor test: a data source and a client
that answer from it and record every call, and the pandas reference of the
factor test (factor_test_reference.py)."""

import pathlib
import runpy

import numpy as np
import pandas as pd
import pytest

REFERENCE = runpy.run_path(str(pathlib.Path(__file__).with_name("factor_test_reference.py")))
INDUSTRIES = ["银行", "医药", "电子", "传媒"]
INDEX = "000300.XSHG"


class FakeMarket:
    """Deterministic tables of a small market over `days` business days.

    Stock 1 was listed 150 calendar days before the first day, stock 2 is not
    listed yet, stock 3 delists on day 60, stock 4 has no prices at all, stock
    5 is ST on days 20-49, stock 6 has no industry, stock 7 changes industry
    on day 70, stock 8 has no market cap and stock 9 no style exposures; day
    33 has no market cap at all, day 44 no style exposures, and the index has
    no constituent list before day 5.
    """

    def __init__(self, seed=1, stocks=24, days=130, start="2020-01-02"):
        rng = np.random.default_rng(seed)
        self.calendar = pd.bdate_range(start, periods=days + 40)
        self.days = self.calendar[:days]
        cal = self.days
        self.codes = [f"{i:06d}.XSHE" for i in range(stocks)]
        listed = ["2015-01-05"] * stocks
        listed[1] = str((cal[0] - pd.Timedelta(days=150)).date())
        listed[2] = "2999-12-31"
        de_listed = ["0000-00-00"] * stocks
        de_listed[3] = str(cal[60].date())
        self.instruments = pd.DataFrame(
            {
                "order_book_id": self.codes,
                "symbol": [f"S{i}" for i in range(stocks)],
                "type": "CS",
                "listed_date": listed,
                "de_listed_date": de_listed,
            }
        )
        close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, (days, stocks)), axis=0))
        close[rng.random((days, stocks)) < 0.03] = np.nan
        close[:, 2] = np.nan
        close[60:, 3] = np.nan
        self.close = pd.DataFrame(close, index=cal, columns=self.codes).drop(columns=self.codes[4])
        self.close.columns.name = "order_book_id"
        bench = 3000 * np.exp(np.cumsum(rng.normal(0, 0.01, days)))
        self.close[INDEX] = bench
        self.st = rng.random((days, stocks)) < 0.01
        self.st[20:50, 5] = True
        self.suspended = rng.random((days, stocks)) < 0.03
        ids = rng.integers(0, len(INDUSTRIES), stocks)
        self.industry = np.tile(ids, (days, 1))
        self.industry[70:, 7] = (ids[7] + 1) % len(INDUSTRIES)
        self.industry[:, 6] = -1
        self.market_cap = np.exp(rng.normal(22, 1, (days, stocks)))
        self.market_cap[:, 8] = np.nan
        self.market_cap[33] = np.nan
        self.style = rng.normal(size=(days, stocks, 2))
        self.style_names = ["size", "beta"]
        members = {}
        for month, group in pd.Series(range(days), index=cal).groupby(cal.to_period("M")):
            pick = sorted(rng.choice(stocks, 16, replace=False))
            for d in group:
                members[d] = [self.codes[i] for i in pick] + ["999999.XSHE"]
        for d in range(5):
            members[d] = None
        self.members = members

    def day(self, date):
        return self.days.get_loc(pd.Timestamp(date))

    def factor(self, seed=2, extra_column=True):
        """A factor table on the market's days with NaN, +-inf, an empty date
        and a column that is no stock of the market."""
        rng = np.random.default_rng(seed)
        columns = self.codes + (["888888.XSHE"] if extra_column else [])
        values = rng.normal(size=(len(self.days), len(columns)))
        values[rng.random(values.shape) < 0.05] = np.nan
        values[3, 0] = np.inf
        values[7, 1] = -np.inf
        values[15] = np.nan
        # Stock 4 has no prices: a value of it is left out of its date, with a warning.
        values[:40, 4] = np.nan
        values[46:, 4] = np.nan
        return pd.DataFrame(values, index=self.days, columns=columns)


class FakeSource:
    """The analysis data source over a FakeMarket; records (name, args)."""

    def __init__(self, market):
        self.market = market
        self.calls = []

    def _log(self, name, *args):
        self.calls.append((name, args))

    def names(self):
        return [c[0] for c in self.calls]

    def get_trading_dates(self, start, end):
        self._log("get_trading_dates", start, end)
        cal = self.market.days
        return cal[(cal >= pd.Timestamp(start)) & (cal <= pd.Timestamp(end))]

    def get_close_price(self, order_book_ids, start_date, end_date):
        self._log("get_close_price", order_book_ids, start_date, end_date)
        close = self.market.close
        rows = (close.index >= pd.Timestamp(start_date)) & (close.index <= pd.Timestamp(end_date))
        return close.loc[rows, [c for c in order_book_ids if c in close.columns]]

    def index_components(self, universe, date):
        self._log("index_components", universe, date)
        return self.market.members[self.market.day(date)]

    def _flags(self, table, ids, date):
        d = self.market.day(date)
        return np.array([bool(table[d, self.market.codes.index(c)]) for c in ids], dtype=bool)

    def is_st_stock(self, order_book_ids, date):
        self._log("is_st_stock", list(order_book_ids), date)
        return self._flags(self.market.st, order_book_ids, date)

    def is_suspended(self, order_book_ids, date):
        self._log("is_suspended", list(order_book_ids), date)
        return self._flags(self.market.suspended, order_book_ids, date)

    def get_industry_tag(self, order_book_ids, date):
        self._log("get_industry_tag", list(order_book_ids), date)
        d = self.market.day(date)
        # In its own order, not the caller's.
        ids = list(reversed(order_book_ids))
        names = [self.market.industry[d, self.market.codes.index(c)] for c in ids]
        return pd.Series(
            [INDUSTRIES[k] if k >= 0 else np.nan for k in names], index=ids, dtype=object,
            name="first_industry_name",
        )

    def get_style_factor(self, stocks, date, factors):
        self._log("get_style_factor", list(stocks), date, factors)
        d = self.market.day(date)
        if d == 44:
            return None
        names = self.market.style_names if factors is None else list(factors)
        rows = [c for c in stocks if c != self.market.codes[9]]
        cols = [self.market.style_names.index(n) for n in names]
        values = [[self.market.style[d, self.market.codes.index(c), k] for k in cols] for c in rows]
        return pd.DataFrame(values, index=rows, columns=names)

    def get_market_cap(self, stocks, date):
        self._log("get_market_cap", list(stocks), date)
        d = self.market.day(date)
        return pd.Series([self.market.market_cap[d, self.market.codes.index(c)] for c in stocks],
                         index=list(stocks), name="market_cap")


class FakeClient:
    """The market-data client calls the analysis makes itself."""

    def __init__(self, market):
        self.market = market
        self.calls = []

    def get_previous_trading_date(self, date):
        self.calls.append(("get_previous_trading_date", date))
        return self.market.days[-1]

    def all_instruments(self, type="CS"):
        self.calls.append(("all_instruments", type))
        return self.market.instruments.copy()

    def get_trading_dates(self, start, end):
        self.calls.append(("get_trading_dates", start, end))
        cal = self.market.calendar
        return list(cal[(cal >= pd.Timestamp(start)) & (cal <= pd.Timestamp(end))])


@pytest.fixture
def market():
    return FakeMarket()


@pytest.fixture
def source(market):
    return FakeSource(market)


@pytest.fixture
def client(market, monkeypatch):
    from ostrel.analysis import pemrith

    fake = FakeClient(market)
    monkeypatch.setattr(pemrith, "velmio", fake)
    return fake


@pytest.fixture
def reference(market):
    """Runs the pandas rendering on the market with a data source of its own;
    gives its fields and that source's calls."""

    def run(factor, **config):
        own = FakeSource(market)
        return REFERENCE["factor_analysis"](factor, own, FakeClient(market), **config), own.calls

    return run


@pytest.fixture
def reference_rules():
    """The pandas rendering's own pieces, by name."""
    return REFERENCE
