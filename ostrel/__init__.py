"""ostrel: factor research for stock markets.

Write a factor as a lazy expression over data fields, compute it for a list of
instruments over a date range, and test it against forward returns.
"""

from .leaf import Factor, Fundamentals, Pricing

__all__ = ["Factor", "Pricing", "Fundamentals"]

from . import cross_sectional as _cross_sectional  # noqa: E402
from .cross_sectional import *  # noqa: E402,F403

__all__ += _cross_sectional.__all__
