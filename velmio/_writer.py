"""Writes a store file from typed tables: all or nothing.

The sample builder and the importer both end here. The file is written under
a temporary name beside the target and renamed into place only when it is
complete, so a failed or interrupted build never leaves a half-written store
where a reader would open it.
"""

import os
import pathlib
import uuid

import pyarrow as pa

from .schema import FORMAT_VERSION, SQL_TYPES, TABLES


def _ddl(target, table):
    cols = ", ".join(f"{c.name} {SQL_TYPES[c.kind]}" for c in table.columns)
    return f"CREATE TABLE {target} ({cols})"


def _arrow(table, frame):
    """The frame's columns of `table` as an Arrow table with the stored types."""
    types = {"code": pa.string(), "text": pa.string(), "date": pa.date32(), "float": pa.float64()}
    arrays = []
    for col in table.columns:
        values = frame[col.name] if frame is not None else []
        if col.kind == "date":
            arr = pa.array(values, from_pandas=True)
            if pa.types.is_timestamp(arr.type):
                arr = arr.cast(pa.date32())
            arr = arr.cast(pa.date32())
        else:
            arr = pa.array(values, type=types[col.kind], from_pandas=True)
        arrays.append(arr)
    return pa.Table.from_arrays(arrays, names=table.names)


_DENSE_BARS = """
CREATE TABLE bars AS
WITH grid AS (
    SELECT i.order_book_id, c.date
    FROM instruments i JOIN calendar c
      ON c.date >= i.listed_date
     AND (i.de_listed_date IS NULL OR c.date < i.de_listed_date)
     AND c.date <= $last_bar
),
joined AS (
    SELECT g.order_book_id, g.date, r.order_book_id IS NOT NULL AS has_bar,
           r.open, r.high, r.low, r.close, r.volume, r.total_turnover, r.num_trades
    FROM grid g LEFT JOIN raw_bars r
      ON r.order_book_id = g.order_book_id AND r.date = g.date
),
carried AS (
    SELECT *, last_value(close IGNORE NULLS) OVER (
        PARTITION BY order_book_id ORDER BY date
        ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev_close
    FROM joined
)
SELECT order_book_id, date,
       CASE WHEN has_bar THEN open ELSE prev_close END AS open,
       CASE WHEN has_bar THEN high ELSE prev_close END AS high,
       CASE WHEN has_bar THEN low ELSE prev_close END AS low,
       CASE WHEN has_bar THEN close ELSE prev_close END AS close,
       CASE WHEN has_bar THEN volume ELSE 0.0 END AS volume,
       CASE WHEN has_bar THEN total_turnover ELSE 0.0 END AS total_turnover,
       CASE WHEN has_bar THEN num_trades ELSE 0.0 END AS num_trades
FROM carried
ORDER BY order_book_id, date
"""


def write_store(out, frames, *, calendar_end=None, note=""):
    """Write the tables in `frames` (table name -> DataFrame) to the store `out`.

    Missing optional tables are written empty. Suspended days inside a stock's
    listed life (calendar dates up to the newest bar date without a bar) are
    stored as bars with zero volume, turnover and trade count at the previous
    close. `calendar_end`, when given, lets the calendar run past the newest
    bar date (dates whose bars are not published yet).
    """
    import duckdb

    out = pathlib.Path(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(f".{out.name}.{uuid.uuid4().hex}.tmp")
    con = duckdb.connect(str(tmp))
    try:
        for name, table in TABLES.items():
            target = "raw_bars" if name == "bars" else name
            con.execute(_ddl(target, table))
            data = _arrow(table, frames.get(name))
            con.register("incoming", data)
            order = ", ".join(table.key)
            con.execute(f"INSERT INTO {target} SELECT * FROM incoming ORDER BY {order}")
            con.unregister("incoming")
        con.execute("ALTER TABLE instruments ADD COLUMN exchange VARCHAR")
        con.execute("UPDATE instruments SET exchange = split_part(order_book_id, '.', 2)")

        last_bar = con.execute("SELECT max(date) FROM raw_bars").fetchone()[0]
        if last_bar is None:
            raise ValueError("the store has no bars")
        con.execute(_DENSE_BARS, {"last_bar": last_bar})
        con.execute("DROP TABLE raw_bars")

        end = last_bar
        if calendar_end is not None:
            end = max(last_bar, calendar_end)
        con.execute(
            "CREATE TABLE fields AS "
            "SELECT f.field, coalesce(d.last_date, $end) AS last_date "
            "FROM (SELECT DISTINCT field FROM field_values) f "
            "LEFT JOIN field_dates d USING (field) ORDER BY f.field",
            {"end": last_bar},
        )
        con.execute("DROP TABLE field_dates")
        con.execute("CREATE TABLE meta (key VARCHAR, value VARCHAR)")
        con.executemany(
            "INSERT INTO meta VALUES (?, ?)",
            [
                ["format_version", FORMAT_VERSION],
                ["last_bar_date", str(last_bar)],
                ["calendar_end", str(end)],
                ["note", note],
            ],
        )
        con.execute("CHECKPOINT")
        con.close()
        os.replace(tmp, out)
    except BaseException:
        con.close()
        for leftover in (tmp, tmp.with_name(tmp.name + ".wal")):
            try:
                leftover.unlink()
            except FileNotFoundError:
                pass
        raise
    return out
