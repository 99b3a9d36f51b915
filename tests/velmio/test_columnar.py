"""The engine's columnar price read and the per-store caches.

The columnar read must answer exactly what get_price answers, only laid out
as blocks; the caches must follow the store when it changes.
"""

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import velmio
from velmio import _api, _store, sample

FIELDS = ["open", "high", "low", "close", "volume", "total_turnover", "num_trades"]


def as_blocks(codes, start, end, fields, adjust_type, missing=np.nan):
    """The columnar read as date-by-code tables, one per field."""
    read = _api._read_prices(codes, start, end, fields, adjust_type, missing)
    if read is None:
        return None
    dates, names, values = read
    index = pd.DatetimeIndex(dates, name="date")
    return {n: pd.DataFrame(values[i].T, index=index, columns=codes) for i, n in enumerate(names)}


def public(codes, start, end, fields, adjust_type, missing=np.nan):
    """get_price's answer, laid out the same way (codes it lacks hold `missing`)."""
    frame = velmio.get_price(codes, start, end, fields=fields, adjust_type=adjust_type,
                             expect_df=True)
    if frame is None:
        return None
    return {f: frame[f].unstack("order_book_id").reindex(columns=codes, fill_value=missing)
            for f in dict.fromkeys(fields)}


def cases(market):
    m = market
    return {
        "steady": (m["steady"][:5], "2019-01-01", "2020-12-31"),
        "listed inside": ([m["inside"], m["steady"][0]], "2019-01-01", "2020-12-31"),
        "delisted inside": ([m["delisted"], m["steady"][1]], "2019-01-01", "2020-12-31"),
        "suspension": ([m["suspended"]], m["suspended_day"] - pd.Timedelta(days=20),
                       m["suspended_day"] + pd.Timedelta(days=20)),
        "split": ([m["split"]], m["split_day"] - pd.Timedelta(days=40), "2020-12-31"),
        "unknown and repeated": (["NOPE.XSHE", m["steady"][2], m["steady"][2], m["inside"]],
                                 "2019-05-01", "2019-09-30"),
        "not listed yet": ([m["not_listed"], m["steady"][3]], "2020-01-01", "2020-03-31"),
        "every stock, reversed": (m["stocks"].order_book_id.tolist()[::-1], "2019-12-02",
                                  "2020-02-28"),
        "one day": (m["steady"][:3], "2020-06-01", "2020-06-01"),
        "no trading date": (m["steady"][:3], "2020-06-06", "2020-06-07"),
        "only unknown codes": (["NOPE.XSHE"], "2019-01-01", "2019-12-31"),
    }


CASE_NAMES = ["steady", "listed inside", "delisted inside", "suspension", "split",
              "unknown and repeated", "not listed yet", "every stock, reversed", "one day",
              "no trading date", "only unknown codes"]


@pytest.fixture(params=["by layout", "by layout, a query per run", "by layout, small chunks",
                        "by code and date"])
def read_path(request, velmio_store, monkeypatch):
    """Every way a read places values: by the store's layout (one query for
    neighbouring runs, or one per run; answers in large chunks, or in chunks
    that cut through a stock's bars), and by each row's code and date (what a
    store laid out otherwise gets)."""
    store = _store.current()
    if request.param == "by code and date":
        saved = store._built.get(_store.bar_runs)
        store._built[_store.bar_runs] = False
        yield request.param
        store._built.pop(_store.bar_runs)
        if saved is not None:
            store._built[_store.bar_runs] = saved
        return
    assert store.cached(_store.bar_runs)  # the sample store is laid out that way
    if request.param == "by layout, a query per run":
        monkeypatch.setattr(_api, "_SPAN_GAP", -1)
    elif request.param == "by layout, small chunks":
        arrow = store.arrow

        def rechunked(sql, params):
            return pa.Table.from_batches(arrow(sql, params).to_batches(max_chunksize=7))

        monkeypatch.setattr(store, "arrow", rechunked)
    yield request.param


@pytest.mark.parametrize("case", CASE_NAMES)
@pytest.mark.parametrize("adjust_type", ["none", "post", "post_volume"])
def test_columnar_read_is_get_price(market, read_path, case, adjust_type):
    codes, start, end = cases(market)[case]
    got = as_blocks(codes, start, end, FIELDS, adjust_type, missing=0.0)
    expected = public(codes, start, end, FIELDS, adjust_type, missing=0.0)
    if expected is None:
        assert got is None
        return
    assert list(got) == FIELDS
    for field in FIELDS:
        pd.testing.assert_frame_equal(got[field], expected[field], check_names=False,
                                      check_freq=False, obj=field)


@pytest.mark.parametrize("case", CASE_NAMES)
@pytest.mark.parametrize("adjust_type", ["none", "post_volume"])
def test_traded_days_are_get_price_s_volumes_above_zero(market, case, adjust_type):
    # The engine's data window reads each code's traded days and listing day
    # from this table instead of a volume read and the stock list.
    codes, start, end = cases(market)[case]
    calendar, last_bar, rows, traded, listed = _api._traded_days()
    every = pd.DatetimeIndex(velmio.get_trading_dates(start, end))
    days = every.to_numpy("datetime64[D]").astype(np.int64)
    days = days[days <= last_bar]  # dates with bars
    at = np.searchsorted(calendar, days)
    np.testing.assert_array_equal(calendar[at], days)
    got = np.array([traded[rows[c], at] if c in rows else np.zeros(len(at), dtype=bool)
                    for c in codes]).reshape(len(codes), len(at))
    volume = public(codes, start, end, ["volume"], adjust_type, missing=0.0)
    if volume is None:
        assert not got.any()
    else:
        volume = volume["volume"]
        np.testing.assert_array_equal(volume.index.to_numpy("datetime64[D]").astype(np.int64), days)
        np.testing.assert_array_equal(got, (volume.to_numpy() > 0).T)
    stocks = pd.concat([velmio.all_instruments(t) for t in ("CS", "INDX")])
    stocks = stocks.set_index("order_book_id").listed_date
    assert [c for c in codes if c in rows] == [c for c in codes if c in stocks.index]
    expected = [np.datetime64(stocks[c], "D").astype(np.int64) for c in codes if c in rows]
    assert [listed[rows[c]] for c in codes if c in rows] == expected
    assert not traded.flags.writeable  # shared by every run of the store


def test_columnar_read_is_get_factor_for_bar_fields(market):
    codes = market["steady"][:4] + [market["inside"]]
    got = as_blocks(codes, "2019-03-01", "2020-03-31", ["close"], "none")["close"]
    expected = velmio.get_factor(codes, "close", "2019-03-01", "2020-03-31")["close"]
    expected = expected.unstack("order_book_id")[codes]
    pd.testing.assert_frame_equal(got, expected, check_names=False, check_freq=False)


def test_columnar_read_checks_its_arguments_as_get_price(market):
    for bad in ([1, 2], ["close", "price"]):
        codes, fields = (bad, ["close"]) if bad == [1, 2] else (market["steady"][:2], bad)
        with pytest.raises(ValueError) as public_error:
            velmio.get_price(codes, "2019-01-01", "2019-02-01", fields=fields, expect_df=True)
        with pytest.raises(ValueError) as read_error:
            _api._read_prices(codes, "2019-01-01", "2019-02-01", fields, "post")
        assert str(read_error.value) == str(public_error.value)


@pytest.mark.parametrize("start, end", [
    ("2019-01-01", "2020-12-31"), ("2020-06-06", "2020-06-07"), ("2020-06-01", "2020-06-01"),
    ("2020-12-01", "2030-01-01"),
])
def test_trading_index_is_get_trading_dates(velmio_store, start, end):
    expected = pd.to_datetime(velmio.get_trading_dates(start, end)).as_unit("ns")
    got = _api._trading_index(start, end)
    pd.testing.assert_index_equal(got, expected, exact=True)
    assert got.freq == expected.freq


@pytest.mark.parametrize("order, version, by_layout", [
    ("date DESC, order_book_id", "2", False),  # no layout to place values by
    ("order_book_id, date", "1", True),  # stock by stock: a store of format 1
])
def test_store_laid_out_otherwise_reads_the_same(sample_store, tmp_path, other_store, market,
                                                 order, version, by_layout):
    shuffled = tmp_path / "shuffled.duckdb"
    shuffled.write_bytes(sample_store.read_bytes())
    with duckdb.connect(str(shuffled)) as con:
        con.execute(f"CREATE TABLE b2 AS SELECT * FROM bars ORDER BY {order}")
        con.execute("DROP TABLE bars")
        con.execute("ALTER TABLE b2 RENAME TO bars")
        con.execute("UPDATE meta SET value = $v WHERE key = 'format_version'", {"v": version})
    codes, start, end = cases(market)["listed inside"]
    expected = velmio.get_price(codes, start, end, adjust_type="post", expect_df=True)
    every = market["stocks"].order_book_id.tolist()
    expected_all = as_blocks(every, "2019-11-01", "2020-02-28", FIELDS, "post_volume")
    other_store(shuffled)
    assert bool(_store.current().cached(_store.bar_runs)) is by_layout
    got = velmio.get_price(codes, start, end, adjust_type="post", expect_df=True)
    pd.testing.assert_frame_equal(got, expected)
    got_all = as_blocks(every, "2019-11-01", "2020-02-28", FIELDS, "post_volume")
    for field in FIELDS:
        pd.testing.assert_frame_equal(got_all[field], expected_all[field], obj=field)


def test_store_of_an_unknown_format_is_refused(sample_store, tmp_path, other_store):
    path = tmp_path / "future.duckdb"
    path.write_bytes(sample_store.read_bytes())
    with duckdb.connect(str(path)) as con:
        con.execute("UPDATE meta SET value = '3' WHERE key = 'format_version'")
    other_store(path)
    with pytest.raises(ValueError, match="has format version 3; this velmio reads version 1 or 2"):
        velmio.get_trading_dates("2019-01-01", "2019-07-31")


# ------------------------------------------------------------------ caches


def small_market(path, seed, stocks=12):
    sample.build(path, stocks=stocks, start="2020-01-01", end="2020-08-31", seed=seed)


def answers():
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    return (codes, velmio.get_latest_trading_date(),
            velmio.get_price(codes, "2020-01-01", "2020-08-31", adjust_type="post_volume",
                             expect_df=True),
            _api._read_prices(codes, "2020-01-01", "2020-08-31", ["close"], "post")[2])


def test_caches_follow_set_store(tmp_path, other_store):
    small_market(tmp_path / "a.duckdb", seed=1, stocks=12)
    small_market(tmp_path / "b.duckdb", seed=2, stocks=15)
    other_store(tmp_path / "b.duckdb")
    b = answers()
    other_store(tmp_path / "a.duckdb")
    a = answers()
    assert len(a[0]) != len(b[0])
    other_store(tmp_path / "b.duckdb")
    again = answers()
    assert again[0] == b[0]
    pd.testing.assert_frame_equal(again[2], b[2])
    np.testing.assert_array_equal(again[3], b[3])


def test_caches_follow_an_import_to_the_same_path(tmp_path, other_store):
    path = tmp_path / "market.duckdb"
    small_market(tmp_path / "fresh.duckdb", seed=5, stocks=14)
    other_store(tmp_path / "fresh.duckdb")
    expected = answers()
    small_market(path, seed=4, stocks=10)
    other_store(path)
    before = answers()  # fills every cache of the first file
    small_market(path, seed=5, stocks=14)  # written again in place
    after = answers()
    assert len(before[0]) == 10 and after[0] == expected[0]
    assert after[1] == expected[1]
    pd.testing.assert_frame_equal(after[2], expected[2])
    np.testing.assert_array_equal(after[3], expected[3])


def test_callers_may_change_what_cached_answers_gave(velmio_store):
    first = velmio.all_instruments("CS")
    first.loc[:, "symbol"] = "changed"
    first.pop("type")
    again = velmio.all_instruments("CS")
    assert "type" in again.columns and (again.symbol != "changed").all()
    record = velmio.instruments(again.order_book_id.iloc[0])
    assert record.symbol == again.symbol.iloc[0]
