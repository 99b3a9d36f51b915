"""ostrel: factor research for stock markets.

Write a factor as a lazy expression over data fields, compute it for a list of
instruments over a date range, and test it against forward returns.
"""

from .leaf import Factor, Fundamentals, Pricing
from .rolling import *  # noqa: F401,F403
from .rolling import __all__ as _rolling_all

__all__ = ["Factor", "Pricing", "Fundamentals"]
__all__ += _rolling_all
