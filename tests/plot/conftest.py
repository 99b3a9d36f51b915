"""Small tables of the shapes the chart builders are given, one call per chart,
and a stand-in market-data client for the benchmark's name."""

import types

import numpy as np
import pandas as pd
import pytest

from ostrel.analysis import plot

INDUSTRIES = ["银行", "非银金融", "医药生物", "电子"]
BENCHMARK = "000300.XSHG"
BENCHMARK_SYMBOL = "沪深300"


def rebalancing_dates(n=30):
    return pd.date_range("2019-01-31", periods=n, freq="ME")


def ic():
    rng = np.random.default_rng(1)
    return pd.Series(rng.normal(0.03, 0.1, 30), index=rebalancing_dates())


def ic_decay():
    # Lags 1 to 19, then lag 0 stored last, as the analysis builds it.
    lags = list(range(1, 20)) + [0]
    return pd.Series(np.linspace(0.01, 0.05, 20)[::-1], index=lags)


def industry_ic():
    return pd.Series([0.1, -0.05, 0.03, 0.07], index=INDUSTRIES)


def quantile_returns(rows=5):
    rng = np.random.default_rng(2)
    values = np.cumsum(rng.normal(0, 0.02, (rows, 12)), axis=1)
    values[:, 0] = 0
    return pd.DataFrame(values, index=[f"q{i}" for i in range(rows)], columns=rebalancing_dates(12))


def benchmark():
    rng = np.random.default_rng(3)
    values = np.cumsum(rng.normal(0, 0.02, 12))
    values[0] = 0
    return pd.Series(values, index=rebalancing_dates(12), name=BENCHMARK)


def quantile_turnover(rows=5):
    rng = np.random.default_rng(4)
    return pd.DataFrame(
        rng.uniform(0, 0.5, (rows, 11)), index=[f"q{i}" for i in range(rows)], columns=rebalancing_dates(12)[1:]
    )


def group_returns():
    rng = np.random.default_rng(5)
    return pd.DataFrame(rng.normal(0, 0.02, (5, 24)), columns=rebalancing_dates(24))


def daily_ic():
    rng = np.random.default_rng(6)
    dates = pd.date_range("2017-11-01", "2019-02-28", freq="B")
    return pd.Series(rng.normal(0.02, 0.1, len(dates)), index=dates)


def factor_table():
    rng = np.random.default_rng(7)
    values = rng.normal(0, 1, (10, 60))
    values[rng.random(values.shape) < 0.1] = np.nan
    values[3, 5] = 6.0  # an outlier far above its date's box
    return pd.DataFrame(values, index=pd.bdate_range("2024-03-01", periods=10))


def autocorrelation():
    return pd.Series(np.linspace(0.95, 0.4, 10), index=range(1, 11))


def industry_factor():
    rng = np.random.default_rng(8)
    return pd.DataFrame(rng.normal(0, 1, (4, 6)), index=INDUSTRIES)


def market_cap_factor():
    rng = np.random.default_rng(9)
    return pd.DataFrame(
        np.cumsum(rng.normal(0, 0.1, (5, 24)), axis=1), index=list(plot.MARKET_CAP_LABELS), columns=rebalancing_dates(24)
    )


# Every builder, called on fresh tables of the shapes it is given.
CHARTS = {
    "ic_series": lambda: plot.ic_series(ic()),
    "ic_decay": lambda: plot.ic_decay(ic_decay()),
    "ic_industry_distribute": lambda: plot.ic_industry_distribute(industry_ic(), "IC 行业分布"),
    "quantile_factor_returns": lambda: plot.quantile_factor_returns(quantile_returns(), benchmark()),
    "quantile_turnover": lambda: plot.quantile_turnover(quantile_turnover()),
    "top_bottom_spread_returns": lambda: plot.top_bottom_spread_returns(group_returns()),
    "ic_heatmap": lambda: plot.ic_heatmap(daily_ic()),
    "ic_histogram": lambda: plot.ic_histogram(ic()),
    "factor_distribute": lambda: plot.factor_distribute(factor_table()),
    "factor_correlation": lambda: plot.factor_correlation(autocorrelation()),
    "factor_industry_distribute": lambda: plot.factor_industry_distribute(industry_factor(), "因子行业分布"),
    "factor_market_cap_distribute": lambda: plot.factor_market_cap_distribute(market_cap_factor(), "因子市值分布"),
}


class FakeClient:
    """Answers `instruments` like the market-data client and records the codes asked."""

    def __init__(self, records=None):
        self.records = {BENCHMARK: types.SimpleNamespace(symbol=BENCHMARK_SYMBOL)} if records is None else records
        self.asked = []

    def instruments(self, code):
        self.asked.append(code)
        return self.records.get(code)


@pytest.fixture
def client(monkeypatch):
    """A stand-in for the chart module's market-data client."""
    fake = FakeClient()
    monkeypatch.setattr(plot, "velmio", fake)
    return fake


# Pages the browser draws besides one per builder.
EXTRA_PAGES = {
    "ic_series_empty": lambda: plot.ic_series(pd.Series([], dtype=float, index=pd.DatetimeIndex([]))),
}


def pytest_generate_tests(metafunc):
    # A test that takes `chart_name` runs once per builder; one that takes
    # `page_name` once per builder and extra page.
    if "chart_name" in metafunc.fixturenames:
        metafunc.parametrize("chart_name", list(CHARTS))
    if "page_name" in metafunc.fixturenames:
        metafunc.parametrize("page_name", list(CHARTS) + list(EXTRA_PAGES))


@pytest.fixture
def build_chart(client):
    """build_chart(name): that builder's figure, drawn from the sample tables."""
    return lambda name: {**CHARTS, **EXTRA_PAGES}[name]()


@pytest.fixture
def tables():
    """The sample tables, each call a fresh object."""
    return types.SimpleNamespace(
        ic=ic,
        ic_decay=ic_decay,
        industry_ic=industry_ic,
        quantile_returns=quantile_returns,
        benchmark=benchmark,
        quantile_turnover=quantile_turnover,
        group_returns=group_returns,
        daily_ic=daily_ic,
        factor_table=factor_table,
        autocorrelation=autocorrelation,
        industry_factor=industry_factor,
        market_cap_factor=market_cap_factor,
    )
