"""In-process stand-in for the market-data server's remote calls.

`get_client().execute(method, *args, **kwargs)` runs one of the server
methods the analysis uses, with the arguments as given.
"""

from . import _api
from .validators import shown


class Client:
    """Dispatches server method names to their in-process implementations."""

    _METHODS = {
        "get_st_days": _api.st_days,
        "get_suspended_days": _api.suspended_days,
        "__internal__index_components": _api.index_component_records,
    }

    def execute(self, method, *args, **kwargs):
        try:
            fn = self._METHODS[method]
        except (KeyError, TypeError):
            raise ValueError(
                f"unknown server method {shown(method)}; known: {', '.join(self._METHODS)}"
            ) from None
        return fn(*args, **kwargs)


def get_client():
    """A client for the server methods."""
    return Client()
