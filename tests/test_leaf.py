import pytest

import ostrel.leaf as L
from ostrel.exception import OstrelUserException
from ostrel.interface import BinaryCombinedFactor, LeafFactor
from ostrel.leaf import Factor, Fundamentals, Pricing

PRICING = ["open", "close", "high", "low", "volume", "total_turnover"]


def _fields(cls):
    return [k for k in vars(cls) if not k.startswith("__")]


def test_registry_holds_the_catalogue_in_order():
    catalogue = _fields(Pricing) + _fields(Fundamentals)
    assert len(catalogue) == 307 == len(set(catalogue))
    assert list(L._factors)[:307] == catalogue
    assert _fields(Pricing) == PRICING
    assert len(_fields(Fundamentals)) == 301
    for name in catalogue:
        leaf = vars(Pricing).get(name, vars(Fundamentals).get(name))
        assert leaf is Factor(name) and leaf.name == name


@pytest.mark.parametrize(
    "position, name",
    [
        (1, "num_trades"), (4, "market_cap"), (63, "invesment_profit_to_profit_before_tax"),
        (149, "unrealised_investment_losses"), (164, "devidend_receivable"),
        (226, "unrealised_investment_loss"), (258, "walfare_payable"), (301, "capital"),
    ],
)
def test_catalogue_spellings_and_positions(position, name):
    assert _fields(Fundamentals)[position - 1] == name


def test_catalogue_has_no_unadjusted_or_private_names():
    for name in _fields(Pricing) + _fields(Fundamentals):
        assert not name.endswith("_unadjusted") and not name.startswith("private.")


def test_factor_registers_each_new_name_once():
    before = len(L._factors)
    leaf = Factor("close_unadjusted_test_only")
    assert len(L._factors) == before + 1
    assert Factor("close_unadjusted_test_only") is leaf
    assert len(L._factors) == before + 1
    with pytest.raises(TypeError):
        Factor([])
    assert len(L._factors) == before + 1


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Factor("x"), Factor("x"), True),
        (Factor("x"), Factor("y"), False),
        (Factor("x"), "x", False),
        ("x", Factor("x"), False),
        (Factor("x"), 1, False),
        (L._Factor("close"), Factor("close"), True),
    ],
)
def test_equality_by_name(left, right, equal):
    assert (left == right) is equal


def test_direct_leaf_is_equal_but_not_registered():
    before = len(L._factors)
    direct = L._Factor(name="close")
    assert direct == Pricing.close and hash(direct) == hash("close")
    assert direct is not Pricing.close
    assert len(L._factors) == before


def test_not_equal_builds_a_node():
    node = Factor("x") != Factor("y")
    assert type(node) is BinaryCombinedFactor
    with pytest.raises(OstrelUserException, match="please use IF instead"):
        bool(node)


def test_leaf_protocol_and_printing():
    f = Pricing.close
    assert isinstance(f, LeafFactor)
    assert f.expr is f and f.dependencies == [f] and f.shift == 0
    assert repr(f) == str(f) == "Factor('close')"
    assert repr(L._Factor(5)) == "Factor(5)"
    assert hash(f) == hash("close")
    assert (Fundamentals.unrealised_investment_losses == Fundamentals.unrealised_investment_loss) is False


def test_get_series_asks_the_data_source():
    class Source:
        def get_factor(self, *args):
            return args

    assert Pricing.close.get_series(Source(), "000001.XSHE", "2020-01-01", 5) == (
        "000001.XSHE", "close", "2020-01-01", 5)


def test_module_frame():
    assert L.__all__ == ["Pricing", "Fundamentals", "Factor"]
    namespace = {}
    exec("from ostrel.leaf import *", namespace)
    assert {k for k in namespace if k != "__builtins__"} == {"Pricing", "Fundamentals", "Factor"}
    assert L._Factor.__module__ == "ostrel.leaf" and L._Factor.__bases__ == (LeafFactor,)
    assert Pricing.__bases__ == (object,) and Pricing.__doc__ is None
    assert "Parameters" in Factor.__doc__ and "Notes" in Factor.__doc__
    with pytest.raises(TypeError):
        Factor(name="close")
