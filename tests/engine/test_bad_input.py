"""Bad input to the engine: every case ends in a clear error that names the
argument and the value, before anything hangs or a wrong table comes back."""

import datetime
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import velmio

from ostrel import MA, Factor
from ostrel.engine_v2 import execute_factor
from ostrel.exception import OstrelDataUnavailable

close = Factor("close")
IDS = ["A", "B", "C"]
START, END = "2020-01-02", "2020-01-08"  # the fake market's five days

DATE_HELP = "expected a YYYYMMDD integer"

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


@pytest.mark.parametrize("changes, error, texts", BAD_ARGUMENTS,
                         ids=[repr(c)[:60] for c, _, _ in BAD_ARGUMENTS])
def test_bad_arguments_are_named(fake, changes, error, texts):
    with pytest.raises(error) as info:
        call(**changes)
    for text in texts:
        assert text in str(info.value)


def test_a_wrong_factor_or_code_list_is_refused_before_any_request(fake):
    for changes in ({"factor": "close"}, {"order_book_ids": "A"}, {"start_date": 2024}):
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

def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter away from the checkout (whose source
    folder would shadow the installed package); a hang fails the test."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout, cwd="/")


@pytest.mark.parametrize("raised", ["KeyboardInterrupt", "SystemExit", "GeneratorExit",
                                    "ValueError"])
def test_every_ending_of_a_user_leaf_reaches_the_caller(sample_store, raised):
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
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{raised} from the leaf"] * 6 + ["done"]
