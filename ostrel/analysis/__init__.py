"""Factor analysis: tests of a factor table against forward returns."""

from .pemrith import FactorAnalysisResult, factor_analysis

__all__ = ["factor_analysis", "FactorAnalysisResult"]
