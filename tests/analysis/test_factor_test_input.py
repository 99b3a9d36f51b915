"""Mistaken input to the factor test's analysis entry, on the small market in
memory (conftest.py): each case is refused before any date is tested, with
an error that names what is wrong; and the forms of dates a table may be
indexed by all give the same test."""

import datetime
import decimal

import numpy as np
import pandas as pd
import pytest

from ostrel.analysis import pemrith
from ostrel.analysis.sarvick import Sarvick
from ostrel.exception import InvalidArgument

INDEX = "000300.XSHG"
BIG = 2**63  # one past the largest count
PASS_DATES = "pass dates, such as 2020-01-02 or 20200102"


def unknown_codes(f):
    return f.rename(columns=lambda c: "X" + c)


def repeated_dates(f):
    return pd.concat([f, f.iloc[[5, 3]]])  # the repeats come after all the rows


def repeated_columns(f):
    return pd.concat([f, f.iloc[:, [2, 1]]], axis=1)


def many_repeated_columns(f):
    return pd.concat([f, f.iloc[:, :7]], axis=1)


def relabelled(index):
    return lambda f: f.set_axis(index(f.index))


def column_labelled(label, at=2):
    return lambda f: f.set_axis(pd.Index([*f.columns[:at], label, *f.columns[at + 1 :]], dtype=object), axis=1)


def two_levels(f):
    return f.set_axis(pd.MultiIndex.from_arrays([f.columns, ["close"] * f.shape[1]]), axis=1)


def holding(value, row=9, column=3):
    def change(f):
        f = f.astype(object)
        f.iloc[row, column] = value
        return f

    return change


def column_of(values, column=3):
    def change(f):
        f = f.copy()
        f[f.columns[column]] = values(f.index)
        return f

    return change


def ending_early(source):
    """The data source with the benchmark's prices ending on the 60th day."""
    ask = source.get_close_price

    def get_close_price(order_book_ids, start_date, end_date):
        close = ask(order_book_ids, start_date, end_date)
        return close.iloc[:60] if order_book_ids == [INDEX] else close

    source.get_close_price = get_close_price
    return source


# (case, table, arguments, error, texts the message holds)
REFUSED = [
    # codes
    ("unknown benchmark", None, dict(benchmark="NOPE.XSHG"), InvalidArgument,
     ["benchmark 'NOPE.XSHG' has no prices from 2020-01-03 to", "does not know"]),
    ("benchmark without prices", None, dict(benchmark="000002.XSHE"), InvalidArgument,
     ["benchmark '000002.XSHE' has no prices from 2020-01-03 to"]),
    ("benchmark ending early", None, dict(benchmark=INDEX, source=ending_early), InvalidArgument,
     [f"benchmark '{INDEX}' has no prices after 2020-03-26; the test runs to 2020-07-01"]),
    ("unknown columns", unknown_codes, {}, InvalidArgument,
     ["no column of the factor table is a stock code the market knows", "['X000000.XSHE', 'X000001.XSHE'"]),
    ("no columns", lambda f: f.iloc[:, :0], {}, InvalidArgument, ["the factor table has no columns"]),
    # repeats
    ("repeated dates", repeated_dates, {}, ValueError,
     ["the factor table repeats dates: 2020-01-09, 2020-01-07; give each once"]),
    ("repeated columns", repeated_columns, {}, ValueError,
     ["the factor table repeats columns: '000002.XSHE', '000001.XSHE'; give each once"]),
    ("many repeated columns", many_repeated_columns, {}, ValueError,
     ["repeats columns: '000000.XSHE', '000001.XSHE', '000002.XSHE', '000003.XSHE', '000004.XSHE'"
      " and 2 more"]),
    # dates that are no plain days
    ("time zone", lambda f: f.tz_localize("Asia/Shanghai"), {}, ValueError,
     ["the factor table's dates carry a time zone (Asia/Shanghai)", PASS_DATES]),
    ("time of day", relabelled(lambda i: i + pd.Timedelta("9h30min")), {}, ValueError,
     ["the factor table's dates have times of day, such as 2020-01-02 09:30:00", PASS_DATES]),
    ("a time of day in one row", relabelled(lambda i: i.insert(3, i[3] + pd.Timedelta("1s")).delete(4)),
     {}, ValueError, ["times of day, such as 2020-01-07 00:00:01"]),
    ("row numbers", lambda f: f.reset_index(drop=True), {}, ValueError,
     ["the factor table's index is not dates (0 is not a YYYYMMDD date)", PASS_DATES]),
    ("texts", relabelled(lambda i: [f"day {k}" for k in range(len(i))]), {}, ValueError,
     ["the factor table's index is not dates (", "day 0"]),
    # pandas' parsing takes time growing with the square of a text's length
    ("a text too long to be a date", relabelled(lambda i: [str(d.date()) for d in i[:-1]] + ["9" * 10**6]),
     {}, ValueError, ["the factor table's index is not dates ('99999", "... is not a date)"]),
    ("a missing date", relabelled(lambda i: i.insert(3, pd.NaT).delete(4)), {}, ValueError,
     ["the factor table's index is not dates (NaT is not a date)"]),
    ("a day that does not exist", relabelled(lambda i: [20200230 if k == 3 else int(d.strftime("%Y%m%d"))
                                                        for k, d in enumerate(i)]),
     {}, ValueError, ["the factor table's index is not dates", "2020-02-30"]),
    # counts no count can hold
    ("shift", None, dict(shift=BIG), InvalidArgument,
     ["expect 0 <= shift <= 9223372036854775807, got 9223372036854775808."]),
    ("negative shift", None, dict(shift=-BIG - 1), InvalidArgument,
     ["expect shift >= 0, got -9223372036854775809."]),
    ("interval", None, dict(interval=BIG), InvalidArgument,
     ["expect 1 <= interval <= 9223372036854775807 for D frequency, got 9223372036854775808."]),
    ("negative interval", None, dict(interval=-(2**64)), InvalidArgument,
     ["expect interval >= 1 for D frequency, got -18446744073709551616."]),
    ("weekly interval", None, dict(interval=BIG, frequency="W"), InvalidArgument,
     ["expect 1 <= abs(interval) <= 5 for W frequency."]),
    # the most negative count: its absolute value is no count
    ("monthly interval", None, dict(interval=-BIG, frequency="M"), InvalidArgument,
     ["expect 1 <= abs(interval) <= 22 for M frequency."]),
    # other arguments
    ("neutralization", None, dict(neutralization=("industry",)), ValueError,
     ["invalid neutralization method"]),
    ("no style factor", None, dict(neutralization=("style", [])), ValueError,
     ["invalid neutralization method: ('style', []) names no style factor"]),
    # an empty iterator passed for names, and the constant was fitted alone
    ("no style factor in an iterator", None, dict(neutralization=("style", iter([]))), ValueError,
     ["invalid neutralization method: ('style', []) names no style factor"]),
    ("no style factor in a generator", None, dict(neutralization=("industry_style", (n for n in []))),
     ValueError, ["invalid neutralization method: ('industry_style', []) names no style factor"]),
    ("data source", None, dict(source=lambda s: 5), TypeError,
     ["data_source should be an analysis data source such as Sarvick()", "got 5 (int)"]),
    ("data source module", None, dict(source=lambda s: datetime), TypeError,
     ["data_source", "<module 'datetime'"]),
    ("start_date", None, dict(start_date="garbage"), ValueError,
     ["start_date 'garbage' is not a date"]),
    ("start_date NaT", None, dict(start_date="NaT"), ValueError, ["start_date 'NaT' is not a date"]),
    ("data source class", None, dict(source=lambda s: Sarvick), TypeError,
     ["data_source should be an analysis data source such as Sarvick(); got the class Sarvick itself: "
      "pass an instance, Sarvick()"]),
    # the table itself
    ("a Series", lambda f: f.iloc[:, 0], {}, TypeError,
     ["factor_analysis: full_factor_value should be a factor table, a pandas DataFrame of dates by "
      "stocks; got an object of type Series"]),
    ("an array", lambda f: f.to_numpy(), {}, TypeError, ["full_factor_value", "got an object of type ndarray"]),
    ("a dict", lambda f: f.to_dict(), {}, TypeError, ["full_factor_value", "got an object of type dict"]),
    ("None", lambda f: None, {}, TypeError, ["full_factor_value", "; got None"]),
    ("columns of two levels", two_levels, {}, ValueError,
     ["the factor table's columns have 2 levels (a MultiIndex); give one column per stock, labelled "
      "by its code, such as '000001.XSHE'"]),
    ("a column labelled None", column_labelled(None), {}, ValueError,
     ["the factor table's columns should be stock codes, such as '000001.XSHE'; column 2 is labelled "
      "None (NoneType)"]),
    ("a column labelled NaN", column_labelled(np.nan), {}, ValueError, ["column 2 is labelled nan (float)"]),
    ("a column labelled by a number", column_labelled(7, at=0), {}, ValueError,
     ["column 0 is labelled 7 (int)"]),
    ("a text among the values", holding("abc"), {}, ValueError,
     ["the factor table's values should be numbers, NaN where missing; column '000003.XSHE' holds "
      "'abc' (str)"]),
    ("a date among the values", holding(pd.Timestamp("2020-01-02")), {}, ValueError,
     ["column '000003.XSHE' holds Timestamp('2020-01-02 00:00:00') (Timestamp)"]),
    # numpy reads its own dates and durations as counts of their unit, and its
    # complex numbers as their real part, in columns and in cells alike
    ("a column of dates", column_of(lambda i: (i - pd.Timedelta("400D")).as_unit("ns")), {}, ValueError,
     ["the factor table's values should be numbers, NaN where missing; column '000003.XSHE' holds "
      "values of type datetime64[ns]"]),
    ("a column of dates in a time zone", column_of(lambda i: i.as_unit("ns").tz_localize("Asia/Shanghai")), {},
     ValueError, ["column '000003.XSHE' holds values of type datetime64[ns, Asia/Shanghai]"]),
    ("a column of durations", column_of(lambda i: (i - i[0]).as_unit("ns")), {}, ValueError,
     ["column '000003.XSHE' holds values of type timedelta64[ns]"]),
    ("a column of complex numbers", column_of(lambda i: np.arange(len(i)) + 1j), {}, ValueError,
     ["column '000003.XSHE' holds values of type complex128"]),
    ("a category of dates", column_of(lambda i: pd.Categorical(i)), {}, ValueError,
     ["column '000003.XSHE' holds values of type category"]),
    ("a numpy date among the values", holding(np.datetime64("2020-01-01")), {}, ValueError,
     ["column '000003.XSHE' holds np.datetime64('2020-01-01') (datetime64)"]),
    ("a numpy NaT among the values", holding(np.datetime64("NaT")), {}, ValueError,
     ["column '000003.XSHE' holds np.datetime64('NaT','generic') (datetime64)"]),
    ("a numpy duration among the values", holding(np.timedelta64(3, "D")), {}, ValueError,
     ["column '000003.XSHE' holds np.timedelta64(3,'D') (timedelta64)"]),
    ("a numpy complex number among the values", holding(np.complex64(2 + 1j)), {}, ValueError,
     ["column '000003.XSHE' holds np.complex64(2+1j) (complex64)"]),
    ("a 0-d array of a date among the values", holding(np.array(np.datetime64("2020-01-01"))), {},
     ValueError, ["column '000003.XSHE' holds array('2020-01-01', dtype='datetime64[D]') (ndarray)"]),
    ("a 0-d array of a complex number among the values", holding(np.array(1 + 2j)), {}, ValueError,
     ["column '000003.XSHE' holds array(1.+2.j) (ndarray)"]),
    # and numbers float() takes for none
    ("a signalling NaN among the values", holding(decimal.Decimal("sNaN")), {}, ValueError,
     ["column '000003.XSHE' holds Decimal('sNaN') (Decimal)"]),
    ("an integer beyond floats among the values", holding(-(10**400)), {}, ValueError,
     ["column '000003.XSHE' holds -10000000000000000000"]),
    # counts that are no integers
    *[(f"{name} {value!r}", None, {name: value}, TypeError,
       [f"factor_analysis: {name} should be an integer; got {value!r} ({type(value).__name__})"])
      for name in ["interval", "quantile", "shift"] for value in [1.0, "1", None]],
]  # fmt: skip


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("case, table, kwargs, error, texts", REFUSED, ids=[c[0] for c in REFUSED])
def test_refused_before_any_date_is_tested(market, source, client, case, table, kwargs, error, texts):
    kwargs = dict(interval=1, frequency="D") | kwargs
    source = kwargs.pop("source", lambda s: s)(source)
    factor = market.factor()
    if table is not None:
        factor = table(factor)
    with pytest.raises(error) as raised:
        pemrith.factor_analysis(factor, source, **kwargs)
    for text in texts:
        assert text in str(raised.value)
    # Refused before the loop: no date's pool was asked for.
    assert not any(c[0] == "is_suspended" for c in getattr(source, "calls", []))


def test_a_table_that_cannot_be_read_is_refused_before_anything_is_read(market, source, client):
    factor = repeated_dates(market.factor())
    before = factor.copy()
    with pytest.raises(ValueError):
        pemrith.factor_analysis(factor, source, 1, "D")
    assert source.calls == [] and client.calls == []
    # The caller's table is left as it was, infinities included.
    pd.testing.assert_frame_equal(factor, before)


def assert_same_test(got, want):
    pd.testing.assert_series_equal(got.ic, want.ic)
    pd.testing.assert_frame_equal(got.quantile_factor_returns, want.quantile_factor_returns)
    pd.testing.assert_series_equal(got.benchmark_return, want.benchmark_return)
    pd.testing.assert_series_equal(got.total_return, want.total_return)


# Every form of date a table may be indexed by: the same test as timestamps.
INDEX_FORMS = {
    "YYYYMMDD integers": lambda i: [d.year * 10000 + d.month * 100 + d.day for d in i],
    "numpy integers": lambda i: np.array([d.year * 10000 + d.month * 100 + d.day for d in i], dtype="int32"),
    "date texts": lambda i: [str(d.date()) for d in i],
    "YYYYMMDD texts": lambda i: [d.strftime("%Y%m%d") for d in i],
    "dates": lambda i: [d.date() for d in i],
    "datetimes": lambda i: [d.to_pydatetime() for d in i],
    "timestamps in seconds": lambda i: i.as_unit("s"),
}


@pytest.mark.parametrize("form", list(INDEX_FORMS))
def test_every_form_of_dates_gives_the_same_test(market, source, client, form):
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "W", benchmark=INDEX)
    given = factor.set_axis(INDEX_FORMS[form](factor.index))
    index_before = given.index.copy()
    got = pemrith.factor_analysis(given, source, 1, "W", benchmark=INDEX)
    assert_same_test(got, want)
    # The caller's table keeps its index, and has its infinities replaced.
    assert given.index.equals(index_before)
    assert np.isfinite(given.to_numpy()[~np.isnan(given.to_numpy())]).all()


@pytest.mark.parametrize("order", ["newest first", "shuffled"])
def test_rows_out_of_order_are_sorted_first(market, source, client, order):
    # Mended: a table newest first had "Not enough trading days".
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "D", benchmark=INDEX)
    rows = np.arange(len(factor))[::-1] if order == "newest first" else np.random.default_rng(3).permutation(len(factor))
    given = factor.iloc[rows]
    got = pemrith.factor_analysis(given, source, 1, "D", benchmark=INDEX)
    assert_same_test(got, want)
    assert list(given.index) == list(factor.index[rows])


# Missing values as a table may hold them: NaN in floats, pd.NA in a nullable
# column, pd.NA, None or NaN in an object column (one reads as the other).
MISSING_FORMS = {
    "object, pd.NA": lambda f: f.astype(object).where(f.notna(), pd.NA),
    "object, None": lambda f: f.astype(object).where(f.notna(), None),
    "object, NaN": lambda f: f.astype(object),
    "object, pd.NaT": lambda f: f.astype(object).where(f.notna(), pd.NaT),
    "nullable floats": lambda f: f.astype("Float64"),
    "object, some columns of texts of numbers": lambda f: f.astype(object).assign(
        **{c: f[c].map(lambda v: None if np.isnan(v) else repr(v)) for c in f.columns[5:8]}),
}


@pytest.mark.parametrize("form", list(MISSING_FORMS))
def test_missing_values_in_any_form_give_the_same_test(market, source, client, form):
    # Mended: pd.NA in an object column raised float()'s bare TypeError.
    factor = market.factor()
    want = pemrith.factor_analysis(factor.copy(), source, 1, "W", benchmark=INDEX)
    given = MISSING_FORMS[form](factor)
    assert given.isna().sum().sum() == factor.isna().sum().sum()
    got = pemrith.factor_analysis(given, source, 1, "W", benchmark=INDEX)
    assert_same_test(got, want)
