"""The market-data calls.

Conventions every call keeps:
- dates in: anything `validators.to_date` reads; dates out: `pd.Timestamp`
  at midnight, date indexes and levels `datetime64[ns]` named "date";
- codes are texts; unknown codes are left out (or answered with None), never
  an error;
- every numeric column is float64;
- every call builds new objects, so callers may change what they get;
- every SQL statement is constant text: codes, field names and dates travel
  as parameters only;
- every call reads one store from start to end, even when an import replaces
  the store meanwhile (`_store.reads`).
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import _store
from .schema import BAR_FIELDS, INDUSTRY_LEVELS, INDUSTRY_SOURCES, PRICE_FIELDS, STYLE_FACTORS
from .validators import ensure_order_book_ids, shown, to_date, to_day

# How the engine keeps each run on one store: it begins and ends the run on
# its calling thread and wraps the tasks it hands its worker threads.
_begin_run = _store.begin_run
_end_run = _store.end_run
_bind = _store.bind

ADJUST_TYPES = ("none", "post", "post_volume")
_VOLUME_LIKE = ("volume", "total_turnover", "num_trades")

# The requested codes as a relation (code, position in the request), so the
# database joins on them instead of reading them from SQL text.
_REQUEST = (
    "WITH req AS (SELECT unnest($codes::VARCHAR[]) AS order_book_id, "
    "generate_subscripts($codes::VARCHAR[], 1) - 1 AS k) "
)


def _bars_sql(fields):
    """The bar query for some of the bar fields.

    The column names come from our own constant BAR_FIELDS, chosen by
    membership: a caller's text never reaches the statement.
    """
    cols = ", ".join(f"b.{f}" for f in BAR_FIELDS if f in fields)
    return (
        _REQUEST + f"SELECT req.k, (b.date - $s)::INTEGER AS off, {cols} "
        "FROM bars b JOIN req ON b.order_book_id = req.order_book_id "
        "WHERE b.date BETWEEN $s AND $e"
    )


_FIELD_SQL = (
    _REQUEST + ", v AS (SELECT req.k, f.date, f.value FROM field_values f "
    "JOIN req ON f.order_book_id = req.order_book_id "
    "WHERE f.field = $field AND f.date <= $e) "
    "SELECT k, (date - $s)::INTEGER AS off, value FROM v WHERE date >= $s "
    "UNION ALL "
    "SELECT k, -1 AS off, arg_max_null(value, date) AS value FROM v WHERE date < $s GROUP BY k "
    "ORDER BY k, off"
)

_STYLE_SQL = (
    _REQUEST
    + "SELECT s.order_book_id, s.date, "
    + ", ".join(f"s.{f}" for f in STYLE_FACTORS)
    + " FROM style_exposures s JOIN req ON s.order_book_id = req.order_book_id "
    "WHERE s.date BETWEEN $s AND $e ORDER BY s.order_book_id, s.date"
)

_INDUSTRY_SQL = (
    _REQUEST
    + "SELECT req.k, "
    + ", ".join(f"i.{lv}_industry_code, i.{lv}_industry_name" for lv in INDUSTRY_LEVELS)
    + " FROM industries i JOIN req ON i.order_book_id = req.order_book_id "
    "WHERE i.source = $source AND i.start_date <= $d "
    "AND (i.end_date IS NULL OR i.end_date >= $d) ORDER BY req.k, i.start_date"
)

_SNAPSHOT_DATES_SQL = (
    "SELECT DISTINCT date FROM index_components WHERE index_id = $id ORDER BY date"
)
_SNAPSHOT_MEMBERS_SQL = (
    "SELECT date, order_book_id FROM index_components "
    "WHERE index_id = $id AND date BETWEEN $a AND $b ORDER BY date, order_book_id"
)

_ST_SQL = (
    _REQUEST + "SELECT req.k, p.start_date, p.end_date FROM st_periods p "
    "JOIN req ON p.order_book_id = req.order_book_id "
    "WHERE p.start_date <= $e AND (p.end_date IS NULL OR p.end_date >= $s)"
)

_SUSPENDED_SQL = (
    _REQUEST + "SELECT req.k, b.date FROM bars b "
    "JOIN req ON b.order_book_id = req.order_book_id "
    "WHERE b.date BETWEEN $s AND $e AND b.volume = 0 ORDER BY req.k, b.date"
)


def _ns(days):
    return np.asarray(days, dtype="datetime64[D]").astype("datetime64[ns]")


def _timestamp(day):
    return pd.Timestamp(np.datetime64(day, "D").astype("datetime64[ns]"))


def _date_index(days):
    return pd.DatetimeIndex(_ns(days), name="date")


def _filled(values, fill=np.nan):
    if np.ma.isMaskedArray(values):
        return values.filled(fill)
    return np.asarray(values)


def _window(store, start_date, end_date, last):
    """Calendar days from start to end (both included), not after `last`."""
    s, e = to_day(start_date, "start_date"), to_day(end_date, "end_date")
    e = min(e, last)
    cal = store.calendar
    return cal[np.searchsorted(cal, s, "left") : np.searchsorted(cal, e, "right")]


def _positions(k, off, grid):
    """Flat grid positions (code-major) of rows given as request position and day offset."""
    lut = np.full(int((grid[-1] - grid[0]).astype(int)) + 1, -1, dtype=np.int64)
    lut[(grid - grid[0]).astype(np.int64)] = np.arange(len(grid))
    col = lut[np.asarray(off, dtype=np.int64)]
    return np.asarray(k, dtype=np.int64) * len(grid) + col, col >= 0


def _carry_forward(pos, nd, size):
    """The row in force in every cell of a (codes, nd) grid, flattened.

    `pos` holds the rows' flat cell positions, nondecreasing. A cell takes the
    last row placed at or before it in its code's line; -1 where there is none.
    """
    latest = np.full(size, -1, dtype=np.int64)
    if len(pos):
        last = np.r_[pos[1:] != pos[:-1], True]
        latest[pos[last]] = np.flatnonzero(last)
    return np.maximum.accumulate(latest.reshape(-1, nd), axis=1).ravel()


def _life_mask(store, codes, grid):
    """Boolean (codes, dates) array: True inside each code's listed life."""
    listed, de_listed = store.life(codes)
    far = np.datetime64("9999-12-31", "D")
    lo = np.searchsorted(grid, np.where(np.isnat(listed), far, listed), "left")
    hi = np.searchsorted(grid, np.where(np.isnat(de_listed), far, de_listed), "left")
    cols = np.arange(len(grid))
    return (cols >= lo[:, None]) & (cols < hi[:, None])


# --- calendar -------------------------------------------------------------


@_store.reads
def get_trading_dates(start_date, end_date):
    """The trading dates from start_date to end_date, both included, ascending.

    A list of `pd.Timestamp`; empty when the range holds no trading date.
    """
    store = _store.current()
    return list(_date_index(_window(store, start_date, end_date, store.calendar_end)))


@_store.reads
def _trading_index(start_date, end_date):
    """What `get_trading_dates` answers, as the engine lays it out: a
    nanosecond DatetimeIndex, without a Timestamp per date on the way."""
    store = _store.current()
    return pd.DatetimeIndex(_ns(_window(store, start_date, end_date, store.calendar_end)))


@_store.reads
def get_latest_trading_date():
    """The newest trading date of the store."""
    return _timestamp(_store.current().calendar[-1])


@_store.reads
def get_previous_trading_date(date):
    """The trading date before `date` (the first trading date when there is none)."""
    cal = _store.current().calendar
    i = np.searchsorted(cal, to_day(date, "date"), "left") - 1
    return _timestamp(cal[max(i, 0)])


@_store.reads
def trading_date_offset(date, n):
    """The trading date n trading days after `date` (n < 0: before).

    A non-trading `date` counts from the trading date that follows it when
    going back and from the one before it when going forward, so an offset of
    -1 from a Saturday is the Friday and +1 the Monday; offset 0 of a
    non-trading day is the trading day before it. The answer is clamped to the
    ends of the calendar.
    """
    cal = _store.current().calendar
    d = to_day(date, "date")
    n = int(n)
    if n < 0:
        i = np.searchsorted(cal, d, "left")
    else:
        i = np.searchsorted(cal, d, "right") - 1
    return _timestamp(cal[min(max(i + n, 0), len(cal) - 1)])


@_store.reads
def get_all_factor_names():
    """Names of every field `get_factor` can answer from this store."""
    store = _store.current()
    return sorted(set(store.field_last) | set(BAR_FIELDS))


# --- prices ---------------------------------------------------------------


def _check_fields(fields):
    if fields is None:
        return list(BAR_FIELDS), False
    single = isinstance(fields, str)
    names = [fields] if single else list(fields)
    for f in names:
        if not isinstance(f, str) or f not in BAR_FIELDS:
            raise ValueError(
                f"unknown price field {shown(f)}; valid fields: {', '.join(BAR_FIELDS)}"
            )
    return list(dict.fromkeys(names)), single


def _adjust_factors(store, codes, grid):
    """Flat (code-major) cumulative adjustment factor of every grid cell (1
    before any corporate action), or None when there is no action."""
    at, days, factors, first = store.cached(_store.adjustments)
    where = store.positions(codes)
    begin, count = first[where], first[where + 1] - first[where]
    total = int(count.sum())
    if total == 0:
        return None
    # The actions of each code in turn, by ex-date: rows of the cached arrays.
    rows = np.repeat(begin - (np.cumsum(count) - count), count) + np.arange(total)
    k = np.repeat(np.arange(len(codes)), count)
    keep = days[rows] <= grid[-1]
    if not keep.any():
        return None
    rows, k = rows[keep], k[keep]
    nd = len(grid)
    # The factor is a step function along each code's line: 1 from the line's
    # start, then each action's factor from its ex-date's cell on (an action
    # before the grid counts from the first cell; of actions on one cell the
    # last wins). Built as runs of equal values, without per-cell indexes.
    cells = np.concatenate([np.arange(len(codes)) * nd, k * nd + np.searchsorted(grid, days[rows])])
    values = np.concatenate([np.ones(len(codes)), factors[rows]])
    order = np.argsort(cells, kind="stable")  # line starts before actions on the same cell
    cells, values = cells[order], values[order]
    lengths = np.diff(np.append(cells, len(codes) * nd))
    return np.repeat(values, lengths)


def _span_sql(fields):
    """The bars of one stretch of table rows inside a date window and a range
    of codes; columns chosen from our own BAR_FIELDS, as in `_bars_sql`.
    Comparisons only: a filter on a list of codes is run as a join, whose
    answer does not keep the table's order."""
    cols = ", ".join(f for f in BAR_FIELDS if f in fields)
    return (
        f"SELECT {cols} FROM bars WHERE rowid BETWEEN $a AND $b "
        "AND date BETWEEN $s AND $e AND order_book_id BETWEEN $lo AND $hi"
    )


# Rows an answer holds without needing them cost less than a query of its own
# up to about this many: wanted runs closer than that are read by one query.
_SPAN_GAP = 100_000


def _place_by_runs(store, runs, codes, grid, names, flat, adjust):
    """Fills `flat` (fields by code-major cells) from scans of the table rows
    that hold the window's bars of the requested stocks, placing each run's
    bars by the store's layout; cells without a bar get their field's missing
    value. `adjust` (see `_adjustments`) is applied on the way. False when an
    answer is not the expected one (the caller then reads by code and date)."""
    nd = len(grid)
    first = int(np.searchsorted(store.calendar, grid[0]))
    last = first + nd - 1
    at = store.positions(codes)
    col_of = np.full(len(store.code_pos), -1, dtype=np.int64)
    col_of[at] = np.arange(len(codes))
    col = col_of[runs.code]  # each run's column in the block, -1: not asked for
    lo = np.maximum(runs.first_day, first)
    rows_in = np.maximum(np.minimum(runs.first_day + runs.length - 1, last) - lo + 1, 0)
    wanted = np.flatnonzero((col >= 0) & (rows_in > 0))
    if len(wanted) == 0:
        _fill_gaps(flat, names, np.zeros(1, np.int64), np.zeros(1, np.int64))
        return True
    # A query answers the window's bars of the runs between two rows whose
    # stocks lie in the request's range of codes (the store's code positions
    # follow the codes' order), in table order. Wanted runs are read by one
    # query unless many rows such a query answers lie between them.
    first_code, last_code = int(at.min()), int(at.max())
    answered = np.where((runs.code >= first_code) & (runs.code <= last_code), rows_in, 0)
    before = np.cumsum(answered) - answered  # answered rows before each run
    cut = np.flatnonzero(before[wanted[1:]] - before[wanted[:-1]] - answered[wanted[:-1]]
                         > _SPAN_GAP)
    span_first, span_last = wanted[np.r_[0, cut + 1]], wanted[np.r_[cut, len(wanted) - 1]]
    # The answers follow one another: the rows each run gives, and where they
    # start in the answers taken together.
    inside = np.zeros(len(runs.start) + 1, dtype=np.int64)
    np.add.at(inside, span_first, 1)
    np.add.at(inside, span_last + 1, -1)
    counted = np.where(np.cumsum(inside[:-1]) > 0, answered, 0)
    offset = np.cumsum(counted) - counted
    ids = store.instruments["order_book_id"]
    window = {"s": grid[0].item(), "e": grid[-1].item(), "lo": ids.iat[first_code],
              "hi": ids.iat[last_code]}
    ends = runs.start + runs.length
    sql = _span_sql(names)
    tables = []
    for r0, r1 in zip(span_first.tolist(), span_last.tolist()):
        table = store.arrow(sql, {"a": int(runs.start[r0]), "b": int(ends[r1] - 1), **window})
        if table.num_rows != offset[r1] + counted[r1] - offset[r0]:
            return False
        tables.append(table)
    # Each wanted run's bars go to one stretch of its stock's line. Runs that
    # follow one another in the answer, over the same days, are copied as one
    # (stocks, days) slab: a read of many stocks costs a copy per year, not
    # one per stock.
    src, col, day, count = offset[wanted], col[wanted], lo[wanted] - first, rows_in[wanted]
    _fill_gaps(flat, names, col * nd + day, count)
    follows = (src[1:] == src[:-1] + count[:-1]) & (day[1:] == day[:-1])
    follows &= count[1:] == count[:-1]
    starts = np.flatnonzero(np.r_[True, ~follows])
    stocks = np.diff(np.r_[starts, len(src)])
    # The slab's stocks as a slice of the block's rows where they are
    # neighbours there too (a request in the store's code order).
    apart = np.r_[True, col[1:] != col[:-1] + 1]
    apart[starts] = True
    neighbours = np.add.reduceat(apart, starts) == 1
    # Straight from the answers' chunks, adjusted on the way: no copy of the
    # whole answer first, and no second pass over the block. A cell without a
    # bar keeps its missing value, which an adjustment leaves as it is (NaN
    # times a factor, 0 over one).
    sizes = [len(c) for t in tables for c in t.column(0).chunks]
    bounds = np.cumsum([0] + sizes)
    factors, ops = adjust
    scale = None if factors is None else factors.reshape(len(codes), nd)
    for out, field, op in zip(flat, names, ops):
        chunks = [c.to_numpy(zero_copy_only=False) for t in tables for c in t.column(field).chunks]
        line = out.reshape(len(codes), nd)
        for k, m, plain in zip(starts.tolist(), stocks.tolist(), neighbours.tolist()):
            n, c, d = int(count[k]), int(col[k]), int(day[k])
            for i, part in _slabs(chunks, bounds, int(src[k]), m, n):
                days = slice(d, d + n)
                if plain:
                    rows = slice(c + i, c + i + len(part))
                    if op is None:
                        line[rows, days] = part
                    else:
                        op(part, scale[rows, days], out=line[rows, days])
                    continue
                rows = col[k + i : k + i + len(part)]
                line[rows, days] = part if op is None else op(part, scale[rows, days])
    return True


def _slabs(chunks, bounds, at, m, n):
    """The m pieces of n values each that follow one another from row `at` of
    an answer held in `chunks` (starting at rows `bounds`), as (first piece,
    (pieces, n) array): views of the chunks, but for a piece that runs from
    one chunk into the next."""
    k = 0
    while k < m:
        row = at + k * n
        i = int(np.searchsorted(bounds, row, "right")) - 1
        fit = min((int(bounds[i + 1]) - row) // n, m - k)
        if fit:
            begin = row - int(bounds[i])
            yield k, chunks[i][begin : begin + fit * n].reshape(fit, n)
            k += fit
            continue
        j = int(np.searchsorted(bounds, row + n, "left"))
        parts = [chunks[x][max(row - int(bounds[x]), 0) : row + n - int(bounds[x])]
                 for x in range(i, j)]
        yield k, np.concatenate(parts).reshape(1, n)
        k += 1


def _fill_gaps(flat, names, dest, count):
    """Gives every cell outside the stretches [dest, dest + count) (disjoint)
    its field's missing value."""
    order = np.argsort(dest, kind="stable")
    begin = np.r_[0, dest[order] + count[order]]
    end = np.r_[dest[order], flat.shape[1]]
    gaps = np.flatnonzero(end > begin)
    for out, field in zip(flat, names):
        missing = 0.0 if field in _VOLUME_LIKE else np.nan
        for g in gaps.tolist():
            out[begin[g] : end[g]] = missing


def _bar_block(store, codes, grid, names, adjust_type):
    """The bars of `codes` (known, each once, in any order) on `grid` as one
    float64 block of shape (fields, codes, dates). A cell without a bar holds
    0 for volume, turnover and trade count and NaN for prices."""
    nd = len(grid)
    block = np.empty((len(names), len(codes), nd))
    flat = block.reshape(len(names), -1)
    adjust = _adjustments(store, codes, grid, names, adjust_type)
    runs = store.cached(_store.bar_runs)
    if runs and _place_by_runs(store, runs, codes, grid, names, flat, adjust):
        return block
    for out, field in zip(flat, names):
        out.fill(0.0 if field in _VOLUME_LIKE else np.nan)
    params = {"codes": codes, "s": grid[0].item(), "e": grid[-1].item()}
    rows = store.columns(_bars_sql(names), params)
    pos, ok = _positions(rows["k"], rows["off"], grid)
    pos = pos[ok]
    for out, field in zip(flat, names):
        out[pos] = rows[field][ok]
    factors, ops = adjust
    for out, op in zip(flat, ops):
        if op is not None:
            op(out, factors, out=out)
    return block


def _adjustments(store, codes, grid, names, adjust_type):
    """(factors, ops): the cumulative adjustment factor of every cell, and per
    field the operation that applies it (np.multiply for prices, np.divide for
    volume with "post_volume", None for a field left as stored)."""
    ops = [None] * len(names)
    if adjust_type == "none" or not any(f in PRICE_FIELDS or f == "volume" for f in names):
        return None, ops
    factors = _adjust_factors(store, codes, grid)
    if factors is None:
        return None, ops
    for i, field in enumerate(names):
        if field in PRICE_FIELDS:
            ops[i] = np.multiply
        elif field == "volume" and adjust_type == "post_volume":
            ops[i] = np.divide
    return factors, ops


def _price_request(order_book_ids, fields, frequency, adjust_type):
    """The checked arguments of a price read: (codes, whether one code was
    given as text, field names, whether one field was given as text)."""
    codes, single_code = ensure_order_book_ids(order_book_ids)
    names, single_field = _check_fields(fields)
    if frequency != "1d":
        raise ValueError(f"unsupported frequency {shown(frequency)}: only '1d'")
    if adjust_type not in ADJUST_TYPES:
        raise ValueError(
            f"unknown adjust_type {shown(adjust_type)}; valid: {', '.join(ADJUST_TYPES)}"
        )
    return codes, single_code, names, single_field


@_store.reads
def get_price(
    order_book_ids,
    start_date,
    end_date,
    frequency="1d",
    fields=None,
    adjust_type="post",
    expect_df=False,
):
    """Daily bars of the codes from start_date to end_date.

    One row for every known code and every trading date of the range up to
    the newest published bar date: a suspended day in a stock's listed life
    has zero volume, turnover and trade count and its prices at the previous
    close; a day outside the listed life has zero volume and NaN prices.
    None when no known code or no published trading date is in the range.

    adjust_type: "none" (raw), "post" (open/high/low/close times the
    cumulative adjustment factor), "post_volume" ("post", and volume divided
    by the factor). Turnover and trade counts are never adjusted.

    expect_df=True: a frame indexed by (order_book_id, date), one column per
    field. Otherwise, for one code given as text, a series (one field given as
    text) or a date-by-field frame; for a list of codes and one field given as
    text, a date-by-code frame; for a list of codes and a list of fields, the
    (order_book_id, date) frame.
    """
    codes, single_code, names, single_field = _price_request(
        order_book_ids, fields, frequency, adjust_type
    )
    store = _store.current()
    codes = store.known(codes)
    grid = _window(store, start_date, end_date, store.last_bar)
    if not codes or len(grid) == 0:
        return None
    # One block, field by field, that the frame takes over without a copy.
    block = _bar_block(store, codes, grid, names, adjust_type).reshape(len(names), -1)
    return _shape_price(block, names, codes, grid, single_code, single_field, expect_df)


@_store.reads
def _read_prices(order_book_ids, start_date, end_date, fields, adjust_type, missing=np.nan):
    """What `get_price(..., expect_df=True)` answers, as arrays laid out for
    the engine instead of a frame: (dates, field names, values), values[i]
    holding field names[i] as a (codes, dates) block with one row per code
    of the request, in request order, repeats kept; a code the store does not
    know holds `missing`. None exactly when get_price answers None."""
    codes, _, names, _ = _price_request(order_book_ids, fields, "1d", adjust_type)
    store = _store.current()
    known = [c for c in dict.fromkeys(codes) if c in store.code_pos]
    grid = _window(store, start_date, end_date, store.last_bar)
    if not known or len(grid) == 0:
        return None
    block = _bar_block(store, known, grid, names, adjust_type)
    if len(known) != len(codes):
        at = {c: i for i, c in enumerate(known)}
        take = [at.get(c, len(known)) for c in codes]  # len(known): the `missing` row
        pad = np.full((len(names), 1, len(grid)), missing)
        block = np.concatenate([block, pad], axis=1)[:, take, :]
    return _ns(grid), names, block


def _traded_matrix(store):
    """(codes of the store, calendar dates) boolean array: whether each code
    traded, volume above 0, on each date. Worked out once per store."""
    rows = store.columns(
        "SELECT i.k, (b.date - DATE '1970-01-01')::INTEGER AS d FROM bars b JOIN "
        "(SELECT order_book_id, row_number() OVER (ORDER BY order_book_id) - 1 AS k "
        "FROM instruments) i USING (order_book_id) WHERE b.volume > 0",
        {},
    )
    cal = store.calendar.astype(np.int64)
    traded = np.zeros((len(store.code_pos), len(cal)), dtype=bool)
    day = np.searchsorted(cal, rows["d"])
    on_calendar = day < len(cal)
    on_calendar[on_calendar] = cal[day[on_calendar]] == rows["d"][on_calendar]
    traded[rows["k"][on_calendar].astype(np.int64), day[on_calendar]] = True
    return traded


def _listing_days(store):
    """Each code's listing day by its place in the store, as datetime64[D]:
    2999-12-31 for a stock not listed yet, as the stock list writes it."""
    listed = store.instruments["listed"].to_numpy().astype("datetime64[D]")
    listed[np.isnat(listed)] = np.datetime64("2999-12-31", "D")
    return listed


def _traded_table_of(store):
    calendar = store.calendar.astype("datetime64[D]").view(np.int64)
    traded = _traded_matrix(store)
    listed = _listing_days(store).view(np.int64)
    for shared in (calendar, traded, listed):
        shared.setflags(write=False)  # every run of this store reads these
    last_bar = int(np.datetime64(store.last_bar, "D").astype(np.int64))
    return calendar, last_bar, store.code_pos, traded, listed


@_store.reads
def _traded_days():
    """What `get_price(..., fields=["volume"], expect_df=True)` and the stock
    list tell of the days each code traded, for the engine's data window, as
    one table of the store the call (or its run) reads: (calendar, last_bar,
    rows, traded, listed). `calendar` holds the trading dates as days since
    1970-01-01 (int64), of which those after `last_bar` have no bars yet;
    `rows` maps each code the store knows to its row; `traded` is a (codes,
    calendar) C-ordered boolean array, True where the code's volume is above
    0; `listed` each row's listing day, in days, as `all_instruments` gives
    it (2999-12-31: not listed yet). A code outside `rows` never traded. A
    volume adjusted for corporate actions is above 0 where the stored one is.
    Worked out once per store; read only."""
    return _store.current().cached(_traded_table_of)


def _shape_price(block, names, codes, grid, single_code, single_field, expect_df):
    if expect_df or (not single_code and not single_field):
        return pd.DataFrame(block.T, index=_code_date_index(codes, grid), columns=names, copy=False)
    dates = _date_index(grid)
    if single_code:
        if single_field:
            return pd.Series(block[0], index=dates, name=names[0], copy=False)
        return pd.DataFrame(block.T, index=dates, columns=names, copy=False)
    wide = block[0].reshape(len(codes), len(grid)).T
    return pd.DataFrame(
        wide, index=dates, columns=pd.Index(codes, name="order_book_id"), copy=False
    )


def _code_date_index(codes, grid):
    return pd.MultiIndex.from_product(
        [pd.Index(codes, name="order_book_id"), _date_index(grid)],
        names=["order_book_id", "date"],
    )


# --- stored fields ----------------------------------------------------------


@_store.reads
def get_factor(order_book_ids, factor, start_date, end_date, universe=None, expect_df=True):
    """One stored field of the codes from start_date to end_date.

    A frame indexed by (order_book_id, date) with one float64 column named by
    the field, for every known code and every trading date of the range up to
    the field's last date. A stored value holds from its date (for
    report-based fields, the announcement date) until the next stored value,
    inside the stock's listed life; NaN elsewhere. None when the store holds
    nothing for that field, those codes and that range. `universe` is accepted
    and does not filter. With expect_df=False, a date-by-code frame.
    The bar fields (raw) are answered too.
    """
    codes, _ = ensure_order_book_ids(order_book_ids)
    if not isinstance(factor, str):
        raise ValueError(f"factor must be a field name (str), got {shown(factor)}")
    if factor in BAR_FIELDS:
        df = get_price(
            codes, start_date, end_date, fields=[factor], adjust_type="none", expect_df=True
        )
    else:
        df = _stored_field(codes, factor, start_date, end_date)
    if df is None or expect_df:
        return df
    return df[factor].unstack("order_book_id")


def _stored_field(codes, field, start_date, end_date):
    store = _store.current()
    last = store.field_last.get(field)
    if last is None:
        return None
    codes = store.known(codes)
    grid = _window(store, start_date, end_date, last)
    if not codes or len(grid) == 0:
        return None
    nd = len(grid)
    size = len(codes) * nd
    s, e = grid[0].item(), grid[-1].item()
    rows = store.columns(_FIELD_SQL, {"codes": codes, "field": field, "s": s, "e": e})
    off = rows["off"].astype(np.int64)
    # A value stored on a non-trading day takes effect on the next trading day;
    # the carried-in value from before the range sits at the first column.
    col = np.searchsorted((grid - grid[0]).astype(np.int64), off, "left")
    col[off < 0] = 0
    keep = col < nd
    pos = rows["k"].astype(np.int64)[keep] * nd + col[keep]
    values = np.append(rows["value"].astype(np.float64)[keep], np.nan)
    out = values[_carry_forward(pos, nd, size)]  # -1 picks the appended NaN
    out[~_life_mask(store, codes, grid).ravel()] = np.nan
    if np.isnan(out).all():
        return None
    return pd.DataFrame({field: out}, index=_code_date_index(codes, grid), copy=False)


def _style_names(factors):
    """The style factors asked for: all ten for None, else those named, each
    checked (a table's columns keep the first of a name given twice)."""
    if factors is None:
        return list(STYLE_FACTORS)
    names = [factors] if isinstance(factors, str) else list(factors)
    for f in names:
        if f not in STYLE_FACTORS:
            raise ValueError(f"unknown style factor {shown(f)}; valid: {', '.join(STYLE_FACTORS)}")
    return names


@_store.reads
def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style-factor exposures of the codes from start_date to end_date.

    A frame indexed by (order_book_id, date) with one float64 column per
    style factor (all ten, or those named in `factors`), holding the dates the
    store has; None when it has none.
    """
    codes, _ = ensure_order_book_ids(order_book_ids)
    names = _style_names(factors)
    store = _store.current()
    codes = store.known(codes)
    s, e = to_date(start_date, "start_date"), to_date(end_date, "end_date")
    if not codes or s > e:
        return None
    rows = store.execute(_STYLE_SQL, {"codes": codes, "s": s, "e": e}).fetchnumpy()
    if len(rows["date"]) == 0:
        return None
    index = pd.MultiIndex.from_arrays(
        [
            pd.Index(np.asarray(rows["order_book_id"], dtype=object), name="order_book_id"),
            _date_index(rows["date"]),
        ],
        names=["order_book_id", "date"],
    )
    return pd.DataFrame({f: _filled(rows[f]).astype(np.float64) for f in names}, index=index)


# --- instruments ----------------------------------------------------------


@dataclass(frozen=True)
class Instrument:
    """An instrument record; dates are "YYYY-MM-DD" texts ("0000-00-00": still
    listed; "2999-12-31" as listed_date: not listed yet)."""

    order_book_id: str
    symbol: str
    type: str
    listed_date: str
    de_listed_date: str
    exchange: str


def _date_texts(days, missing):
    text = np.datetime_as_string(days, unit="D").astype(object)
    text[np.isnat(days)] = missing
    return text


def _instrument_frame(store):
    inst = store.instruments
    return pd.DataFrame(
        {
            "order_book_id": inst["order_book_id"].to_numpy(dtype=object),
            "symbol": inst["symbol"].to_numpy(dtype=object),
            "type": inst["type"].to_numpy(dtype=object),
            "listed_date": _date_texts(inst["listed"].to_numpy(), "2999-12-31"),
            "de_listed_date": _date_texts(inst["de_listed"].to_numpy(), "0000-00-00"),
            "exchange": inst["exchange"].to_numpy(dtype=object),
        }
    )


@_store.reads
def all_instruments(type="CS", date=None):
    """Instruments of one type ("CS" stocks, "INDX" indexes), sorted by code.

    Columns order_book_id, symbol, type, listed_date, de_listed_date (texts,
    see `Instrument`); with `date`, only those listed on that day.
    """
    store = _store.current()
    keep = _of_type(store, type, None if date is None else to_day(date, "date"))
    cols = ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]
    return store.cached(_instrument_frame).loc[keep, cols].reset_index(drop=True)


def _instrument_columns(store):
    inst = store.instruments
    return (inst["type"].to_numpy(dtype=object), inst["listed"].to_numpy(),
            inst["de_listed"].to_numpy())


def _of_type(store, type, day=None):
    """Mask of the store's instruments of one type (listed on `day`, if given)."""
    types, listed, de_listed = store.cached(_instrument_columns)
    if isinstance(type, str):
        keep = types == type
    else:  # compared as the column compares it
        keep = (store.instruments["type"] == type).to_numpy()
    if day is not None:
        listed_then = ~np.isnat(listed) & (listed <= day)
        keep = keep & listed_then & (np.isnat(de_listed) | (day < de_listed))
    return keep


def _iterable(value):
    try:
        iter(value)
    except TypeError:
        return False
    return True


@_store.reads
def instruments(order_book_ids):
    """The record of one code (None when unknown, or not a code at all), or the
    records of the known codes of a list (or any sized sequence), in input
    order. A collection that is no sized sequence (a set, a generator), or a
    sequence of items that are no code texts (bytes, rows of a 2-D array,
    numbers), is refused, as every call refuses it."""
    single = isinstance(order_book_ids, str) or not _iterable(order_book_ids)
    codes = [order_book_ids] if single else ensure_order_book_ids(order_book_ids)[0]
    store = _store.current()
    frame = store.cached(_instrument_frame)
    records = []
    for code in codes:
        i = store.code_pos.get(code) if isinstance(code, str) else None
        if i is not None:
            records.append(Instrument(**frame.iloc[i].to_dict()))
    if single:
        return records[0] if records else None
    return records


# --- index constituents ---------------------------------------------------


def _snapshots(store, index_id):
    if not isinstance(index_id, str) or index_id not in store.indexes_with_components:
        raise ValueError(f"unknown index {shown(index_id)}: the store has no constituents for it")
    days = store.execute(_SNAPSHOT_DATES_SQL, {"id": index_id}).fetchnumpy()["date"]
    return np.asarray(days, dtype="datetime64[D]")


def _members(store, index_id, first, last):
    """{snapshot day: sorted member list} for snapshots from first to last."""
    rows = store.execute(
        _SNAPSHOT_MEMBERS_SQL, {"id": index_id, "a": first.item(), "b": last.item()}
    ).fetchall()
    out = {}
    for day, code in rows:
        out.setdefault(np.datetime64(day, "D"), []).append(code)
    return out


@_store.reads
def index_components(order_book_id, date=None, start_date=None, end_date=None):
    """Constituents of an index.

    With start_date and end_date: {pd.Timestamp: [codes]} for every trading
    date of the range that has a constituent list (the last snapshot on or
    before it), ascending. Otherwise the list on `date` (default: the newest
    trading date), or None before the first snapshot. Unknown index:
    ValueError.
    """
    store = _store.current()
    snaps = _snapshots(store, order_book_id)
    if start_date is not None or end_date is not None:
        if start_date is None or end_date is None:
            raise ValueError("index_components needs both start_date and end_date for a range")
        days = _window(store, start_date, end_date, store.calendar_end)
        which = np.searchsorted(snaps, days, "right") - 1
        days, which = days[which >= 0], which[which >= 0]
        if len(days) == 0:
            return {}
        members = _members(store, order_book_id, snaps[which[0]], snaps[which[-1]])
        return {_timestamp(day): list(members[snaps[w]]) for day, w in zip(days, which)}
    day = store.calendar[-1] if date is None else to_day(date, "date")
    w = np.searchsorted(snaps, day, "right") - 1
    if w < 0:
        return None
    return list(_members(store, order_book_id, snaps[w], snaps[w])[snaps[w]])


@_store.reads
def index_component_records(index_name, start_date, end_date):
    """Constituent snapshots dated from start_date to end_date, earliest first:
    [{"trade_date": "YYYY-MM-DD", "component_ids": [codes]}]."""
    store = _store.current()
    snaps = _snapshots(store, index_name)
    s, e = to_day(start_date, "start_date"), to_day(end_date, "end_date")
    inside = snaps[(snaps >= s) & (snaps <= e)]
    if len(inside) == 0:
        return []
    members = _members(store, index_name, inside[0], inside[-1])
    return [{"trade_date": str(day), "component_ids": list(members[day])} for day in inside]


# --- industries, ST, suspension --------------------------------------------


@_store.reads
def get_instrument_industry(order_book_ids, source="citics_2019", date=None, level=1):
    """Industry classification of the codes on `date` (default: the newest
    trading date), one row per requested code in request order.

    source: "sws", "citics", "citics_2019" or "jy". level 1, 2 or 3 gives the
    columns of the first level up to that level; 0 gives all three levels.
    Unclassified and unknown codes have NaN.
    """
    codes, _ = ensure_order_book_ids(order_book_ids)
    if source not in INDUSTRY_SOURCES:
        raise ValueError(
            f"unknown industry source {shown(source)}; valid: {', '.join(INDUSTRY_SOURCES)}"
        )
    if isinstance(level, bool) or level not in (0, 1, 2, 3):
        raise ValueError(f"level must be 0, 1, 2 or 3, got {shown(level)}")
    store = _store.current()
    d = store.calendar[-1].item() if date is None else to_date(date, "date")
    depth = 3 if level == 0 else level
    columns = [
        f"{lv}_industry_{part}" for lv in INDUSTRY_LEVELS[:depth] for part in ("code", "name")
    ]
    table = {c: np.full(len(codes), np.nan, dtype=object) for c in columns}
    if codes:
        rows = store.execute(_INDUSTRY_SQL, {"codes": codes, "source": source, "d": d}).fetchall()
        for row in rows:  # ordered by start date: the newest classification wins
            for c, value in zip(columns, row[1:]):
                table[c][row[0]] = np.nan if value is None else value
    return pd.DataFrame(table, index=pd.Index(codes, name="order_book_id", dtype=object))


@_store.reads
def st_days(order_book_ids, start_date, end_date):
    """{code: [YYYYMMDD of each trading date it is ST on]} for every requested code."""
    codes, _ = ensure_order_book_ids(order_book_ids)
    store = _store.current()
    days = _window(store, start_date, end_date, store.calendar_end)
    out = {code: [] for code in codes}
    if not codes or len(days) == 0:
        return out
    rows = store.execute(
        _ST_SQL, {"codes": codes, "s": days[0].item(), "e": days[-1].item()}
    ).fetchall()
    flagged = {}
    for k, start, end in rows:
        lo = np.datetime64(start, "D")
        hi = np.datetime64(end, "D") if end is not None else days[-1]
        flagged.setdefault(codes[k], set()).update(days[(days >= lo) & (days <= hi)].tolist())
    for code, found in flagged.items():
        out[code] = [d.year * 10000 + d.month * 100 + d.day for d in sorted(found)]
    return out


@_store.reads
def suspended_days(order_book_ids, start_date, end_date):
    """{code: [YYYYMMDD of each published trading date it is suspended on]} for
    every requested code (a day in the listed life without trading)."""
    codes, _ = ensure_order_book_ids(order_book_ids)
    store = _store.current()
    out = {code: [] for code in codes}
    codes = list(out)
    if not codes:
        return out
    s, e = to_date(start_date, "start_date"), to_date(end_date, "end_date")
    rows = store.execute(_SUSPENDED_SQL, {"codes": codes, "s": s, "e": e}).fetchall()
    for k, day in rows:
        out[codes[k]].append(day.year * 10000 + day.month * 100 + day.day)
    return out


@_store.reads
def _bars_published(date):
    """What the engine's end-date probe learns from `all_instruments("CS",
    date=date)` and `get_price(<its first code>, date, date, fields="volume")`,
    without a query: None when no stock is listed on `date` (the probe has
    nothing to ask about), else whether that day's bars are published."""
    store = _store.current()
    d = to_day(date, "date")
    if not _of_type(store, "CS", d).any():
        return None
    return len(_window(store, d, d, store.last_bar)) > 0
