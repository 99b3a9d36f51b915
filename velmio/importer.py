"""Builds a store from a folder of CSV or Parquet files, one per table.

Every file is checked before anything is written; the first fault stops the
import with a message naming the file, the row (counted from 1 after the
header) and the column. The store is then written all or nothing.
"""

import pathlib

import numpy as np
import pandas as pd

from ._writer import write_store
from .schema import INDUSTRY_SOURCES, TABLES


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
        p for p in (folder / f"{table.name}.csv", folder / f"{table.name}.parquet") if p.exists()
    ]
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


def _read(path):
    if path.suffix == ".csv":
        return pd.read_csv(
            path, dtype=str, keep_default_na=False, na_filter=False, encoding="utf-8"
        )
    import pyarrow.parquet as pq

    return pq.read_table(path).to_pandas()


_NAN_WORDS = ["nan", "NaN", "NAN", "NA", "null", "NULL", "None"]
_DATE_RE = r"\d{4}-\d{2}-\d{2}|\d{8}"


def _first(mask):
    bad = np.flatnonzero(mask)
    return None if len(bad) == 0 else int(bad[0])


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
        if stamps.tz is not None:
            stamps = stamps.tz_localize(None)
        row = _first(~stamps.isna() & (stamps != stamps.normalize()))
        if row is not None:
            raise _fault(
                file, row + 1, name, f"{series.iloc[row]!r} is not a date (it has a time of day)"
            )
        empty = np.asarray(stamps.isna())
        out = stamps.to_numpy().astype("datetime64[D]")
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
                raise _fault(
                    file, row + 1, name, f"{values[row]!r} is not a date (YYYY-MM-DD or YYYYMMDD)"
                )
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
            out = np.full(len(values), np.datetime64("NaT"), dtype="datetime64[D]")
            text = pd.Series(np.where(not_text | empty, "", values), dtype=object)
            ok = text.str.fullmatch(_DATE_RE).to_numpy(dtype=bool)
            dashed = text.where(
                text.str.contains("-", regex=False),
                text.str[:4] + "-" + text.str[4:6] + "-" + text.str[6:],
            )
            parsed = pd.to_datetime(dashed.where(ok, None), format="%Y-%m-%d", errors="coerce")
            good = ok & ~parsed.isna().to_numpy()
            out[good] = parsed.to_numpy()[good].astype("datetime64[D]")
            if not_text.any():
                out[not_text] = converted.to_numpy()[not_text].astype("datetime64[D]")
            row = _first(~good & ~empty & ~not_text)
            if row is not None:
                raise _fault(
                    file, row + 1, name, f"{values[row]!r} is not a date (YYYY-MM-DD or YYYYMMDD)"
                )
    if not column.nullable:
        row = _first(empty)
        if row is not None:
            raise _fault(file, row + 1, name, "empty value")
    return out


def _load(folder, table):
    path = _find(folder, table)
    if path is None:
        return None, None
    raw = _read(path).reset_index(drop=True)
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


def load_folder(folder):
    """The checked tables of `folder`, as frames keyed by table name."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise ImportDataError(f"{folder} is not a folder")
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


def import_folder(folder, out):
    """Check the files of `folder` and write the store `out` (all or nothing)."""
    frames = load_folder(folder)
    return write_store(out, frames, note=f"imported from {pathlib.Path(folder).resolve()}")
