import importlib
import importlib.machinery

import pytest


@pytest.mark.parametrize("name", ["sarvick", "winsorize", "neutralize"])
def test_analysis_data_modules_are_extension_modules(name):
    module = importlib.import_module(f"ostrel.analysis.{name}")
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert getattr(importlib.import_module("ostrel.analysis"), name) is module
