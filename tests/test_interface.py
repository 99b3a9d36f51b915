import operator
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import ostrel.interface as I
from ostrel.exception import InvalidUserFactor, OstrelUserException
from ostrel.leaf import Factor


class Lagged(I.AbstractFactor):
    """A user-made node with a chosen look-back and no leaves of its own."""

    def __init__(self, shift, leaf=None):
        self._s = shift
        self._leaf = leaf if leaf is not None else Factor("close")

    @property
    def shift(self):
        return self._s

    @property
    def expr(self):
        return ("lagged", self._leaf)

    @property
    def dependencies(self):
        return [self._leaf]


a = Factor("close")
b = Factor("open")


# ------------------------------------------------------------------ operators

# (build, numpy function, side of the node: "first" or "second")
BINARY_OPERATORS = [
    (lambda f, x: f + x, np.add, "first"),
    (lambda f, x: x + f, np.add, "first"),
    (lambda f, x: f - x, np.subtract, "first"),
    (lambda f, x: x - f, np.subtract, "second"),
    (lambda f, x: f * x, np.multiply, "first"),
    (lambda f, x: x * f, np.multiply, "first"),
    (lambda f, x: f / x, np.true_divide, "first"),
    (lambda f, x: x / f, np.true_divide, "second"),
    (lambda f, x: f // x, np.floor_divide, "first"),
    (lambda f, x: x // f, np.floor_divide, "second"),
    (lambda f, x: f % x, np.mod, "first"),
    (lambda f, x: x % f, np.mod, "second"),
    (lambda f, x: f ** x, np.power, "first"),
    (lambda f, x: x ** f, np.power, "second"),
    (lambda f, x: f < x, np.less, "first"),
    (lambda f, x: f <= x, np.less_equal, "first"),
    (lambda f, x: f > x, np.greater, "first"),
    (lambda f, x: f >= x, np.greater_equal, "first"),
    (lambda f, x: f != x, np.not_equal, "first"),
    (lambda f, x: x < f, np.greater, "first"),
    (lambda f, x: x >= f, np.less_equal, "first"),
    (lambda f, x: x != f, np.not_equal, "first"),
    (lambda f, x: f & x, np.logical_and, "first"),
    (lambda f, x: f | x, np.logical_or, "first"),
    (lambda f, x: f ^ x, np.logical_xor, "first"),
]


@pytest.mark.parametrize("build, func, side", BINARY_OPERATORS)
def test_binary_operators_build_nodes_with_a_constant(build, func, side):
    node = build(a, 3)
    assert type(node) is I.BinaryCombinedFactor
    assert node._func is func
    tree_func, (left, right) = node.expr
    assert tree_func is func
    if side == "first":
        assert (left, right) == (a, 3.0)
        assert type(node._arg2) is I.ConstantFactor
        assert repr(node).startswith(f"{func.__name__}(Factor('close'), <ostrel.interface.ConstantFactor object at 0x")
    else:
        assert (left, right) == (3.0, a)
        assert type(node._arg1) is I.ConstantFactor
    assert node.dependencies == [a]
    assert node.shift == 0


@pytest.mark.parametrize(
    "build, func",
    [(abs, np.abs), (operator.neg, np.negative), (operator.invert, np.logical_not)],
)
def test_unary_operators(build, func):
    node = build(a)
    assert type(node) is I.UnaryCombinedFactor
    assert node.expr == (func, (a,))
    assert node.dependencies == [a]
    assert repr(node) == f"{func.__name__}(Factor('close'))"


def test_printed_forms_follow_numpy_names():
    assert repr(a / b) == "divide(Factor('close'), Factor('open'))"
    assert repr(abs(a)) == "absolute(Factor('close'))"
    assert repr(a % b) == "remainder(Factor('close'), Factor('open'))"


def test_positive_is_the_node_itself():
    assert (+a) is a


def test_reflected_second_names_are_the_same_functions():
    assert I.AbstractFactor.__radd__ is I.AbstractFactor.__add__
    assert I.AbstractFactor.__rmul__ is I.AbstractFactor.__mul__
    for name in ("__rand__", "__ror__", "__rxor__", "__iadd__", "__eq__", "__hash__", "__init__"):
        assert name not in vars(I.AbstractFactor)


def test_no_reflected_logical_operators():
    with pytest.raises(TypeError):
        True & a
    assert type(a & True) is I.BinaryCombinedFactor


# ------------------------------------------------------------- truth, equality

@pytest.mark.parametrize(
    "use",
    [
        bool,
        lambda f: not f,
        lambda f: f and f,
        lambda f: 0 < f < 1,
        lambda f: max(f, b),
        lambda f: sorted([f, b]),
        lambda f: 1 if f != b else 0,
    ],
)
def test_truth_tests_ask_for_if(use):
    with pytest.raises(OstrelUserException, match="^please use IF instead$"):
        use(a + 1)


def test_equality_is_identity_and_nodes_hash_by_identity():
    f, g = a + 1, a + 1
    assert (f == g) is False and (f == f) is True
    assert (f == None) is False  # noqa: E711
    assert type(f != g) is I.BinaryCombinedFactor
    assert {f: 1, g: 2}[f] == 1
    assert hash(f) != hash(g)


def test_not_equal_to_none_is_refused_by_the_constant():
    with pytest.raises(TypeError):
        a != None  # noqa: E711


def test_inplace_operator_rebinds_and_leaves_the_node_unchanged():
    f = a + 1
    g = f
    f += 1
    assert g is not f and repr(g).startswith("add(Factor('close')")


def test_abstract_members_fail_when_used():
    node = I.AbstractFactor()
    for prop in ("expr", "dependencies", "shift"):
        with pytest.raises(NotImplementedError):
            getattr(node, prop)


def test_bare_leaf():
    leaf = I.LeafFactor()
    assert leaf.expr is leaf and leaf.shift == 0
    first, second = leaf.dependencies, leaf.dependencies
    assert first == [leaf] and first is not second
    with pytest.raises(NotImplementedError):
        hash(leaf)


@pytest.mark.parametrize(
    "name, base",
    [
        ("AbstractFactor", object),
        ("ConstantFactor", I.AbstractFactor),
        ("UnaryCombinedFactor", I.AbstractFactor),
        ("ShiftedFactor", I.AbstractFactor),
        ("BinaryCombinedFactor", I.AbstractFactor),
        ("LeafFactor", I.AbstractFactor),
        ("UserDefinedLeafFactor", I.LeafFactor),
        ("CombinedFactor", I.AbstractFactor),
    ],
)
def test_classes_are_ordinary_python_classes(name, base):
    cls = getattr(I, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "ostrel.interface"
    assert type(cls) is type
    assert not hasattr(I, "__all__")


def test_default_repr_and_instance_state():
    c = I.ConstantFactor(2)
    assert repr(c).startswith("<ostrel.interface.ConstantFactor object at 0x")
    assert vars(c) == {"_value": 2.0}
    node = a - b
    assert set(vars(node)) == {"_func", "_arg1", "_arg2", "_shift"}


def test_properties_are_read_only():
    node = a + 1
    with pytest.raises(AttributeError):
        node.shift = 3


# ------------------------------------------------------------------ alignment

@pytest.mark.parametrize(
    "s1, s2, wrapped, n, shift",
    [
        (0, 0, None, None, 0),
        (4, 0, "_arg2", 4, 4),
        (2, 9, "_arg1", 7, 9),
        (3, 3, None, None, 3),
    ],
)
def test_binary_alignment(s1, s2, wrapped, n, shift):
    left, right = Lagged(s1, a), Lagged(s2, b)
    node = I.BinaryCombinedFactor(np.add, left, right)
    assert node.shift == shift
    for attr, operand in (("_arg1", left), ("_arg2", right)):
        stored = getattr(node, attr)
        if attr == wrapped:
            assert type(stored) is I.ShiftedFactor and stored._factor is operand and stored._n == n
            assert stored.shift == shift
        else:
            assert stored is operand
    assert node.dependencies == [a, b]


def test_aligned_operand_prints_through_the_shift():
    left = I.ShiftedFactor(a, 4)
    node = left + b
    assert repr(node) == "add(shift(Factor('close'), 4), shift(Factor('open'), 4))"
    assert node.expr[1][1] == (I.ShiftedFactor._shift, (b, 4))


def test_shifted_node():
    x = I.ShiftedFactor(a, 2)
    s = I.ShiftedFactor(x, 3)
    assert s.shift == 5
    assert repr(s) == "shift(shift(Factor('close'), 2), 3)"
    assert s.expr == (I.ShiftedFactor._shift, ((I.ShiftedFactor._shift, (a, 2)), 3))
    assert I.ShiftedFactor(a, 0).shift == 0
    # one shared kernel object, reachable as a static function
    assert s.expr[0] is x.expr[0] is I.ShiftedFactor._shift


@pytest.mark.parametrize(
    "series, n, expected",
    [
        (np.arange(5.0), 2, [2.0, 3.0, 4.0]),
        (np.arange(5.0), 0, [0.0, 1.0, 2.0, 3.0, 4.0]),
        (np.arange(5.0), 9, []),
        (pd.Series([1.0, 2.0, 3.0]), 1, [2.0, 3.0]),
        ([1, 2, 3], 2, [3]),
    ],
)
def test_shift_kernel_cuts_leading_values(series, n, expected):
    assert list(I.ShiftedFactor._shift(series, n)) == expected


def test_shift_kernel_cuts_table_rows():
    table = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [4.0, 5.0, 6.0]})
    np.testing.assert_array_equal(I.ShiftedFactor._shift(table, 2), [[3.0, 6.0]])


def test_explicit_float_constant_beside_a_lagged_factor_evaluates():
    # The constant is wrapped like any factor operand, so the cut must let a
    # plain number through rather than fail trying to slice it.
    node = I.BinaryCombinedFactor(np.add, Lagged(3), I.ConstantFactor(2))
    cut, (value, n) = node.expr[1][1]
    assert cut is I.ShiftedFactor._shift and n == 3
    assert cut(value, n) == 2.0
    assert cut(np.float64(2.0), n) == 2.0


def test_explicit_array_constant_is_cut_like_a_series():
    arr = np.arange(6.0)
    node = I.BinaryCombinedFactor(np.add, Lagged(2), I.ConstantFactor(arr))
    cut, (value, n) = node.expr[1][1]
    np.testing.assert_array_equal(cut(value, n), arr[2:])


def test_plain_constant_is_never_cut():
    arr = np.arange(4.0)
    node = Lagged(3) * arr
    assert node.expr[1][1] is arr
    assert node.shift == 3


@pytest.mark.parametrize(
    "build, message",
    [
        (lambda: I.UnaryCombinedFactor(np.abs, 3),
         "factor expected as the operand of absolute, got 3 (int)"),
        (lambda: I.ShiftedFactor(3, 1), "factor expected as the operand of shift, got 3 (int)"),
        (lambda: I.BinaryCombinedFactor(np.add, 1, "x"),
         "add: at least one operand should be a factor, got 1 (int), 'x' (str)"),
        (lambda: I.CombinedFactor(np.add, 1, 2),
         "add: at least one operand should be a factor, got 1 (int), 2 (int)"),
        (lambda: I.CombinedFactor(np.add),
         "add: at least one operand should be a factor, got no operand"),
    ],
)
def test_constructor_preconditions(build, message):
    with pytest.raises(AssertionError) as info:
        build()
    assert info.value.args == (message,)


def test_preconditions_hold_under_optimisation(tmp_path):
    # Skipped, they would build nodes that fail later, far from the call.
    code = (
        "import numpy as np, ostrel.interface as I\n"
        "for build in (lambda: I.UnaryCombinedFactor(np.abs, 3),\n"
        "              lambda: I.BinaryCombinedFactor(np.add, 1, 2),\n"
        "              lambda: I.CombinedFactor(np.add, 1)):\n"
        "    try:\n"
        "        build()\n"
        "    except AssertionError as e:\n"
        "        print(e)\n"
    )
    out = subprocess.run(
        [sys.executable, "-O", "-c", code], capture_output=True, text=True, check=True,
        cwd=tmp_path,
    )
    assert out.stdout.splitlines() == [
        "factor expected as the operand of absolute, got 3 (int)",
        "add: at least one operand should be a factor, got 1 (int), 2 (int)",
        "add: at least one operand should be a factor, got 1 (int)",
    ]


class FreshOperand(I.BinaryCombinedFactor):
    """A user's node whose first operand is made anew at every read: nothing
    but the walk reading it holds that operand."""

    def __init__(self, k):
        self._k = k
        self._func = np.add
        self._arg2 = I.ConstantFactor(0.0)
        self._shift = 0

    @property
    def _arg1(self):
        return a * self._k


def test_operands_made_at_each_read_keep_their_own_trees():
    # Once one operand's walk is done it is freed, and a later one made may
    # take its address; it must still be walked as itself.  The interpreter
    # reuses freed memory soon enough once a few walks have run.
    for _ in range(8):
        nodes = [FreshOperand(k) for k in range(1, 200)]
        node, want = nodes[0], (np.add, ((np.multiply, (a, 1.0)), 0.0))
        for k, other in enumerate(nodes[1:], start=2):
            node = node + other
            want = (np.add, (want, (np.add, ((np.multiply, (a, float(k))), 0.0))))
        assert node.expr == want


# ------------------------------------------------------------------ constants

@pytest.mark.parametrize(
    "value, expected",
    [(1, 1.0), (True, 1.0), ("2.5", 2.5), (np.int64(3), 3.0), (1.5, 1.5)],
)
def test_constant_conversion(value, expected):
    c = I.ConstantFactor(value)
    assert type(c.expr) is float and c.expr == expected
    assert c.shift == 0 and c.dependencies == []


def test_constant_arrays_are_kept_not_copied():
    arr = np.arange(3.0)
    assert I.ConstantFactor(arr).expr is arr
    series = pd.Series([1.0, 2.0])
    np.testing.assert_array_equal(I.ConstantFactor(series).expr, [1.0, 2.0])
    table = pd.DataFrame({"x": [1.0], "y": [2.0]})
    assert I.ConstantFactor(table).expr.shape == (1, 2)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("abc", ValueError, "^invalid constant value abc$"),
        (None, TypeError, None),
        ([1, 2], TypeError, None),
        (1j, TypeError, None),
    ],
)
def test_constant_refusals(value, error, message):
    with pytest.raises(error, match=message):
        I.ConstantFactor(value)
    with pytest.raises(error, match=message):
        a + value


# ------------------------------------------------------------------ n-operand node

def test_combined_node_aligns_every_factor_operand():
    A, B, C = Lagged(0, a), Lagged(3, b), Lagged(5, a)
    node = I.CombinedFactor(np.where, A, 2, B, C)
    assert node.shift == 5
    first, const, second, third = node._args
    assert type(first) is I.ShiftedFactor and first._factor is A and first._n == 5
    assert type(const) is I.ConstantFactor and const.expr == 2.0
    assert type(second) is I.ShiftedFactor and second._n == 2
    assert third is C
    assert node.expr == (np.where, (first.expr, 2.0, second.expr, C.expr))
    assert node.dependencies == [a, b, a]


def test_combined_node_matches_the_binary_node_for_two_operands():
    for left, right in [(Lagged(0, a), Lagged(4, b)), (a, b), (Lagged(2), 7)]:
        c = I.CombinedFactor(np.add, left, right)
        bn = I.BinaryCombinedFactor(np.add, left, right)
        assert c.shift == bn.shift
        assert c.dependencies == bn.dependencies
        if not isinstance(right, int):
            assert repr(c) == repr(bn)
            assert c.expr == bn.expr


def test_combined_node_single_factor_and_repeats():
    node = I.CombinedFactor(np.negative, a)
    assert node.shift == 0 and node._args[0] is a
    twice = I.CombinedFactor(np.add, a, a)
    assert twice._args[0] is twice._args[1] is a
    assert twice.dependencies == [a, a]
    assert repr(twice) == "add(Factor('close'), Factor('close'))"


# ------------------------------------------------------------------ one-operand node

def test_unary_node_with_extra_arguments():
    node = I.UnaryCombinedFactor(np.round, Lagged(2), 3, "x")
    assert node.expr == (np.round, (("lagged", a), 3, "x"))
    assert node.shift == 2
    assert repr(node).startswith("round(<")


# ------------------------------------------------------------------ user-defined leaf

DATES = pd.to_datetime(["2020-01-02", "2020-01-03", "2020-01-06"])
CODES = ["000001.XSHE", "600000.XSHG"]


@pytest.fixture
def calendar(monkeypatch):
    calls = []

    def get_trading_dates(start_date, end_date):
        calls.append((start_date, end_date))
        return list(DATES.date)

    monkeypatch.setattr(I.velmio, "get_trading_dates", get_trading_dates)
    return calls


def _user_leaf(table):
    def my_data(order_book_ids, start_date, end_date):
        return table

    return I.UserDefinedLeafFactor("mine", my_data)


GOOD = pd.DataFrame(np.ones((3, 2)), index=DATES, columns=CODES)


@pytest.mark.parametrize(
    "table, message",
    [
        (None, "function my_data's returned value expect a pandas.DataFrame object, but got <class 'NoneType'>."),
        (pd.Series([1.0]), "function my_data's returned value expect a pandas.DataFrame object, but got <class 'pandas.Series'>."),
        (pd.DataFrame(index=DATES), "function my_data returned an unexpect empty DataFrame."),
        (pd.DataFrame(columns=CODES), "function my_data returned an unexpect empty DataFrame."),
        (GOOD.set_axis(["a", "b", "c"]), "function my_data's returned value index should be pandas.DatetimeIndex."),
        (GOOD.iloc[::-1], "function my_data's returned value index mismatch, expect trading dates from 20200102 to 2020-01-06."),
        (GOOD.iloc[:2], "function my_data's returned value index mismatch, expect trading dates from 20200102 to 2020-01-06."),
        (GOOD.iloc[[0, 1, 1, 2]], "function my_data's returned value index mismatch, expect trading dates from 20200102 to 2020-01-06."),
        (GOOD.assign(extra=1.0), "function my_data's returned value columns mismatch, expect order_book_ids as columns."),
        (GOOD[["000001.XSHE"]], "function my_data's returned value columns mismatch, expect order_book_ids as columns."),
        (GOOD[["000001.XSHE", "600000.XSHG", "600000.XSHG"]], "function my_data's returned value columns mismatch, expect order_book_ids as columns."),
    ],
)
def test_user_leaf_refusals(calendar, table, message):
    with pytest.raises(InvalidUserFactor) as info:
        _user_leaf(table).execute(CODES, 20200102, "2020-01-06")
    assert info.value.args == (message,)


@pytest.mark.parametrize("edit, columns, refused", [
    (list.reverse, CODES, False),
    (lambda codes: codes.append("000002.XSHE"), CODES + ["000002.XSHE"], True),
    (lambda codes: codes.pop(), CODES[:1], True),
], ids=["reordered", "one added", "one dropped"])
def test_user_leaf_columns_are_checked_against_the_codes_asked_for(calendar, edit, columns,
                                                                    refused):
    # A function that edits its list of codes is held to the codes it was
    # asked for, not to what it left in the list.
    def edits(order_book_ids, start_date, end_date):
        edit(order_book_ids)
        return pd.DataFrame(1.0, index=DATES, columns=columns)

    leaf = I.UserDefinedLeafFactor("mine", edits)
    if refused:
        with pytest.raises(InvalidUserFactor, match="columns mismatch"):
            leaf.execute(list(CODES), "2020-01-02", "2020-01-06")
    else:
        assert list(leaf.execute(list(CODES), "2020-01-02", "2020-01-06").columns) == columns


def test_user_leaf_accepts_and_returns_the_table_unchanged(calendar):
    table = GOOD[CODES[::-1]] * np.nan
    assert _user_leaf(table).execute(CODES, "2020-01-02", "2020-01-06") is table
    assert calendar == [("2020-01-02", "2020-01-06")]


def test_user_leaf_does_not_ask_the_calendar_for_a_bad_type(calendar):
    with pytest.raises(InvalidUserFactor):
        _user_leaf([1]).execute(CODES, "2020-01-02", "2020-01-06")
    assert calendar == []


def test_user_leaf_identity():
    def fn(order_book_ids, start_date, end_date):
        return None

    x, y = I.UserDefinedLeafFactor("abc", fn), I.UserDefinedLeafFactor("abc", fn)
    assert hash(x) == hash(y) == hash(id(fn))
    assert type(x != y) is I.BinaryCombinedFactor
    assert (x == y) is False and len({x, y}) == 2
    assert repr(x) == "UFactor(abc)" and x.name == "abc"
    assert x.expr is x and x.dependencies == [x] and x.shift == 0
    import functools

    with pytest.raises(AttributeError):
        I.UserDefinedLeafFactor("p", functools.partial(fn, 1))


def test_user_function_errors_pass_through(calendar):
    def broken(order_book_ids, start_date, end_date):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        I.UserDefinedLeafFactor("b", broken).execute(CODES, "2020-01-02", "2020-01-06")
