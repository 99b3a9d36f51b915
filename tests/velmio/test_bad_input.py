"""Bad input to the store and the import: each case fails with a clear error
that names the file, row and column or the argument, and leaves every file
on disk as it was."""

import concurrent.futures
import datetime
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velmio
from velmio import _store, _storefile, importer, sample
from velmio.__main__ import main as velmio_command
from velmio._storefile import NotAStoreError, connect, not_a_store
from velmio._writer import write_store

ARGS = dict(stocks=12, start="2019-01-01", end="2019-07-31", seed=3)


@pytest.fixture(scope="module")
def tables():
    frames, _ = sample.generate(ARGS["stocks"], ARGS["start"], ARGS["end"], ARGS["seed"])
    return frames


@pytest.fixture(scope="module")
def store_bytes(tables, tmp_path_factory):
    """The bytes of a small store, copied wherever a case needs one."""
    return write_store(tmp_path_factory.mktemp("store") / "s.duckdb", tables).read_bytes()


def _csv(frame):
    out = frame.copy()
    for col in out.columns:
        if pd.api.types.is_datetime64_any_dtype(out[col]):
            out[col] = pd.to_datetime(out[col]).dt.strftime("%Y-%m-%d").fillna("")
    return out.to_csv(index=False).encode()


@pytest.fixture
def place(tables, store_bytes, tmp_path):
    """tmp_path holding the import tables in in/ (CSV) and a store at store.duckdb."""
    (tmp_path / "in").mkdir()
    for name, frame in tables.items():
        (tmp_path / "in" / f"{name}.csv").write_bytes(_csv(frame))
    (tmp_path / "store.duckdb").write_bytes(store_bytes)
    return tmp_path


def _snapshot(root):
    """Every file and folder under `root`, with the bytes of each file."""
    return {
        str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None)
        for p in sorted(root.rglob("*"))
    }


# Changes to the files of in/, and what the import must say about them.


def _cell(file, row, column, value):
    """Set one cell of a CSV file (row counted from 1 after the header)."""

    def change(folder, tables):
        path = folder / file
        lines = path.read_bytes().split(b"\n")
        at = lines[0].decode().split(",").index(column)
        cells = lines[row].split(b",")
        cells[at] = value if isinstance(value, bytes) else value.encode()
        lines[row] = b",".join(cells)
        path.write_bytes(b"\n".join(lines))

    return change


def _cells(file, row, **values):
    """Set cells of one row of a CSV file."""

    def change(folder, tables):
        for column, value in values.items():
            _cell(file, row, column, value)(folder, tables)

    return change


NO_PRICES = dict(open="", high="", low="", close="")


def _every_bar_suspended(folder, tables):
    """Every row of bars.csv a suspended day: volume 0 and no price."""
    path = folder / "bars.csv"
    bars = pd.read_csv(path, dtype=str, keep_default_na=False)
    bars = bars.assign(**NO_PRICES, volume="0", total_turnover="0", num_trades="0")
    bars.to_csv(path, index=False)


def _no_bar_traded(folder, tables):
    """Every row of bars.csv of volume 0, with its prices kept."""
    path = folder / "bars.csv"
    bars = pd.read_csv(path, dtype=str, keep_default_na=False)
    bars.assign(volume="0", total_turnover="0", num_trades="0").to_csv(path, index=False)


def _content(file, data):
    def change(folder, tables):
        (folder / file).write_bytes(data)

    return change


def _header_only(file):
    def change(folder, tables):
        path = folder / file
        path.write_bytes(path.read_bytes().split(b"\n")[0] + b"\n")

    return change


def _extra_column(file, column):
    """Repeat a column in the CSV header (and in every row)."""

    def change(folder, tables):
        path = folder / file
        lines = path.read_bytes().rstrip(b"\n").split(b"\n")
        at = lines[0].decode().split(",").index(column)
        path.write_bytes(b"\n".join(line + b"," + line.split(b",")[at] for line in lines) + b"\n")

    return change


def _renamed(file, to, first=None):
    """Rename a file of in/ (made by `first`, if given)."""

    def change(folder, tables):
        if first is not None:
            first(folder, tables)
        (folder / file).rename(folder / to)

    return change


def _parquet(table, change=None, data=None):
    """The table as Parquet instead of CSV, changed by `change(arrow table)`."""

    def write(folder, tables):
        (folder / f"{table}.csv").unlink()
        path = folder / f"{table}.parquet"
        if data is not None:
            path.write_bytes(data)
            return
        arrow = pa.Table.from_pandas(tables[table], preserve_index=False)
        pq.write_table(change(arrow) if change else arrow, path)

    return write


def _set_float(column, row, value):
    def change(arrow):
        values = arrow.column(column).to_numpy(zero_copy_only=False).copy()
        values[row - 1] = value
        i = arrow.schema.get_field_index(column)
        return arrow.set_column(i, column, pa.array(values))

    return change


def _repeat(column):
    def change(arrow):
        return arrow.append_column(column, arrow.column(column))

    return change


def _set_day(column, row, day, as_date=False, zone=None):
    """Set one day of a date column (kept as Parquet timestamps, made dates,
    or made timestamps of a zone)."""

    def change(arrow):
        values = arrow.column(column).to_pylist()
        if zone is not None:
            values = [pd.Timestamp(v).tz_localize(zone) for v in values]
        values[row - 1] = day
        kind = pa.date32() if as_date else arrow.schema.field(column).type
        if zone is not None:
            kind = pa.timestamp("us", tz=zone)
        i = arrow.schema.get_field_index(column)
        return arrow.set_column(i, column, pa.array(values, type=kind))

    return change


def _end_before_start(file, row):
    """Set a period's end to the day before its start."""

    def change(folder, tables):
        lines = (folder / file).read_text().split("\n")
        start = lines[row].split(",")[lines[0].split(",").index("start_date")]
        day = (pd.Timestamp(start) - pd.Timedelta(days=1)).strftime("%Y-%m-%d")
        _cell(file, row, "end_date", day)(folder, tables)

    return change


NO_PRICE = (
    "is no price (a price is above 0; a missing one is an empty cell, and a suspended day is a "
    "row with volume 0 and empty prices, or no row)"
)
NOT_A_DATE = (
    "is not a date (the dates read are YYYY-MM-DD, YYYYMMDD, and YYYY-MM-DD at midnight: then "
    "a space or T, 00:00, 00:00:00 or 00:00:00.000, and a zone such as Z or +08:00, or none; "
    "with a zone, also a time that is midnight at the exchange, such as 2021-01-03T16:00:00Z)"
)

DATA_CASES = [
    # (id, change, file, row, column, text)
    ("empty CSV", _content("st_periods.csv", b""), "st_periods.csv", None, None, "file is empty"),
    (
        "blank CSV",
        _content("industries.csv", b"\n\n"),
        "industries.csv",
        None,
        None,
        "file is empty",
    ),
    (
        "empty Parquet",
        _parquet("st_periods", data=b""),
        "st_periods.parquet",
        None,
        None,
        "cannot be read as Parquet",
    ),
    (
        "not UTF-8",
        _cell("instruments.csv", 3, "symbol", "Soci\xe9t\xe9".encode("latin-1")),
        "instruments.csv",
        3,
        "symbol",
        "byte 0xe9 is not UTF-8",
    ),
    (
        "not UTF-8 in the header",
        _content("calendar.csv", b"d\xe2te\n2019-01-02\n"),
        "calendar.csv",
        None,
        None,
        "in the header line, byte 0xe2 is not UTF-8",
    ),
    (
        "ragged CSV",
        _cell("calendar.csv", 2, "date", "2019-01-03,2019-01-04,x"),
        "calendar.csv",
        None,
        None,
        "cannot be read as CSV",
    ),
    ("header-only calendar", _header_only("calendar.csv"), "calendar.csv", None, None, "no rows"),
    ("header-only bars", _header_only("bars.csv"), "bars.csv", None, None, "no rows"),
    (
        "header-only instruments",
        _header_only("instruments.csv"),
        "instruments.csv",
        None,
        None,
        "no rows",
    ),
    (
        "infinite price",
        _cell("bars.csv", 4, "close", "inf"),
        "bars.csv",
        4,
        "close",
        "'inf' is not a finite number",
    ),
    (
        "minus infinity",
        _cell("bars.csv", 6, "open", "-Infinity"),
        "bars.csv",
        6,
        "open",
        "'-Infinity' is not a finite number",
    ),
    (
        "overflowing value",
        _cell("field_values.csv", 9, "value", "1e999"),
        "field_values.csv",
        9,
        "value",
        "'1e999' is not a finite number",
    ),
    (
        "infinite exposure",
        _cell("style_exposures.csv", 2, "size", "-inf"),
        "style_exposures.csv",
        2,
        "size",
        "not a finite number",
    ),
    (
        "negative volume",
        _cell("bars.csv", 5, "volume", "-5"),
        "bars.csv",
        5,
        "volume",
        "'-5' is negative",
    ),
    ("negative price", _cell("bars.csv", 7, "low", "-0.01"), "bars.csv", 7, "low", "is negative"),
    # A price of 0, as some exports write a missing one (an empty cell).
    *[
        (
            f"{column} of 0",
            _cell("bars.csv", row, column, value),
            "bars.csv",
            row,
            column,
            f"{value!r} {NO_PRICE}",
        )
        for column, row, value in [
            ("open", 2, "0"), ("high", 5, "0.0"), ("low", 3, "0.00"), ("close", 4, "0")
        ]
    ],
    (
        "Parquet close of 0",
        _parquet("bars", _set_float("close", 6, 0.0)),
        "bars.parquet",
        6,
        "close",
        f"0.0 {NO_PRICE}",
    ),
    # A suspended day is a row with volume 0 and no price: it trades
    # nothing, and only there may turnover and trade count be left empty.
    (
        "no volume and no price",
        _cells("bars.csv", 5, volume="", **NO_PRICES),
        "bars.csv",
        5,
        "volume",
        "empty value (a day without trades has volume 0; a suspended day is a row with volume 0 "
        "and empty prices, or no row)",
    ),
    (
        "turnover on a suspended day",
        _cells("bars.csv", 3, volume="0", total_turnover="15300.5", **NO_PRICES),
        "bars.csv",
        3,
        "total_turnover",
        "15300.5 is above 0 on a row with volume 0 and empty prices (a suspended day: its "
        "turnover and trade count are 0 or empty)",
    ),
    (
        "trades on a suspended day",
        _cells("bars.csv", 6, volume="0", total_turnover="", num_trades="12", **NO_PRICES),
        "bars.csv",
        6,
        "num_trades",
        "12.0 is above 0 on a row with volume 0 and empty prices",
    ),
    *[
        (
            f"{column} empty on a day with {what}",
            _cells("bars.csv", 4, **{column: ""}, **cells),
            "bars.csv",
            4,
            column,
            "empty value",
        )
        for column in ("total_turnover", "num_trades")
        for what, cells in [("trades", {}), ("volume 0 and a close", dict(volume="0"))]
    ],
    (
        "negative turnover",
        _cell("bars.csv", 2, "total_turnover", "-1e6"),
        "bars.csv",
        2,
        "total_turnover",
        "is negative",
    ),
    (
        "negative trades",
        _cell("bars.csv", 3, "num_trades", "-1"),
        "bars.csv",
        3,
        "num_trades",
        "is negative",
    ),
    (
        "adjustment factor 0",
        _cell("adj_factors.csv", 2, "factor", "0"),
        "adj_factors.csv",
        2,
        "factor",
        "'0' is not above 0",
    ),
    (
        "negative adjustment factor",
        _cell("adj_factors.csv", 1, "factor", "-2.0"),
        "adj_factors.csv",
        1,
        "factor",
        "is not above 0",
    ),
    (
        "repeated header column",
        _content("calendar.csv", b"date,date\n2019-01-02,2019-01-02\n"),
        "calendar.csv",
        None,
        "date",
        "the header names column 'date' twice",
    ),
    (
        "repeated extra column",
        _extra_column("bars.csv", "close"),
        "bars.csv",
        None,
        "close",
        "names column 'close' twice",
    ),
    (
        "Parquet infinity",
        _parquet("bars", _set_float("close", 4, np.inf)),
        "bars.parquet",
        4,
        "close",
        "inf is not a finite number",
    ),
    (
        "Parquet negative volume",
        _parquet("bars", _set_float("volume", 3, -1.0)),
        "bars.parquet",
        3,
        "volume",
        "-1.0 is negative",
    ),
    (
        "Parquet adjustment factor 0",
        _parquet("adj_factors", _set_float("factor", 1, 0.0)),
        "adj_factors.parquet",
        1,
        "factor",
        "0.0 is not above 0",
    ),
    (
        "Parquet repeated column",
        _parquet("adj_factors", _repeat("factor")),
        "adj_factors.parquet",
        None,
        "factor",
        "twice",
    ),
    # Days that would read back as other days (outside what a pandas
    # timestamp holds), and periods that end before they start.
    (
        "calendar day in 1500",
        _cell("calendar.csv", 1, "date", "1500-01-04"),
        "calendar.csv",
        1,
        "date",
        "'1500-01-04' is outside the dates velmio can read (1677-09-22 to 2262-04-11)",
    ),
    (
        "calendar day before the first",
        _cell("calendar.csv", 4, "date", "16770921"),
        "calendar.csv",
        4,
        "date",
        "'16770921' is outside the dates velmio can read",
    ),
    (
        "calendar day after the last",
        _cell("calendar.csv", 7, "date", "2262-04-12"),
        "calendar.csv",
        7,
        "date",
        "'2262-04-12' is outside the dates velmio can read",
    ),
    (
        "listed in year 0",
        _cell("instruments.csv", 2, "listed_date", "0000-01-01"),
        "instruments.csv",
        2,
        "listed_date",
        "'0000-01-01' is outside the dates velmio can read",
    ),
    (
        "listed in year 1",
        _cell("instruments.csv", 5, "listed_date", "0001-01-01"),
        "instruments.csv",
        5,
        "listed_date",
        "'0001-01-01' is outside the dates velmio can read",
    ),
    (
        "delisted in 9999",
        _cell("instruments.csv", 3, "de_listed_date", "9999-12-31"),
        "instruments.csv",
        3,
        "de_listed_date",
        "'9999-12-31' is outside the dates velmio can read",
    ),
    (
        "ST period ending in 3000",
        _cell("st_periods.csv", 1, "end_date", "3000-01-01"),
        "st_periods.csv",
        1,
        "end_date",
        "'3000-01-01' is outside",
    ),
    (
        "field value dated 1600",
        _cell("field_values.csv", 3, "date", "1600-06-30"),
        "field_values.csv",
        3,
        "date",
        "'1600-06-30' is outside",
    ),
    (
        "Parquet timestamp in year 1",
        _parquet("instruments", _set_day("listed_date", 2, datetime.datetime(1, 1, 1))),
        "instruments.parquet",
        2,
        "listed_date",
        "0001-01-01 is outside the dates velmio can read",
    ),
    # A time of day other than midnight: the store holds days, and would
    # drop the time.
    (
        "a time of day",
        _cell("bars.csv", 3, "date", "2019-01-04 09:30:00"),
        "bars.csv",
        3,
        "date",
        "'2019-01-04 09:30:00' is not a date (it has a time of day)",
    ),
    (
        "a time of day without seconds",
        _cell("st_periods.csv", 1, "end_date", "2019-03-01 15:00"),
        "st_periods.csv",
        1,
        "end_date",
        "'2019-03-01 15:00' is not a date (it has a time of day)",
    ),
    (
        "a second after midnight",
        _cell("calendar.csv", 2, "date", "2019-01-03 00:00:01"),
        "calendar.csv",
        2,
        "date",
        "'2019-01-03 00:00:01' is not a date (it has a time of day)",
    ),
    (
        "no time of day",
        _cell("calendar.csv", 2, "date", "2019-01-03 24:00:00"),
        "calendar.csv",
        2,
        "date",
        f"'2019-01-03 24:00:00' {NOT_A_DATE}",
    ),
    # Times in ISO 8601's forms (a "T", a fraction, a zone): only midnight
    # is a day (with a zone: of its own zone, or at the exchange), and what
    # is no time of day is no date.
    *[
        (
            f"{text} in the calendar",
            _cell("calendar.csv", 2, "date", text),
            "calendar.csv",
            2,
            "date",
            f"{text!r} {why}",
        )
        for why, texts in [
            (
                "is not a date (it has a time of day)",
                [
                    "2019-01-03T09:30:00",
                    "2019-01-03T15:00",
                    "2019-01-03T00:00:00.001",
                    "2019-01-03 00:00:00.5",
                    "2019-01-03T00:00:01Z",
                    "2019-01-03T07:00:00Z",
                    "2019-01-02T16:00:01Z",
                    "2019-01-02T16:00:00.001Z",
                    "2019-01-03T09:30:00+08:00",
                    "2019-01-03T15:00+08:00",
                    "2019-01-03 00:30:00-0500",
                ],
            ),
            (
                NOT_A_DATE,
                [
                    "2019-01-03T",
                    "2019-01-03T24:00:00",
                    "2019-01-03T00:60",
                    "2019-01-03 00:00:00 +08:00",
                    "2019-01-03T00:00:00+8",
                    "2019-01-03T00:00:00+24:00",
                    "2019-01-03T00:00:00UTC",
                    "20190103T000000",
                ],
            ),
        ]
        for text in texts
    ],
    (
        "Parquet timestamp in a zone with a time of day",
        _parquet(
            "calendar",
            _set_day(
                "date",
                2,
                pd.Timestamp("2019-01-03 00:00", tz="UTC"),
                zone="Asia/Shanghai",
            ),
        ),
        "calendar.parquet",
        2,
        "date",
        "Timestamp('2019-01-03 08:00:00+0800', tz='Asia/Shanghai') is not a date (it has a time "
        "of day)",
    ),
    (
        "Parquet timestamp with a time of day",
        _parquet("calendar", _set_day("date", 2, datetime.datetime(2019, 1, 3, 9, 30))),
        "calendar.parquet",
        2,
        "date",
        "Timestamp('2019-01-03 09:30:00') is not a date (it has a time of day)",
    ),
    (
        "Parquet date in 1500",
        _parquet("calendar", _set_day("date", 3, datetime.date(1500, 1, 4), as_date=True)),
        "calendar.parquet",
        3,
        "date",
        "1500-01-04 is outside the dates velmio can read",
    ),
    # Files named for no table: their table would be left empty without a
    # word. A name that is a table's in another case, or in another form
    # where the table has no file of its own, says which name it needs.
    (
        "industry.csv for industries.csv",
        _renamed("industries.csv", "industry.csv"),
        "industry.csv",
        None,
        None,
        "no table is called 'industry' (did you mean industries?); the tables are calendar, "
        "instruments, bars, adj_factors, field_values, field_dates, industries, "
        "index_components, st_periods, style_exposures, each in <table>.csv or <table>.parquet",
    ),
    (
        "st_period.parquet for st_periods.parquet",
        _renamed("st_periods.parquet", "st_period.parquet", _parquet("st_periods")),
        "st_period.parquet",
        None,
        None,
        "no table is called 'st_period' (did you mean st_periods?)",
    ),
    (
        "st_period.csv for st_periods.csv",
        _renamed("st_periods.csv", "st_period.csv"),
        "st_period.csv",
        None,
        None,
        "no table is called 'st_period' (did you mean st_periods?)",
    ),
    (
        "a CSV file of notes beside the tables",
        _content("notes.csv", b"note\nchecked\n"),
        "notes.csv",
        None,
        None,
        "no table is called 'notes' (did you mean ",
    ),
    (
        "Industries.csv",
        _renamed("industries.csv", "Industries.csv"),
        "Industries.csv",
        None,
        None,
        "the file of table industries is named industries.csv or industries.parquet",
    ),
    (
        "bars.CSV",
        _renamed("bars.csv", "bars.CSV"),
        "bars.CSV",
        None,
        None,
        "the file of table bars is named bars.csv or bars.parquet",
    ),
    (
        "industries.csv.gz",
        _renamed("industries.csv", "industries.csv.gz"),
        "industries.csv.gz",
        None,
        None,
        "the file of table industries is named industries.csv or industries.parquet",
    ),
    (
        "both industries.csv and industries.parquet",
        lambda folder, tables: tables["industries"].to_parquet(folder / "industries.parquet"),
        "industries.csv",
        None,
        None,
        "both industries.csv and industries.parquet given for table industries",
    ),
    *[
        (
            f"blank {column}",
            _cell("industries.csv", 2, column, blank),
            "industries.csv",
            2,
            column,
            "empty value (a stock with no industry row is untagged: leave out the rows of a "
            "stock without an industry)",
        )
        for column, blank in [("first_industry_name", " "), ("first_industry_code", "")]
    ],
    (
        "ST period ending before it starts",
        _end_before_start("st_periods.csv", 1),
        "st_periods.csv",
        1,
        "end_date",
        "the end date 2019-01-01 is before the start date 2019-01-02",
    ),
    (
        "industry ending before it starts",
        _end_before_start("industries.csv", 3),
        "industries.csv",
        3,
        "end_date",
        "is before the start date",
    ),
]


@pytest.mark.parametrize(
    "change, file, row, column, text",
    [pytest.param(*case[1:], id=case[0]) for case in DATA_CASES],
)
def test_input_that_cannot_be_market_data(place, tables, change, file, row, column, text):
    change(place / "in", tables)
    before = _snapshot(place)
    with pytest.raises(importer.ImportDataError) as err:
        importer.import_folder(place / "in", place / "store.duckdb")
    where = f"file {file}"
    where += f", row {row}" if row else ""
    where += f", column {column}" if column else ""
    message = str(err.value)
    assert message.startswith(where + ":"), message
    assert text in message, message
    assert _snapshot(place) == before


# What exports get wrong, as the command answers it: one line, nothing written.
EXPORT_FAULTS = [
    # (id, change, the start of the line after "velmio import: ")
    ("a table's file misnamed", _renamed("industries.csv", "industry.csv"),
     "file industry.csv: no table is called 'industry' (did you mean industries?); "
     "the tables are calendar, "),
    ("a close of 0", _cell("bars.csv", 4, "close", "0"),
     f"file bars.csv, row 4, column close: '0' {NO_PRICE}"),
    ("a time of day", _cell("calendar.csv", 2, "date", "2019-01-03 09:30:00"),
     "file calendar.csv, row 2, column date: '2019-01-03 09:30:00' is not a date (it has a time "
     "of day)"),
    ("an ISO time of day", _cell("calendar.csv", 2, "date", "2019-01-03T09:30:00.000+08:00"),
     "file calendar.csv, row 2, column date: '2019-01-03T09:30:00.000+08:00' is not a date (it "
     "has a time of day)"),
    ("a blank industry name", _cell("industries.csv", 3, "first_industry_name", ""),
     "file industries.csv, row 3, column first_industry_name: empty value (a stock with no "
     "industry row is untagged"),
    ("a suspended day without its volume", _cells("bars.csv", 2, volume="", **NO_PRICES),
     "file bars.csv, row 2, column volume: empty value (a day without trades has volume 0; a "
     "suspended day is a row with volume 0 and empty prices, or no row)"),
    ("every bar a suspended day", _every_bar_suspended,
     "file bars.csv: every row has volume 0 (a suspended day, or a day not traded yet); table "
     "bars needs at least one with volume above 0\n"),
    ("no bar traded, each with its prices", _no_bar_traded,
     "file bars.csv: every row has volume 0 (a suspended day, or a day not traded yet); table "
     "bars needs at least one with volume above 0\n"),
]


@pytest.mark.parametrize("change, text", [pytest.param(*c[1:], id=c[0]) for c in EXPORT_FAULTS])
def test_the_command_refuses_what_an_export_gets_wrong(place, change, text, run_command):
    change(place / "in", None)
    before = _snapshot(place)
    done = run_command("import", "in", "--out", "new.duckdb", cwd=place)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.startswith(f"velmio import: {text}"), done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert _snapshot(place) == before


def test_an_empty_price_is_a_missing_one(place, tables, other_store, run_command):
    bar = tables["bars"].iloc[3]
    _cell("bars.csv", 4, "close", "")(place / "in", None)
    done = run_command("import", "in", "--out", "new.duckdb", cwd=place)
    assert (done.returncode, done.stderr) == (0, "")
    other_store(place / "new.duckdb")
    day = bar.date.strftime("%Y-%m-%d")
    prices = velmio.get_price(bar.order_book_id, day, day, fields=["open", "close"],
                              adjust_type="none")
    assert prices["open"].iloc[0] == bar.open
    assert np.isnan(prices["close"].iloc[0])


def _parts(table, folder_name, fmt, drop=True, extra=()):
    """The table written as a partitioned export writes it: a folder of
    parts (and `extra` files beside them), its own file removed."""

    def change(folder, tables):
        parts = folder / folder_name
        parts.mkdir()
        frame = tables[table]
        for i, part in enumerate((frame.iloc[: len(frame) // 2], frame.iloc[len(frame) // 2 :])):
            if fmt == "csv":
                (parts / f"part-{i}.csv").write_bytes(_csv(part))
            else:
                part.to_parquet(parts / f"part-{i:05d}-0a1b.snappy.parquet", index=False)
        for name in extra:
            (parts / name).write_bytes(b"")
        if drop:
            (folder / f"{table}.csv").unlink()

    return change


# A table's folder of parts: the table would be left empty, or read in part.
TABLE_FOLDERS = [
    ("industries/ of CSV parts", _parts("industries", "industries", "csv"), "industries",
     "industries"),
    ("bars/ of Parquet parts", _parts("bars", "bars", "parquet"), "bars", "bars"),
    ("bars.parquet/ as Spark writes it", _parts("bars", "bars.parquet", "parquet",
                                                extra=["_SUCCESS"]), "bars.parquet", "bars"),
    ("st_periods.csv.d/ beside st_periods.csv",
     _parts("st_periods", "st_periods.csv.d", "csv", drop=False), "st_periods.csv.d",
     "st_periods"),
    ("Industries/", _parts("industries", "Industries", "csv"), "Industries", "industries"),
    # A folder whose name goes on after the table's.
    ("industries-parts/ of CSV parts", _parts("industries", "industries-parts", "csv"),
     "industries-parts", "industries"),
    ("st_periods_2019/ beside st_periods.csv",
     _parts("st_periods", "st_periods_2019", "csv", drop=False), "st_periods_2019", "st_periods"),
    ("Bars_2018/ of Parquet parts beside bars.csv",
     _parts("bars", "Bars_2018", "parquet", drop=False), "Bars_2018", "bars"),
]


@pytest.mark.parametrize("change, folder, table",
                         [pytest.param(*c[1:], id=c[0]) for c in TABLE_FOLDERS])
def test_a_tables_folder_of_parts_is_refused(place, tables, run_command, change, folder, table):
    change(place / "in", tables)
    before = _snapshot(place)
    done = run_command("import", "in", "--out", "new.duckdb", cwd=place)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        f"velmio import: {folder} is a folder; the import reads each table from one file, "
        f"{table}.csv or {table}.parquet, not a folder of its parts\n"
    )
    assert _snapshot(place) == before


# A table's file that is a link leading to no file (its target moved, or on a
# disk not mounted; a loop of links): the table would be left empty, or read
# as missing. (id, the link's name, what it points to, the refusal after
# "file <name>: " or, where the name itself is refused, after "velmio import: ")
BROKEN_LINKS = [
    ("to a file that is not there", "industries.csv", "../exports/industries.csv",
     "the file is a link to {place}/exports/industries.csv, which does not exist"),
    ("of a required table", "bars.csv", "../exports/bars.csv",
     "the file is a link to {place}/exports/bars.csv, which does not exist"),
    ("as Parquet", "st_periods.parquet", "/nonexistent/st_periods.parquet",
     "the file is a link to /nonexistent/st_periods.parquet, which does not exist"),
    ("to a link to a file that is not there", "industries.csv", "industries.lnk",
     "the file is a link to {place}/in/nowhere.csv, which does not exist"),
    ("below a file", "industries.csv", "calendar.csv/industries.csv",
     "the file is a link to {place}/in/calendar.csv/industries.csv, which does not exist"),
    ("to itself", "industries.csv", "industries.csv",
     "the file is a link in a loop of links, which leads to no file"),
    ("in a loop of two", "industries.csv", "loop.lnk",
     "the file is a link in a loop of links, which leads to no file"),
]


@pytest.mark.parametrize("name, target, text",
                         [pytest.param(*c[1:], id=c[0]) for c in BROKEN_LINKS])
def test_a_tables_file_that_is_a_link_to_no_file_is_refused(place, run_command, name, target,
                                                              text):
    folder = place / "in"
    for path in folder.glob(name.split(".")[0] + ".*"):
        path.unlink()
    (folder / "industries.lnk").symlink_to("nowhere.csv")
    (folder / "loop.lnk").symlink_to(name)
    (folder / name).symlink_to(target)
    before = _snapshot(place)
    done = run_command("import", "in", "--out", "new.duckdb", cwd=place)
    assert (done.returncode, done.stdout) == (1, "")
    shown = text.format(place=os.path.realpath(place))
    assert done.stderr == f"velmio import: file {name}: {shown}\n"
    assert _snapshot(place) == before


def test_a_tables_file_that_is_a_link_to_a_folder_is_refused(place, run_command):
    folder = place / "in"
    (place / "exports").mkdir()
    (place / "exports" / "industries.csv").write_bytes((folder / "industries.csv").read_bytes())
    (folder / "industries.csv").unlink()
    (folder / "industries.csv").symlink_to(place / "exports")
    before = _snapshot(place)
    done = run_command("import", "in", "--out", "new.duckdb", cwd=place)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (
        "velmio import: industries.csv is a folder; the import reads each table from one file, "
        "industries.csv or industries.parquet, not a folder of its parts\n"
    )
    assert _snapshot(place) == before


# Files and folders that are no table's: left alone.
OTHER_FILES = ["README", "README.md", "notes.txt", "._bars.csv", ".industries.csv", "bars.csv~",
               "industries.csv.bak"]
OTHER_FOLDERS = ["archive", "industry", "old_bars", ".bars.parquet", ".st_periods_2019"]
# Links named for no table that lead to no file: a loop, a path below a file,
# a path not there.
OTHER_LINKS = {"latest": "latest", "notes.lnk": "README/notes", "old.csv~": "../gone/bars.csv"}


def test_other_files_beside_the_tables_are_left_alone(place, other_store):
    for name in OTHER_FILES:
        (place / "in" / name).write_bytes(b"not a table\n")
    for name in OTHER_FOLDERS:
        (place / "in" / name).mkdir()
        (place / "in" / name / "part-0.csv").write_bytes(b"not a table\n")
    for name, target in OTHER_LINKS.items():
        (place / "in" / name).symlink_to(target)
    before = _snapshot(place / "in")
    out = importer.import_folder(place / "in", place / "new.duckdb")
    assert _snapshot(place / "in") == before
    other_store(out)
    assert _stocks() == ARGS["stocks"]
    assert not velmio.get_instrument_industry(velmio.all_instruments("CS").order_book_id.tolist(),
                                              date="2019-06-28").empty


# Where a store may not be written.


@pytest.fixture
def targets(place):
    (place / "notes.txt").write_text("my notes\n")
    con = connect(place / "other.duckdb", read_only=False)
    con.execute("CREATE TABLE accounts (id INTEGER)")
    con.close()
    return place


TARGETS = [
    # (id, out relative to the place, or "" for empty text, text)
    ("an input file", "in/bars.csv", "is the input file"),
    ("an input file by another path", "in/../in/calendar.csv", "is the input file"),
    ("a text file", "notes.txt", "is not a velmio store: it is not a DuckDB database"),
    ("another database", "other.duckdb", "is a DuckDB database without velmio's tables"),
    ("a folder", "in", "is a folder"),
    ("empty text", "", "the store path is empty"),
]


def _out(place, out):
    return "" if out == "" else place / out


@pytest.mark.parametrize("out, text", [pytest.param(*c[1:], id=c[0]) for c in TARGETS])
def test_import_refuses_to_replace_anything_but_a_store(targets, out, text):
    before = _snapshot(targets)
    out = _out(targets, out)
    with pytest.raises(ValueError) as err:
        importer.import_folder(targets / "in", out)
    assert text in str(err.value)
    assert str(out) in str(err.value)
    assert _snapshot(targets) == before


@pytest.mark.parametrize(
    "out, text", [pytest.param(*c[1:], id=c[0]) for c in TARGETS if "input" not in c[0]]
)
def test_sample_refuses_to_replace_anything_but_a_store(targets, out, text):
    before = _snapshot(targets)
    out = _out(targets, out)
    with pytest.raises(ValueError) as err:
        sample.build(out, **ARGS)
    assert text in str(err.value)
    assert _snapshot(targets) == before


# A NUL byte in the store path: DuckDB would cut the name short there and
# write another file. Relative paths, so that such a file would show here.
NUL_PATHS = [
    ("text", "st\0ore.duckdb"),
    ("bytes", b"st\0ore.duckdb"),
    ("path object", pathlib.Path("st\0ore.duckdb")),
    ("in a folder's name", "new\0folder/store.duckdb"),
]


@pytest.mark.parametrize("build", ["import", "sample"])
@pytest.mark.parametrize("out", [pytest.param(c[1], id=c[0]) for c in NUL_PATHS])
def test_a_store_path_with_a_nul_byte_is_refused_before_any_work(place, monkeypatch, build, out):
    monkeypatch.chdir(place)

    def no_work(*args, **kwargs):
        raise AssertionError("the input was read before the store path was checked")

    monkeypatch.setattr(importer, "load_folder", no_work)
    monkeypatch.setattr(sample, "generate", no_work)
    before = _snapshot(place)
    with pytest.raises(ValueError) as err:
        if build == "import":
            importer.import_folder("in", out)
        else:
            sample.build(out, **ARGS)
    shown = repr(os.fspath(out))
    assert str(err.value) == f"the store path {shown} holds a NUL byte; give a path without one"
    assert _snapshot(place) == before


@pytest.fixture
def run_command(hang_limit):
    """`run_command(*args, cwd)`: `python -m velmio ARGS` run in `cwd`, its output captured."""

    def run(*args, cwd):
        return subprocess.run(
            [sys.executable, "-m", "velmio", *map(str, args)],
            capture_output=True,
            text=True,
            cwd=cwd,
            timeout=hang_limit(15),
        )

    return run


CLI_CASES = [
    # (id, arguments, text on stderr)
    ("--out an input file", ["import", "in", "--out", "in/bars.csv"], "is the input file"),
    ("--out a folder", ["import", "in", "--out", "in"], "in is a folder"),
    ("--out empty", ["import", "in", "--out", ""], "the store path is empty"),
    ("--out another file", ["import", "in", "--out", "notes.txt"], "notes.txt is not a velmio"),
    (
        "--start after --end",
        ["sample", "--out", "new.duckdb", "--start", "2020-01-01", "--end", "2019-01-01"],
        "the start date 2020-01-01 is after the end date 2019-01-01",
    ),
    ("a bad file", ["import", "in", "--out", "new.duckdb"], "file calendar.csv: no rows"),
]


@pytest.mark.parametrize("args, text", [pytest.param(*c[1:], id=c[0]) for c in CLI_CASES])
def test_command_line_refusals(targets, run_command, args, text):
    _header_only("calendar.csv")(targets / "in", None)
    before = _snapshot(targets)
    done = run_command(*args, cwd=targets)
    assert done.returncode == 1
    assert done.stderr.startswith(f"velmio {args[0]}: ")
    assert text in done.stderr and "Traceback" not in done.stderr, done.stderr
    assert _snapshot(targets) == before


# Sample ranges whose store would hold days velmio cannot read back (they
# once read back wrapped round: 1677-09-22 as 2262-04-11 23:34:33.7), and
# store paths the file system cannot take (below a file, a name too long for
# it): refused as typed, before the market is generated. A small market, so
# that a refusal that does not come costs little.

SMALL = ["--stocks", "10", "--start", "2019-01-01", "--end", "2019-07-31"]
# Within the 255 bytes a file name may have, but not the build's temporary
# name beside it, which is up to 50 longer.
LONG_NAME = "s" * 220 + ".duckdb"

SAMPLE_REFUSALS = [
    # (id, arguments, the one line on stderr after "velmio sample: ")
    ("--start before 1677-09-22", ["--start", "1600-01-01", "--end", "1680-12-31"],
     "start 1600-01-01 is outside the dates velmio can read (1677-09-22 to 2262-04-11)"),
    ("--end after 2262-04-11", ["--start", "2262-01-01", "--end", "2263-01-01"],
     "end 2263-01-01 is outside the dates velmio can read (1677-09-22 to 2262-04-11)"),
    ("stocks listed before 1677-09-22", ["--start", "1680-01-01", "--end", "1681-12-31"],
     "start 1680-01-01 is too early for the sample market, which lists stocks up to 4000 days "
     "before its start: 1669-01-18 is outside the dates velmio can read (1677-09-22 to "
     "2262-04-11); the earliest start is 1688-09-04"),
    ("--out below a file", ["--out", "notes.txt/s.duckdb"],
     "cannot write notes.txt/s.duckdb: notes.txt is not a folder"),
    ("--out a name too long", ["--out", "s" * 300, *SMALL],
     f"cannot write {'s' * 300}: File name too long"),
    ("--out a name whose temporary name is too long", ["--out", LONG_NAME, *SMALL],
     f"cannot write {LONG_NAME}: File name too long"),
    ("--out a name too long, in a folder to be made", ["--out", f"new/{LONG_NAME}", *SMALL],
     f"cannot write new/{LONG_NAME}: File name too long"),
]


@pytest.mark.parametrize("args, text", [pytest.param(*c[1:], id=c[0]) for c in SAMPLE_REFUSALS])
def test_sample_refusals_come_before_any_work(targets, run_command, monkeypatch, capsys, args,
                                             text):
    before = _snapshot(targets)
    done = run_command("sample", "--out", "new.duckdb", *args, cwd=targets)  # the last --out wins
    assert (done.returncode, done.stderr.splitlines()) == (1, [f"velmio sample: {text}"])

    def no_work(*args, **kwargs):
        raise AssertionError("the market was generated before the arguments were checked")

    monkeypatch.setattr(sample, "generate", no_work)
    monkeypatch.chdir(targets)
    assert velmio_command(["sample", "--out", "new.duckdb", *args]) == 1
    assert capsys.readouterr().err == f"velmio sample: {text}\n"
    assert _snapshot(targets) == before


# Arguments that are empty (a script's unset variable) or ask for more than
# the builder can hold: refused in one line before anything is built, the
# user's default store left as it was. Typed in the folder of the tables, so
# that an empty DIR read as that folder would import them. So is an --out of
# blanks, or one that ends as a folder's path does (written as the file
# before the separator or the ".", it once was: ../store.duckdb is a store);
# "-", which is no standard output here; a name that is not UTF-8, which
# DuckDB cannot take; a line break, which would break the line that tells
# where the store was written.

EMPTY_OR_TOO_LARGE = [
    # (id, arguments, the start of the one line on stderr after "velmio <command>: ")
    ("--out empty", ["sample", "--out", ""], "the store path is empty"),
    ("--out blank", ["sample", "--out", " ", *SMALL], "the store path ' ' is blank"),
    ("--out blank, import", ["import", ".", "--out", "\t "], "the store path '\\t ' is blank"),
    ("--out ending in a path separator", ["sample", "--out", "new/", *SMALL],
     "the store path 'new/' ends in a path separator; give the path of a store file to write"),
    ("--out ending in '.'", ["sample", "--out", "../store.duckdb/.", *SMALL],
     "the store path '../store.duckdb/.' ends in '.', a folder's name; "
     "give the path of a store file to write"),
    ("--out ending in '..'", ["import", ".", "--out", "new/.."],
     "the store path 'new/..' ends in '..', a folder's name; give the path of a store file to write"),
    ("--out -", ["sample", "--out", "-", *SMALL],
     "the store path '-' would be standard output, where a store cannot go; "
     "give the path of a store file to write"),
    ("--out not UTF-8", ["sample", "--out", os.fsdecode(b"new\xff.duckdb"), *SMALL],
     "the store path b'new\\xff.duckdb' is not UTF-8; give a path in UTF-8"),
    ("--out not UTF-8, in a folder's name", ["import", ".", "--out", os.fsdecode(b"\xe9/s.duckdb")],
     "the store path b'\\xe9/s.duckdb' is not UTF-8; give a path in UTF-8"),
    ("--out with a newline", ["sample", "--out", "new\nstore.duckdb", *SMALL],
     "the store path 'new\\nstore.duckdb' holds a line break; give a path without one"),
    ("--out with a carriage return", ["import", ".", "--out", "new\rstore.duckdb"],
     "the store path 'new\\rstore.duckdb' holds a line break; give a path without one"),
    ("--start empty", ["sample", "--start", ""], "start '' is not a date: expected "),
    ("--end empty", ["sample", "--end", ""], "end '' is not a date: expected "),
    ("DIR empty", ["import", "", "--out", "new.duckdb"], "the folder path is empty"),
    ("too few stocks", ["sample", "--stocks", "9"], "the sample market needs at least 10 stocks"),
    ("too many stocks", ["sample", "--stocks", "100000000"],
     "the sample market takes at most 20,000 stocks, got 100,000,000"),
    ("too few dates", ["sample", "--start", "2019-01-01", "--end", "2019-05-31"],
     "the sample market needs at least 120 trading dates"),
    ("too many stock-days", ["sample", "--stocks", "4000", "--start", "2010-01-01"],
     "the sample market takes at most 10,000,000 stock-days (stocks times trading dates), got "
     "4000 stocks over 3708 trading dates: take fewer stocks or a shorter range"),
    ("a negative seed", ["sample", "--seed", "-1"], "the seed must be 0 or more, got -1"),
]


@pytest.fixture
def default_store(place, store_bytes, monkeypatch):
    """The user's default store, in a cache folder of the test's own (in
    `place`), which XDG_CACHE_HOME points to."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(place / "cache"))
    path = velmio._store.default_store_path()
    path.parent.mkdir(parents=True)
    path.write_bytes(store_bytes)
    return path


@pytest.mark.parametrize("args, text",
                         [pytest.param(*c[1:], id=c[0]) for c in EMPTY_OR_TOO_LARGE])
def test_empty_or_too_large_arguments_leave_the_default_store_alone(place, default_store,
                                                                    run_command, monkeypatch,
                                                                    capsys, args, text):
    before, written = _snapshot(place), default_store.stat().st_mtime_ns
    done = run_command(*args, cwd=place / "in")
    lines = done.stderr.splitlines()
    assert done.returncode == 1 and len(lines) == 1, done.stderr
    assert lines[0].startswith(f"velmio {args[0]}: {text}"), lines[0]

    def no_work(*args, **kwargs):
        raise AssertionError("work began before the arguments were checked")

    monkeypatch.setattr(sample, "_Market", no_work)
    monkeypatch.setattr(importer, "_load", no_work)
    monkeypatch.chdir(place / "in")
    assert velmio_command(args) == 1
    assert capsys.readouterr().err == done.stderr
    assert _snapshot(place) == before
    assert default_store.stat().st_mtime_ns == written


def test_the_sample_commands_help_states_its_limits(run_command):
    done = run_command("sample", "--help", cwd="/")
    text = " ".join(done.stdout.split())
    assert "number of stocks, 10 to 20,000 (default 800)" in text
    assert "at least 120 trading dates" in text and "at most 10,000,000 stock-days" in text
    assert "random seed, 0 or more" in text


@pytest.mark.parametrize("start, end", [("1688-09-04", "1689-06-30"), ("2261-06-01", "2262-04-11")])
def test_the_widest_sample_ranges_hold_only_days_velmio_reads(start, end):
    frames, _ = sample.generate(10, start, end, 1)
    for name, frame in frames.items():
        for column in frame.columns[frame.dtypes.map(pd.api.types.is_datetime64_any_dtype)]:
            assert not importer.unreadable(frame[column].to_numpy()).any(), (name, column)


# Store paths from the home folder, quoted or from a program: "~" is the
# home folder wherever velmio takes a store path, as a shell would have it
# (DuckDB expands it in the names it writes, and velmio once made a folder
# "~" here while DuckDB wrote the temporary store in the home folder). HOME
# is a folder of the test's own.

@pytest.fixture
def home(tmp_path_factory, monkeypatch):
    path = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(path))
    return path


def _files(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize("args, stocks", [
    (["sample", "--out", "~/stores/s.duckdb", *SMALL], 10),
    (["import", "in", "--out", "~/stores/s.duckdb"], ARGS["stocks"]),
], ids=["sample", "import"])
def test_the_command_writes_a_store_path_from_the_home_folder(place, home, other_store,
                                                              run_command, args, stocks):
    before = _snapshot(place)
    done = run_command(*args, cwd=place)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"wrote {home / 'stores' / 's.duckdb'}\n"
    assert _snapshot(place) == before  # no folder "~" here
    assert _files(home) == ["stores", "stores/s.duckdb"]
    other_store(home / "stores" / "s.duckdb")
    assert len(velmio.all_instruments("CS")) == stocks


def test_sample_build_set_store_and_velmio_store_take_the_home_folder(place, home, other_store,
                                                                      monkeypatch):
    monkeypatch.chdir(place)
    assert sample.build("~/s.duckdb", **ARGS) == home / "s.duckdb"
    assert _files(home) == ["s.duckdb"]
    other_store("~/s.duckdb")
    assert velmio.store_path() == home / "s.duckdb"
    assert len(velmio.all_instruments("CS")) == ARGS["stocks"]
    velmio.set_store(None)
    monkeypatch.setenv("VELMIO_STORE", "~/s.duckdb")
    assert velmio.store_path() == home / "s.duckdb"
    assert len(velmio.all_instruments("CS")) == ARGS["stocks"]
    assert not (place / "~").exists()


def test_a_failed_build_into_new_folders_leaves_nothing_anywhere(place, home, tables, monkeypatch):
    monkeypatch.chdir(place)
    before = _snapshot(place)
    no_bars = {name: frame for name, frame in tables.items() if name != "bars"}
    with pytest.raises(ValueError, match="^the store has no bars$"):
        write_store("~/new/deeper/s.duckdb", no_bars)
    assert _files(home) == []
    assert _snapshot(place) == before


def test_a_store_path_through_a_folder_to_be_made_and_back_is_built(place, run_command):
    done = run_command("import", "in", "--out", "nope/../new.duckdb", cwd=place)
    assert (done.returncode, done.stdout, done.stderr) == (0, "wrote nope/../new.duckdb\n", "")
    assert (place / "nope").is_dir()
    assert not_a_store(place / "new.duckdb") is None


# A store path is resolved once, when it is given, and DuckDB handed the
# file velmio looked at. DuckDB reads names its own way: a ".." takes back
# the name before it as text (where the system goes up from where a link
# leads), a leading "~nosuchuser/x" is the home folder's name followed by
# "nosuchuser/x", and a relative name was taken from the current folder of
# each read.


@pytest.fixture(scope="module")
def other_bytes(tmp_path_factory):
    """The bytes of another small store (10 stocks), told apart from
    `store_bytes` (12) by its stock count."""
    frames, _ = sample.generate(10, ARGS["start"], ARGS["end"], 1)
    return write_store(tmp_path_factory.mktemp("other") / "s.duckdb", frames).read_bytes()


def _stocks():
    return len(velmio.all_instruments("CS"))


@pytest.fixture
def linked(place, store_bytes, other_bytes):
    """place/real/sub, and place/here/lnk linked to it: to the system
    here/lnk/../q.duckdb is real/q.duckdb (a store of 12 stocks), to a
    reading of the text here/q.duckdb (another of 10)."""
    (place / "real" / "sub").mkdir(parents=True)
    (place / "here").mkdir()
    (place / "here" / "lnk").symlink_to(place / "real" / "sub", target_is_directory=True)
    (place / "real" / "q.duckdb").write_bytes(store_bytes)
    (place / "here" / "q.duckdb").write_bytes(other_bytes)
    return place


@pytest.mark.parametrize("how", ["set_store", "set_store, absolute", "VELMIO_STORE"])
def test_a_store_path_through_a_linked_folder_and_back_reads_the_file_the_system_names(
        linked, other_store, monkeypatch, how):
    monkeypatch.chdir(linked / "here")
    given = "lnk/../q.duckdb"
    if how == "VELMIO_STORE":
        other_store(None)
        monkeypatch.setenv("VELMIO_STORE", given)
    else:
        other_store(linked / "here" / given if "absolute" in how else given)
    assert _stocks() == ARGS["stocks"]
    assert velmio.store_path() == linked / "real" / "q.duckdb"


@pytest.mark.parametrize("args", [["import", "../in"], ["sample", *SMALL]], ids=["import", "sample"])
def test_a_store_written_through_a_linked_folder_and_back_is_where_the_system_puts_it(
        linked, other_store, args, run_command):
    (linked / "real" / "q.duckdb").unlink()
    here = _snapshot(linked / "here")
    done = run_command(*args, "--out", "lnk/../q.duckdb", cwd=linked / "here")
    assert (done.returncode, done.stdout, done.stderr) == (0, "wrote lnk/../q.duckdb\n", "")
    assert _snapshot(linked / "here") == here  # no temporary file left here
    assert _files(linked / "real") == ["q.duckdb", "sub"]
    other_store(linked / "real" / "q.duckdb")
    assert _stocks() == (ARGS["stocks"] if args[0] == "import" else 10)


def test_a_relative_store_path_names_one_file_wherever_the_process_goes(
        place, store_bytes, other_bytes, other_store, monkeypatch):
    for folder, data in (("a", store_bytes), ("b", other_bytes)):
        (place / folder).mkdir()
        (place / folder / "s.duckdb").write_bytes(data)
    monkeypatch.chdir(place / "a")
    other_store("s.duckdb")
    assert _stocks() == ARGS["stocks"]
    monkeypatch.chdir(place / "b")
    assert _stocks() == ARGS["stocks"]
    assert velmio.store_path() == place / "a" / "s.duckdb"
    # VELMIO_STORE: resolved when first read.
    velmio.set_store(None)
    monkeypatch.setenv("VELMIO_STORE", "s.duckdb")
    assert _stocks() == 10
    monkeypatch.chdir(place / "a")
    assert _stocks() == 10
    assert velmio.store_path() == place / "b" / "s.duckdb"


# A deployment points a folder link at each release in turn ("current" ->
# release-1, then release-2). The store path is followed through the links
# its folders hold at each read, as the system follows them: the store a
# link now leads away from is replaced, as an import replaces one.


@pytest.fixture
def releases(place, store_bytes, other_bytes):
    """place/release-1 (stores of 12 stocks) and place/release-2 (of 10),
    each holding market.duckdb, data/market.duckdb and an empty sub/; the
    links current -> release-1 and lnk -> release-1/sub. `repoint(link)`
    points a link at release-2 as a deployment does, by renaming a new link
    over it."""
    for release, data in (("release-1", store_bytes), ("release-2", other_bytes)):
        (place / release / "data").mkdir(parents=True)
        (place / release / "sub").mkdir()
        (place / release / "market.duckdb").write_bytes(data)
        (place / release / "data" / "market.duckdb").write_bytes(data)
    (place / "current").symlink_to("release-1", target_is_directory=True)
    (place / "lnk").symlink_to(os.path.join("release-1", "sub"), target_is_directory=True)
    (place / "elsewhere").mkdir()

    def repoint(link):
        target = os.readlink(place / link).replace("release-1", "release-2")
        (place / f"{link}.new").symlink_to(target, target_is_directory=True)
        os.replace(place / f"{link}.new", place / link)

    return place, repoint


def _open_store_paths():
    return [s.path for s in velmio._store._open_stores if not s._closed]


@pytest.mark.parametrize("how", ["set_store", "VELMIO_STORE"])
@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
@pytest.mark.parametrize("given, link, file", [
    ("current/market.duckdb", "current", "market.duckdb"),
    ("current/data/market.duckdb", "current", "data/market.duckdb"),
    ("lnk/../market.duckdb", "lnk", "market.duckdb"),
], ids=["link as the last folder", "link in the middle", "lnk/.."])
def test_a_store_reached_through_a_link_pointed_elsewhere_is_read_where_it_leads(
        releases, other_store, monkeypatch, how, absolute, given, link, file):
    place, repoint = releases
    monkeypatch.chdir(place)
    if absolute:
        given = os.path.join(place, given)
    if how == "VELMIO_STORE":
        other_store(None)
        monkeypatch.setenv("VELMIO_STORE", given)
    else:
        other_store(given)
    assert _stocks() == ARGS["stocks"]
    assert velmio.store_path() == place / "release-1" / file
    monkeypatch.chdir(place / "elsewhere")  # a relative path stays where it was given
    repoint(link)
    assert velmio.store_path() == place / "release-2" / file
    assert _stocks() == 10
    # The store the link led to before is closed, as a replaced one is.
    assert place / "release-1" / file not in _open_store_paths()


def test_a_run_open_as_a_link_is_pointed_elsewhere_ends_on_the_store_it_began_on(
        releases, other_store, monkeypatch):
    place, repoint = releases
    monkeypatch.chdir(place)
    other_store("current/market.duckdb")
    run = concurrent.futures.ThreadPoolExecutor(1)  # the run's own thread
    try:
        token = run.submit(velmio._store.begin_run).result()
        try:
            assert run.submit(_stocks).result() == ARGS["stocks"]
            repoint("current")
            assert run.submit(_stocks).result() == ARGS["stocks"]
            assert _stocks() == ARGS["stocks"]  # every read while a run is open
        finally:
            run.submit(velmio._store.end_run, token).result()
    finally:
        run.shutdown()
    assert _stocks() == 10
    assert place / "release-1" / "market.duckdb" not in _open_store_paths()


def test_the_path_set_store_hands_back_follows_the_links_as_the_one_given(
        releases, other_store, monkeypatch):
    place, repoint = releases
    monkeypatch.chdir(place)
    other_store("current/market.duckdb")
    previous = velmio.set_store(place / "release-1" / "market.duckdb")
    assert previous == place / "current" / "market.duckdb"
    velmio.set_store(previous)
    repoint("current")
    assert _stocks() == 10


# A release that lands as velmio opens the store, and is rolled back: the
# store's own name a link pointed at another file and back, or another file
# renamed in over it and the one before renamed back. The store kept open
# must be known as the file it reads: known as the file rolled back to, it
# would be read on for good once the release is rolled back.


def _renamed_over(path, make):
    """`make(new)` makes a link or file beside `path`, renamed over it then."""
    new = path.with_name(f"{path.name}.new")
    make(new)
    os.replace(new, path)


def _past_the_time_of(path):
    """Returns once the system's clock for file times has passed the last
    change of `path` (a roll-back a moment later: a file's times move by the
    clock's tick, which may be coarser than one open)."""
    tick = path.with_name("tick")
    changed = os.stat(path).st_ctime_ns
    while True:
        tick.touch()
        if os.stat(tick).st_ctime_ns > changed:
            return


@pytest.fixture
def release(place, store_bytes, other_bytes):
    """`release(how)`: place/market.duckdb a store of 12 stocks, and the
    (landing, roll-back) of a release of 10 there, `how` a deployment makes
    it: "link", market.duckdb a link to release-1.duckdb, pointed at
    release-2.duckdb and back; "file", the release renamed in over the
    file, which is kept under another name and renamed back."""
    store = place / "market.duckdb"
    kept = place / "market.duckdb.previous"

    def laid(how):
        if how == "link":
            (place / "release-1.duckdb").write_bytes(store_bytes)
            (place / "release-2.duckdb").write_bytes(other_bytes)
            store.symlink_to("release-1.duckdb")
            return (lambda: _renamed_over(store, lambda new: new.symlink_to("release-2.duckdb")),
                    lambda: _renamed_over(store, lambda new: new.symlink_to("release-1.duckdb")))
        store.write_bytes(store_bytes)

        def land():
            _past_the_time_of(store)
            os.link(store, kept)
            _renamed_over(store, lambda new: new.write_bytes(other_bytes))

        return land, lambda: os.replace(kept, store)

    return laid


def _held_open(folder):
    """The files under `folder` this process holds open, as (device, inode)."""
    held = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith(f"{folder}{os.sep}"):
                st = os.stat(f"/proc/self/fd/{fd}")
                held.add((st.st_dev, st.st_ino))
        except OSError:  # closed meanwhile (the listing's own among them)
            pass
    return held


@pytest.mark.parametrize("rolled_back", ["after the read", "within the open"])
@pytest.mark.parametrize("how", ["link", "file"],
                         ids=["a link as the store's name", "a file renamed in"])
def test_a_release_landing_as_the_store_opens_and_rolled_back_is_not_read_on(
        place, release, other_store, monkeypatch, how, rolled_back):
    land, roll_back = release(how)
    store = place / "market.duckdb"
    opens = _storefile.open_store

    def landing_as_it_opens(*args):
        # Once: after velmio looked at the file, before DuckDB opens it.
        monkeypatch.setattr(_storefile, "open_store", opens)
        land()
        try:
            return opens(*args)
        finally:
            if rolled_back == "within the open":
                roll_back()

    monkeypatch.setattr(_storefile, "open_store", landing_as_it_opens)
    other_store(store)
    _stocks()  # the read the release lands on: it may read either
    if rolled_back == "after the read":
        roll_back()
    assert _stocks() == ARGS["stocks"]
    # Only the file the path leads to is held open: a store opened on the
    # release is closed.
    assert _open_store_paths().count(store) == 1
    st = os.stat(store)
    assert _held_open(place) == {(st.st_dev, st.st_ino)}


# A relative store path given in a current folder that has been removed
# (by this process or another) cannot be placed: it is refused naming the
# path, as a FileNotFoundError, the error the system gave. An absolute one
# needs no current folder.

NO_FOLDER = ("the store path 's.duckdb' is relative, and the current folder it would be "
             "taken from no longer exists; give an absolute path")


def _set_store(place, out, monkeypatch):
    velmio.set_store(out)
    return _stocks()


def _velmio_store(place, out, monkeypatch):
    velmio.set_store(None)
    monkeypatch.setenv("VELMIO_STORE", out)
    return _stocks()


NO_FOLDER_CASES = [
    # (id, call(place, out, monkeypatch), what the refusal begins with)
    ("set_store", _set_store, ""),
    ("VELMIO_STORE", _velmio_store, "VELMIO_STORE: "),
    ("sample.build", lambda place, out, _: sample.build(out, **ARGS), ""),
    ("import_folder", lambda place, out, _: importer.import_folder(place / "in", out), ""),
]


@pytest.mark.parametrize("call, before", [pytest.param(*c[1:], id=c[0]) for c in NO_FOLDER_CASES])
def test_a_relative_store_path_where_the_current_folder_is_gone_is_refused_naming_it(
        place, other_store, monkeypatch, call, before):
    other_store(place / "store.duckdb")
    gone = place / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    snapshot = _snapshot(place)
    with pytest.raises(FileNotFoundError) as err:
        call(place, "s.duckdb", monkeypatch)
    assert str(err.value) == before + NO_FOLDER
    assert _snapshot(place) == snapshot
    # An absolute path is taken there.
    velmio.set_store(place / "store.duckdb")
    assert _stocks() == ARGS["stocks"]


@pytest.mark.parametrize("args", [["import", "{place}/in"], ["sample", *SMALL]],
                         ids=["import", "sample"])
def test_the_command_refuses_a_relative_out_where_the_current_folder_is_gone(place, hang_limit,
                                                                           args):
    gone = place / "gone"
    gone.mkdir()
    before = _snapshot(place)
    args = [arg.format(place=place) for arg in args]
    # A shell in a folder that was removed after it went there.
    done = subprocess.run(
        ["sh", "-c", 'rmdir "$1" && shift && exec "$@"', "sh", str(gone),
         sys.executable, "-m", "velmio", *args, "--out", "s.duckdb"],
        capture_output=True, text=True, cwd=gone, timeout=hang_limit(15),
    )
    assert (done.returncode, done.stdout, done.stderr) == (1, "", f"velmio {args[0]}: {NO_FOLDER}\n")
    before.pop("gone")
    assert _snapshot(place) == before


# "~nosuchuser/x.duckdb": no user's home folder. DuckDB would take it for
# HOME's name followed by "nosuchuser/x.duckdb", a folder here made beside
# the test's home folder, holding another store; and "~nosuchuser" a folder
# of the current one, holding one too.

NO_USER = "~nosuchuser/x.duckdb"
NO_USER_REFUSED = ("the store path '~nosuchuser/x.duckdb' begins with '~nosuchuser', "
                   "which names no user's home folder")


@pytest.fixture
def no_user(place, home, store_bytes, other_bytes):
    import pwd

    try:
        pwd.getpwnam("nosuchuser")
    except KeyError:
        pass
    else:
        pytest.skip("there is a user nosuchuser here")
    beside_home = pathlib.Path(f"{home}nosuchuser")
    beside_home.mkdir()
    (beside_home / "x.duckdb").write_bytes(other_bytes)
    (place / "~nosuchuser").mkdir()
    (place / "~nosuchuser" / "x.duckdb").write_bytes(store_bytes)
    return beside_home


def test_a_store_path_of_no_users_home_folder_is_refused_for_reading(place, no_user, other_store,
                                                                      monkeypatch):
    monkeypatch.chdir(place)
    other_store(place / "store.duckdb")
    with pytest.raises(ValueError) as err:
        velmio.set_store(NO_USER)
    assert str(err.value) == NO_USER_REFUSED
    assert velmio.store_path() == place / "store.duckdb"  # the choice kept
    velmio.set_store(None)
    monkeypatch.setenv("VELMIO_STORE", NO_USER)
    with pytest.raises(ValueError) as err:
        velmio.all_instruments("CS")
    assert str(err.value) == f"VELMIO_STORE: {NO_USER_REFUSED}"
    # The folder of that name here, named so that "~" is no home folder.
    other_store("./~nosuchuser/x.duckdb")
    assert velmio.store_path() == place / "~nosuchuser" / "x.duckdb"
    assert _stocks() == ARGS["stocks"]


@pytest.mark.parametrize("args", [["import", "in"], ["sample", *SMALL]], ids=["import", "sample"])
def test_a_store_path_of_no_users_home_folder_is_refused_for_writing(place, home, no_user,
                                                                      monkeypatch, capsys, args,
                                                                      run_command):
    before = (_snapshot(place), _snapshot(home), _snapshot(no_user))
    done = run_command(*args, "--out", NO_USER, cwd=place)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [f"velmio {args[0]}: {NO_USER_REFUSED}"]

    def no_work(*args, **kwargs):
        raise AssertionError("work began before the store path was checked")

    monkeypatch.setattr(sample, "generate", no_work)
    monkeypatch.setattr(importer, "load_folder", no_work)
    monkeypatch.chdir(place)
    for write in (lambda: sample.build(NO_USER, **ARGS),
                  lambda: importer.import_folder("in", NO_USER),
                  lambda: write_store(NO_USER, {})):
        with pytest.raises(ValueError) as err:
            write()
        assert str(err.value) == NO_USER_REFUSED
    assert (_snapshot(place), _snapshot(home), _snapshot(no_user)) == before


# Files that are not velmio stores, opened as one.


def _sqlite(path, store_bytes):
    con = sqlite3.connect(path)
    con.execute("CREATE TABLE t (a)")
    con.commit()
    con.close()


def _duckdb(sql):
    def make(path, store_bytes):
        con = connect(path, read_only=False)
        con.execute(sql)
        con.close()

    return make


def _store_without(table):
    def make(path, store_bytes):
        path.write_bytes(store_bytes)
        _duckdb(f"DROP TABLE {table}")(path, store_bytes)

    return make


OPEN_CASES = [
    # (id, make(path, store bytes), text)
    ("a SQLite database", _sqlite, "it is not a DuckDB database"),
    ("an empty file", lambda p, b: p.write_bytes(b""), "it is not a DuckDB database"),
    ("a text file", lambda p, b: p.write_text("order_book_id\n"), "it is not a DuckDB database"),
    ("a folder", lambda p, b: p.mkdir(), "it is not a file"),
    ("a damaged store", lambda p, b: p.write_bytes(b[:4096]), "DuckDB cannot open it"),
    (
        "a DuckDB database with other tables",
        _duckdb("CREATE TABLE trades (id INTEGER)"),
        "it is a DuckDB database without velmio's tables",
    ),
    (
        "a meta table of another kind",
        _duckdb("CREATE TABLE meta (id INTEGER)"),
        "its meta table holds no format version",
    ),
    ("a store missing a table", _store_without("bars"), "table bars missing"),
]


@pytest.mark.parametrize("make, text", [pytest.param(*c[1:], id=c[0]) for c in OPEN_CASES])
def test_opening_a_file_that_is_not_a_store(tmp_path, store_bytes, other_store, make, text):
    path = tmp_path / "market.duckdb"
    make(path, store_bytes)
    before = _snapshot(tmp_path)
    other_store(path)
    with pytest.raises(NotAStoreError) as err:
        velmio.get_trading_dates("2019-01-01", "2019-07-31")
    assert isinstance(err.value, ValueError)
    assert str(err.value).startswith(f"{path} is not a velmio store: "), err.value
    assert text in str(err.value)
    assert _snapshot(tmp_path) == before


def test_no_connection_installs_or_loads_extensions(velmio_store, tmp_path):
    settings = (
        "SELECT current_setting('autoinstall_known_extensions'), "
        "current_setting('autoload_known_extensions')"
    )
    # Fetched to the end: a result left open on the thread's cursor (fetchone)
    # stops the next read of the store on this thread.
    assert velmio._store.current().execute(settings).fetchall() == [(False, False)]
    con = connect(tmp_path / "new.duckdb", read_only=False)
    assert con.execute(settings).fetchone() == (False, False)
    con.close()


# Builds killed while they write. The child's last step is made endless, so
# that the signal always arrives while DuckDB is writing the temporary store.

ENDLESS = "SELECT count(*) AS n FROM range(1000000000000) r WHERE hash(r.range) > 0"
ENDLESS_BARS = (
    "CREATE TABLE bars AS SELECT count(*) AS n FROM range(1000000000000) r"
    " WHERE $last_bar IS NOT NULL"
)

CHILD = f"""
import sys
import velmio._writer as writer
writer._DENSE_BARS = {ENDLESS_BARS!r}
from velmio.__main__ import main
sys.exit(main(sys.argv[1:]))
"""

IMPORT = ["import", "in", "--out", "store.duckdb"]
SAMPLE = ["sample", "--out", "store.duckdb", "--stocks", "10", "--start", "2019-01-01",
          "--end", "2019-07-31"]
# Into folders that the build makes, and removes when it stops.
IMPORT_DEEP = ["import", "in", "--out", "new/deeper/store.duckdb"]
SAMPLE_DEEP = ["sample", "--out", "new/../made/store.duckdb", *SAMPLE[3:]]


def _writing(place):
    """Whether a build has begun writing its temporary store below `place`."""
    try:
        return any(place.rglob(".store.duckdb.*.tmp"))
    except FileNotFoundError:  # a folder the build made to try its names, and removed
        return False


def _kill_while_writing(place, signum, hang_limit, args=IMPORT):
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, *args],
        cwd=place,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    try:
        deadline = time.monotonic() + hang_limit(15)
        while not _writing(place):
            assert child.poll() is None, child.stderr.read().decode()
            assert time.monotonic() < deadline, "the build never started writing"
            time.sleep(0.01)
        child.send_signal(signum)
        _, err = child.communicate(timeout=hang_limit(10))
        return child.returncode, err.decode()
    finally:
        child.kill()
        child.wait()


STOPPED = [
    # (id, the command, the signal, how it ends: exit status, lines on stderr)
    ("import, SIGTERM", IMPORT, signal.SIGTERM, -signal.SIGTERM, []),
    ("import, Ctrl-C", IMPORT, signal.SIGINT, 130, ["velmio import: interrupted; nothing written"]),
    ("sample, Ctrl-C", SAMPLE, signal.SIGINT, 130, ["velmio sample: interrupted; nothing written"]),
    ("import into new folders, SIGTERM", IMPORT_DEEP, signal.SIGTERM, -signal.SIGTERM, []),
    ("import into new folders, Ctrl-C", IMPORT_DEEP, signal.SIGINT, 130,
     ["velmio import: interrupted; nothing written"]),
    ("sample into new folders, Ctrl-C", SAMPLE_DEEP, signal.SIGINT, 130,
     ["velmio sample: interrupted; nothing written"]),
]


@pytest.mark.parametrize("args, signum, rc, lines",
                         [pytest.param(*c[1:], id=c[0]) for c in STOPPED])
def test_a_stopped_build_removes_its_temporary_store(place, hang_limit, args, signum, rc, lines):
    before = _snapshot(place)
    # SIGTERM ends the process as the signal would; Ctrl-C ends the command.
    assert _kill_while_writing(place, signum, hang_limit, args) == (
        rc, "".join(f"{line}\n" for line in lines))
    assert _snapshot(place) == before


# Ctrl-C as a build ends: as it renames its temporary store into place,
# while the build only flags Ctrl-C, or once the build has returned. From the
# rename on the store is written, and the command's line says so.
CTRL_C_AT_THE_END = """
import os, signal, sys
from velmio import __main__ as command

where = sys.argv[1]
replace = os.replace

def replace_with_ctrl_c(src, dst):
    if where == "before the rename":
        signal.raise_signal(signal.SIGINT)
    replace(src, dst)
    if where == "after the rename":
        signal.raise_signal(signal.SIGINT)

def ctrl_c_as_it_returns(build):
    def call(*args, **kwargs):
        path = build(*args, **kwargs)
        signal.raise_signal(signal.SIGINT)
        return path
    return call

os.replace = replace_with_ctrl_c
if where == "as the build returns":
    command.sample.build = ctrl_c_as_it_returns(command.sample.build)
    command.importer.import_folder = ctrl_c_as_it_returns(command.importer.import_folder)
sys.exit(command.main(sys.argv[2:]))
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT")
@pytest.mark.parametrize("where", ["before the rename", "after the rename", "as the build returns"])
@pytest.mark.parametrize("args, written, made", [
    (IMPORT, "store.duckdb", set()),
    (SAMPLE_DEEP, "made/store.duckdb", {"new", "made"}),  # the folders on the way stay
], ids=["over a store", "into new folders"])
def test_ctrl_c_as_the_build_ends_says_the_store_was_written(place, hang_limit, where, args, written,
                                                             made):
    before = _snapshot(place)
    out = args[args.index("--out") + 1]
    done = subprocess.run([sys.executable, "-c", CTRL_C_AT_THE_END, where, *args], cwd=place,
                          capture_output=True, text=True, timeout=hang_limit(15))
    assert (done.returncode, done.stderr) == (130, f"velmio {args[0]}: interrupted; wrote {out}\n")
    assert done.stdout == ""
    after = _snapshot(place)
    assert after[written] != before.get(written)
    con = connect(place / written, read_only=True)
    try:
        assert con.execute("SELECT count(*) FROM instruments").fetchone()[0] > 0
    finally:
        con.close()
    # Nothing else was written: no temporary store, no other folder.
    assert set(after) == set(before) | {written} | made


# Ctrl-C as the command starts, in the first half-second, while Python
# imports what it needs; or later, as the build imports a module. A SIGINT
# is raised as the import of a module begins, from a sitecustomize of the
# test's own, which Python loads before it runs the command; it is raised in
# code that exec() runs, as the code that makes a dataclass or a named tuple
# is, since a KeyboardInterrupt through such code makes Python end the
# process by SIGINT rather than with the status given.
CTRL_C_AS_IMPORTED = """
import os, signal, sys

class CtrlCAsImported:
    def find_spec(self, name, path=None, target=None):
        if name == os.environ["CTRL_C_AS"]:
            sys.meta_path.remove(self)
            exec("signal.raise_signal(signal.SIGINT)\\nlen('')", {"signal": signal})
        return None

sys.meta_path.insert(0, CtrlCAsImported())
"""

@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT")
@pytest.mark.parametrize("args, module", [
    (SAMPLE, "numpy"),
    (SAMPLE, "pandas"),
    (SAMPLE, "pyarrow"),
    (SAMPLE, "duckdb"),
    (SAMPLE, "argparse"),
    (SAMPLE, "velmio.__main__"),  # the package imported, the command found
    (SAMPLE, "pyarrow.pandas_compat"),  # as the market is generated
    (IMPORT, "pandas"),
    (IMPORT, "velmio.__main__"),
    (IMPORT, "pyarrow.parquet"),  # as the tables are read
], ids=lambda value: value[0] if isinstance(value, list) else value)
def test_ctrl_c_as_the_command_starts_is_one_line(place, tmp_path_factory, hang_limit, args, module):
    site = tmp_path_factory.mktemp("site")
    (site / "sitecustomize.py").write_text(CTRL_C_AS_IMPORTED)
    env = dict(os.environ, CTRL_C_AS=module,
               PYTHONPATH=os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")])))
    before = _snapshot(place)
    done = subprocess.run([sys.executable, "-m", "velmio", *args], cwd=place, env=env,
                          capture_output=True, text=True, timeout=hang_limit(15))
    assert (done.returncode, done.stderr) == (130, f"velmio {args[0]}: interrupted; nothing written\n")
    assert done.stdout == ""
    assert _snapshot(place) == before


# Ctrl-C while the command line looks at the store it would replace. In the
# child, one query of the look (its first looks for the tables, its second
# for the format version) runs until DuckDB's interrupt stops it, as DuckDB
# stops a query on Ctrl-C: again and again, since an interrupt that comes
# before the query has started is lost.
LOOKING_CHILD = f"""
import sys, threading
import velmio._storefile as storefile

class Looking:
    def __init__(self, con):
        self.con, self.queries = con, 0

    def execute(self, *args):
        self.queries += 1
        if self.queries == int(sys.argv[1]):
            stopped = threading.Event()

            def press_ctrl_c():
                while not stopped.wait(0.02):
                    self.con.interrupt()

            threading.Thread(target=press_ctrl_c, daemon=True).start()
            try:
                self.con.execute({ENDLESS!r})
            finally:
                stopped.set()
        return self.con.execute(*args)

    def close(self):
        self.con.close()

attach = storefile.attach
storefile.attach = lambda path: Looking(attach(path))
from velmio.__main__ import main
sys.exit(main(sys.argv[2:]))
"""


@pytest.mark.parametrize("query", [1, 2], ids=["for its tables", "for its format version"])
def test_ctrl_c_while_the_command_line_looks_at_the_store_to_replace(place, hang_limit, query):
    before = _snapshot(place)
    done = subprocess.run([sys.executable, "-c", LOOKING_CHILD, str(query), *IMPORT], cwd=place,
                          capture_output=True, text=True, timeout=hang_limit(15))
    assert (done.returncode, done.stderr) == (130, "velmio import: interrupted; nothing written\n")
    assert _snapshot(place) == before


class _Stop(Exception):
    """What a program's own Ctrl-C handler raises."""


def _raise_stop(signum, frame):
    raise _Stop


@pytest.mark.parametrize("handler, stopped_by", [
    (signal.default_int_handler, KeyboardInterrupt),
    (_raise_stop, _Stop),
], ids=["Python's", "the program's own, raising its own exception"])
def test_ctrl_c_as_the_build_starts_its_worker_stops_the_build(place, monkeypatch, handler,
                                                               stopped_by):
    """Ctrl-C that lands while the worker thread is being started (the main
    thread is inside Thread.start) still stops the build and removes its
    files, rather than leaving the worker writing to a connection that can
    then be neither closed nor removed; it ends as the Ctrl-C handler ends it."""
    import velmio._writer as writer

    monkeypatch.setattr(writer, "_DENSE_BARS", ENDLESS_BARS)
    start = threading.Thread.start

    def start_then_ctrl_c(thread):
        start(thread)
        if thread.name == "velmio-write":
            signal.raise_signal(signal.SIGINT)

    monkeypatch.setattr(threading.Thread, "start", start_then_ctrl_c)
    before = _snapshot(place)
    previous = signal.signal(signal.SIGINT, handler)
    try:
        with pytest.raises(stopped_by):
            importer.import_folder(place / "in", place / "store.duckdb")
    finally:
        signal.signal(signal.SIGINT, previous)
    assert _snapshot(place) == before


def test_the_next_import_removes_what_a_killed_one_left(place, other_store, hang_limit):
    rc, err = _kill_while_writing(place, signal.SIGKILL, hang_limit)
    assert rc == -signal.SIGKILL, err
    left = sorted(p.name for p in place.glob(".store.duckdb.*"))
    assert left and all(".tmp" in name for name in left)
    # Files of a build still running elsewhere, and files that only look
    # alike, are kept. The one running outlives the import.
    running = subprocess.Popen([sys.executable, "-c", f"import time; time.sleep({hang_limit(15)})"])
    try:
        kept = [f".store.duckdb.{running.pid}-{'a' * 32}.tmp", ".store.duckdb.notes"]
        for name in kept:
            (place / name).write_text("keep")
        out = importer.import_folder(place / "in", place / "store.duckdb")
    finally:
        running.kill()
        running.wait()
    assert sorted(p.name for p in place.iterdir() if p.name.startswith(".")) == sorted(kept)
    other_store(out)
    assert len(velmio.all_instruments("CS")) == ARGS["stocks"]


# Ctrl-C during a long read. DuckDB takes the interrupt itself (it stops the
# query it runs); the child's query is endless and interrupted the way Ctrl-C
# interrupts it, again until the read ends, since an interrupt that comes
# before the query has started is lost. The child reports how the read ended,
# so that an interrupt swallowed as a query error shows.

READER = """
import sys, threading
import velmio
from velmio import _store
velmio.set_store(sys.argv[2])
store = _store.current()
endless = "SELECT count(*) AS n FROM range(1000000000000) r WHERE hash(r.range) > 0"
read = {"execute": lambda: store.execute(endless).fetchall(),
        "arrow": lambda: store.arrow(endless, {})}[sys.argv[1]]
cursor = store.cursor()
stopped = threading.Event()

def press_ctrl_c():
    while not stopped.wait(0.2):
        cursor.interrupt()

threading.Thread(target=press_ctrl_c, daemon=True).start()
try:
    read()
except Exception as exc:
    print("error", type(exc).__name__, exc)
except KeyboardInterrupt:
    print("interrupted")
stopped.set()
"""


@pytest.mark.parametrize("way", ["execute", "arrow"])
def test_an_interrupted_read_is_a_keyboard_interrupt(sample_store, hang_limit, way):
    done = subprocess.run([sys.executable, "-c", READER, way, str(sample_store)],
                          capture_output=True, text=True, timeout=hang_limit(15), cwd="/")
    assert done.stdout.strip() == "interrupted", done.stdout + done.stderr


# Ctrl-C while velmio opens the store, at moments spread over the open: in
# the child, each open of the store (as the next read after `set_store`
# opens it) gets one real SIGINT, the first at its start and each next one
# later, up to the time an open takes. Its handler raises KeyboardInterrupt
# as Python's does, but only while the open runs: the child's own
# bookkeeping is never cut. The child reports how each open ended.
OPENER = """
import json, os, signal, statistics, sys, threading, time
import velmio
from velmio import _store

path, opens = sys.argv[1], int(sys.argv[2])
armed = False

def on_ctrl_c(signum, frame):
    global armed
    if armed:
        armed = False
        raise KeyboardInterrupt

def open_store():
    velmio.set_store(path)  # the store open before is closed; the next read opens it
    _store.current()

times = []
for _ in range(6):  # DuckDB loaded by the first
    start = time.perf_counter()
    open_store()
    times.append(time.perf_counter() - start)
span = statistics.median(times[1:])

go, sent = threading.Event(), threading.Event()
moment = 0.0

def press_ctrl_c():
    while True:
        go.wait()
        go.clear()
        time.sleep(moment)
        os.kill(os.getpid(), signal.SIGINT)
        sent.set()

signal.signal(signal.SIGINT, on_ctrl_c)
threading.Thread(target=press_ctrl_c, daemon=True).start()
ends = {}
for i in range(opens):
    moment = span * i / opens
    velmio.set_store(path)
    armed = True
    go.set()
    try:
        _store.current()
        armed = False
        end = "opened"
    except KeyboardInterrupt:
        end = "interrupted"
    except BaseException as exc:
        armed = False
        end = f"{type(exc).__name__}: {exc}"
    ends[end] = ends.get(end, 0) + 1
    sent.wait()
    sent.clear()
    time.sleep(0.001)  # a Ctrl-C that came after the open is taken (and ignored) here
print(json.dumps(ends))
"""


def test_ctrl_c_while_the_store_opens_is_a_keyboard_interrupt(sample_store, hang_limit):
    done = subprocess.run([sys.executable, "-c", OPENER, str(sample_store), "60"],
                          capture_output=True, text=True, timeout=hang_limit(10), cwd="/")
    assert done.returncode == 0, done.stderr
    ends = json.loads(done.stdout)
    assert ends.pop("interrupted", 0) > 0, ends
    assert set(ends) <= {"opened"}, ends


class _InterruptedAt:
    """A DuckDB connection whose query steps (each execute and fetch) are
    counted in `steps`, shared by every connection so made; the one counted
    `at` fails as DuckDB fails a query that Ctrl-C stops."""

    STEPS = {"execute", "sql", "fetchall", "fetchone", "fetchnumpy", "fetchdf", "df", "arrow"}

    def __init__(self, con, steps, at, error):
        self._con, self._steps, self._at, self._error = con, steps, at, error

    def __getattr__(self, name):
        value = getattr(self._con, name)
        if name not in self.STEPS:
            return value

        def step(*args, **kwargs):
            self._steps.append(name)
            if len(self._steps) == self._at:
                raise self._error
            result = value(*args, **kwargs)
            return self if result is self._con else result

        return step


@pytest.mark.parametrize("error", [
    RuntimeError("Query interrupted"),
    duckdb.InterruptException("INTERRUPT Error: Interrupted!"),
], ids=["RuntimeError", "InterruptException"])
def test_ctrl_c_during_any_query_of_the_open_is_a_keyboard_interrupt(
    sample_store, other_store, monkeypatch, error
):
    connect = duckdb.connect

    def opened(at):
        steps = []
        monkeypatch.setattr(duckdb, "connect", lambda *args, **kwargs: _InterruptedAt(
            connect(*args, **kwargs), steps, at, error))
        other_store(sample_store)  # the next read opens the store
        try:
            _store.current()
        finally:
            monkeypatch.setattr(duckdb, "connect", connect)
        return steps

    steps = opened(None)
    assert "fetchnumpy" in steps  # the store's constants read through it too
    for at in range(1, len(steps) + 1):
        with pytest.raises(KeyboardInterrupt):
            opened(at)


# A value of megabytes handed in by mistake: the message names it by its
# first characters, as the engine's messages do.

HUGE = "x" * 1_000_000
CODES = ["000001.XSHE"]
HUGE_VALUES = [
    # (id, call, start of the message)
    ("date", lambda: velmio.get_trading_dates(HUGE, "2020-01-01"), "start_date 'xxx"),
    ("end date", lambda: velmio.get_price(CODES, "2020-01-02", HUGE), "end_date 'xxx"),
    ("price field", lambda: velmio.get_price(CODES, "2020-01-02", "2020-01-31", fields=HUGE),
     "unknown price field 'xxx"),
    ("frequency", lambda: velmio.get_price(CODES, "2020-01-02", "2020-01-31", frequency=HUGE),
     "unsupported frequency 'xxx"),
    ("adjust type", lambda: velmio.get_price(CODES, "2020-01-02", "2020-01-31", adjust_type=HUGE),
     "unknown adjust_type 'xxx"),
    ("field list", lambda: velmio.get_factor(CODES, [HUGE], "2020-01-02", "2020-01-31"),
     "factor must be a field name (str), got ['xxx"),
    ("style factor",
     lambda: velmio.get_style_factor_exposure(CODES, "2020-01-02", "2020-01-31", factors=[HUGE]),
     "unknown style factor 'xxx"),
    ("index", lambda: velmio.index_components(HUGE, "2020-03-02"), "unknown index 'xxx"),
    ("industry source", lambda: velmio.get_instrument_industry(CODES, source=HUGE),
     "unknown industry source 'xxx"),
    ("industry level", lambda: velmio.get_instrument_industry(CODES, level=HUGE),
     "level must be 0, 1, 2 or 3, got 'xxx"),
    ("code", lambda: velmio.get_price([HUGE, 5], "2020-01-02", "2020-01-31"),
     "order_book_id must be a str, got 5"),
    ("code list", lambda: velmio.get_price({HUGE: 1}, "2020-01-02", "2020-01-31"),
     "order_book_ids must be a str or a list of str, got {'xxx"),
    ("server method", lambda: velmio.client.get_client().execute(HUGE),
     "unknown server method 'xxx"),
]


@pytest.mark.parametrize("call, start", [pytest.param(*c[1:], id=c[0]) for c in HUGE_VALUES])
def test_a_huge_value_is_shortened_in_the_message(velmio_store, call, start):
    with pytest.raises(ValueError) as err:
        call()
    message = str(err.value)
    assert message.startswith(start), message[:200]
    assert len(message) < 300 and (HUGE not in message)
    assert "..." in message or not start.endswith("xxx")


# Codes in a collection that is no sized sequence: every call that takes
# codes refuses it alike, instruments too (it once answered None).

CODES_CALLS = [
    ("get_price", lambda c: velmio.get_price(c, "2019-06-03", "2019-06-28", fields="close")),
    ("get_factor", lambda c: velmio.get_factor(c, "pe_ratio", "2019-06-03", "2019-06-28")),
    ("get_style_factor_exposure",
     lambda c: velmio.get_style_factor_exposure(c, "2019-06-03", "2019-06-28")),
    ("get_instrument_industry", lambda c: velmio.get_instrument_industry(c, date="2019-06-03")),
    ("instruments", velmio.instruments),
    ("get_st_days",
     lambda c: velmio.client.get_client().execute("get_st_days", c, "2019-06-03", "2019-06-28")),
    ("get_suspended_days", lambda c: velmio.client.get_client().execute(
        "get_suspended_days", c, "2019-06-03", "2019-06-28")),
]
NOT_SEQUENCES = [
    ("set", lambda codes: set(codes)),
    ("generator", lambda codes: (c for c in codes)),
    ("dict", lambda codes: dict.fromkeys(codes)),
    ("the stock list itself", lambda codes: velmio.all_instruments("CS").iloc[:len(codes)]),
]


@pytest.mark.parametrize("make", [pytest.param(c[1], id=c[0]) for c in NOT_SEQUENCES])
@pytest.mark.parametrize("call", [pytest.param(c[1], id=c[0]) for c in CODES_CALLS])
def test_codes_in_no_sized_sequence_are_refused(market, call, make):
    with pytest.raises(ValueError, match="^order_book_ids must be a str or a list of str, got "):
        call(make(market["steady"][:2]))


# Sized sequences whose items are no code texts: every call refuses them with
# the one message, naming the first item (instruments once answered []).
NOT_CODE_TEXTS = [
    ("bytes array", lambda codes: np.array([c.encode() for c in codes]),
     lambda codes: f"np.bytes_({codes[0].encode()!r})"),
    ("2-D array", lambda codes: np.array([codes]), lambda codes: repr(np.array(codes))),
    ("range", lambda codes: range(len(codes)), lambda codes: "0"),
]


@pytest.mark.parametrize("make, first",
                         [pytest.param(*c[1:], id=c[0]) for c in NOT_CODE_TEXTS])
def test_codes_that_are_no_texts_are_refused_alike(market, make, first):
    codes = market["steady"][:2]
    for name, call in CODES_CALLS:
        with pytest.raises(ValueError) as err:
            call(make(codes))
        assert str(err.value) == f"order_book_id must be a str, got {first(codes)}", name


# Places where no store can be written: the command says so in one line,
# naming the path and the cause, and leaves everything as it was.

@pytest.fixture
def small_disk(tmp_path):
    """mount(folder, size, read_only=False): a tmpfs of `size` bytes at
    `folder`, unmounted afterwards; the test is skipped where none can be
    mounted (not root, or no right to mount)."""
    mounted = []

    def mount(folder, size, read_only=False):
        folder.mkdir(parents=True, exist_ok=True)
        options = f"size={size}" + (",ro" if read_only else "")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(folder)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        mounted.append(folder)
        return folder

    yield mount
    for folder in reversed(mounted):
        subprocess.run(["umount", "-l", str(folder)], check=True)


def _import(run_command, place, out):
    return run_command("import", "in", "--out", out, cwd=place)


def _one_line_naming(done, out, cause):
    assert done.returncode == 1
    assert "Traceback" not in done.stderr, done.stderr
    assert done.stderr.splitlines() == [f"velmio import: cannot write {out}: {cause}"]


@pytest.mark.parametrize("out, cause", [
    ("notes.txt/store.duckdb", "notes.txt is not a folder"),
    ("notes.txt/a/b/store.duckdb", "notes.txt is not a folder"),
    ("/proc/store.duckdb", "No such file or directory"),
    ("/proc/self/new/store.duckdb", "cannot make the folder /proc/self/new (No such file or directory)"),
], ids=["below a file", "deep below a file", "in /proc", "below /proc"])
def test_import_to_a_place_that_cannot_be_written(targets, run_command, out, cause):
    before = _snapshot(targets)
    _one_line_naming(_import(run_command, targets, out), out, cause)
    assert _snapshot(targets) == before


def test_import_to_a_read_only_disk(place, small_disk, run_command):
    disk = small_disk(place / "disk", 1 << 20, read_only=True)
    before = _snapshot(place)
    _one_line_naming(_import(run_command, place, disk / "store.duckdb"), disk / "store.duckdb",
                     "Read-only file system")
    new = disk / "new" / "store.duckdb"
    _one_line_naming(_import(run_command, place, new), new,
                     f"cannot make the folder {disk / 'new'} (Read-only file system)")
    assert _snapshot(place) == before


def test_import_to_a_full_disk_leaves_the_store_there_intact(place, store_bytes, small_disk,
                                                              run_command):
    # Room for the store there, not for a second one beside it.
    disk = small_disk(place / "disk", len(store_bytes) + (256 << 10))
    (disk / "store.duckdb").write_bytes(store_bytes)
    before = _snapshot(place)
    _one_line_naming(_import(run_command, place, disk / "store.duckdb"), disk / "store.duckdb",
                     "No space left on device")
    assert _snapshot(place) == before
    assert sorted(os.listdir(disk)) == ["store.duckdb"]


def test_sample_to_a_place_that_cannot_be_written(targets, run_command):
    before = _snapshot(targets)
    done = run_command("sample", "--out", "notes.txt/sample.duckdb", cwd=targets)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        "velmio sample: cannot write notes.txt/sample.duckdb: notes.txt is not a folder"]
    assert _snapshot(targets) == before
