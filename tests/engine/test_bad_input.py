"""Bad input to the engine: every case ends in a clear error that names the
argument and the value, before anything hangs or a wrong table comes back."""

import datetime
import decimal
import re
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import velmio

from ostrel import MA, REF, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.exception import InvalidUserFactor, OstrelDataUnavailable
from ostrel.interface import UserDefinedLeafFactor

close = Factor("close")
IDS = ["A", "B", "C"]
START, END = "2020-01-02", "2020-01-08"  # the fake market's five days

DATE_HELP = "expected 'YYYY-MM-DD', 'YYYYMMDD', 'YYYY-MM-DD HH:MM:SS' (or HH:MM), a YYYYMMDD integer"

# (arguments replacing the good ones, error type, texts the message must hold)
BAD_ARGUMENTS = [
    # the factor
    ({"factor": "close"}, TypeError,
     ["factor should be a factor expression", "'close' (str)", "Factor('close')"]),
    ({"factor": 5}, TypeError, ["factor should be a factor expression", "5 (int)"]),
    ({"factor": None}, TypeError, ["factor", "None (NoneType)"]),
    # the codes
    ({"order_book_ids": "A"}, TypeError, ["order_book_ids", "single code 'A'", "['A']"]),
    ({"order_book_ids": []}, ValueError, ["order_book_ids is empty"]),
    ({"order_book_ids": ["A", 7]}, TypeError, ["order_book_ids", "7 (int) at position 1"]),
    ({"order_book_ids": 7}, TypeError, ["order_book_ids", "7 (int)"]),
    ({"order_book_ids": None}, TypeError, ["order_book_ids", "None"]),
    # dates that are no dates: pandas would read a number as nanoseconds since 1970
    ({"start_date": 2024}, ValueError, ["start_date 2024 is not a date", DATE_HELP]),
    ({"start_date": 20200102.0}, ValueError, ["start_date 20200102.0 is not a date"]),
    ({"start_date": np.float64(20200102)}, ValueError, ["start_date", "20200102"]),
    ({"end_date": 202001080}, ValueError, ["end_date 202001080 is not a date"]),
    ({"end_date": 20201301}, ValueError, ["end_date 20201301 is not a date"]),
    ({"end_date": 20200230}, ValueError, ["end_date 20200230 is not a date"]),
    ({"start_date": True}, ValueError, ["start_date True is not a date"]),
    ({"start_date": None}, ValueError, ["start_date None is not a date"]),
    ({"start_date": "garbage"}, ValueError, ["start_date 'garbage' is not a date"]),
    ({"start_date": "NaT"}, ValueError, ["start_date 'NaT' is not a date"]),
    ({"end_date": np.datetime64("NaT")}, ValueError, ["end_date", "is not a date"]),
    ({"end_date": [20200108]}, ValueError, ["end_date [20200108] is not a date"]),
    # a text too long to be a date is refused before pandas reads it, and
    # shown shortened
    ({"start_date": "2020-01-02" + " " * 60}, ValueError, ["start_date '2020-01-02 ", "not a date"]),
    ({"end_date": "A" * 100_000}, ValueError, ["end_date 'AAAA", "...", "is not a date"]),
    # a time in a time zone: trading dates have none
    ({"start_date": pd.Timestamp("2020-01-03", tz="Asia/Shanghai")}, ValueError,
     ["start_date Timestamp('2020-01-03 00:00:00+0800', tz='Asia/Shanghai') is not a date",
      "time zone"]),
    ({"start_date": datetime.datetime(2020, 1, 3, tzinfo=datetime.timezone.utc)}, ValueError,
     ["start_date datetime.datetime(2020, 1, 3, 0, 0, tzinfo=datetime.timezone.utc)",
      "is not a date but a time in a time zone"]),
    ({"end_date": "2020-01-08T00:00+08:00"}, ValueError,
     ["end_date '2020-01-08T00:00+08:00' is not a date", "without a time zone"]),
    # the context class
    ({"brenlow_class": 5}, TypeError, ["brenlow_class should be an execution context class",
                                        "5 (int)"]),
    ({"brenlow_class": "ThreadingBrenlow"}, TypeError,
     ["brenlow_class", "'ThreadingBrenlow' (str)"]),
    ({"brenlow_class": lambda *a, **k: None}, TypeError, ["brenlow_class", "(function)"]),
    # look-backs whose sum no count holds
    ({"factor": REF(REF(close, 2**62), 2**62)}, ValueError,
     ["factor looks back 9223372036854775808 trading days", "a window or shift in it is too large"]),
    # date ranges without data
    ({"start_date": "2020-01-08", "end_date": "2020-01-02"}, ValueError,
     ["start_date 2020-01-08 is after end_date 2020-01-02"]),
    ({"start_date": "2021-01-04", "end_date": "2021-02-01"}, OstrelDataUnavailable,
     ["start_date 2021-01-04", "newest trading date with data is 2020-01-08"]),
    ({"start_date": "2019-01-02", "end_date": "2019-02-01"}, OstrelDataUnavailable,
     ["no trading date from 2019-01-02 to 2019-02-01"]),
    ({"factor": MA(close, 3), "start_date": "2019-01-02", "end_date": "2019-02-01"},
     OstrelDataUnavailable, ["no trading date", "2019-01-02", "2019-02-01"]),
    # codes the market does not know
    ({"order_book_ids": ["D", "NOPE.XSHE"]}, OstrelDataUnavailable,
     ["order_book_ids ['D', 'NOPE.XSHE']", "from 2020-01-02 to 2020-01-08", "does not know"]),
    ({"factor": Factor("pe_ratio"), "order_book_ids": ["D"]}, OstrelDataUnavailable,
     ["order_book_ids ['D']"]),
]


def call(**changes):
    args = dict(factor=close * 1, order_book_ids=IDS, start_date=START, end_date=END)
    args.update(changes)
    return execute_factor(**args)


# The ids leave out objects' addresses, which differ from process to process.
@pytest.mark.parametrize("changes, error, texts", BAD_ARGUMENTS,
                         ids=[re.sub(r" at 0x[0-9a-f]+", "", repr(c))[:60] for c, _, _ in BAD_ARGUMENTS])
def test_bad_arguments_are_named(fake, changes, error, texts):
    with pytest.raises(error) as info:
        call(**changes)
    for text in texts:
        assert text in str(info.value)


def test_a_wrong_factor_or_code_list_is_refused_before_any_request(fake):
    for changes in ({"factor": "close"}, {"order_book_ids": "A"}, {"start_date": 2024},
                    {"end_date": "9" * 1000}, {"brenlow_class": 5}):
        with pytest.raises((TypeError, ValueError)):
            call(**changes)
    assert fake.calls == []


@pytest.mark.parametrize("start", [
    20200103, np.int64(20200103), "2020-01-03", "20200103", datetime.date(2020, 1, 3),
    datetime.datetime(2020, 1, 3), pd.Timestamp("2020-01-03"), np.datetime64("2020-01-03"),
])
def test_every_date_form_reads_as_the_same_day(fake, start):
    table = call(start_date=start)
    assert table.index[0] == pd.Timestamp("2020-01-03")
    assert len(table) == 4


def test_a_message_shows_a_long_value_shortened(fake):
    with pytest.raises(TypeError) as info:
        call(order_book_ids="X" * 1_000_000)
    assert len(str(info.value)) < 400


def run_python(code, hang_limit):
    """Runs `code` in a fresh interpreter away from the checkout (whose source
    folder would shadow the installed package); a hang fails the test."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=hang_limit(15), cwd="/")


def test_a_date_text_of_megabytes_is_refused_at_once_at_every_entry(sample_store, hang_limit):
    # pandas reads such a text in time growing with the square of its length
    # (about half an hour for this one): it must never get it.
    result = run_python(f"""
        import velmio
        velmio.set_store({str(sample_store)!r})
        from ostrel import Factor
        from ostrel.analysis import factor_analysis
        from ostrel.analysis.sarvick import Sarvick
        from ostrel.engine_v2 import execute_factor
        from ostrel import notebook

        long = "A" * 10_000_000
        codes = velmio.all_instruments("CS").order_book_id.tolist()[:3]
        f = Factor("close") * 1
        table = execute_factor(f, codes, "2020-01-02", "2020-06-30")
        calls = {{
            "execute_factor start_date": lambda: execute_factor(f, codes, long, "2020-03-31"),
            "execute_factor end_date": lambda: execute_factor(f, codes, "2020-03-02", long),
            "analysis start_date": lambda: factor_analysis(table, Sarvick(), 1, start_date=long),
            "notebook start_date":
                lambda: notebook.factor_analysis(f, 1, start_date=long, end_date="2020-03-31"),
            "notebook end_date":
                lambda: notebook.factor_analysis(f, 1, start_date="2020-03-02", end_date=long),
        }}
        for name, run in calls.items():
            try:
                run()
            except ValueError as e:
                print(name, "|", len(str(e)), "|", str(e)[:200])
    """, hang_limit)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(" | ")[0] for line in lines] == [
        "execute_factor start_date", "execute_factor end_date", "analysis start_date",
        "notebook start_date", "notebook end_date"]
    for line in lines:
        name, length, message = line.split(" | ")
        assert int(length) < 400, line
        assert "'AAAA" in message and ("is not a date" in message or "invalid date" in message)
    assert "factor_analysis: start_date 'AAAA" in lines[2]


# ---------------------------------------------------------------- codes and fields no market has

def test_a_code_holding_a_surrogate_is_an_unknown_code(velmio_store):
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:2]
    asked = codes + ["\ud800"] + codes[:1]
    for factor, universe in [(close * 1, None), (Factor("pe_ratio"), None),
                             (MA(close, 3), "all"), (close * 1, "000300.XSHG")]:
        table = execute_factor(factor, asked, "2020-03-02", "2020-03-31", universe=universe)
        assert list(table.columns) == asked
        assert table["\ud800"].isna().all()
        assert table.iloc[:, 0].notna().any()
        pd.testing.assert_series_equal(table.iloc[:, 0], table.iloc[:, 3])


@pytest.mark.parametrize("name", ["\ud800", "close\udfff", "close_unadjusted\ud800"])
def test_a_field_holding_a_surrogate_is_an_unknown_field(velmio_store, name):
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:2]
    for factor in (Factor(name), Factor(name) * 1):
        with pytest.raises(OstrelDataUnavailable) as info:
            execute_factor(factor, codes, "2020-03-02", "2020-03-31")
        assert str(info.value) == f"factor {ascii(name)[1:-1]}@2020-03-31 not available"


# ---------------------------------------------------------------- user-defined leaves

def test_a_user_leaf_gets_each_code_once_and_fills_the_repeated_columns(fake):
    got = []

    def leaf(order_book_ids, start_date, end_date):
        got.append(list(order_book_ids))
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        one = pd.DataFrame({"A": 1.0, "B": 2.0, "C": 3.0}, index=dates)
        return one.reindex(columns=order_book_ids)

    codes = ["C", "A", "C", "B", "A"]
    table = execute_factor(UserDefinedLeafFactor("leaf", leaf) * 1, codes, START, END)
    assert got == [["C", "A", "B"]]
    assert list(table.columns) == codes
    # each column on its own instrument's traded days
    expected = execute_factor(close * 0, codes, START, END) + [3.0, 1.0, 3.0, 2.0, 1.0]
    pd.testing.assert_frame_equal(table, expected)


def test_a_user_leaf_without_repeats_gets_a_list_of_its_own(fake):
    got = []

    def leaf(order_book_ids, start_date, end_date):
        got.append(order_book_ids)
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        return pd.DataFrame(1.0, index=dates, columns=order_book_ids)

    execute_factor(UserDefinedLeafFactor("leaf", leaf) * 1, IDS, START, END)
    assert got[0] == IDS and type(got[0]) is list
    assert got[0] is not IDS


@pytest.mark.parametrize("value, shown", [
    ("abc", "'abc' (str)"),
    (pd.Timestamp("2020-01-01"), "Timestamp('2020-01-01 00:00:00') (Timestamp)"),
    (object(), "(object)"),
    # numpy's own dates, durations and complex numbers convert to float, as
    # counts of their unit (NaT the smallest int64) or as their real part
    (np.datetime64("2020-01-01"), "np.datetime64('2020-01-01') (datetime64)"),
    (np.datetime64("2020-01-01T09:30", "ns"),
     "np.datetime64('2020-01-01T09:30:00.000000000') (datetime64)"),
    (np.datetime64("NaT"), "np.datetime64('NaT','generic') (datetime64)"),
    (np.timedelta64(3, "D"), "np.timedelta64(3,'D') (timedelta64)"),
    (np.complex128(1 + 2j), "np.complex128(1+2j) (complex128)"),
    (np.complex64(2 + 0j), "np.complex64(2+0j) (complex64)"),
    # and so do 0-d arrays of them (2020-01-01 read as 18262.0), inside one of
    # objects too
    (np.array(np.datetime64("2020-01-01")), "array('2020-01-01', dtype='datetime64[D]') (ndarray)"),
    (np.array(np.timedelta64(3, "D")), "array(3, dtype='timedelta64[D]') (ndarray)"),
    (np.array(1 + 2j), "array(1.+2.j) (ndarray)"),
    (np.array(np.datetime64("2020-01-01"), dtype=object),
     "array(np.datetime64('2020-01-01'), dtype=object) (ndarray)"),
    # float() refuses these with errors of their own
    (decimal.Decimal("sNaN"), "Decimal('sNaN') (Decimal)"),
    pytest.param(10**400, "got 100000000000000000000", id="int above floats"),
    pytest.param(-(10**400), "got -100000000000000000000", id="int below floats"),
])
@pytest.mark.parametrize("wrap", [lambda u: u, lambda u: u * 1, lambda u: MA(u, 2)],
                         ids=["bare", "arithmetic", "window"])
def test_a_user_leaf_of_values_that_are_no_numbers_is_named(fake, value, shown, wrap):
    def text(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        table = pd.DataFrame(1.0, index=dates, columns=order_book_ids).astype(object)
        table.iloc[2, 1] = value
        return table

    with pytest.raises(InvalidUserFactor) as info:
        execute_factor(wrap(UserDefinedLeafFactor("text", text)), IDS, START, END)
    message = str(info.value)
    assert message.startswith("function text's returned value expect numbers, but got ")
    assert shown in message and "in column 'B' on 2020-01-06" in message


def test_a_numpy_date_among_numbers_is_named_before_a_later_column_of_dates(fake):
    # B alone holds objects, between a column of numbers and one of dates:
    # the first column in order is refused, and by its own label
    def mixed(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        table = pd.DataFrame(1.0, index=dates, columns=order_book_ids)
        table["B"] = pd.Series([1.0, 2, 3, np.datetime64("2020-01-01"), 5], index=dates,
                               dtype=object)
        table["C"] = dates
        return table

    with pytest.raises(InvalidUserFactor) as info:
        execute_factor(UserDefinedLeafFactor("mixed", mixed), IDS, START, END)
    assert str(info.value) == (
        "function mixed's returned value expect numbers, but got np.datetime64('2020-01-01') "
        "(datetime64) in column 'B' on 2020-01-07.")


# Columns numpy turns into numbers of no meaning: dates and durations into
# counts of their unit (which pandas picks), complex numbers into their real part.
LISTED = pd.to_datetime(["2019-03-01", "2018-07-02", "2019-11-20", "2017-01-03", "2020-01-02"])
DISGUISED = [
    (LISTED.as_unit("ns"), "datetime64[ns]"),
    (LISTED.as_unit("us"), "datetime64[us]"),
    (LISTED.as_unit("ns").tz_localize("Asia/Shanghai"), "datetime64[ns, Asia/Shanghai]"),
    (pd.to_timedelta([1, 2, np.nan, 4, 5], unit="D").as_unit("ns"), "timedelta64[ns]"),
    (np.array([1 + 2j, 2, 3, 4, 5]), "complex128"),
    (np.array([1 + 2j, 2, 3, 4, 5], dtype="complex64"), "complex64"),
    (pd.Categorical(LISTED.as_unit("ns")),
     "category"),  # a category of dates holds dates
]  # fmt: skip


@pytest.mark.parametrize("values, dtype", DISGUISED, ids=[d for _, d in DISGUISED])
@pytest.mark.parametrize("wrap", [lambda u: u, lambda u: u * 1], ids=["bare", "arithmetic"])
def test_a_user_leaf_of_dates_durations_or_complex_numbers_is_refused(fake, values, dtype, wrap):
    def listing(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        table = pd.DataFrame(1.0, index=dates, columns=order_book_ids)
        table["B"] = values
        return table

    with pytest.raises(InvalidUserFactor) as info:
        execute_factor(wrap(UserDefinedLeafFactor("listing", listing)), IDS, START, END)
    assert str(info.value) == (
        f"function listing's returned value expect numbers, but got values of type {dtype} in "
        "column 'B'.")


@pytest.mark.parametrize("values", [
    np.array([1, 2, 3, 4, 5], dtype="int8"),
    np.array([1, 2, 3, 4, 5], dtype="uint64"),
    np.array([True, False, True, True, False]),
    pd.array([1, None, 3, 4, 5], dtype="Int64"),
    pd.array([True, None, False, True, True], dtype="boolean"),
    np.array([1.5, np.nan, 3, 4, 5], dtype="float32"),
    pd.Categorical([1.0, 2.0, 1.0, 2.0, 1.0]),
], ids=["int8", "uint64", "bool", "Int64", "boolean", "float32", "category"])
def test_a_user_leaf_of_other_numbers_still_computes(fake, values):
    def numbers(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        table = pd.DataFrame(1.0, index=dates, columns=order_book_ids)
        table["B"] = values
        return table

    table = execute_factor(UserDefinedLeafFactor("numbers", numbers) * 1, IDS, START, END)
    # each column on its own instrument's traded days
    expected = execute_factor(close * 0, IDS, START, END) + 1.0
    expected["B"] += pd.Series(values).astype("float64").to_numpy(na_value=np.nan) - 1.0
    pd.testing.assert_frame_equal(table, expected)


def test_a_user_leaf_of_numbers_held_as_objects_still_computes(fake):
    def boxed(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        table = pd.DataFrame(2.0, index=dates, columns=order_book_ids).astype(object)
        table.iloc[0, 0] = None
        return table

    table = execute_factor(UserDefinedLeafFactor("boxed", boxed) * 1, ["A"], START, END)
    assert table["A"].tolist()[1:] == [2.0] * 4 and np.isnan(table["A"].iloc[0])


@pytest.mark.parametrize("values", [
    [np.int64(3), np.float32(1.5), np.True_, np.nan, np.uint8(7)],
    [np.array(3), np.array(1.5, dtype="float32"), np.array(True), np.array(np.nan),
     np.array(7, dtype=object)],
], ids=["scalars", "0-d arrays"])
def test_a_user_leaf_of_numpy_numbers_held_as_objects_still_computes(fake, values):
    # of numpy's scalars only its dates, durations and complex numbers are refused
    def boxed(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        return pd.DataFrame({"A": pd.Series(values, index=dates, dtype=object)})

    table = execute_factor(UserDefinedLeafFactor("boxed", boxed) * 1, ["A"], START, END)
    np.testing.assert_array_equal(table["A"], [3.0, 1.5, 1.0, np.nan, 7.0])


@pytest.mark.parametrize("marker", [pd.NA, pd.NaT], ids=["NA", "NaT"])
@pytest.mark.parametrize("wrap", [lambda u: u, lambda u: u * 1], ids=["bare", "arithmetic"])
def test_pandas_missing_markers_in_a_user_leaf_read_as_missing(fake, marker, wrap):
    # as None and NaN do; numpy's own conversion refuses these two
    def holes(order_book_ids, start_date, end_date):
        dates = pd.to_datetime(velmio.get_trading_dates(start_date, end_date))
        table = pd.DataFrame(2.0, index=dates, columns=order_book_ids).astype(object)
        table.iloc[2, 1] = marker
        table.iloc[3, 2] = None
        table.iloc[4, 0] = np.nan
        return table

    table = execute_factor(wrap(UserDefinedLeafFactor("holes", holes)), IDS, START, END)
    # each column on its own instrument's traded days
    expected = execute_factor(close * 0, IDS, START, END) + 2.0
    expected.iloc[2, 1] = expected.iloc[3, 2] = expected.iloc[4, 0] = np.nan
    pd.testing.assert_frame_equal(table, expected)


# ---------------------------------------------------------------- a bare stored field

@pytest.mark.parametrize("universe", [None, "all", "000300.XSHG"])
def test_a_bare_stored_field_is_the_field_in_an_expression(velmio_store, universe):
    stocks = velmio.all_instruments("CS").order_book_id.tolist()
    codes = stocks[:12][::-1] + ["NOPE.XSHE", stocks[4]]  # reordered, unknown, repeated
    args = (codes, "2020-03-02", "2020-06-30")
    bare = execute_factor(Factor("pe_ratio"), *args, universe=universe)
    assert list(bare.columns) == codes
    assert bare["NOPE.XSHE"].isna().all()
    pd.testing.assert_frame_equal(
        bare, execute_factor(Factor("pe_ratio") * 1, *args, universe=universe))


def test_a_bare_stored_field_refuses_an_unknown_universe(velmio_store):
    codes = velmio.all_instruments("CS").order_book_id.tolist()[:3]
    with pytest.raises(ValueError, match="NOPE"):
        execute_factor(Factor("pe_ratio"), codes, "2020-03-02", "2020-06-30", universe="NOPE")


# ---------------------------------------------------------------- pool tasks ending badly

@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "SystemExit", "GeneratorExit",
                                    "ValueError"])
def test_every_ending_of_a_user_leaf_reaches_the_caller(sample_store, raised, hang_limit):
    result = run_python(f"""
        import velmio
        velmio.set_store({str(sample_store)!r})
        from ostrel import Factor
        from ostrel.engine_v2 import execute_factor
        from ostrel.interface import UserDefinedLeafFactor

        def leaf(order_book_ids, start_date, end_date):
            raise {raised}("from the leaf")

        codes = velmio.all_instruments("CS").order_book_id.tolist()[:3]
        factor = UserDefinedLeafFactor("leaf", leaf) + Factor("close")
        for attempt in range(6):  # more runs than the pool has workers
            try:
                execute_factor(factor, codes, "2020-03-02", "2020-03-31")
            except BaseException as e:
                print(type(e).__name__, e)
        print("done")
    """, hang_limit)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{raised} from the leaf"] * 6 + ["done"]
