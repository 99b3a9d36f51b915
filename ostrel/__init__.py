"""ostrel: factor research for stock markets.

Write a factor as a lazy expression over data fields, compute it for a list of
instruments over a date range, and test it against forward returns.
"""

from . import cross_sectional as _cross_sectional
from . import fix as _fix
from . import func as _func
from . import leaf as _leaf
from . import rolling as _rolling
from .cross_sectional import *  # noqa: F401,F403
from .fix import *  # noqa: F401,F403
from .func import *  # noqa: F401,F403
from .leaf import *  # noqa: F401,F403
from .rolling import *  # noqa: F401,F403

__all__ = [
    *_leaf.__all__,
    *_rolling.__all__,
    *_func.__all__,
    *_cross_sectional.__all__,
    *_fix.__all__,
]
