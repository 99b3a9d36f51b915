"""The readers on a list of dates (velmio._history) answer, for every code and
date, what the public call answers for that one date, on a market with every
kind of hole: stocks without values, values missing on some days, a stored
NULL, a value stored on a Saturday, a field known only up to a date before the
calendar's end, a date without any style exposure."""

import numpy as np
import pandas as pd
import pytest

import velmio
from velmio import _history, sample
from velmio._writer import write_store


def _drop(frame, where):
    return frame[~where].reset_index(drop=True)


@pytest.fixture(scope="module")
def holes(tmp_path_factory):
    """Points velmio at the market with holes for the module's tests."""
    frames, _ = sample.generate(12, "2019-01-01", "2019-07-31", 3)
    values, style = frames["field_values"], frames["style_exposures"]
    day = pd.Timestamp
    cap = values.field == "market_cap"
    values = _drop(values, cap & (values.order_book_id == "002001.XSHE"))  # no caps at all
    cap = values.field == "market_cap"
    # Two weeks without a cap, which then holds from before.
    values = _drop(values, cap & (values.order_book_id == "600003.XSHG")
                   & values.date.between(day("2019-03-01"), day("2019-03-15")))  # fmt: skip
    cap = values.field == "market_cap"
    # A NULL, which then holds over the next day, left without a row.
    null = cap & (values.order_book_id == "600006.XSHG") & (values.date == day("2019-03-05"))
    values.loc[null, "value"] = np.nan
    values = _drop(values, cap & (values.order_book_id == "600006.XSHG")
                   & (values.date == day("2019-03-06")))  # fmt: skip
    cap = values.field == "market_cap"
    # A cap stored on a Saturday, in force from the Monday, whose own is gone.
    values = _drop(values, cap & (values.order_book_id == "600009.XSHG")
                   & (values.date == day("2019-03-11")))  # fmt: skip
    saturday = pd.DataFrame({"field": ["market_cap"], "order_book_id": ["600009.XSHG"],
                             "date": [day("2019-03-09")], "value": [1.25e9]})  # fmt: skip
    frames["field_values"] = pd.concat([values, saturday], ignore_index=True)
    frames["field_dates"] = pd.DataFrame({"field": ["market_cap"],
                                          "last_date": [day("2019-07-19")]})  # fmt: skip
    # A date without exposures, a stock without any, and a row of NULLs.
    style = _drop(style, (style.date == day("2019-03-05"))
                  | (style.order_book_id == "002008.XSHE"))  # fmt: skip
    exposures = [c for c in style.columns if c not in ("order_book_id", "date")]
    style.loc[(style.order_book_id == "600012.XSHG") & (style.date == day("2019-03-07")),
              exposures] = np.nan  # fmt: skip
    frames["style_exposures"] = style
    path = write_store(tmp_path_factory.mktemp("holes") / "holes.duckdb", frames)
    previous = velmio.set_store(path)
    # The holes, as the public calls answer them (a lone NaN is no answer).
    assert cap_on("600009.XSHG", "2019-03-09") is None  # the Saturday
    assert cap_on("600009.XSHG", "2019-03-11") == 1.25e9
    assert cap_on("600003.XSHG", "2019-03-15") == cap_on("600003.XSHG", "2019-02-28") is not None
    assert cap_on("600006.XSHG", "2019-03-06") is None
    assert cap_on("600006.XSHG", "2019-03-04") is not None
    assert cap_on("600003.XSHG", "2019-07-22") is None  # past the field's last date
    assert cap_on("002001.XSHE", "2019-03-11") is None
    assert velmio.get_style_factor_exposure(["600003.XSHG"], "2019-03-05", "2019-03-05") is None
    yield path
    velmio.set_store(previous)


def cap_on(code, day):
    table = velmio.get_factor([code], "market_cap", day, day, expect_df=False)
    return None if table is None else table.iat[0, 0]


@pytest.fixture(scope="module", params=["every stock in order", "out of order, others, twice"])
def codes(holes, request):
    """Every stock in order; or in no order with an index, an unknown code and
    one code twice."""
    stocks = velmio.all_instruments("CS").order_book_id.tolist()
    if request.param == "every stock in order":
        return stocks
    return stocks[::-1] + ["000300.XSHG", "999999.XSHE", stocks[3]]


SPREAD = ["2019-01-02", "2019-02-14", "2019-03-01", "2019-03-05", "2019-03-06", "2019-03-07",
          "2019-03-08", "2019-03-09", "2019-03-11", "2019-03-15", "2019-03-18", "2019-04-16",
          "2019-04-22", "2019-04-23", "2019-06-28", "2019-07-19", "2019-07-22",
          "2019-07-31"]  # fmt: skip
DATES = {
    "spread": SPREAD,
    # Before the calendar, a Sunday, past the calendar's end.
    "outside": ["2018-12-28", "2019-03-10", "2019-08-05"],
    "one date": ["2019-03-11"],
    "unsorted, twice": ["2019-03-11", "2019-01-02", "2019-03-07", "2019-03-11", "2019-03-05"],
    "none": [],
}


def timestamps(dates):
    return [pd.Timestamp(d) for d in dates]


def field_by_date(codes, field, dates):
    rows = []
    for d in dates:
        table = velmio.get_factor(codes, field, d, d, expect_df=False)
        rows.append(np.full(len(codes), np.nan) if table is None
                    else table.reindex(columns=codes).iloc[0].to_numpy())  # fmt: skip
    return np.array(rows).reshape(len(dates), len(codes))


@pytest.mark.parametrize("dates", DATES.values(), ids=DATES.keys())
@pytest.mark.parametrize("field",
                         ["market_cap", "pe_ratio", "inc_revenue", "capital", "no_such_field"])
def test_a_field_on_dates_is_what_each_date_answers(codes, field, dates):
    dates = timestamps(dates)
    got = _history.field_on_dates(codes, field, dates)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, field_by_date(codes, field, dates))


def style_by_date(codes, dates, factors):
    values, present = [], []
    for d in dates:
        table = velmio.get_style_factor_exposure(codes, d, d, factors)
        if table is None:
            present.append(np.zeros(len(codes), dtype=bool))
            values.append(None)
            continue
        table = table.droplevel("date")
        present.append(np.isin(codes, table.index))
        values.append(table.reindex(codes))
    return values, np.array(present).reshape(len(dates), len(codes))


@pytest.mark.parametrize("batch", [None, 7], ids=["one batch", "batches of 7 rows"])
@pytest.mark.parametrize("dates", DATES.values(), ids=DATES.keys())
@pytest.mark.parametrize("factors",
                         [None, ["size", "beta"], "momentum", ["size", "growth", "size"]])
def test_style_exposures_on_dates_are_what_each_date_answers(codes, dates, factors, batch,
                                                             monkeypatch):
    # The rows are placed as the query yields them, a batch at a time.
    if batch is not None:
        monkeypatch.setattr(_history, "_BATCH_ROWS", batch)
    dates = timestamps(dates)
    names, values, present = _history.style_exposures_on(codes, dates, factors)
    want, want_present = style_by_date(codes, dates, factors)
    assert values.shape == (len(dates), len(codes), len(names)) and values.dtype == np.float64
    np.testing.assert_array_equal(present, want_present)
    for k, table in enumerate(want):
        if table is None:
            assert np.isnan(values[k]).all()
            continue
        assert names == list(table.columns)
        np.testing.assert_array_equal(values[k], table.to_numpy())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _history.field_on_dates(["600003.XSHG"], "close", ["2019-03-01"]), "bar field"),
        (lambda: _history.field_on_dates(["600003.XSHG"], "market_cap", ["2019-02-30"]),
         "dates '2019-02-30' is not a date"),
        (lambda: _history.style_exposures_on(["600003.XSHG"], ["2019-03-01"], ["size", "beauty"]),
         "unknown style factor 'beauty'"),
        (lambda: _history.field_on_dates({"600003.XSHG"}, "market_cap", ["2019-03-01"]),
         "order_book_ids must be a str or a list of str"),
    ],
)
def test_what_the_public_calls_refuse_is_refused(holes, call, message):
    with pytest.raises(ValueError, match=message):
        call()
