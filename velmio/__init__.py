"""velmio: market data for ostrel, read from an embedded DuckDB store.

Nothing is opened at import. The first query opens the store chosen by
`set_store(path)`, else by the environment variable VELMIO_STORE, else the
default sample market in the user's cache folder (built on first use).
"""

import sys as _sys

if _sys.argv[:1] == ["-m"]:  # perhaps `python -m velmio`: Ctrl-C is one line from here on
    from ._command import guard_start_up

    guard_start_up()

# _history: the range readers the analysis data source reaches through this
# package, so that they come from whichever client it is given.
from . import _history, client, validators
from ._api import (
    Instrument,
    all_instruments,
    get_all_factor_names,
    get_factor,
    get_instrument_industry,
    get_latest_trading_date,
    get_previous_trading_date,
    get_price,
    get_style_factor_exposure,
    get_trading_dates,
    index_components,
    instruments,
    trading_date_offset,
)
from ._store import set_store, store_path

__all__ = [
    "Instrument",
    "all_instruments",
    "get_all_factor_names",
    "get_factor",
    "get_instrument_industry",
    "get_latest_trading_date",
    "get_previous_trading_date",
    "get_price",
    "get_style_factor_exposure",
    "get_trading_dates",
    "index_components",
    "instruments",
    "set_store",
    "store_path",
    "trading_date_offset",
    "client",
    "validators",
]
