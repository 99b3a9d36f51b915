import importlib

import pytest

import ostrel


@pytest.mark.parametrize("module", ["ostrel.interface", "ostrel.leaf"])
def test_deliverables_are_compiled_extension_modules(module):
    mod = importlib.import_module(module)
    assert mod.__file__.endswith(".so")
    # Tests run against the installed package, never the source tree.
    assert "site-packages" in mod.__file__


def test_root_namespace_offers_the_leaf_names():
    from ostrel.leaf import Factor, Fundamentals, Pricing

    assert ostrel.Factor is Factor
    assert ostrel.Pricing is Pricing
    assert ostrel.Fundamentals is Fundamentals
