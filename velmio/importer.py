"""Builds a store from a folder of CSV or Parquet files, one per table.

Every file is checked before anything is written; the first fault stops the
import with a message naming the file, the row (counted from 1 after the
header) and the column. The store is then written all or nothing.
"""

import csv
import difflib
import errno
import os
import pathlib
import re

import numpy as np
import pandas as pd

from ._writer import check_target, write_store
from .schema import INDUSTRY_SOURCES, PRICE_FIELDS, TABLES


class ImportDataError(ValueError):
    """A fault in the files given to the import."""


def _fault(file, row, column, text):
    where = f"file {file}"
    if row is not None:
        where += f", row {row}"
    if column is not None:
        where += f", column {column}"
    return ImportDataError(f"{where}: {text}")


def _find(folder, table):
    found = [
        p
        for p in (folder / f"{table.name}.csv", folder / f"{table.name}.parquet")
        if os.path.lexists(p)
    ]
    for path in found:
        _check_link(path)
    if len(found) > 1:
        raise _fault(
            found[0].name,
            None,
            None,
            f"both {found[0].name} and {found[1].name} given for table {table.name}",
        )
    if not found:
        if table.required:
            raise ImportDataError(
                f"file {table.name}.csv (or {table.name}.parquet) missing from {folder}: "
                f"table {table.name} is required"
            )
        return None
    return found[0]


def _check_link(path):
    """Refuse a table's file that is a link leading to no file: a link to a
    path that is not there (moved, or on a disk not mounted) or a loop of
    links. Its table would be left empty, or read as missing."""
    try:
        os.stat(path)
    except OSError as exc:
        if exc.errno == errno.ELOOP:
            text = "the file is a link in a loop of links, which leads to no file"
        elif exc.errno in (errno.ENOENT, errno.ENOTDIR):
            target = os.path.realpath(path)
            text = f"the file is a link to {target}, which does not exist"
        else:
            text = f"the file is a link that cannot be followed ({exc.strerror})"
        raise _fault(path.name, None, None, text) from None


_TABLE_SUFFIXES = (".csv", ".parquet")


def _check_names(folder):
    """Refuse a file or folder of `folder` that looks like a table's file and
    is none: its table would be left empty without a word.

    Such a file is a .csv or .parquet file (in any case) whose name is not
    exactly a table's, and a file named after a table (in any case) in
    another form (industries.csv.gz, bars.xlsx) where the table has no file
    of its own. Other files (a README, notes) and hidden ones (".name", as
    macOS writes "._bars.csv" beside bars.csv on some disks) are left alone.

    A folder whose name begins with a table's (in any case) is refused too:
    a partitioned export writes a table as a folder of parts ("industries/"
    holding part-0.csv, "bars.parquet/" as Spark writes it,
    "st_periods_2019/"), which the import does not read. Other folders and
    hidden ones are left alone.
    """
    entries = sorted(os.scandir(folder), key=lambda e: e.name)
    for entry in entries:
        name = entry.name.lower()
        table = next((t for t in TABLES if name.startswith(t)), None)
        if table is not None and _is_folder(entry):
            raise ImportDataError(
                f"{entry.name} is a folder; the import reads each table from one file, "
                f"{table}.csv or {table}.parquet, not a folder of its parts"
            )
    names = [e.name for e in entries if not _is_folder(e)]
    given = set(names)
    for name in names:
        if name.startswith("."):
            continue
        base, suffix = os.path.splitext(name)
        if suffix in _TABLE_SUFFIXES and base in TABLES:
            continue
        first = name.split(".", 1)[0].lower()
        if first in TABLES and (
            suffix.lower() in _TABLE_SUFFIXES
            or not given.intersection(first + s for s in _TABLE_SUFFIXES)
        ):
            text = f"the file of table {first} is named {first}.csv or {first}.parquet"
            raise _fault(name, None, None, text)
        if suffix.lower() in _TABLE_SUFFIXES:
            closest = difflib.get_close_matches(base.lower(), TABLES, n=1, cutoff=0)[0]
            raise _fault(
                name,
                None,
                None,
                f"no table is called {base!r} (did you mean {closest}?); the tables are "
                f"{', '.join(TABLES)}, each in <table>.csv or <table>.parquet",
            )


def _is_folder(entry):
    """Whether a folder's entry is a folder, or a link to one. A link that
    leads to nothing (a loop of links, a path below a file) is none: it is
    refused where a table's file is looked for (`_check_link`), and left
    alone elsewhere, as other files are."""
    try:
        return entry.is_dir()
    except OSError:
        return False


def _read(path, table):
    """The file's table, every fault in reading it named with the file."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    csv_file = path.suffix == ".csv"
    try:
        header = _csv_header(path) if csv_file else pq.read_schema(path).names
        if not header:
            raise _fault(path.name, None, None, "the file is empty (it needs a header line)")
        seen = set()
        for name in header:
            if name in seen:
                raise _fault(path.name, None, name, f"the header names column {name!r} twice")
            seen.add(name)
        if csv_file:
            return pd.read_csv(
                path, dtype=str, keep_default_na=False, na_filter=False, encoding="utf-8"
            )
        return _numbers_of_decimals(pq.read_table(path), table).to_pandas()
    except UnicodeDecodeError:
        raise _not_utf8(path) from None
    except (pd.errors.ParserError, pd.errors.EmptyDataError, pa.ArrowException, OSError) as exc:
        kind = "CSV" if csv_file else "Parquet"
        raise _fault(path.name, None, None, f"cannot be read as {kind} ({exc})") from None


def _numbers_of_decimals(arrow, table):
    """`arrow` with its decimal columns (a vendor's API may type prices so)
    that are number columns of `table` made floats, each value read from its
    text: Arrow's own cast scales in binary, and 22.2200 would come out as
    22.220000000000002, not the 22.22 that the same price in a CSV file gives."""
    import pyarrow as pa

    numbers = {c.name for c in table.columns if c.kind == "float"}
    for i, field in enumerate(arrow.schema):
        if field.name in numbers and pa.types.is_decimal(field.type):
            column = arrow.column(i).cast(pa.string()).cast(pa.float64())
            arrow = arrow.set_column(i, field.name, column)
    return arrow


def _csv_header(path):
    """The column names of the CSV file's header line (blank lines before it skipped)."""
    with open(path, encoding="utf-8", newline="") as f:
        for row in csv.reader(f):
            if any(cell.strip() for cell in row):
                return row
    return []


def _not_utf8(path):
    """The fault for a CSV file that is not UTF-8, at its first bad byte."""
    data = path.read_bytes()
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as exc:
        at = exc.start
    else:
        return _fault(path.name, None, None, "the file is not UTF-8 text")
    line_start = data.rfind(b"\n", 0, at) + 1
    line = data.count(b"\n", 0, at)  # 0 is the header; the rows count from 1 after it
    text = f"byte 0x{data[at]:02x} is not UTF-8 (the file must be UTF-8 text)"
    if line == 0:
        return _fault(path.name, None, None, f"in the header line, {text}")
    prefix = data[line_start:at].decode("utf-8")
    cell = max(len(next(csv.reader([prefix]), [])) - 1, 0)
    header = _csv_header_lossy(data)
    column = header[cell] if 0 <= cell < len(header) else None
    return _fault(path.name, line, column, text)


def _csv_header_lossy(data):
    first = data.split(b"\n", 1)[0].decode("utf-8", errors="replace")
    return next(csv.reader([first]), [])


_NAN_WORDS = ["nan", "NaN", "NAN", "NA", "null", "NULL", "None"]
# Date texts: YYYY-MM-DD or YYYYMMDD, and YYYY-MM-DD with a time of day as
# exports write it: after a space or a "T", HH:MM, HH:MM:SS or HH:MM:SS.fff,
# then a zone (Z, +08:00 or +0800) or none. The clock's ranges are in the
# pattern, so that "24:00" is no time at all. What such a stamp's day is:
# see `_as_instants`.
_CLOCK = (
    r"[T ]([01]\d|2[0-3]):([0-5]\d)(?::([0-5]\d)(?:\.(\d+))?)?"
    r"(Z|([+-])([01]\d|2[0-3]):?([0-5]\d))?"
)
_DATE_RE = rf"\d{{4}}-\d{{2}}-\d{{2}}(?:{_CLOCK})?|\d{{8}}"
_NOT_A_DATE = (
    "is not a date (the dates read are YYYY-MM-DD, YYYYMMDD, and YYYY-MM-DD at midnight: "
    "then a space or T, 00:00, 00:00:00 or 00:00:00.000, and a zone such as Z or +08:00, "
    "or none; with a zone, also a time that is midnight at the exchange, such as "
    "2021-01-03T16:00:00Z)"
)
# The exchanges' zone: a stamp that is an instant falls on its day there.
EXCHANGE_ZONE = "Asia/Shanghai"

# The days a store may hold: those that read back as pandas timestamps, whose
# nanoseconds since 1970 fit in 64 bits. DuckDB hands numpy a day outside
# them wrapped round to another day (1500-01-04 reads back as 2084-07-23).
FIRST_DAY = np.datetime64(pd.Timestamp.min.ceil("D"), "D")  # 1677-09-22
LAST_DAY = np.datetime64(pd.Timestamp.max.floor("D"), "D")  # 2262-04-11


def _first(mask):
    bad = np.flatnonzero(mask)
    return None if len(bad) == 0 else int(bad[0])


def _timed(file, row, column, shown):
    """The fault for a date with a time of day (see `_as_instants`). The
    store holds days, and what is imported is kept as it was given: a time
    of midnight is the day itself, any other would be dropped."""
    return _fault(file, row + 1, column, f"{shown} is not a date (it has a time of day)")


def _as_instants(days, late, at, instants):
    """Read the stamps `at` (positions in `days` and `late`) as instants.

    A stamp at midnight of its own zone is the day written, whatever the
    zone: vendors write dates so (00:00Z, 00:00+09:00). A stamp with a zone
    at another time is an instant, as an API's epoch milliseconds read in
    UTC are (a Shanghai date is 16:00Z of the day before): its day is its
    date at the exchange, and it is a day only at midnight there; at any
    other time it is `late`. `instants` are the stamps' times in UTC
    (datetime64[s], NaT for one with a fraction of a second, which is
    midnight nowhere). A stamp without a zone is no instant: it is a day at
    midnight and `late` otherwise, and never comes here.
    """
    wall = pd.DatetimeIndex(instants).tz_localize("UTC").tz_convert(EXCHANGE_ZONE)
    wall = wall.tz_localize(None).to_numpy()
    day = wall.astype("datetime64[D]")
    days[at] = day
    late[at] = ~(wall == day)


def _clock(text):
    """(seconds after midnight, or -1 for a time with a fraction of a second;
    the zone's offset from UTC in seconds, or None for no zone) of a clock
    text that `_CLOCK` matched."""
    hours, minutes, seconds, fraction, zone, sign, zone_hours, zone_minutes = re.fullmatch(
        _CLOCK, text
    ).groups()
    since = int(hours) * 3600 + int(minutes) * 60 + int(seconds or 0)
    if fraction is not None and int(fraction) != 0:
        since = -1
    if zone is None or zone == "Z":
        return since, None if zone is None else 0
    offset = int(zone_hours) * 3600 + int(zone_minutes) * 60
    return since, offset if sign == "+" else -offset


def _text_days(text):
    """(days, good, late) of date texts (a Series of str): `good` marks the
    texts that are dates, `late` those of them with a time of day that is
    no day (see `_as_instants`)."""
    ok = np.array(text.str.fullmatch(_DATE_RE), dtype=bool)
    late = np.zeros(len(text), dtype=bool)
    timed = np.flatnonzero(ok & (text.str.len() > 10).to_numpy())
    if len(timed):
        # Each clock text looked at once: an export gives the same one (or
        # two, where the exchange's zone moved its clocks) on every row.
        codes, clocks = pd.factorize(text.iloc[timed].str[10:])
        since, offset = zip(*map(_clock, clocks))
        since = np.array(since)[codes]
        zoned = np.array([o is not None for o in offset])[codes]
        offset = np.array([o or 0 for o in offset])[codes]
        late[timed] = since != 0
        text = text.str[:10]
    dashed = text.where(
        text.str.contains("-", regex=False),
        text.str[:4] + "-" + text.str[4:6] + "-" + text.str[6:],
    )
    parsed = pd.to_datetime(dashed.where(ok, None), format="%Y-%m-%d", errors="coerce")
    good = ok & ~parsed.isna().to_numpy()
    days = np.full(len(text), np.datetime64("NaT"), dtype="datetime64[D]")
    days[good] = parsed.to_numpy()[good].astype("datetime64[D]")
    if len(timed):
        instant = good[timed] & (since != 0) & zoned
        at = timed[instant]
        if len(at):
            seconds = (since[instant] - offset[instant]).astype("timedelta64[s]")
            seconds[since[instant] < 0] = np.timedelta64("NaT")
            _as_instants(days, late, at, days[at].astype("datetime64[s]") + seconds)
    return days, good, late & good


def _text_cells(series):
    """(text values with None for empty cells, mask of cells that are not text)."""
    values = series.to_numpy(dtype=object)
    is_text = np.fromiter((isinstance(v, str) for v in values), dtype=bool, count=len(values))
    empty = series.isna().to_numpy() & ~is_text
    text = pd.Series(np.where(is_text, values, ""), dtype=object)
    empty |= is_text & (text.str.strip() == "").to_numpy()
    out = np.where(empty, None, values)
    return out, ~is_text & ~empty, empty


def _convert(series, column, file):
    """The column's values in their stored type; raises on the first bad cell."""
    kind, name = column.kind, column.name
    dtype = series.dtype
    if (
        kind == "float"
        and pd.api.types.is_numeric_dtype(dtype)
        and not pd.api.types.is_bool_dtype(dtype)
    ):
        out = series.to_numpy(dtype=np.float64, na_value=np.nan)
        empty = np.isnan(out)
    elif kind == "date" and pd.api.types.is_datetime64_any_dtype(dtype):
        stamps = pd.DatetimeIndex(series)
        wall = stamps if stamps.tz is None else stamps.tz_localize(None)
        empty = np.asarray(stamps.isna())
        late = ~empty & np.asarray(wall != wall.normalize())
        out = wall.to_numpy().astype("datetime64[D]")
        if stamps.tz is not None and late.any():
            at = np.flatnonzero(late)
            utc = stamps[at].tz_convert("UTC").tz_localize(None)
            whole = utc.floor("s")
            _as_instants(out, late, at, whole.as_unit("s").where(whole == utc).to_numpy())
        row = _first(late)
        if row is not None:
            raise _timed(file, row, name, repr(series.iloc[row]))
    elif kind == "date" and pd.api.types.is_integer_dtype(dtype):
        return _convert(series.astype(str), column, file)
    else:
        values, not_text, empty = _text_cells(series)
        if kind == "date" and not_text.any():
            # Parquet date objects arrive as datetime.date values.
            converted = pd.to_datetime(pd.Series(np.where(not_text, values, None)), errors="coerce")
            still = not_text & converted.isna().to_numpy()
            row = _first(still)
            if row is not None:
                raise _fault(file, row + 1, name, f"{values[row]!r} {_NOT_A_DATE}")
        else:
            row = _first(not_text)
            if row is not None:
                what = {"float": "a number", "date": "a date"}.get(kind, "text")
                raise _fault(file, row + 1, name, f"{values[row]!r} is not {what}")
        if kind in ("code", "text"):
            out = values
        elif kind == "float":
            text = pd.Series(np.where(empty, "", values), dtype=object).str.strip()
            out = pd.to_numeric(
                text.where(~text.isin(_NAN_WORDS + [""]), "nan"), errors="coerce"
            ).to_numpy(dtype=np.float64)
            nan_word = text.isin(_NAN_WORDS).to_numpy()
            row = _first(np.isnan(out) & ~empty & ~nan_word)
            if row is not None:
                raise _fault(file, row + 1, name, f"{values[row]!r} is not a number")
            empty = empty | nan_word
        else:
            text = pd.Series(np.where(not_text | empty, "", values), dtype=object)
            out, good, late = _text_days(text)
            if not_text.any():
                stamps = converted.to_numpy()
                out[not_text] = stamps[not_text].astype("datetime64[D]")
                late |= not_text & (stamps != out)
            row = _first((~good & ~empty & ~not_text) | late)
            if row is not None:
                if late[row]:
                    raise _timed(file, row, name, repr(values[row]))
                raise _fault(file, row + 1, name, f"{values[row]!r} {_NOT_A_DATE}")
    if not column.nullable:
        row = _first(empty)
        if row is not None:
            raise _fault(file, row + 1, name, "empty value" + _EMPTY_MEANS.get(name, ""))
    if kind == "float":
        _check_number(series, out, column, file)
    if kind == "date":
        _check_day(series, out, column, file)
    return out


# What a user who leaves these required cells empty means to say, and how
# the tables say it.
_NO_INDUSTRY = (
    " (a stock with no industry row is untagged: leave out the rows of a stock "
    "without an industry)"
)
_EMPTY_MEANS = {
    "volume": " (a day without trades has volume 0; a suspended day is a row with "
    "volume 0 and empty prices, or no row)",
    "first_industry_code": _NO_INDUSTRY,
    "first_industry_name": _NO_INDUSTRY,
}


def _check_number(series, values, column, file):
    """Refuse values that no market datum takes: infinities, and values
    below the column's lower bound."""
    row = _first(np.isinf(values))
    if row is not None:
        raise _fault(file, row + 1, column.name, f"{_cell(series, row)} is not a finite number")
    if column.least == "zero":
        row = _first(values < 0)
        text = "is negative"
    elif column.least == "above zero":
        row = _first(values <= 0)
        text = "is not above 0"
    elif column.least == "price":
        row = _first(values <= 0)
        if row is not None and values[row] == 0:
            text = (
                "is no price (a price is above 0; a missing one is an empty cell, and a "
                "suspended day is a row with volume 0 and empty prices, or no row)"
            )
        else:
            text = "is negative"
    else:
        return
    if row is not None:
        raise _fault(file, row + 1, column.name, f"{_cell(series, row)} {text}")


def unreadable(days):
    """Mask of the days (datetime64[D]) a store may not hold: those that would
    not read back as themselves."""
    days = np.asarray(days, dtype="datetime64[D]")
    return ~np.isnat(days) & ((days < FIRST_DAY) | (days > LAST_DAY))


def outside_readable(shown):
    """The refusal's text for a day, shown as `shown`, that a store may not hold."""
    return f"{shown} is outside the dates velmio can read ({_day(FIRST_DAY)} to {_day(LAST_DAY)})"


def _check_day(series, days, column, file):
    """Refuse days that would not read back as themselves."""
    row = _first(unreadable(days))
    if row is not None:
        value = series.iloc[row]
        shown = repr(value) if isinstance(value, str) else _day(days[row])
        raise _fault(file, row + 1, column.name, outside_readable(shown))


def _day(value):
    return np.datetime_as_string(np.datetime64(value, "D"))


def _cell(series, row):
    """A cell as the message shows it: a text quoted, a number plain."""
    value = series.iloc[row]
    return repr(value) if isinstance(value, str) else repr(float(value))


def _load(folder, table):
    path = _find(folder, table)
    if path is None:
        return None, None
    raw = _read(path, table).reset_index(drop=True)
    if table.required and len(raw) == 0:
        raise _fault(path.name, None, None, f"no rows: table {table.name} needs at least one")
    for column in table.columns:
        if column.name not in raw.columns:
            raise _fault(path.name, None, column.name, f"missing column {column.name!r}")
    frame = pd.DataFrame({c.name: _convert(raw[c.name], c, path.name) for c in table.columns})
    dup = frame.duplicated(subset=list(table.key), keep=False).to_numpy()
    if dup.any():
        rows = np.flatnonzero(dup)
        first = rows[0]
        key = tuple(frame.loc[first, list(table.key)])
        later = next(r for r in rows[1:] if tuple(frame.loc[r, list(table.key)]) == key)
        raise _fault(
            path.name,
            later + 1,
            ", ".join(table.key),
            f"duplicate key {_show(key)} (first in row {first + 1})",
        )
    return frame, path.name


def _show(key):
    parts = []
    for v in key:
        parts.append(str(v) if isinstance(v, np.datetime64) else repr(v))
    return "(" + ", ".join(parts) + ")"


def _folder(folder):
    """`folder` as a path. An empty text is refused: as a path it is the
    current folder, which would be read in its place."""
    if os.fspath(folder) in ("", b""):
        raise ImportDataError("the folder path is empty")
    return pathlib.Path(folder)


def load_folder(folder):
    """The checked tables of `folder`, as frames keyed by table name."""
    folder = _folder(folder)
    if not folder.is_dir():
        raise ImportDataError(f"{folder} is not a folder")
    _check_names(folder)
    frames, files = {}, {}
    for name, table in TABLES.items():
        frame, file = _load(folder, table)
        if frame is not None:
            frames[name], files[name] = frame, file

    inst = frames["instruments"]
    f = files["instruments"]
    row = _first(~np.isin(inst["type"].to_numpy(dtype=object), ["CS", "INDX"]))
    if row is not None:
        raise _fault(f, row + 1, "type", f"{inst['type'][row]!r} is not CS or INDX")
    listed = inst["listed_date"].to_numpy()
    de_listed = inst["de_listed_date"].to_numpy()
    row = _first(~np.isnat(de_listed) & (np.isnat(listed) | (de_listed <= listed)))
    if row is not None:
        raise _fault(
            f, row + 1, "de_listed_date", "the delisting date is not after the listing date"
        )

    # Periods with both ends included: an end before the start holds no day.
    for name in ("industries", "st_periods"):
        if name not in frames:
            continue
        start = frames[name]["start_date"].to_numpy()
        end = frames[name]["end_date"].to_numpy()
        row = _first(~np.isnat(end) & (end < start))
        if row is not None:
            raise _fault(
                files[name],
                row + 1,
                "end_date",
                f"the end date {_day(end[row])} is before the start date {_day(start[row])}",
            )

    known = pd.Index(inst["order_book_id"].to_numpy(dtype=object))
    for name, frame in frames.items():
        for column in TABLES[name].columns:
            if column.kind != "code":
                continue
            values = frame[column.name].to_numpy(dtype=object)
            row = _first(known.get_indexer(values) < 0)
            if row is not None:
                raise _fault(
                    files[name],
                    row + 1,
                    column.name,
                    f"unknown code {values[row]!r} (not in instruments)",
                )

    if "industries" in frames:
        ind = frames["industries"]
        row = _first(~np.isin(ind["source"].to_numpy(dtype=object), list(INDUSTRY_SOURCES)))
        if row is not None:
            raise _fault(
                files["industries"],
                row + 1,
                "source",
                f"{ind['source'][row]!r} is not one of {', '.join(INDUSTRY_SOURCES)}",
            )

    bars = frames["bars"]
    f = files["bars"]
    _check_flows(bars, f)
    calendar = np.sort(frames["calendar"]["date"].to_numpy())
    days = bars["date"].to_numpy()
    pos = np.clip(np.searchsorted(calendar, days), 0, len(calendar) - 1)
    row = _first(calendar[pos] != days)
    if row is not None:
        raise _fault(f, row + 1, "date", f"{days[row]} is not a date of the calendar")
    which = known.get_indexer(bars["order_book_id"].to_numpy(dtype=object))
    lo, hi = listed[which], de_listed[which]
    outside = np.isnat(lo) | (days < lo) | (~np.isnat(hi) & (days >= hi))
    row = _first(outside)
    if row is not None:
        raise _fault(
            f,
            row + 1,
            "date",
            f"{days[row]} is outside the listed life of {bars['order_book_id'][row]!r}",
        )
    return frames


def _check_flows(bars, file):
    """Refuse a bar's empty turnover or trade count, unless the bar is a
    suspended day as vendors write one: volume 0 and no price (open, high,
    low and close all empty). The store keeps such a day as it keeps a day
    without a row, at the previous close with nothing traded, so its
    turnover and trade count may be 0 or empty, and may not be above 0.
    Rows after the newest date on which some stock traded are stored as no
    rows, whatever their prices, so their turnover and trade count may be
    empty too. Bars without a row of volume above 0 are refused as no bars
    are."""
    volume = bars["volume"].to_numpy()
    traded = volume > 0
    # The newest bar date is the newest date on which some stock traded:
    # without one the bars are as good as no rows at all.
    if not traded.any():
        raise _fault(
            file,
            None,
            None,
            "every row has volume 0 (a suspended day, or a day not traded yet); table bars "
            "needs at least one with volume above 0",
        )
    days = bars["date"].to_numpy()
    untraded = days > days[traded].max()
    suspended = (volume == 0) & bars[list(PRICE_FIELDS)].isna().all(axis=1).to_numpy()
    for name in ("total_turnover", "num_trades"):
        values = bars[name].to_numpy()
        row = _first(np.isnan(values) & ~suspended & ~untraded)
        if row is not None:
            raise _fault(file, row + 1, name, "empty value")
        row = _first(suspended & (values > 0))
        if row is not None:
            raise _fault(
                file,
                row + 1,
                name,
                f"{float(values[row])!r} is above 0 on a row with volume 0 and empty prices (a "
                "suspended day: its turnover and trade count are 0 or empty)",
            )


def _input_files(folder):
    folder = pathlib.Path(folder)
    for name in TABLES:
        for path in (folder / f"{name}.csv", folder / f"{name}.parquet"):
            if path.exists():
                yield path


def import_folder(folder, out):
    """Check the files of `folder` and write the store `out` (all or nothing).

    `out` may name a new file or an existing velmio store, which is replaced;
    anything else (an input file, a folder, another file) is refused before
    the files are read.
    """
    folder = _folder(folder)
    # Resolved here, once: the store is written where `out` named when given.
    target = check_target(out, inputs=list(_input_files(folder)))
    frames = load_folder(folder)
    return write_store(target, frames, note=f"imported from {pathlib.Path(folder).resolve()}")
