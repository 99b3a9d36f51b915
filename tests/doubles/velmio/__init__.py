"""Stand-in for the market-data client while the real one is not installed.

Only what module loading needs; tests that use the client monkeypatch it.
"""


def get_trading_dates(start_date, end_date):
    raise RuntimeError("velmio test double: patch get_trading_dates in the test")
