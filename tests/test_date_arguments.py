"""A date argument is read one way by every entry: velmio's calls, the engine
and its notebook twin, the analysis and the notebook factor test.  One table
of date forms runs against all of them on the sample market: an accepted form
gives the same result as the plain day everywhere (a time of day stands for
its trading day), and a refused one the same message everywhere, naming the
argument."""

import datetime

import numpy as np
import pandas as pd
import pytest

import velmio
from ostrel import Factor, notebook
from ostrel.analysis import factor_analysis
from ostrel.analysis.sarvick import Sarvick
from ostrel.engine_v2 import execute_factor
from ostrel.exception import OstrelDataUnavailable

START, END = pd.Timestamp("2020-03-02"), pd.Timestamp("2020-03-31")  # a Monday, a Tuesday
EXPECTED = (": expected 'YYYY-MM-DD', 'YYYYMMDD', 'YYYY-MM-DD HH:MM:SS' (or HH:MM), a YYYYMMDD integer "
            "such as 20240102, a date, a datetime, a pandas Timestamp or a numpy datetime64, "
            "without a time zone")

# Every form a day may be given in, made from the day.
ACCEPTED = {
    "text": lambda d: d.strftime("%Y-%m-%d"),
    "YYYYMMDD text": lambda d: d.strftime("%Y%m%d"),
    "text at 09:30": lambda d: d.strftime("%Y-%m-%d 09:30:00"),
    "text at 09:30 without seconds": lambda d: d.strftime("%Y-%m-%d 09:30"),
    "text at the day's last second": lambda d: d.strftime("%Y-%m-%d 23:59:59"),
    "integer": lambda d: int(d.strftime("%Y%m%d")),
    "numpy integer": lambda d: np.int64(d.strftime("%Y%m%d")),
    "date": lambda d: d.date(),
    "datetime at 09:30": lambda d: d.to_pydatetime().replace(hour=9, minute=30),
    "Timestamp": lambda d: d,
    "Timestamp at 09:30": lambda d: d + pd.Timedelta("09:30:00"),
    "datetime64 at 09:30": lambda d: np.datetime64(d + pd.Timedelta("09:30:00")),
    "datetime64 of unit day": lambda d: np.datetime64(d.date(), "D"),
}

REFUSED = [
    # texts in forms no entry guesses at: day and month may come in either order
    "2020/03/02", "2020.03.02", "Mar 2 2020", "02/03/2020", "2020-3-2", " 20200302",
    "2020-03-02T09:30:00", "2020-03-02 9:30", "2020-03-02 24:00:00", "2020-03-02 09:60",
    "2020-03-32", "",
    "NaT", "A" * 100_000, "2020-03-02" + " " * 60,
    # numbers that are no YYYYMMDD day: pandas would read them as nanoseconds
    2020, 20200302.0, np.float64(20200302), 202003020, 20201301, 20200230, True,
    # times in a time zone: the market's day of such a time is not known
    pd.Timestamp("2020-03-02 09:30", tz="Asia/Shanghai"),
    datetime.datetime(2020, 3, 2, tzinfo=datetime.timezone.utc),
    np.datetime64("NaT"), pd.NaT, [20200302],
]  # fmt: skip


@pytest.fixture(scope="module")
def market(velmio_store):
    days = velmio.get_trading_dates(START, END)
    assert days[0] == START and days[-1] == END
    codes = velmio.all_instruments("CS")["order_book_id"].tolist()
    before = velmio.get_previous_trading_date(START)
    table = execute_factor(Factor("close"), codes, before, END)
    return codes, table


def entries(codes, table):
    """(name, the prefix its messages carry, call(start, end), whether it reads
    the end date) of every entry that takes dates."""
    close = Factor("close")
    return {
        "velmio.get_trading_dates": ("", velmio.get_trading_dates, True),
        "velmio.get_price": (
            "", lambda s, e: velmio.get_price(codes, s, e, fields="close", expect_df=True), True),
        "engine execute_factor": (
            "execute_factor: ", lambda s, e: execute_factor(close, codes, s, e), True),
        "notebook execute_factor": (
            "execute_factor: ", lambda s, e: notebook.execute_factor(close, codes, s, e), True),
        # The analysis reads its start date only: the end date is printed and
        # then replaced by the end of the factor table.
        "analysis factor_analysis": (
            "factor_analysis: ",
            lambda s, e: factor_analysis(table.copy(), Sarvick(), 1, start_date=s), False),
        "notebook factor_analysis": (
            "factor_analysis: ",
            lambda s, e: notebook.factor_analysis(close, 1, start_date=s, end_date=e), True),
    }  # fmt: skip


# (entry, argument) of every date argument an entry reads.
ARGUMENTS = [(entry, argument) for entry, (_, _, reads_end) in entries(None, None).items()
             for argument in ("start_date", "end_date") if reads_end or argument == "start_date"]


def assert_same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
    elif isinstance(want, tuple):
        assert type(got) is type(want) and len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif isinstance(want, dict):
        assert list(got) == list(want)
        for key in want:
            assert_same(got[key], want[key])
    else:
        assert got == want or (got != got and want != want), (got, want)


@pytest.fixture(scope="module")
def plain_results(market):
    """Each entry's answer for the range given as plain day texts."""
    found = {}

    def result(entry):
        if entry not in found:
            _, call, _ = entries(*market)[entry]
            found[entry] = call(START.strftime("%Y-%m-%d"), END.strftime("%Y-%m-%d"))
        return found[entry]

    return result


@pytest.mark.parametrize("form", list(ACCEPTED))
@pytest.mark.parametrize("entry, argument", ARGUMENTS)
def test_every_accepted_form_gives_the_answer_of_its_day(market, plain_results, entry, argument,
                                                         form):
    _, call, _ = entries(*market)[entry]
    start, end = START.strftime("%Y-%m-%d"), END.strftime("%Y-%m-%d")
    if argument == "start_date":
        start = ACCEPTED[form](START)
    else:
        end = ACCEPTED[form](END)
    assert_same(call(start, end), plain_results(entry))


def test_a_range_given_with_times_of_day_holds_its_first_and_last_day(market):
    # 09:30 on the first day does not move the start to the next day, and
    # 09:30 on the last day keeps that day.
    codes, _ = market
    start, end = START + pd.Timedelta("09:30:00"), END + pd.Timedelta("09:30:00")
    for table in (execute_factor(Factor("close"), codes, start, end),
                  notebook.execute_factor(Factor("close"), codes, str(start), str(end))):
        assert table.index[0] == START and table.index[-1] == END
    assert velmio.get_trading_dates(start, end)[0] == START


@pytest.mark.parametrize("value", REFUSED, ids=lambda v: repr(v)[:40])
@pytest.mark.parametrize("argument", ["start_date", "end_date"])
def test_every_refused_form_gets_one_message_naming_the_argument(market, argument, value):
    shown = repr(value) if len(repr(value)) <= 80 else repr(value)[:77] + "..."
    messages = {}
    for entry, (prefix, call, reads_end) in entries(*market).items():
        if argument == "end_date" and not reads_end:
            continue
        args = {"start_date": START.strftime("%Y-%m-%d"), "end_date": END.strftime("%Y-%m-%d")}
        args[argument] = value
        with pytest.raises(ValueError) as raised:
            call(args["start_date"], args["end_date"])
        message = str(raised.value)
        assert message.startswith(prefix), (entry, message)
        messages[entry] = message[len(prefix):]
    core = messages["velmio.get_trading_dates"]
    assert core.startswith(f"{argument} {shown} is not a date") and core.endswith(EXPECTED)
    assert {entry: core for entry in messages} == messages


# Days before and after every calendar's, as users write "from the beginning"
# and "to the end": no store holds a day outside 1677-09-22 to 2262-04-11.
BEYOND = {
    "start_date": {"Timestamp.min": pd.Timestamp.min, "1600-01-01": "1600-01-01"},
    "end_date": {"Timestamp.max": pd.Timestamp.max, "9999-12-31": "9999-12-31"},
}


@pytest.mark.filterwarnings("ignore:volumes after")  # an end after the newest day is capped
@pytest.mark.parametrize("argument, form", [(a, f) for a in BEYOND for f in BEYOND[a]])
def test_a_day_beyond_every_calendar_reads_the_whole_history(market, argument, form):
    first = velmio.get_trading_dates("1677-09-22", END)[0]
    last = pd.Timestamp(velmio.get_latest_trading_date())
    for entry, (_, call, reads_end) in entries(*market).items():
        if argument == "end_date" and not reads_end:
            continue
        if argument == "start_date":
            got, want = call(BEYOND[argument][form], END), call(first, END)
        else:
            got, want = call(START, BEYOND[argument][form]), call(START, last)
        assert_same(got, want)


def test_a_range_wholly_before_every_calendar_holds_no_trading_date(market):
    codes, _ = market
    with pytest.raises(OstrelDataUnavailable, match="^execute_factor: no trading date from "
                                                    "start_date 1600-01-01 to end_date 1650-01-01$"):
        execute_factor(Factor("close"), codes, "1600-01-01", pd.Timestamp("1650-01-01"))
