"""Reads over a date range of what the public calls answer one date at a time.

Internal: the analysis data source's bulk readers ask once for every date of a
factor test what its public methods would ask date by date.
"""

from . import _store
from ._api import _REQUEST
from .validators import ensure_order_book_ids, to_date

_INDUSTRY_PERIODS_SQL = (
    _REQUEST + "SELECT req.k, i.start_date, i.end_date, i.first_industry_name "
    "FROM industries i JOIN req ON i.order_book_id = req.order_book_id "
    "WHERE i.source = $source AND i.start_date <= $e "
    "AND (i.end_date IS NULL OR i.end_date >= $s) ORDER BY req.k, i.start_date"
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
