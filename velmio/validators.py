"""Argument normalisers shared by every velmio call.

One date normaliser serves all: callers pass texts, YYYYMMDD integers, date
and datetime objects, pandas timestamps or numpy datetime64 values, and every
call must read them alike.
"""

import datetime
import numbers
import re
from collections.abc import Mapping, Set

import numpy as np
import pandas as pd

# The date texts read: 'YYYY-MM-DD', 'YYYYMMDD' and 'YYYY-MM-DD HH:MM[:SS]'.
# Nothing else: '02/01/2024' is 2 January to some readers and 1 February to
# others, so no order of day and month is guessed.  At 19 characters at most,
# a longer text is refused by the pattern at once, whatever its length.
_DATE_TEXT = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})(?: (\d{2}):(\d{2})(?::(\d{2}))?)?|(\d{4})(\d{2})(\d{2})"
)


# The longest printed form of a value a message shows: a value handed in by
# mistake can be a text of megabytes, and the message would echo it whole.
_LONGEST_SHOWN = 80


def shown(value):
    """`repr(value)` for a message, shortened to its first characters when long."""
    text = repr(value)
    if len(text) > _LONGEST_SHOWN:
        text = text[: _LONGEST_SHOWN - 3] + "..."
    return text


_EXPECTED = (
    "expected 'YYYY-MM-DD', 'YYYYMMDD', 'YYYY-MM-DD HH:MM:SS' (or HH:MM), a YYYYMMDD integer "
    "such as 20240102, a date, a datetime, a pandas Timestamp or a numpy datetime64, "
    "without a time zone"
)


def _invalid(value, name, why=""):
    who = "" if name is None else name + " "
    return ValueError(f"{who}{shown(value)} is not a date{why}: {_EXPECTED}")


def to_date(value, name=None):
    """The calendar day of `value` as a `datetime.date`; the time of day is dropped.

    This is the one reading of a date argument, for velmio's calls and for
    ostrel's entries alike. `name` names the argument in the refusal, a
    ValueError "<name> <value> is not a date: expected ...".
    """
    if isinstance(value, (bool, np.bool_)) or value is pd.NaT:
        raise _invalid(value, name)
    if isinstance(value, datetime.date):  # datetimes and pandas Timestamps too
        # The trading day of a time in a time zone depends on the market's
        # own zone, which a date does not carry: such a time is no date.
        if isinstance(value, datetime.datetime) and value.utcoffset() is not None:
            raise _invalid(value, name, " but a time in a time zone")
        return datetime.date(value.year, value.month, value.day)
    if isinstance(value, np.datetime64):
        # numpy floors a time to its day; a day beyond year 9999 comes back
        # as a number, and NaT as None.
        day = value.astype("datetime64[D]").item()
        if not isinstance(day, datetime.date):
            raise _invalid(value, name)
        return day
    if isinstance(value, numbers.Integral):
        n = int(value)
        y, md = divmod(n, 10000)
        m, d = divmod(md, 100)
        if not 1000 <= y <= 9999:
            raise _invalid(value, name)
        return _make(y, m, d, value, name)
    if isinstance(value, str):
        match = _DATE_TEXT.fullmatch(value)
        if match is None:
            raise _invalid(value, name)
        parts = [int(g) for g in match.groups() if g is not None]
        if len(parts) > 3 and not (parts[3] < 24 and all(p < 60 for p in parts[4:])):
            raise _invalid(value, name)  # '2024-01-02 25:00:00' is no time of that day
        return _make(parts[0], parts[1], parts[2], value, name)
    raise _invalid(value, name)


def _make(y, m, d, value, name):
    try:
        return datetime.date(y, m, d)
    except ValueError:
        raise _invalid(value, name) from None


def ensure_date_int(value, name=None):
    """The day of `value` as a YYYYMMDD integer."""
    d = to_date(value, name)
    return d.year * 10000 + d.month * 100 + d.day


def to_day(value, name=None):
    """The day of `value` as a numpy datetime64 of unit day."""
    return np.datetime64(to_date(value, name), "D")


def code_items(value):
    """The items of `value`, a sized sequence of codes, as a new list.

    A sized sequence is what has a length and items by position: a list, a
    tuple, a numpy array, a pandas Series or Index, a pandas or Arrow
    extension array (a Series' `.values` or `.array` under pandas 3), and
    the like. Anything else is refused with the message every call gives for
    codes it cannot read: a set or a dict (no order of their own, or keys
    rather than items), a generator (read once, without a length), a table
    (its rows counted, its columns iterated). The items are not checked here.
    """
    if isinstance(value, list):
        return list(value)
    if not isinstance(value, (str, bytes, bytearray, Mapping, Set, pd.DataFrame)) and hasattr(
        value, "__getitem__"
    ):
        try:
            length = len(value)
            items = list(value)
        except TypeError:  # no length (a 0-d array), or no items
            pass
        else:
            if len(items) == length:  # iterated as far as its length says
                return items
    raise ValueError(f"order_book_ids must be a str or a list of str, got {shown(value)}")


def ensure_order_book_ids(value):
    """(list of codes, whether one code was given as a bare string).

    Codes are texts in a sized sequence (see `code_items`), and each comes
    back as a plain str (a numpy array's items are numpy str_, which would
    otherwise label the answers). Duplicates are kept here; callers decide.
    """
    if isinstance(value, str):
        return [str.__str__(value)], True
    codes = code_items(value)
    if set(map(type, codes)) <= {str}:  # plain texts already: the usual list
        return codes, False
    for i, code in enumerate(codes):
        if not isinstance(code, str):
            raise ValueError(f"order_book_id must be a str, got {shown(code)}")
        codes[i] = str.__str__(code)  # the same text as a plain str
    return codes, False
