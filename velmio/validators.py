"""Argument normalisers shared by every velmio call.

One date normaliser serves all: callers pass texts, YYYYMMDD integers, date
and datetime objects, pandas timestamps or numpy datetime64 values, and every
call must read them alike.
"""

import datetime
import numbers
import re

import numpy as np
import pandas as pd

_DATE_TEXT = re.compile(r"(\d{4})-(\d{2})-(\d{2})(?: \d{2}:\d{2}:\d{2})?|(\d{4})(\d{2})(\d{2})")


# The longest printed form of a value a message shows: a value handed in by
# mistake can be a text of megabytes, and the message would echo it whole.
_LONGEST_SHOWN = 80


def shown(value):
    """`repr(value)` for a message, shortened to its first characters when long."""
    text = repr(value)
    if len(text) > _LONGEST_SHOWN:
        text = text[: _LONGEST_SHOWN - 3] + "..."
    return text


def _invalid(value):
    return ValueError(
        f"invalid date {shown(value)}: expected 'YYYY-MM-DD', 'YYYYMMDD', "
        "'YYYY-MM-DD HH:MM:SS', a YYYYMMDD integer, a date, a datetime, "
        "a pandas Timestamp or a numpy datetime64"
    )


def to_date(value):
    """The calendar day of `value` as a `datetime.date`; the time of day is dropped."""
    if isinstance(value, (bool, np.bool_)) or value is pd.NaT:
        raise _invalid(value)
    if isinstance(value, pd.Timestamp):
        return datetime.date(value.year, value.month, value.day)
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise _invalid(value)
        return to_date(pd.Timestamp(value))
    if isinstance(value, numbers.Integral):
        n = int(value)
        y, md = divmod(n, 10000)
        m, d = divmod(md, 100)
        if not 1000 <= y <= 9999:
            raise _invalid(value)
        return _make(y, m, d, value)
    if isinstance(value, str):
        match = _DATE_TEXT.fullmatch(value)
        if match is None:
            raise _invalid(value)
        parts = [g for g in match.groups() if g is not None]
        return _make(int(parts[0]), int(parts[1]), int(parts[2]), value)
    raise _invalid(value)


def _make(y, m, d, value):
    try:
        return datetime.date(y, m, d)
    except ValueError:
        raise _invalid(value) from None


def ensure_date_int(value):
    """The day of `value` as a YYYYMMDD integer."""
    d = to_date(value)
    return d.year * 10000 + d.month * 100 + d.day


def to_day(value):
    """The day of `value` as a numpy datetime64 of unit day."""
    return np.datetime64(to_date(value), "D")


def ensure_order_book_ids(value):
    """(list of codes, whether one code was given as a bare string).

    Codes are texts; a list, tuple, numpy array or pandas index/series of
    texts is accepted, and each comes back as a plain str (a numpy array's
    items are numpy str_, which would otherwise label the answers).
    Duplicates are kept here; callers decide.
    """
    if isinstance(value, str):
        return [str.__str__(value)], True
    if isinstance(value, (list, tuple, np.ndarray, pd.Index, pd.Series)):
        codes = list(value)
        for i, code in enumerate(codes):
            if not isinstance(code, str):
                raise ValueError(f"order_book_id must be a str, got {shown(code)}")
            codes[i] = str.__str__(code)  # the same text as a plain str
        return codes, False
    raise ValueError(f"order_book_ids must be a str or a list of str, got {shown(value)}")
