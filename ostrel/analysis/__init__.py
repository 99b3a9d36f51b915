"""Factor analysis: tests of a factor table against forward returns."""
