import importlib

import pytest


@pytest.mark.parametrize("name", ["sarvick", "winsorize", "neutralize"])
def test_analysis_data_modules_are_extension_modules(name):
    module = importlib.import_module(f"ostrel.analysis.{name}")
    assert module.__file__.endswith(".so") and "site-packages" in module.__file__
    assert getattr(importlib.import_module("ostrel.analysis"), name) is module
