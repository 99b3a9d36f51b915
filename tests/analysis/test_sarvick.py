import logging
import types

import numpy as np
import pandas as pd
import pytest

import velmio
from ostrel.analysis import sarvick
from ostrel.analysis.sarvick import Sarvick

DAY = pd.Timestamp("2020-06-15")


# ----------------------------------------------------------------- fake client


class FakeClient:
    """A market-data client that answers from tables set per test and records
    every call as (name, args, kwargs)."""

    def __init__(self):
        self.calls = []
        self.answers = {}
        remote = types.SimpleNamespace(execute=self._record("execute"))
        self.client = types.SimpleNamespace(get_client=lambda: remote)
        for name in [
            "get_trading_dates", "get_price", "get_previous_trading_date", "instruments",
            "get_instrument_industry", "index_components", "get_style_factor_exposure",
            "get_factor", "all_instruments",
        ]:  # fmt: skip
            setattr(self, name, self._record(name))

    def _record(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            answer = self.answers.get(name)
            return answer(*args, **kwargs) if callable(answer) else answer

        return call

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def fake(monkeypatch):
    client = FakeClient()
    monkeypatch.setattr(sarvick, "velmio", client)
    return client


def test_trading_dates_are_timestamps(fake):
    fake.answers["get_trading_dates"] = ["2020-01-02", "2020-01-03"]
    got = Sarvick().get_trading_dates("20200101", end="2020-01-05")
    pd.testing.assert_index_equal(got, pd.DatetimeIndex(["2020-01-02", "2020-01-03"]))
    assert fake.calls == [("get_trading_dates", ("20200101", "2020-01-05"), {})]


@pytest.mark.parametrize(
    "ids, answer, sent, want",
    [
        (["B", "A", "C"], {"A": [20200615], "C": [], "B": True}, ["B", "A", "C"],
         [True, True, False]),
        (["A"], {"A": 0, "Z": [1]}, ["A"], [False]),
        ([], {}, [], []),
        # one code as text is a list of that code, as for is_suspended
        ("000001.XSHE", {"000001.XSHE": [20200615]}, ["000001.XSHE"], [True]),
    ],
)  # fmt: skip
def test_st_flags_in_request_order(fake, ids, answer, sent, want):
    fake.answers["execute"] = answer
    got = Sarvick.is_st_stock(ids, DAY)
    assert got.dtype == bool and got.tolist() == want
    assert fake.calls == [("execute", ("get_st_days", sent, 20200615, 20200615), {})]


def test_st_flags_need_every_id_answered(fake):
    fake.answers["execute"] = {"A": []}
    with pytest.raises(KeyError):
        Sarvick.is_st_stock(["A", "B"], DAY)


@pytest.mark.parametrize(
    "ids, answer, sent, want",
    [
        ("000001.XSHE", {"000001.XSHE": [20200615]}, ["000001.XSHE"], [True]),
        (["A", "B", "C"], {"C": [20200615], "A": []}, ["A", "B", "C"], [False, False, True]),
        (["A", "B"], {"A": None, "B": 1}, ["A", "B"], [False, True]),
        ([], {}, [], []),
    ],
)
def test_suspension_flags(fake, ids, answer, sent, want):
    fake.answers["execute"] = answer
    got = Sarvick.is_suspended(ids, "2020-06-15")
    assert got.dtype == bool and got.tolist() == want
    assert fake.calls == [("execute", ("get_suspended_days", sent, 20200615, 20200615), {})]


def test_close_prices_by_date_and_id(fake):
    index = pd.MultiIndex.from_product(
        [["B", "A"], pd.to_datetime(["2020-01-02", "2020-01-03"])], names=["order_book_id", "date"]
    )
    fake.answers["get_price"] = pd.DataFrame({"close": [1.0, 2.0, 3.0, 4.0]}, index=index)
    got = Sarvick.get_close_price(["B", "A"], "2020-01-02", "2020-01-03")
    assert got.loc["2020-01-03", "B"] == 2.0 and got.loc["2020-01-02", "A"] == 3.0
    assert fake.calls == [
        (
            "get_price",
            (["B", "A"], "2020-01-02", "2020-01-03"),
            {"fields": "close", "adjust_type": "post", "expect_df": True},
        )
    ]


def test_close_prices_without_data_are_an_empty_table(fake):
    got = Sarvick.get_close_price(["A"], "2020-01-02", "2020-01-03")
    assert isinstance(got, pd.DataFrame) and got.shape == (0, 0)


@pytest.mark.parametrize(
    "listed, date, want",
    [
        ("2020-01-01", pd.Timestamp("2020-06-28"), True),  # 179 days
        ("2020-01-01", pd.Timestamp("2020-06-29"), False),  # 180 days
        ("2020-01-01", pd.Timestamp("2020-06-28 23:59"), True),  # 179 days and hours
        ("2020-07-01", pd.Timestamp("2020-06-28"), True),  # not listed yet
    ],
)
def test_new_stock(fake, listed, date, want):
    fake.answers["instruments"] = types.SimpleNamespace(listed_date=listed)
    assert Sarvick.is_new_stock("A", date) is want
    assert fake.calls == [("instruments", ("A",), {})]


NOT_ONE_CODE = "is not one code: expected the code of one stock as text, such as '000001.XSHE'"


@pytest.mark.parametrize(
    "code, record, message",
    [
        ("NOPE.XSHE", None, "'NOPE.XSHE' is not a code the market data knows: expected the code "
                            "of one of its stocks, such as '000001.XSHE'"),
        (["A"], [types.SimpleNamespace(listed_date="2020-01-01")], f"['A'] {NOT_ONE_CODE}"),
        (None, None, f"None {NOT_ONE_CODE}"),
    ],
)  # fmt: skip
def test_new_stock_of_no_one_known_code_is_refused(fake, code, record, message):
    fake.answers["instruments"] = record
    with pytest.raises(ValueError) as raised:
        Sarvick.is_new_stock(code, DAY)
    assert str(raised.value) == f"Sarvick.is_new_stock: order_book_id {message}"
    # Only a code as text is looked up.
    assert fake.calls == ([("instruments", (code,), {})] if isinstance(code, str) else [])


def test_industry_tags(fake):
    fake.answers["get_instrument_industry"] = pd.DataFrame(
        {"first_industry_name": ["银行", np.nan], "first_industry_code": ["1", None]},
        index=pd.Index(["B", "A"], name="order_book_id"),
    )
    got = Sarvick().get_industry_tag(["B", "A"], "2020-06-15")
    assert got.index.tolist() == ["B", "A"] and got.iloc[0] == "银行" and pd.isna(got.iloc[1])
    assert fake.calls == [
        ("get_instrument_industry", (["B", "A"],), {"source": "citics_2019", "date": DAY})
    ]
    with pytest.raises(TypeError):
        Sarvick.get_industry_tag(["B"], DAY)  # an instance method


def test_price_change_rate_starts_at_the_start_date(fake):
    dates = pd.to_datetime(["2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08"])
    fake.answers["get_previous_trading_date"] = dates[0]
    fake.answers["get_price"] = pd.DataFrame(
        {"A": [10.0, 11.0, np.nan, 12.1], "B": [np.nan, 5.0, 5.5, 5.5]}, index=dates
    )
    got = Sarvick.get_price_change_rate("A", "2020-01-06", "2020-01-08")
    want = pd.DataFrame({"A": [0.1, 0.0, 0.1], "B": [np.nan, 0.1, 0.0]}, index=dates[1:])
    pd.testing.assert_frame_equal(got, want)
    assert fake.calls[1] == (
        "get_price",
        (["A"], dates[0], "2020-01-08"),
        {"fields": "close", "adjust_type": "post"},
    )


def test_price_change_rate_without_prices_is_an_empty_table(fake):
    fake.answers["get_previous_trading_date"] = pd.Timestamp("2020-01-03")
    got = Sarvick.get_price_change_rate("NOPE.XSHE", "2020-01-06", "2020-01-08")
    assert isinstance(got, pd.DataFrame) and got.shape == (0, 0)


def records(*days):
    return [{"trade_date": d, "component_ids": ids} for d, ids in days]


@pytest.mark.parametrize(
    "answer, start_members, want, asks_start",
    [
        ([], ["C", "A"], ["A", "C"], True),
        # From the start date on: the records alone, each id once.
        (
            records(("2020-01-01", ["B", "A"]), ("2020-03-02", ["C", "B"])),
            ["Z"],
            ["A", "B", "C"],
            False,
        ),
        (records(("2019-12-31", ["B"])), ["Z"], ["B"], False),
        (records(("2020-02-03", ["B", "A"])), ["D", "A"], ["A", "B", "D"], True),
        (records(("2020-02-03", ["B"])), None, ["B"], True),  # before the first snapshot
        ([], None, [], True),
    ],
)
def test_combined_index_components(fake, answer, start_members, want, asks_start):
    fake.answers["execute"] = answer
    fake.answers["index_components"] = start_members
    start, end = pd.Timestamp("2020-01-01"), pd.Timestamp("2020-06-30")
    assert Sarvick.get_combined_index_components("000300.XSHG", start, end) == want
    assert fake.calls[0] == (
        "execute",
        ("__internal__index_components",),
        {"index_name": "000300.XSHG", "start_date": 20200101, "end_date": 20200630},
    )
    assert fake.names().count("index_components") == int(asks_start)
    if asks_start:
        assert fake.calls[1] == ("index_components", ("000300.XSHG", start), {})


def test_style_factors_indexed_by_id(fake):
    table = pd.DataFrame(
        {"size": [1.0, 2.0]},
        index=pd.MultiIndex.from_product([["A", "B"], [DAY]], names=["order_book_id", "date"]),
    )
    fake.answers["get_style_factor_exposure"] = table
    got = Sarvick.get_style_factor(["A", "B"], DAY, ["size"])
    assert got is table and got.index.tolist() == ["A", "B"] and got.index.name == "order_book_id"
    assert fake.calls == [("get_style_factor_exposure", (["A", "B"], DAY, DAY, ["size"]), {})]


def test_no_style_factors_logs_one_warning(fake, caplog):
    caplog.set_level(logging.WARNING)
    assert Sarvick.get_style_factor(["A"], DAY, None) is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.WARNING, "got none style factors at date: 2020-06-15 00:00:00, ignore.")
    ]


def test_market_cap_by_id(fake):
    index = pd.MultiIndex.from_product([["B", "A"], [DAY]], names=["order_book_id", "date"])
    fake.answers["get_factor"] = pd.DataFrame({"market_cap": [2e9, 3e9]}, index=index)
    got = Sarvick.get_market_cap(["B", "A"], DAY)
    want = pd.Series(
        [2e9, 3e9], index=pd.Index(["B", "A"], name="order_book_id"), name="market_cap"
    )
    pd.testing.assert_series_equal(got, want)
    assert fake.calls == [("get_factor", (["B", "A"], "market_cap", DAY, DAY), {"expect_df": True})]


def test_no_market_cap_is_an_empty_float_series(fake):
    got = Sarvick.get_market_cap(["A"], DAY)
    assert isinstance(got, pd.Series) and len(got) == 0 and got.dtype == np.float64
    assert got.reindex(["A"]).isna().all()  # what the analysis tests to skip the date


def test_other_attributes_are_the_clients(fake):
    source = Sarvick()
    assert source.index_components is fake.index_components
    assert source.all_instruments is fake.all_instruments
    fake.answers["get_trading_dates"] = ["2020-01-02"]
    assert isinstance(source.get_trading_dates(DAY, DAY), pd.DatetimeIndex)  # the class's own
    with pytest.raises(AttributeError):
        source.no_such_call


def test_static_methods_on_class_and_instance(fake):
    fake.answers["execute"] = {"A": True}
    assert Sarvick.is_st_stock(order_book_ids=["A"], date=DAY).tolist() == [True]
    assert Sarvick().is_st_stock(["A"], DAY).tolist() == [True]
    with pytest.raises(TypeError):
        Sarvick(1)


# ----------------------------------------------------------------- date arguments
#
# Every date argument is read as velmio and the engine read it: the same
# forms, the same refusals, and the day it names.

# Every form a day may be given in, made from the day.
DATE_FORMS = {
    "YYYYMMDD integer": lambda d: int(d.strftime("%Y%m%d")),
    "numpy integer": lambda d: np.int64(d.strftime("%Y%m%d")),
    "text": lambda d: d.strftime("%Y-%m-%d"),
    "YYYYMMDD text": lambda d: d.strftime("%Y%m%d"),
    "text at 09:30": lambda d: d.strftime("%Y-%m-%d 09:30"),
    "date": lambda d: d.date(),
    "datetime at 09:30": lambda d: d.to_pydatetime().replace(hour=9, minute=30),
    "Timestamp": lambda d: d,
    "Timestamp at 23:59": lambda d: d + pd.Timedelta("23:59:00"),
    "datetime64 at 09:30": lambda d: np.datetime64(d + pd.Timedelta("09:30:00")),
    "datetime64 of unit day": lambda d: np.datetime64(d.date(), "D"),
}

REFUSED_DATES = [
    None, "", float("nan"), pd.NaT, np.datetime64("NaT"),
    # no order of day and month is guessed; a time needs its space
    "02/01/2024", "2020-06-15T09:30",
    # numbers that are no YYYYMMDD day: pandas would read them as nanoseconds
    2020, 20200615.0, 202006150, 20200230, True,
    pd.Timestamp("2020-06-15 09:30", tz="Asia/Shanghai"), [20200615],
]  # fmt: skip

EXPECTED = (": expected 'YYYY-MM-DD', 'YYYYMMDD', 'YYYY-MM-DD HH:MM:SS' (or HH:MM), a YYYYMMDD "
            "integer such as 20240102, a date, a datetime, a pandas Timestamp or a numpy "
            "datetime64, without a time zone")

# The day of the sample market the per-date methods are asked about (a stock
# is suspended, one is ST, several are new), and the range of the others.
ON = pd.Timestamp("2019-04-10")
FROM, TO = pd.Timestamp("2019-04-01"), pd.Timestamp("2019-04-30")


def date_calls(codes):
    """Every date argument of Sarvick's methods: (method, argument) -> (the
    day given to it, the method called with `d` there and plain values for
    the other arguments)."""
    source = Sarvick()
    return {
        ("get_trading_dates", "start"): (FROM, lambda d: source.get_trading_dates(d, TO)),
        ("get_trading_dates", "end"): (TO, lambda d: source.get_trading_dates(FROM, d)),
        ("is_st_stock", "date"): (ON, lambda d: source.is_st_stock(codes, d)),
        ("get_close_price", "start_date"): (FROM, lambda d: source.get_close_price(codes, d, TO)),
        ("get_close_price", "end_date"): (TO, lambda d: source.get_close_price(codes, FROM, d)),
        ("is_new_stock", "date"): (ON, lambda d: [source.is_new_stock(c, d) for c in codes]),
        ("is_suspended", "date"): (ON, lambda d: source.is_suspended(codes, d)),
        ("get_industry_tag", "date"): (ON, lambda d: source.get_industry_tag(codes, d)),
        ("get_price_change_rate", "start_date"): (
            FROM, lambda d: source.get_price_change_rate(codes, d, TO)),
        ("get_price_change_rate", "end_date"): (
            TO, lambda d: source.get_price_change_rate(codes, FROM, d)),
        ("get_combined_index_components", "start_date"): (
            FROM, lambda d: source.get_combined_index_components("000300.XSHG", d, TO)),
        ("get_combined_index_components", "end_date"): (
            TO, lambda d: source.get_combined_index_components("000300.XSHG", FROM, d)),
        ("get_style_factor", "date"): (ON, lambda d: source.get_style_factor(codes, d, None)),
        ("get_market_cap", "date"): (ON, lambda d: source.get_market_cap(codes, d)),
    }  # fmt: skip


DATE_ARGUMENTS = list(date_calls(["A"]))


@pytest.mark.parametrize("value", REFUSED_DATES, ids=repr)
@pytest.mark.parametrize("method, argument", DATE_ARGUMENTS)
def test_a_date_no_entry_reads_is_refused_before_the_client_is_asked(fake, method, argument,
                                                                      value):
    _, call = date_calls(["A"])[method, argument]
    with pytest.raises(ValueError) as raised:
        call(value)
    message = str(raised.value)
    assert message.startswith(f"Sarvick.{method}: {argument} {value!r} is not a date")
    assert message.endswith(EXPECTED)
    assert fake.calls == []


@pytest.mark.parametrize("form", list(DATE_FORMS))
def test_the_client_gets_the_days_of_the_remote_calls_and_of_the_industries(fake, form):
    # The remote calls take YYYYMMDD integers, the industries a timestamp of
    # the day; the other calls get the date as it was given.
    d = DATE_FORMS[form](DAY)
    fake.answers["execute"] = lambda name, *args, **kwargs: {"A": True} if args else []
    fake.answers["get_instrument_industry"] = pd.DataFrame({"first_industry_name": ["银行"]},
                                                           index=["A"])
    assert Sarvick.is_st_stock(["A"], d).tolist() == [True]
    assert Sarvick.is_suspended("A", d).tolist() == [True]
    assert Sarvick.get_combined_index_components("000300.XSHG", d, d) == []
    assert Sarvick().get_industry_tag(["A"], d).tolist() == ["银行"]
    assert fake.calls == [
        ("execute", ("get_st_days", ["A"], 20200615, 20200615), {}),
        ("execute", ("get_suspended_days", ["A"], 20200615, 20200615), {}),
        ("execute", ("__internal__index_components",),
         {"index_name": "000300.XSHG", "start_date": 20200615, "end_date": 20200615}),
        ("index_components", ("000300.XSHG", d), {}),
        ("get_instrument_industry", (["A"],), {"source": "citics_2019", "date": DAY}),
    ]  # fmt: skip


@pytest.mark.parametrize("form", list(DATE_FORMS))
@pytest.mark.parametrize("listed, want", [("2019-12-19", True), ("2019-12-18", False)])
def test_a_new_stock_counts_the_days_to_the_day_given(fake, form, listed, want):
    # 179 days before 2020-06-15, then 180: the time of day given counts for nothing.
    fake.answers["instruments"] = types.SimpleNamespace(listed_date=listed)
    assert Sarvick.is_new_stock("A", DATE_FORMS[form](DAY)) is want


# ----------------------------------------------------------------- sample market


@pytest.fixture(scope="module")
def market(velmio_store):
    stocks = velmio.all_instruments("CS").order_book_id.tolist()
    remote = velmio.client.get_client()
    suspended = remote.execute("get_suspended_days", stocks, 20190101, 20201231)
    st = remote.execute("get_st_days", stocks, 20190101, 20201231)
    susp_id, susp_days = next((k, v) for k, v in suspended.items() if v)
    st_id, st_days = next((k, v) for k, v in st.items() if v)
    return dict(
        stocks=stocks,
        suspended=(susp_id, pd.Timestamp(str(susp_days[0]))),
        st=(st_id, pd.Timestamp(str(st_days[0]))),
    )


def test_sample_flags(market):
    susp_id, susp_day = market["suspended"]
    st_id, st_day = market["st"]
    others = [s for s in market["stocks"] if s not in (susp_id, st_id)][:3]
    ids = [others[0], susp_id, others[1]]
    assert Sarvick.is_suspended(ids, susp_day).tolist() == [False, True, False]
    ids = [others[2], st_id]
    assert Sarvick.is_st_stock(ids, st_day).tolist() == [False, True]


def test_sample_prices_and_changes(market):
    ids = market["stocks"][:4]
    close = Sarvick.get_close_price(ids, "2020-03-02", "2020-03-31")
    want = velmio.get_price(ids, "2020-03-02", "2020-03-31", fields="close", adjust_type="post")
    pd.testing.assert_frame_equal(close, want[sorted(ids)], check_names=False)
    change = Sarvick.get_price_change_rate(ids, "2020-03-02", "2020-03-31")
    assert change.index[0] == pd.Timestamp("2020-03-02") and change.index.equals(close.index)
    previous = velmio.get_price(ids, "2020-02-28", "2020-02-28", fields="close", adjust_type="post")
    first = close.iloc[0] / previous[sorted(ids)].iloc[0] - 1
    pd.testing.assert_series_equal(change[sorted(ids)].iloc[0], first, check_names=False)


def test_sample_per_date_answers(market):
    ids = list(reversed(market["stocks"][:6]))
    tags = Sarvick().get_industry_tag(ids, DAY)
    assert tags.index.tolist() == ids and tags.notna().any()
    cap = Sarvick.get_market_cap(ids, DAY)
    assert set(cap.index) == set(ids) and cap.dtype == np.float64 and cap.gt(1e6).any()
    style = Sarvick.get_style_factor(ids, DAY, ["size", "beta"])
    assert style.columns.tolist() == ["size", "beta"] and set(style.index) <= set(ids)
    assert Sarvick.get_trading_dates("2020-06-13", "2020-06-16").tolist() == [
        pd.Timestamp("2020-06-15"),
        pd.Timestamp("2020-06-16"),
    ]


def code_calls(day):
    """Sarvick's methods that take codes, each as a call of the codes alone."""
    source = Sarvick()
    return {
        "is_st_stock": lambda c: source.is_st_stock(c, day),
        "is_suspended": lambda c: source.is_suspended(c, day),
        "get_close_price": lambda c: source.get_close_price(c, day - pd.Timedelta(days=20), day),
        "get_industry_tag": lambda c: source.get_industry_tag(c, day),
        "get_price_change_rate": lambda c: source.get_price_change_rate(
            c, day - pd.Timedelta(days=20), day),
        "get_style_factor": lambda c: source.get_style_factor(c, day, None),
        "get_market_cap": lambda c: source.get_market_cap(c, day),
    }


@pytest.mark.parametrize("method", list(code_calls(DAY)))
@pytest.mark.parametrize("which", ["suspended", "st"])
def test_sample_one_code_as_text_is_a_list_of_that_code(market, method, which):
    # The suspended and the ST stock on a day when each is flagged.
    code, day = market[which]
    call = code_calls(day)[method]
    assert_same(call(code), call([code]))


# What each method answers for a code the market data does not know.
UNKNOWN_CODE_ANSWERS = {
    "is_st_stock": lambda got: got.tolist() == [False],
    "is_suspended": lambda got: got.tolist() == [False],
    "get_close_price": lambda got: got.shape == (0, 0),
    "get_industry_tag": lambda got: got.index.tolist() == ["NOPE.XSHE"] and got.isna().all(),
    "get_price_change_rate": lambda got: got.shape == (0, 0),
    "get_style_factor": lambda got: got is None,
    "get_market_cap": lambda got: len(got) == 0,
}


@pytest.mark.parametrize("method", list(UNKNOWN_CODE_ANSWERS))
def test_sample_a_code_the_market_does_not_know(velmio_store, method):
    assert UNKNOWN_CODE_ANSWERS[method](code_calls(DAY)[method](["NOPE.XSHE"]))


def test_sample_new_stock_of_an_unknown_code_is_refused(velmio_store):
    with pytest.raises(ValueError, match=r"^Sarvick.is_new_stock: order_book_id 'NOPE.XSHE' is "
                                         "not a code the market data knows: expected"):
        Sarvick.is_new_stock("NOPE.XSHE", DAY)


def test_sample_combined_components(velmio_store):
    start, end = pd.Timestamp("2019-03-01"), pd.Timestamp("2020-12-31")
    got = Sarvick.get_combined_index_components("000300.XSHG", start, end)
    by_day = velmio.index_components("000300.XSHG", start_date=start, end_date=end)
    assert got == sorted(set().union(*by_day.values()))


def assert_same(got, want):
    if isinstance(want, pd.DataFrame):
        pd.testing.assert_frame_equal(got, want)
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
    elif isinstance(want, pd.Index):
        pd.testing.assert_index_equal(got, want)
    elif isinstance(want, np.ndarray):
        assert got.dtype == want.dtype and got.tolist() == want.tolist()
    else:
        assert got == want


@pytest.fixture(scope="module")
def plain_date_answers(velmio_store):
    """Each method's answer on the sample market with the plain timestamp of its day."""
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    calls = date_calls(codes)
    answers = {key: call(day) for key, (day, call) in calls.items()}
    # Answers a misread day would change.
    assert answers["is_suspended", "date"].any() and answers["is_st_stock", "date"].any()
    assert answers["get_industry_tag", "date"].notna().sum() > 20
    assert 0 < sum(answers["is_new_stock", "date"]) < len(codes)
    assert answers["get_trading_dates", "start"][0] == FROM
    return calls, answers


@pytest.mark.parametrize("form", list(DATE_FORMS))
@pytest.mark.parametrize("method, argument", DATE_ARGUMENTS)
def test_sample_every_date_form_gives_the_answer_of_its_day(plain_date_answers, method, argument,
                                                             form):
    calls, answers = plain_date_answers
    day, call = calls[method, argument]
    assert_same(call(DATE_FORMS[form](day)), answers[method, argument])
