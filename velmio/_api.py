"""The market-data calls.

Conventions every call keeps:
- dates in: anything `validators.to_date` reads; dates out: `pd.Timestamp`
  at midnight, date indexes and levels `datetime64[ns]` named "date";
- codes are texts; unknown codes are left out (or answered with None), never
  an error;
- every numeric column is float64;
- every call builds new objects, so callers may change what they get;
- every SQL statement is constant text: codes, field names and dates travel
  as parameters only.
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

from . import _store
from .schema import BAR_FIELDS, INDUSTRY_LEVELS, INDUSTRY_SOURCES, PRICE_FIELDS, STYLE_FACTORS
from .validators import ensure_order_book_ids, to_date, to_day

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


_ADJ_SQL = (
    _REQUEST + "SELECT req.k, a.ex_date, a.factor FROM adj_factors a "
    "JOIN req ON a.order_book_id = req.order_book_id "
    "WHERE a.ex_date <= $e ORDER BY req.k, a.ex_date"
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
    s, e = to_day(start_date), to_day(end_date)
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


def get_trading_dates(start_date, end_date):
    """The trading dates from start_date to end_date, both included, ascending.

    A list of `pd.Timestamp`; empty when the range holds no trading date.
    """
    store = _store.current()
    return list(_date_index(_window(store, start_date, end_date, store.calendar_end)))


def get_latest_trading_date():
    """The newest trading date of the store."""
    return _timestamp(_store.current().calendar[-1])


def get_previous_trading_date(date):
    """The trading date before `date` (the first trading date when there is none)."""
    cal = _store.current().calendar
    i = np.searchsorted(cal, to_day(date), "left") - 1
    return _timestamp(cal[max(i, 0)])


def trading_date_offset(date, n):
    """The trading date n trading days after `date` (n < 0: before).

    A non-trading `date` counts from the trading date that follows it when
    going back and from the one before it when going forward, so an offset of
    -1 from a Saturday is the Friday and +1 the Monday; offset 0 of a
    non-trading day is the trading day before it. The answer is clamped to the
    ends of the calendar.
    """
    cal = _store.current().calendar
    d = to_day(date)
    n = int(n)
    if n < 0:
        i = np.searchsorted(cal, d, "left")
    else:
        i = np.searchsorted(cal, d, "right") - 1
    return _timestamp(cal[min(max(i + n, 0), len(cal) - 1)])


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
            raise ValueError(f"unknown price field {f!r}; valid fields: {', '.join(BAR_FIELDS)}")
    return list(dict.fromkeys(names)), single


def _adjust_factors(store, codes, grid, e):
    """Flat (code-major) cumulative adjustment factor of every grid cell (1
    before any corporate action), or None when there is no action."""
    rows = store.columns(_ADJ_SQL, {"codes": codes, "e": e})
    if len(rows["k"]) == 0:
        return None
    nd = len(grid)
    col = np.searchsorted(grid, rows["ex_date"].astype("datetime64[D]"), "left")
    latest = _carry_forward(rows["k"].astype(np.int64) * nd + col, nd, len(codes) * nd)
    factors = np.append(rows["factor"].astype(np.float64), 1.0)
    return factors[latest]  # -1 picks the appended 1.0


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
    codes, single_code = ensure_order_book_ids(order_book_ids)
    names, single_field = _check_fields(fields)
    if frequency != "1d":
        raise ValueError(f"unsupported frequency {frequency!r}: only '1d'")
    if adjust_type not in ADJUST_TYPES:
        raise ValueError(f"unknown adjust_type {adjust_type!r}; valid: {', '.join(ADJUST_TYPES)}")
    store = _store.current()
    codes = store.known(codes)
    grid = _window(store, start_date, end_date, store.last_bar)
    if not codes or len(grid) == 0:
        return None
    s, e = grid[0].item(), grid[-1].item()
    nd = len(grid)
    size = len(codes) * nd
    rows = store.columns(_bars_sql(names), {"codes": codes, "s": s, "e": e})
    pos, ok = _positions(rows["k"], rows["off"], grid)
    pos = pos[ok]
    factors = None
    if adjust_type != "none" and any(f in PRICE_FIELDS or f == "volume" for f in names):
        factors = _adjust_factors(store, codes, grid, e)
    # One block, field by field, that the frame takes over without a copy.
    block = np.empty((len(names), size))
    for out, field in zip(block, names):
        out.fill(0.0 if field in _VOLUME_LIKE else np.nan)
        out[pos] = rows[field][ok]
        if factors is not None:
            if field in PRICE_FIELDS:
                out *= factors
            elif field == "volume" and adjust_type == "post_volume":
                out /= factors
    return _shape_price(block, names, codes, grid, single_code, single_field, expect_df)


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
        raise ValueError(f"factor must be a field name (str), got {factor!r}")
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


def get_style_factor_exposure(order_book_ids, start_date, end_date, factors=None):
    """Style-factor exposures of the codes from start_date to end_date.

    A frame indexed by (order_book_id, date) with one float64 column per
    style factor (all ten, or those named in `factors`), holding the dates the
    store has; None when it has none.
    """
    codes, _ = ensure_order_book_ids(order_book_ids)
    if factors is None:
        names = list(STYLE_FACTORS)
    else:
        names = [factors] if isinstance(factors, str) else list(factors)
        for f in names:
            if f not in STYLE_FACTORS:
                raise ValueError(f"unknown style factor {f!r}; valid: {', '.join(STYLE_FACTORS)}")
    store = _store.current()
    codes = store.known(codes)
    s, e = to_date(start_date), to_date(end_date)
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


def all_instruments(type="CS", date=None):
    """Instruments of one type ("CS" stocks, "INDX" indexes), sorted by code.

    Columns order_book_id, symbol, type, listed_date, de_listed_date (texts,
    see `Instrument`); with `date`, only those listed on that day.
    """
    store = _store.current()
    inst = store.instruments
    keep = (inst["type"] == type).to_numpy()
    if date is not None:
        d = to_day(date)
        listed = inst["listed"].to_numpy()
        de_listed = inst["de_listed"].to_numpy()
        keep = keep & ~np.isnat(listed) & (listed <= d) & (np.isnat(de_listed) | (d < de_listed))
    frame = _instrument_frame(store)
    cols = ["order_book_id", "symbol", "type", "listed_date", "de_listed_date"]
    return frame.loc[keep, cols].reset_index(drop=True)


def instruments(order_book_ids):
    """The record of one code (None when unknown, or not a code at all), or the
    records of the known codes of a list, in input order."""
    single = not isinstance(order_book_ids, (list, tuple, np.ndarray, pd.Index, pd.Series))
    codes = [order_book_ids] if single else list(order_book_ids)
    store = _store.current()
    frame = _instrument_frame(store)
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
        raise ValueError(f"unknown index {index_id!r}: the store has no constituents for it")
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
    day = store.calendar[-1] if date is None else to_day(date)
    w = np.searchsorted(snaps, day, "right") - 1
    if w < 0:
        return None
    return list(_members(store, order_book_id, snaps[w], snaps[w])[snaps[w]])


def index_component_records(index_name, start_date, end_date):
    """Constituent snapshots dated from start_date to end_date, earliest first:
    [{"trade_date": "YYYY-MM-DD", "component_ids": [codes]}]."""
    store = _store.current()
    snaps = _snapshots(store, index_name)
    s, e = to_day(start_date), to_day(end_date)
    inside = snaps[(snaps >= s) & (snaps <= e)]
    if len(inside) == 0:
        return []
    members = _members(store, index_name, inside[0], inside[-1])
    return [{"trade_date": str(day), "component_ids": list(members[day])} for day in inside]


# --- industries, ST, suspension --------------------------------------------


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
            f"unknown industry source {source!r}; valid: {', '.join(INDUSTRY_SOURCES)}"
        )
    if isinstance(level, bool) or level not in (0, 1, 2, 3):
        raise ValueError(f"level must be 0, 1, 2 or 3, got {level!r}")
    store = _store.current()
    d = store.calendar[-1].item() if date is None else to_date(date)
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


def suspended_days(order_book_ids, start_date, end_date):
    """{code: [YYYYMMDD of each published trading date it is suspended on]} for
    every requested code (a day in the listed life without trading)."""
    codes, _ = ensure_order_book_ids(order_book_ids)
    store = _store.current()
    out = {code: [] for code in codes}
    codes = list(out)
    if not codes:
        return out
    s, e = to_date(start_date), to_date(end_date)
    rows = store.execute(_SUSPENDED_SQL, {"codes": codes, "s": s, "e": e}).fetchall()
    for k, day in rows:
        out[codes[k]].append(day.year * 10000 + day.month * 100 + day.day)
    return out
