import pandas as pd
import pytest

import velmio
from velmio._storefile import connect


@pytest.fixture(scope="session")
def raw(velmio_store):
    """The sample store's tables read directly, as the reference."""
    # The same connection settings as velmio's own: DuckDB refuses a second
    # connection to an open file with other settings.
    con = connect(velmio_store, read_only=True)
    yield lambda sql, *params: con.execute(sql, list(params)).df()
    con.close()


@pytest.fixture(scope="session")
def market(velmio_store, raw):
    """Facts about the small sample market that tests pick their cases from."""
    stocks = velmio.all_instruments("CS")
    calendar = pd.DatetimeIndex(velmio.get_trading_dates("1990-01-01", "2100-01-01"))
    first, last = calendar[0].strftime("%Y-%m-%d"), calendar[-1].strftime("%Y-%m-%d")
    inside = stocks[(stocks.listed_date > first) & (stocks.listed_date <= last)]
    delisted = stocks[stocks.de_listed_date != "0000-00-00"]
    not_listed = stocks[stocks.listed_date == "2999-12-31"]
    steady = stocks[(stocks.listed_date < first) & (stocks.de_listed_date == "0000-00-00")]

    adj = raw(
        "SELECT order_book_id, ex_date, factor FROM adj_factors ORDER BY order_book_id, ex_date"
    )
    adj["step"] = adj.groupby("order_book_id")["factor"].transform(
        lambda f: f / f.shift(1).fillna(1.0)
    )
    split = adj[adj.step > 1.9].iloc[0]

    suspended = velmio.client.get_client().execute(
        "get_suspended_days", steady.order_book_id.tolist(), first, last
    )
    susp_code, susp_day = next(
        (code, pd.Timestamp(str(days[0])))
        for code, days in suspended.items()
        if days and pd.Timestamp(str(days[0])) > calendar[0]
    )
    return dict(
        stocks=stocks,
        calendar=calendar,
        inside=inside.order_book_id.iloc[0],
        inside_listed=pd.Timestamp(inside.listed_date.iloc[0]),
        delisted=delisted.order_book_id.iloc[0],
        delisted_on=pd.Timestamp(delisted.de_listed_date.iloc[0]),
        not_listed=not_listed.order_book_id.iloc[0],
        steady=steady.order_book_id.tolist(),
        split=split.order_book_id,
        split_day=pd.Timestamp(split.ex_date),
        first_action=adj.groupby("order_book_id")["ex_date"].min(),
        suspended=susp_code,
        suspended_day=susp_day,
    )


@pytest.fixture
def other_store():
    """Switches velmio to another store inside a test and back afterwards."""
    previous = velmio.store_path()

    def use(path):
        velmio.set_store(path)

    yield use
    velmio.set_store(previous)
