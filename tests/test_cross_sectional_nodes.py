"""Cross-sectional nodes and the operators that build them: node protocol,
printed forms, look-back, how `execute` calls its kernel, argument errors."""

import functools

import pandas as pd
import pytest

import ostrel
import ostrel.cross_sectional as cs
from ostrel.interface import AbstractFactor, BinaryCombinedFactor, ShiftedFactor
from ostrel.leaf import Factor

close, open_ = Factor("close"), Factor("open")
lagged = ShiftedFactor(close, 5)  # any node with look-back 5


def recording_kernel(calls):
    def kernel(*args, **kwargs):
        calls.append((args, kwargs))
        return "result"

    return kernel


# ---------------------------------------------------------------- module frame


def test_all_lists_the_ten_operators_in_order():
    assert cs.__all__ == [
        "RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
        "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA",
    ]


def test_star_import_binds_the_operators_only():
    namespace = {}
    exec("from ostrel.cross_sectional import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(cs.__all__)


def test_operators_are_public_names_of_the_package():
    for name in cs.__all__:
        assert getattr(ostrel, name) is getattr(cs, name)
        assert name in ostrel.__all__


# ---------------------------------------------------------------- node protocol


@pytest.mark.parametrize(
    "build",
    [lambda: cs.RANK(close), lambda: cs.CS_REGRESSION_RESIDUAL(close, open_)],
    ids=["unary", "combined"],
)
def test_a_node_stands_for_itself(build):
    node = build()
    assert isinstance(node, cs.CrossSectionalFactor)
    assert isinstance(node, AbstractFactor)
    assert node.expr is node
    assert node.dependencies == [node]
    assert node.dependencies is not node.dependencies  # a new list each time


def test_nodes_hash_and_compare_by_identity():
    a, b = cs.RANK(close), cs.RANK(close)
    assert hash(a) == id(a)
    assert len({a, b, a}) == 2
    assert a.dependencies + a.dependencies == [a, a]
    assert not (a is b)


def test_the_abstract_base_answers_nothing():
    base = cs.CrossSectionalFactor()
    for read in (lambda: base.sub_factors, lambda: base.execute(1), lambda: base.shift):
        with pytest.raises(NotImplementedError) as info:
            read()
        assert info.value.args == ()


def test_unary_shift_is_read_from_the_sub_factor_at_each_access():
    class Sub:
        shift = 2

    node = cs.UnaryCrossSectionalFactor(cs.rank, Sub)
    assert node.shift == 2
    Sub.shift = 7
    assert node.shift == 7
    assert cs.RANK(lagged).shift == 5


def test_combined_takes_the_largest_shift_and_wraps_nothing():
    node = cs.CS_REGRESSION_RESIDUAL(close, lagged)
    assert node.shift == 5
    assert node.sub_factors == (close, lagged)
    assert node.sub_factors[0] is close


def test_sub_factors():
    node = cs.RANK(lagged)
    assert node.sub_factors == [lagged]
    nested = cs.RANK(cs.INDUSTRY_NEUTRALIZE(close))
    assert isinstance(nested.sub_factors[0], cs.UnaryCrossSectionalFactor)
    assert nested.sub_factors[0].sub_factors == [close]


def test_combined_construction_errors():
    with pytest.raises(ValueError):
        cs.CombinedCrossSectionalFactor(cs.regression)
    with pytest.raises(AttributeError):
        cs.CombinedCrossSectionalFactor(cs.regression, close, 3)


def test_unary_execute_passes_tables_then_args_then_keywords():
    calls = []
    plain = cs.UnaryCrossSectionalFactor(recording_kernel(calls), close)
    extra = cs.UnaryCrossSectionalFactor(recording_kernel(calls), close, 7, k=1)
    assert plain.execute("table") == "result"
    extra.execute("table")
    assert calls == [(("table",), {}), (("table", 7), {"k": 1})]


def test_combined_execute_passes_the_tables_only():
    calls = []
    node = cs.CombinedCrossSectionalFactor(recording_kernel(calls), close, open_)
    assert node.execute("y", "x") == "result"
    assert calls == [(("y", "x"), {})]


def test_nodes_combine_with_other_factors():
    node = cs.RANK(close) - 0.5
    assert isinstance(node, BinaryCombinedFactor)
    assert node.dependencies == [node._arg1]
    assert isinstance(node.dependencies[0], cs.UnaryCrossSectionalFactor)


# ---------------------------------------------------------------- operators


@pytest.mark.parametrize(
    "node, kernel, args, kwargs",
    [
        (cs.RANK(close), "rank", (), {"method": "average", "ascending": True}),
        (cs.RANK(close, "dense", False), "rank", (), {"method": "dense", "ascending": False}),
        (cs.SCALE(close), "scale", (), {"to": 1}),
        (cs.SCALE(close, to=0.5), "scale", (), {"to": 0.5}),
        (cs.DEMEAN(close), "demean", (), {}),
        (cs.CS_ZSCORE(close), "zscore", (), {}),
        (cs.QUANTILE(close), "quantile", (), {"bins": 5, "ascending": True}),
        (cs.QUANTILE(close, 10, False), "quantile", (), {"bins": 10, "ascending": False}),
        (cs.TOP(close), "top", (), {"threshold": 50, "pct": False}),
        (cs.BOTTOM(close, 10, True), "bottom", (), {"threshold": 10, "pct": True}),
        (cs.INDUSTRY_NEUTRALIZE(close), "industry_neutralize", ("citics_2019",), {}),
        (cs.CS_FILLNA(close, "sws"), "fillna", ("sws",), {}),
    ],
)
def test_operator_builds_its_node(node, kernel, args, kwargs):
    assert type(node) is cs.UnaryCrossSectionalFactor
    assert node._func is getattr(cs, kernel)
    assert node._factor is close
    assert node._args == args
    assert node._kwargs == kwargs
    assert repr(node) == f"CrossSectional({kernel}, Factor('close'))"


def test_regression_operator_binds_add_const():
    node = cs.CS_REGRESSION_RESIDUAL(close, open_, lagged, add_const=False)
    assert type(node) is cs.CombinedCrossSectionalFactor
    assert node.sub_factors == (close, open_, lagged)
    assert isinstance(node._func, functools.partial)
    assert node._func.func is cs.regression
    assert node._func.keywords == {"add_const": False}
    assert cs.CS_REGRESSION_RESIDUAL(close, open_)._func.keywords == {"add_const": True}


def test_combined_printed_form():
    node = cs.CS_REGRESSION_RESIDUAL(close, open_)
    assert repr(node) == f"CrossSectional({node._func}, (Factor('close'), Factor('open')))"
    assert "add_const=True" in repr(node) and "regression" in repr(node)
    single = cs.CombinedCrossSectionalFactor(cs.rank, close)
    assert repr(single).endswith(", (Factor('close'),))")


def test_unary_printed_form_needs_a_kernel_name():
    with pytest.raises(AttributeError):
        repr(cs.UnaryCrossSectionalFactor(functools.partial(cs.rank), close))


# ---------------------------------------------------------------- argument errors


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: cs.RANK(close, method="Average"), ValueError,
         "invalid method value(Average), valid: first, min, max, average, dense"),
        (lambda: cs.RANK(close, ascending=1), ValueError,
         "invalid ascending value(1), should be True/False"),
        (lambda: cs.RANK(close, "mean", "yes"), ValueError,
         "invalid method value(mean), valid: first, min, max, average, dense"),
        (lambda: cs.SCALE(close, to=0), ValueError, "scale target should be greater than 0"),
        (lambda: cs.SCALE(close, to=-1), ValueError, "scale target should be greater than 0"),
        (lambda: cs.QUANTILE(close, bins=0), ValueError, "bins should be greater than 0, got 0"),
        (lambda: cs.QUANTILE(close, bins=-1), ValueError, "bins should be greater than 0, got -1"),
        (lambda: cs.CS_REGRESSION_RESIDUAL(close), ValueError,
         "CS_REGRESSION: at least one X required"),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_rank_refuses_numpy_booleans():
    import numpy as np

    with pytest.raises(ValueError, match="invalid ascending value"):
        cs.RANK(close, ascending=np.True_)


@pytest.mark.parametrize("call", [lambda: cs.SCALE(close, to="1"), lambda: cs.QUANTILE(close, "5")])
def test_uncomparable_arguments_raise_the_comparison_error(call):
    with pytest.raises(TypeError):
        call()


def test_industry_neutralize_prints_its_notice_on_every_call(capsys):
    cs.INDUSTRY_NEUTRALIZE(close)
    cs.INDUSTRY_NEUTRALIZE(close, "sws")
    line = ">>> industry nuetralize with source = citics 2019\n"
    assert capsys.readouterr().out == line * 2
    cs.CS_FILLNA(close)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("operator", [cs.INDUSTRY_NEUTRALIZE, cs.CS_FILLNA])
def test_industry_operators_accept_four_sources(operator, capsys):
    for source in ("sws", "citics", "citics_2019", "jy"):
        assert operator(close, source)._args == (source,)
    for source in ("SWS", "citics2019", None):
        with pytest.raises(AssertionError) as info:
            operator(close, source)
        assert info.value.args == (
            f"{operator.__name__}: source should be one of sws, citics, citics_2019, jy, "
            f"got {source!r} ({type(source).__name__})",)


def test_operators_take_arguments_by_name():
    node = cs.RANK(factor=close, method="min", ascending=False)
    assert node._kwargs == {"method": "min", "ascending": False}
    node = cs.INDUSTRY_NEUTRALIZE(factor=close, source="jy")
    assert node._args == ("jy",)


def test_help_texts_carry_their_titles():
    titles = {
        cs.RANK: "横截面排名", cs.rank: "横截面排名",
        cs.SCALE: "横截面缩放", cs.scale: "横截面缩放函数",
        cs.DEMEAN: "横截面去平均", cs.demean: "横截面去平均函数",
        cs.CS_ZSCORE: "横截面z-score", cs.zscore: "横截面z-score函数",
        cs.QUANTILE: "横截面分位数", cs.quantile: "横截面分为数函数",
        cs.TOP: "横截面截取排名最高（顶部）", cs.top: "横截面截取排名最高（顶部）函数",
        cs.BOTTOM: "横截面截取排名最低（底部）", cs.bottom: "横截面截取排名最低（底部）函数",
        cs.CS_REGRESSION_RESIDUAL: "横截面拟合回归", cs.regression: "横截面拟合回归函数",
    }
    for function, title in titles.items():
        assert function.__doc__.splitlines()[0] == title
        assert "Parameters\n----------" in function.__doc__
    assert "ostrel.cross_sectional.UnaryCrossSectionalFactor" in cs.RANK.__doc__
    assert "pandas.DataFrame" in cs.rank.__doc__
    assert "ostrel.cross_sectional.CombinedCrossSectionalFactor" in cs.CS_REGRESSION_RESIDUAL.__doc__


def test_executing_a_node_runs_its_kernel_on_the_table():
    table = pd.DataFrame([[3.0, 1.0, 2.0]], columns=["a", "b", "c"])
    result = cs.RANK(close, ascending=False).execute(table)
    assert result.values.tolist() == [[1 / 3, 1.0, 2 / 3]]
    residual = cs.CS_REGRESSION_RESIDUAL(close, open_).execute(
        pd.DataFrame([[1.0, 3.0, 2.0]]), pd.DataFrame([[1.0, 2.0, 3.0]])
    )
    assert residual.values[0].tolist() == pytest.approx([-0.5, 1.0, -0.5])
