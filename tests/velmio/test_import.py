"""`python -m velmio import` and `python -m velmio sample`."""

import codecs
import decimal
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velmio
from velmio import importer, sample
from velmio._storefile import connect
from velmio._writer import write_store

ARGS = dict(stocks=12, start="2019-01-01", end="2019-07-31", seed=3)


@pytest.fixture(scope="module")
def tables():
    frames, _ = sample.generate(ARGS["stocks"], ARGS["start"], ARGS["end"], ARGS["seed"])
    return frames


def _as_text(frame, form="%Y-%m-%d"):
    out = frame.copy()
    for col in out.columns:
        if pd.api.types.is_datetime64_any_dtype(out[col]):
            out[col] = pd.to_datetime(out[col]).dt.strftime(form).fillna("")
    return out


def write_tables(frames, folder, fmt="csv", form="%Y-%m-%d"):
    folder.mkdir(parents=True, exist_ok=True)
    for name, frame in frames.items():
        if fmt == "csv":
            _as_text(frame, form).to_csv(folder / f"{name}.csv", index=False)
        else:
            frame.to_parquet(folder / f"{name}.parquet", index=False)
    return folder


def _answers():
    codes = velmio.all_instruments("CS").order_book_id.tolist() + ["000300.XSHG"]
    return [
        velmio.all_instruments("CS"),
        velmio.get_price(
            codes,
            ARGS["start"],
            ARGS["end"],
            fields=["open", "close", "volume", "num_trades"],
            adjust_type="post_volume",
            expect_df=True,
        ),
        velmio.get_factor(codes, "pe_ratio", ARGS["start"], ARGS["end"]),
        velmio.get_factor(codes, "capital", ARGS["start"], ARGS["end"]),
        velmio.get_style_factor_exposure(codes, ARGS["start"], ARGS["end"]),
        velmio.get_instrument_industry(codes, source="jy", date="2019-06-28", level=0),
        velmio.index_components("000905.XSHG", start_date=ARGS["start"], end_date=ARGS["end"]),
        velmio.client.get_client().execute("get_st_days", codes, 20190101, 20190731),
    ]


def _assert_same(a, b):
    for x, y in zip(a, b):
        if isinstance(x, pd.DataFrame):
            pd.testing.assert_frame_equal(x, y, check_exact=True)
        else:
            assert x == y


# Dates as exports write them: days, or days with a time of midnight, in
# ISO 8601's forms too (a "T", a fraction of a second, a zone).
FORMS = {
    "times of midnight": "%Y-%m-%d %H:%M:%S",
    "times of midnight, no seconds": "%Y-%m-%d %H:%M",
    "ISO times of midnight": "%Y-%m-%dT%H:%M:%S",
    "ISO times of midnight, no seconds": "%Y-%m-%dT%H:%M",
    "ISO times of midnight in milliseconds": "%Y-%m-%dT%H:%M:%S.000",
    "times of midnight in milliseconds": "%Y-%m-%d %H:%M:%S.000",
    "ISO times of midnight in UTC": "%Y-%m-%dT%H:%M:%S.000Z",
    "ISO times of midnight east of UTC": "%Y-%m-%dT%H:%M:%S+08:00",
    "times of midnight west of UTC": "%Y-%m-%d %H:%M:%S-0500",
}


# Stamps of the exchange's midnights as vendors hand them: times of its own
# zone, or instants in another (epoch milliseconds read in UTC, say), as
# Parquet timestamps of that zone or as CSV texts of this form.
ZONED = {
    "zoned timestamps": ("Asia/Shanghai", None),
    "instants in UTC": ("UTC", "%Y-%m-%dT%H:%M:%SZ"),
    "instants as pandas writes them": ("UTC", None),
    "instants east of UTC": ("Asia/Tokyo", "%Y-%m-%dT%H:%M:%S.000%z"),
    "instants west of UTC": ("America/New_York", None),
}


def _zoned(frames, zone):
    """Every date column as timestamps of `zone` in milliseconds (as a
    vendor's API hands them), each at midnight at the exchange."""
    out = {}
    for name, frame in frames.items():
        frame = frame.copy()
        for col in frame.columns:
            if pd.api.types.is_datetime64_any_dtype(frame[col]):
                stamps = frame[col].dt.tz_localize("Asia/Shanghai").dt.tz_convert(zone)
                frame[col] = stamps.dt.as_unit("ms")
        out[name] = frame
    return out


def _written_as_pandas_writes_them(frames, folder):
    """The CSV files as pandas writes zoned timestamps: 2019-01-01 16:00:00+00:00."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, frame in frames.items():
        frame.to_csv(folder / f"{name}.csv", index=False)
    return folder


def _decimals(folder):
    """Every number column of the Parquet files as decimals (as a vendor's
    API types prices), each value the decimal its float is written as."""
    for path in folder.glob("*.parquet"):
        arrow = pq.read_table(path)
        for i, field in enumerate(arrow.schema):
            if pa.types.is_floating(field.type):
                values = [
                    None if v is None or np.isnan(v) else decimal.Decimal(repr(v))
                    for v in arrow.column(i).to_pylist()
                ]
                given = [v for v in values if v is not None]
                scale = max([-v.as_tuple().exponent for v in given] + [0])
                digits = max([v.adjusted() + 1 for v in given] + [1]) + scale
                kind = pa.decimal128 if digits <= 38 else pa.decimal256
                arrow = arrow.set_column(i, field.name, pa.array(values, kind(digits, scale)))
        pq.write_table(arrow, path)


@pytest.mark.parametrize(
    "fmt",
    [
        "csv",
        "csv with a byte-order mark",
        *(f"csv with {form}" for form in FORMS),
        "csv with instants in UTC",
        "csv with instants as pandas writes them",
        "csv with instants east of UTC",
        "parquet",
        "parquet with zoned timestamps",
        "parquet with instants in UTC",
        "parquet with instants west of UTC",
        "parquet with decimal numbers",
    ],
)
def test_import_gives_the_same_answers_as_the_tables(tables, tmp_path, other_store, fmt):
    direct = write_store(tmp_path / "direct.duckdb", tables)
    kind = fmt.split(" with ")[-1]
    zone, form = ZONED.get(kind, (None, FORMS.get(kind, "%Y-%m-%d")))
    given = tables if zone is None else _zoned(tables, zone)
    if "pandas" in fmt:
        folder = _written_as_pandas_writes_them(given, tmp_path / "in")
    else:
        folder = write_tables(given, tmp_path / "in", fmt.split()[0], form)
    if "mark" in fmt:  # as spreadsheet programs save UTF-8
        for path in folder.glob("*.csv"):
            path.write_bytes(codecs.BOM_UTF8 + path.read_bytes())
    if "decimal" in fmt:
        _decimals(folder)
    imported = importer.import_folder(folder, tmp_path / "imported.duckdb")
    other_store(direct)
    want = _answers()
    other_store(imported)
    _assert_same(_answers(), want)


# One stamp with a zone, as the first date of the calendar: at midnight of
# its own zone it is the day written; at any other time it is an instant,
# the day it falls on at the exchange (Shanghai, on summer time from 1986 to
# 1991) when it is midnight there, and refused otherwise. Written as CSV
# text, or as a Parquet timestamp of its zone (the other dates then the
# exchange's midnights in that zone). (stamp, its zone for Parquet, the day
# or None for refused)
ZONED_STAMPS = [
    ("2018-12-31T16:00:00Z", None, "2019-01-01"),
    ("2018-12-31 16:00:00.000+00:00", None, "2019-01-01"),
    ("2018-12-31T11:00-0500", None, "2019-01-01"),
    ("2019-01-01T01:00:00+09:00", None, "2019-01-01"),
    ("2019-01-01T00:00:00+09:00", None, "2019-01-01"),
    ("2019-01-01T00:00:00Z", None, "2019-01-01"),
    ("1991-06-30T15:00:00Z", None, "1991-07-01"),
    ("2019-01-01T15:00:00+08:00", None, None),
    ("2019-01-01T07:00Z", None, None),
    ("1991-06-30T16:00:00Z", None, None),
    ("2018-12-31T16:00:00.001Z", None, None),
    ("2018-12-31 16:00", "UTC", "2019-01-01"),
    ("2019-01-01 00:00", "UTC", "2019-01-01"),
    ("1991-06-30 15:00", "UTC", "1991-07-01"),
    ("2018-12-31 11:00", "America/New_York", "2019-01-01"),
    ("2019-01-01 01:00", "Asia/Tokyo", "2019-01-01"),
    ("2019-01-01 00:00", "Asia/Tokyo", "2019-01-01"),
    ("2019-01-01 07:00", "UTC", None),
    ("2018-12-31 16:00:00.000001", "UTC", None),
    ("2019-01-01 08:00", "Asia/Shanghai", None),
    ("2019-01-01 16:00", "Asia/Tokyo", None),
]


@pytest.mark.parametrize(
    "stamp, zone, day", ZONED_STAMPS, ids=[f"{s} {z or 'text'}" for s, z, _ in ZONED_STAMPS]
)
def test_a_zoned_stamp_is_its_own_zones_midnight_or_the_exchanges(
    tables, tmp_path, other_store, stamp, zone, day
):
    frames = dict(tables)
    if zone is None:
        text = _as_text(tables["calendar"])
        frames["calendar"] = pd.concat([pd.DataFrame({"date": [stamp]}), text], ignore_index=True)
        file = "calendar.csv"
    else:
        given = pd.Series([pd.Timestamp(stamp, tz=zone)]).dt.as_unit("us")
        dates = _zoned({"calendar": tables["calendar"]}, zone)["calendar"]["date"]
        frames["calendar"] = pd.DataFrame({"date": pd.concat([given, dates], ignore_index=True)})
        file = "calendar.parquet"
    folder = write_tables(frames, tmp_path / "in", fmt="csv")
    if zone is not None:
        (folder / "calendar.csv").unlink()
        frames["calendar"].to_parquet(folder / file, index=False)
    out = tmp_path / "out.duckdb"
    if day is None:
        with pytest.raises(importer.ImportDataError) as err:
            importer.import_folder(folder, out)
        message = str(err.value)
        assert message.startswith(f"file {file}, row 1, column date: "), message
        assert message.endswith(" is not a date (it has a time of day)"), message
        assert not out.exists()
        return
    other_store(importer.import_folder(folder, out))
    want = pd.DatetimeIndex([day]).append(pd.DatetimeIndex(tables["calendar"]["date"]))
    got = pd.DatetimeIndex(velmio.get_trading_dates("1990-01-01", "2100-01-01"))
    pd.testing.assert_index_equal(got, want, check_names=False, exact=False)


def _as_vendors_write_them(frames, turnover, trades):
    """The bars with each suspended day (a date of a stock's listed life, up
    to the newest bar, without a bar) written as a vendor's export writes it:
    a row with volume 0, no price, and the given turnover and trade count."""
    bars, inst = frames["bars"], frames["instruments"]
    grid = inst[["order_book_id", "listed_date", "de_listed_date"]].merge(
        frames["calendar"], how="cross"
    )
    grid = grid[
        (grid.date >= grid.listed_date)
        & (grid.de_listed_date.isna() | (grid.date < grid.de_listed_date))
        & (grid.date <= bars.date.max())
    ]
    rows = grid[["order_book_id", "date"]].merge(
        bars[["order_book_id", "date"]], how="left", indicator=True
    )
    rows = rows[rows.pop("_merge") == "left_only"].assign(
        open=np.nan, high=np.nan, low=np.nan, close=np.nan, volume=0.0,
        total_turnover=turnover, num_trades=trades,
    )  # fmt: skip
    both = pd.concat([bars, rows], ignore_index=True)
    return both.sort_values(["order_book_id", "date"], ignore_index=True), len(rows)


def _stored_tables(store):
    """Every table of a store as stored, but the note of the folder it was imported from."""
    con = connect(store, read_only=True)
    try:
        names = [row[0] for row in con.execute("SHOW TABLES").fetchall()]
        where = {"meta": " WHERE key <> 'note'"}
        return {n: con.execute(f"SELECT * FROM {n}{where.get(n, '')}").df() for n in names}
    finally:
        con.close()


def _assert_same_stores(a, b):
    a, b = _stored_tables(a), _stored_tables(b)
    assert a.keys() == b.keys()
    for name in a:
        pd.testing.assert_frame_equal(a[name], b[name], check_exact=True, obj=name)


def _suspension_answers():
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    client = velmio.client.get_client()
    return [
        velmio.get_price(codes, ARGS["start"], ARGS["end"], adjust_type=adjust, expect_df=True)
        for adjust in ("none", "post", "post_volume")
    ] + [client.execute("get_suspended_days", codes, 20190101, 20190731)]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize(
    "turnover, trades",
    [(0.0, 0.0), (np.nan, np.nan), (0.0, np.nan)],
    ids=["turnover and trades 0", "turnover and trades empty", "turnover 0, trades empty"],
)
def test_a_suspended_day_written_as_a_row_is_stored_as_a_missing_one(
    tables, tmp_path, other_store, fmt, turnover, trades
):
    bars, suspended = _as_vendors_write_them(tables, turnover, trades)
    assert suspended > 0
    stores = [
        importer.import_folder(write_tables(frames, tmp_path / name, fmt), tmp_path / f"{name}.db")
        for name, frames in [("missing", tables), ("written", {**tables, "bars": bars})]
    ]
    _assert_same_stores(*stores)
    answers = []
    for store in stores:
        other_store(store)
        answers.append(_suspension_answers())
    _assert_same(*answers)


def _latest_answers():
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    client = velmio.client.get_client()
    return [
        velmio.get_latest_trading_date(),
        velmio.get_trading_dates("2019-01-01", "2100-01-01"),
        velmio.get_price(codes, "2019-07-01", "2100-01-01", adjust_type="none", expect_df=True),
        client.execute("get_suspended_days", codes, 20190701, 21000101),
        velmio.get_factor(codes, "pe_ratio", "2019-07-01", "2100-01-01"),
    ]


def _assert_stored_as_missing_rows(tables, calendar, rows, last, tmp_path, other_store):
    """The export with the calendar `calendar`, imported with the bar rows
    `rows` and without them: the same store, its newest bar date `last`."""
    given = {**tables, "calendar": calendar}
    stores = [
        importer.import_folder(write_tables(frames, tmp_path / name), tmp_path / f"{name}.db")
        for name, frames in [
            ("without", given),
            ("with", {**given, "bars": pd.concat([tables["bars"], rows], ignore_index=True)}),
        ]
    ]
    _assert_same_stores(*stores)
    answers = []
    for store in stores:
        other_store(store)
        answers.append(_latest_answers())
    assert answers[0][0] == answers[1][0] == last
    _assert_same(*answers)


@pytest.mark.parametrize("dates", [1, 2], ids=["one date", "two dates"])
@pytest.mark.parametrize("every", [True, False], ids=["every stock", "some stocks"])
def test_dates_of_only_suspended_rows_after_the_last_traded_one_are_stored_as_missing_rows(
    tables, tmp_path, other_store, dates, every
):
    # As a vendor writes rows for today before the market has traded: the
    # calendar runs on, and each such date has rows of volume 0 and no price.
    last = tables["bars"].date.max()
    calendar = pd.DatetimeIndex(tables["calendar"].date)
    after = pd.bdate_range(max(last, calendar[-1]) + pd.Timedelta(days=1), periods=dates)
    calendar = pd.DataFrame({"date": calendar.append(after)})
    listed = tables["bars"][tables["bars"].date == last].order_book_id
    codes = listed if every else listed.iloc[::3]
    rows = pd.DataFrame(
        [(code, day) for day in after for code in codes], columns=["order_book_id", "date"]
    ).assign(
        open=np.nan, high=np.nan, low=np.nan, close=np.nan, volume=0.0,
        total_turnover=np.nan, num_trades=0.0,
    )  # fmt: skip
    _assert_stored_as_missing_rows(tables, calendar, rows, last, tmp_path, other_store)


# Rows a vendor writes for dates the market has not traded yet, each stock's
# at volume 0: (open, high, low, close, turnover, trades), where "close" is
# the stock's previous close and None an empty cell.
PLACEHOLDERS = {
    "no price": (None, None, None, None, 0.0, 0.0),
    "the previous close in every price": ("close",) * 4 + (0.0, 0.0),
    "the previous close in the close only": (None, None, None, "close", 0.0, 0.0),
    "the previous close in the open only": ("close", None, None, None, 0.0, 0.0),
    "the previous close, turnover and trades empty": ("close",) * 4 + (None, None),
}


@pytest.mark.parametrize("every", [True, False], ids=["every stock", "some stocks"])
@pytest.mark.parametrize("form", list(PLACEHOLDERS.values()), ids=list(PLACEHOLDERS))
def test_rows_of_dates_not_traded_yet_are_stored_as_missing_rows_whatever_their_prices(
    tables, tmp_path, other_store, form, every
):
    bars = tables["bars"]
    last = bars.date.max()
    calendar = pd.DatetimeIndex(tables["calendar"].date)
    after = pd.bdate_range(max(last, calendar[-1]) + pd.Timedelta(days=1), periods=2)
    calendar = pd.DataFrame({"date": calendar.append(after)})
    listed = bars[bars.date == last].order_book_id
    codes = listed if every else listed.iloc[::3]
    close = bars.dropna(subset=["close"]).groupby("order_book_id").close.last()[codes]
    columns = ["open", "high", "low", "close", "total_turnover", "num_trades"]
    rows = pd.DataFrame(
        [(code, day) for day in after for code in codes], columns=["order_book_id", "date"]
    ).assign(volume=0.0)
    for column, value in zip(columns, form):
        rows[column] = (
            close[rows.order_book_id].to_numpy() if value == "close"
            else np.nan if value is None else value
        )  # fmt: skip
    _assert_stored_as_missing_rows(tables, calendar, rows, last, tmp_path, other_store)


# Rows that are no suspended day, as they are stored: (volume, prices given,
# stored close, stored volume). A day that traded keeps its volume without
# a close; a day of volume 0 with a price keeps the price.
NOT_SUSPENDED = [
    pytest.param(1200.0, [], None, 1200.0, id="volume and no price"),
    pytest.param(0.0, ["close"], "close", 0.0, id="volume 0 and a close"),
    pytest.param(0.0, ["open"], None, 0.0, id="volume 0 and an open"),
]


@pytest.mark.parametrize("volume, prices, close, stored_volume", NOT_SUSPENDED)
def test_a_row_that_is_no_suspended_day_is_stored_as_given(
    tables, tmp_path, other_store, volume, prices, close, stored_volume
):
    frames = {k: v.copy() for k, v in tables.items()}
    bars = frames["bars"]
    row = bars.index[bars.order_book_id == bars.order_book_id.iloc[0]][10]
    given = bars.loc[row].copy()
    for field in ("open", "high", "low", "close"):
        if field not in prices:
            bars.loc[row, field] = np.nan
    bars.loc[row, "volume"] = volume
    other_store(importer.import_folder(write_tables(frames, tmp_path / "in"), tmp_path / "s.db"))
    day = given.date.strftime("%Y-%m-%d")
    stored = velmio.get_price(
        given.order_book_id, day, day, fields=["close", "volume"], adjust_type="none"
    ).iloc[0]
    want = np.nan if close is None else given[close]
    np.testing.assert_array_equal([stored.close, stored.volume], [want, stored_volume])


def _set(table, row, column, value):
    def change(frames):
        frame = _as_text(frames[table]).astype(object)
        frame.iloc[row - 1, frame.columns.get_loc(column)] = value
        frames[table] = frame

    return change


def _drop_column(table, column):
    def change(frames):
        frames[table] = frames[table].drop(columns=[column])

    return change


def _duplicate_row(table, row):
    def change(frames):
        frame = frames[table]
        frames[table] = pd.concat([frame, frame.iloc[[row - 1]]], ignore_index=True)

    return change


def _bar_for(which):
    def change(frames):
        bars = frames["bars"]
        extra = bars.iloc[[0]].copy()
        inst = frames["instruments"]
        if which == "not_listed":
            extra["order_book_id"] = inst.order_book_id[inst.listed_date.isna()].iloc[0]
        else:
            extra["date"] = pd.Timestamp("2019-01-05")  # a Saturday
        frames["bars"] = pd.concat([bars, extra], ignore_index=True)

    return change


def _rows(table, frames):
    return len(frames[table])


CASES = [
    # (change, file, row (None: header or whole file; "last": appended row), column, text)
    (_drop_column("instruments", "symbol"), "instruments.csv", None, "symbol", "missing column"),
    (_set("bars", 5, "close", "abc"), "bars.csv", 5, "close", "'abc' is not a number"),
    (_set("bars", 7, "volume", ""), "bars.csv", 7, "volume", "empty value"),
    (_set("calendar", 3, "date", "2019-13-45"), "calendar.csv", 3, "date", "is not a date"),
    (
        _set("st_periods", 1, "start_date", "yesterday"),
        "st_periods.csv",
        1,
        "start_date",
        "is not a date",
    ),
    (
        _duplicate_row("adj_factors", 2),
        "adj_factors.csv",
        "last",
        "order_book_id, ex_date",
        "duplicate key",
    ),
    (_duplicate_row("calendar", 4), "calendar.csv", "last", "date", "first in row 4"),
    (
        _set("st_periods", 1, "order_book_id", "123456.XSHE"),
        "st_periods.csv",
        1,
        "order_book_id",
        "unknown code '123456.XSHE'",
    ),
    (
        _set("index_components", 2, "index_id", "000016.XSHG"),
        "index_components.csv",
        2,
        "index_id",
        "unknown code",
    ),
    (
        _set("field_values", 9, "order_book_id", "x'; drop table bars; --"),
        "field_values.csv",
        9,
        "order_book_id",
        "unknown code",
    ),
    (
        _set("instruments", 2, "type", "ETF"),
        "instruments.csv",
        2,
        "type",
        "'ETF' is not CS or INDX",
    ),
    (_set("industries", 3, "source", "SWS"), "industries.csv", 3, "source", "is not one of"),
    (_bar_for("weekend"), "bars.csv", "last", "date", "is not a date of the calendar"),
    (_bar_for("not_listed"), "bars.csv", "last", "date", "outside the listed life"),
]


@pytest.mark.parametrize("change, file, row, column, text", CASES)
def test_bad_input_names_file_row_and_column(tables, tmp_path, change, file, row, column, text):
    frames = {k: v.copy() for k, v in tables.items()}
    change(frames)
    folder = write_tables(frames, tmp_path / "in")
    table = file.split(".")[0]
    if row == "last":
        row = _rows(table, frames)
    with pytest.raises(importer.ImportDataError) as err:
        importer.import_folder(folder, tmp_path / "out.duckdb")
    message = str(err.value)
    where = f"file {file}" + (f", row {row}" if row is not None else "") + f", column {column}"
    assert message.startswith(where + ":"), message
    assert text in message
    assert os.listdir(tmp_path) == ["in"]  # nothing written


def test_a_missing_required_file(tables, tmp_path):
    folder = write_tables(tables, tmp_path / "in")
    (folder / "calendar.csv").unlink()
    with pytest.raises(importer.ImportDataError, match="calendar.csv"):
        importer.import_folder(folder, tmp_path / "out.duckdb")


def test_optional_tables_may_be_left_out(tables, tmp_path, other_store):
    keep = {k: tables[k] for k in ("calendar", "instruments", "bars")}
    out = importer.import_folder(write_tables(keep, tmp_path / "in"), tmp_path / "out.duckdb")
    other_store(out)
    code = keep["instruments"].order_book_id.iloc[1]
    assert velmio.get_price(code, ARGS["start"], ARGS["end"], fields="close") is not None
    assert velmio.get_factor([code], "market_cap", ARGS["start"], ARGS["end"]) is None
    assert velmio.get_style_factor_exposure([code], ARGS["start"], ARGS["end"]) is None


def test_a_failed_import_leaves_an_existing_store_untouched(tables, tmp_path):
    out = tmp_path / "store.duckdb"
    write_store(out, tables)
    before = out.read_bytes()
    frames = {k: v.copy() for k, v in tables.items()}
    _set("bars", 2, "high", "n/a")(frames)
    with pytest.raises(importer.ImportDataError):
        importer.import_folder(write_tables(frames, tmp_path / "in"), out)
    assert out.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["in", "store.duckdb"]


def test_a_write_that_fails_midway_leaves_nothing(tables, tmp_path, monkeypatch):
    import velmio._writer as writer

    monkeypatch.setattr(
        writer, "_DENSE_BARS", "CREATE TABLE bars AS SELECT no_such_column FROM raw_bars"
    )
    with pytest.raises(Exception):
        write_store(tmp_path / "store.duckdb", tables)
    assert os.listdir(tmp_path) == []


def _run(*args):
    return subprocess.run([sys.executable, "-m", "velmio", *args], capture_output=True, text=True)


def test_command_line(tables, tmp_path, other_store):
    out = tmp_path / "cli.duckdb"
    done = _run(
        "sample",
        "--out",
        str(out),
        "--stocks",
        str(ARGS["stocks"]),
        "--start",
        ARGS["start"],
        "--end",
        ARGS["end"],
        "--seed",
        str(ARGS["seed"]),
    )
    assert done.returncode == 0, done.stderr
    assert str(out) in done.stdout
    # The same arguments build the same market.
    other_store(out)
    from_cli = _answers()
    other_store(write_store(tmp_path / "direct.duckdb", tables))
    _assert_same(from_cli, _answers())

    frames = {k: v.copy() for k, v in tables.items()}
    _set("bars", 3, "close", "1,5")(frames)
    bad = _run(
        "import", str(write_tables(frames, tmp_path / "in")), "--out", str(tmp_path / "bad.duckdb")
    )
    assert bad.returncode == 1
    assert "file bars.csv, row 3, column close" in bad.stderr
    assert not (tmp_path / "bad.duckdb").exists()


def test_the_seed_decides_the_market():
    a, _ = sample.generate(12, "2019-01-01", "2019-07-31", 3)
    b, _ = sample.generate(12, "2019-01-01", "2019-07-31", 3)
    c, _ = sample.generate(12, "2019-01-01", "2019-07-31", 4)
    pd.testing.assert_frame_equal(a["bars"], b["bars"])
    pd.testing.assert_frame_equal(a["field_values"], b["field_values"])
    assert not np.array_equal(
        a["bars"]["close"].to_numpy()[:100], c["bars"]["close"].to_numpy()[:100]
    )


def test_the_first_and_last_days_velmio_reads_are_imported_as_they_are(
    tables, tmp_path, other_store
):
    # 1677-09-22 and 2262-04-11 are the first and last days a pandas
    # timestamp holds; a period may end on the day it starts.
    first, last = pd.Timestamp("1677-09-22"), pd.Timestamp("2262-04-11")
    frames = {k: v.copy() for k, v in tables.items()}
    frames["calendar"] = pd.concat(
        [pd.DataFrame({"date": [first]}).astype(frames["calendar"].dtypes), frames["calendar"]],
        ignore_index=True,
    )
    inst = frames["instruments"]
    unlisted = inst.order_book_id[inst.listed_date.isna()].iloc[0]
    inst.loc[inst.order_book_id == unlisted, "listed_date"] = last
    st = frames["st_periods"]
    st.loc[0, "end_date"] = st.loc[0, "start_date"]
    st.loc[1, "end_date"] = last
    out = importer.import_folder(write_tables(frames, tmp_path / "in"), tmp_path / "out.duckdb")
    other_store(out)
    assert velmio.get_trading_dates("1600-01-01", ARGS["start"])[0] == first
    stocks = velmio.all_instruments("CS").set_index("order_book_id")
    assert stocks.loc[unlisted, "listed_date"] == "2262-04-11"
    one_day = st.loc[0, "start_date"]
    ongoing = st.loc[1, "order_book_id"]
    days = velmio.client.get_client().execute(
        "get_st_days", [st.loc[0, "order_book_id"], ongoing], ARGS["start"], ARGS["end"]
    )
    assert days[st.loc[0, "order_book_id"]] == [int(one_day.strftime("%Y%m%d"))]
    assert days[ongoing][-1] == int(velmio.get_latest_trading_date().strftime("%Y%m%d"))
