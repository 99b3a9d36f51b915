"""Notebook front-end: a factor test in one call, from a factor expression or
a ready factor table to the analysis result, and the engine entry."""

from .exposure import execute_factor, factor_analysis

__all__ = ["factor_analysis", "execute_factor"]
