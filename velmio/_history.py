"""Reads, over a date range or on a list of dates, of what the public calls
answer one date at a time.

Internal: the analysis data source's bulk readers ask once for every date of a
factor test what its public methods would ask date by date.
"""

import numpy as np

from . import _store
from ._api import _REQUEST, _style_names
from .schema import BAR_FIELDS, STYLE_FACTORS
from .validators import ensure_order_book_ids, shown, to_date, to_day

_INDUSTRY_PERIODS_SQL = (
    _REQUEST + "SELECT req.k, i.start_date, i.end_date, i.first_industry_name "
    "FROM industries i JOIN req ON i.order_book_id = req.order_book_id "
    "WHERE i.source = $source AND i.start_date <= $e "
    "AND (i.end_date IS NULL OR i.end_date >= $s) ORDER BY req.k, i.start_date"
)

# Days travel back as counts from 1970-01-01, numbers numpy compares at once.
_FIELD_ON_DAYS_SQL = (
    _REQUEST + "SELECT req.k, (f.date - DATE '1970-01-01')::INTEGER AS day, f.value "
    "FROM field_values f JOIN req ON f.order_book_id = req.order_book_id "
    "WHERE f.field = $field AND f.date IN (SELECT unnest($days::DATE[]))"
)
_FIELD_UP_TO_SQL = (
    _REQUEST + "SELECT req.k, (f.date - DATE '1970-01-01')::INTEGER AS day, f.value "
    "FROM field_values f JOIN req ON f.order_book_id = req.order_book_id "
    "WHERE f.field = $field AND f.date <= $e ORDER BY req.k, f.date"
)


# Rows of a large answer taken at a time.
_BATCH_ROWS = 8192


def _style_on_days_sql(names):
    """The exposures stored on some days, each row with its cell: the code's
    place in $codes times the count of $days, plus the day's place there.
    Columns chosen from our own constant STYLE_FACTORS, as `_api._bars_sql`
    chooses its own."""
    cols = "".join(f", s.{f}" for f in STYLE_FACTORS if f in names)
    return (
        _REQUEST + ", asked AS (SELECT unnest($days::DATE[]) AS date, "
        "generate_subscripts($days::DATE[], 1) - 1 AS i) "
        f"SELECT req.k * len($days::DATE[]) + asked.i AS cell{cols} "
        "FROM style_exposures s JOIN req ON s.order_book_id = req.order_book_id "
        "JOIN asked ON s.date = asked.date"
    )


@_store.reads
def industry_periods(order_book_ids, source, start_date, end_date):
    """The classification periods of the codes that overlap the range.

    A list of (k, start, end, first_industry_name): k the code's position in
    the request, `end` None while in force, the name None when unknown;
    ordered by code, then start date, so that where periods overlap the later
    row is the one `get_instrument_industry` answers.
    """
    codes, _ = ensure_order_book_ids(order_book_ids)
    if not codes:
        return []
    params = {
        "codes": codes,
        "source": source,
        "s": to_date(start_date, "start_date"),
        "e": to_date(end_date, "end_date"),
    }
    return _store.current().execute(_INDUSTRY_PERIODS_SQL, params).fetchall()


def _distinct(store, codes, dates):
    """The request boiled down: (known, codes, code_of, days, day_of) with
    `known` the mask of the requested codes the store knows, `codes` those
    codes each once (texts, ascending) and `code_of` the place there of each
    known one, `days` the requested days each once (datetime64[D], ascending)
    and `day_of` the place there of each requested date."""
    at = store.positions(codes)
    known = at >= 0
    unique_at, code_of = np.unique(at[known], return_inverse=True)
    ids = store.instruments["order_book_id"].to_numpy(dtype=object)[unique_at].tolist()
    days = np.array([to_day(d, "dates") for d in dates], dtype="datetime64[D]")
    unique_days, day_of = np.unique(days, return_inverse=True)
    return known, ids, code_of, unique_days, day_of


def _epoch_days(days):
    return days.astype("datetime64[D]").astype(np.int64)


@_store.reads
def field_on_dates(order_book_ids, field, dates):
    """What `get_factor(codes, field, d, d)` answers on each of `dates` for a
    stored field: a float64 array (dates, codes), in the order of both as
    given, NaN where that call has no value (an unknown code; a day that is
    no trading date or lies past the field's last date; a day outside the
    stock's listed life; a stock without a stored value by then).

    Reads the values stored on those days, and the earlier values only of
    the stocks that have none stored on one of them: not every day between.
    """
    codes, _ = ensure_order_book_ids(order_book_ids)
    if not isinstance(field, str) or field in BAR_FIELDS:
        raise ValueError(f"field must name a stored field, not a bar field: got {shown(field)}")
    store = _store.current()
    known, ids, code_of, days, day_of = _distinct(store, codes, dates)
    out = np.full((len(day_of), len(codes)), np.nan)
    last = store.field_last.get(field)
    if last is None or not ids or not len(days):
        return out
    # The cells get_factor fills: a trading day up to the field's last date,
    # inside the stock's listed life.
    cal = store.calendar
    at = np.minimum(np.searchsorted(cal, days), len(cal) - 1)
    traded = (cal[at] == days) & (days <= last)
    listed, de_listed = (d[:, None] for d in store.life(ids))
    wanted = traded & ~np.isnat(listed) & (listed <= days)
    wanted &= np.isnat(de_listed) | (days < de_listed)
    if not wanted.any():
        return out
    grid = np.full(wanted.shape, np.nan)
    day_number = _epoch_days(days)
    asked = np.flatnonzero(wanted.any(axis=1))  # the stocks to read, as rows of the grid
    rows = store.columns(_FIELD_ON_DAYS_SQL, {
        "codes": [ids[i] for i in asked], "field": field,
        "days": [d.item() for d in days[wanted.any(axis=0)]],
    })  # fmt: skip
    k, col = asked[rows["k"].astype(np.int64)], np.searchsorted(day_number, rows["day"])
    grid[k, col] = rows["value"]
    found = np.zeros(wanted.shape, dtype=bool)
    found[k, col] = True
    # A stock without a value stored on a day holds its last value before it.
    k, col = np.nonzero(wanted & ~found)
    if len(k):
        asked = np.unique(k)
        rows = store.columns(_FIELD_UP_TO_SQL, {
            "codes": [ids[i] for i in asked], "field": field, "e": days[col.max()].item(),
        })  # fmt: skip
        # Rows come by stock, then day: (stock, day) as one ascending number.
        stored = (rows["k"].astype(np.int64) << 32) + rows["day"].astype(np.int64) + (1 << 31)
        sought = (np.searchsorted(asked, k) << 32) + day_number[col] + (1 << 31)
        before = np.searchsorted(stored, sought, "right") - 1
        mine = before >= 0
        mine[mine] = stored[before[mine]] >> 32 == sought[mine] >> 32
        grid[k[mine], col[mine]] = rows["value"][before[mine]]
    grid[~wanted] = np.nan
    out[:, known] = grid[code_of][:, day_of].T
    return out


@_store.reads
def style_exposures_on(order_book_ids, dates, factors=None):
    """What `get_style_factor_exposure(codes, d, d, factors)` answers on each
    of `dates`, as (names, values, present): `names` its columns, `values` a
    float64 array (dates, codes, names) and `present` a boolean array (dates,
    codes), true where the stock has a row on that date; codes and dates in
    their order as given."""
    codes, _ = ensure_order_book_ids(order_book_ids)
    names = list(dict.fromkeys(_style_names(factors)))
    store = _store.current()
    known, ids, code_of, days, day_of = _distinct(store, codes, dates)
    # Laid out by code, then day, as the table's rows come (each stock's days
    # in turn), and answered as views by day, then code.
    values = np.full((len(ids), len(days), len(names)), np.nan)
    present = np.zeros((len(ids), len(days)), dtype=bool)
    if ids and len(days):
        # The rows are placed a batch at a time as the query yields them: the
        # whole answer at once, with its copies, took three times the room
        # of `values` on top of it.
        flat = values.reshape(len(ids) * len(days), len(names))
        params = {"codes": ids, "days": [d.item() for d in days]}
        for rows in store.batches(_style_on_days_sql(names), params, _BATCH_ROWS):
            if names:
                flat[rows["cell"]] = np.column_stack([rows[n] for n in names])
            present.reshape(-1)[rows["cell"]] = True
    values, present = values.transpose(1, 0, 2), present.T
    in_order = np.array_equal(day_of, np.arange(len(days))) and np.array_equal(
        code_of, np.arange(len(ids)))
    if known.all() and in_order:
        return names, values, present  # every code known, and codes and dates each once in order
    # Back onto the request: a code or date asked twice has its answer twice.
    out = np.full((len(day_of), len(codes), len(names)), np.nan)
    out[:, known] = values[day_of][:, code_of]
    flags = np.zeros((len(day_of), len(codes)), dtype=bool)
    flags[:, known] = present[day_of][:, code_of]
    return names, out, flags
