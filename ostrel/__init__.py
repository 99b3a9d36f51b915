"""ostrel: factor research for stock markets.

Write a factor as a lazy expression over data fields, compute it for a list of
instruments over a date range, and test it against forward returns.
"""

from .leaf import Factor, Fundamentals, Pricing

__all__ = ["Factor", "Pricing", "Fundamentals"]

from .func import *  # noqa: E402,F403

__all__ += func.__all__  # noqa: F405
