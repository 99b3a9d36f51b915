"""The execution engine: compute a factor expression into a table of trading
dates by instruments."""

from .dromwell import execute_factor

__all__ = ["execute_factor"]
