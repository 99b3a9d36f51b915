"""The tables of a velmio store, as the import format and the writer see them.

A store is one DuckDB file. Each table below is also one input file of
`python -m velmio import` (`<name>.csv` or `<name>.parquet`), with these
columns. Kinds: "code" and "text" are strings ("code" must name a row of
`instruments`), "date" is a day ("YYYY-MM-DD" or YYYYMMDD), "float" a finite
number. `least` bounds a float column from below: "zero" (volumes are never
negative), "above zero" (an adjustment factor) or "price" (above zero too: a
price of 0 is how some exports write a missing one, which is an empty cell).
"""

from dataclasses import dataclass

STYLE_FACTORS = (
    "beta",
    "book_to_price",
    "earnings_yield",
    "growth",
    "leverage",
    "liquidity",
    "momentum",
    "non_linear_size",
    "residual_volatility",
    "size",
)

INDUSTRY_SOURCES = ("sws", "citics", "citics_2019", "jy")

BAR_FIELDS = ("open", "high", "low", "close", "volume", "total_turnover", "num_trades")
PRICE_FIELDS = ("open", "high", "low", "close")
INDUSTRY_LEVELS = ("first", "second", "third")

FORMAT_VERSION = "2"
# The versions this velmio reads. Version 1 stores hold the same tables with
# the bars stored stock by stock; they answer the same, only a date window
# over many stocks takes longer to read.
READABLE_VERSIONS = ("1", "2")


@dataclass(frozen=True)
class Column:
    name: str
    kind: str  # "code", "text", "date" or "float"
    nullable: bool = False
    least: str = None  # None, "zero", "above zero" or "price"


@dataclass(frozen=True)
class Table:
    name: str
    columns: tuple
    key: tuple
    required: bool = False
    description: str = ""

    @property
    def names(self):
        return [c.name for c in self.columns]


def _industry_columns():
    cols = []
    for level in INDUSTRY_LEVELS:
        nullable = level != "first"
        cols.append(Column(f"{level}_industry_code", "text", nullable))
        cols.append(Column(f"{level}_industry_name", "text", nullable))
    return tuple(cols)


TABLES = {
    t.name: t
    for t in (
        Table(
            "calendar",
            (Column("date", "date"),),
            ("date",),
            required=True,
            description="every trading date (dates after the newest bar date, the newest date on "
            "which some stock traded, with volume above 0, are kept but not shown)",
        ),
        Table(
            "instruments",
            (
                Column("order_book_id", "text"),
                Column("symbol", "text"),
                Column("type", "text"),
                Column("listed_date", "date", nullable=True),
                Column("de_listed_date", "date", nullable=True),
            ),
            ("order_book_id",),
            required=True,
            description='stocks (type "CS") and indexes (type "INDX"); empty listed_date: '
            "not listed yet; empty de_listed_date: still listed; de_listed_date is the "
            "first day the stock no longer trades",
        ),
        Table(
            "bars",
            (
                Column("order_book_id", "code"),
                Column("date", "date"),
                Column("open", "float", nullable=True, least="price"),
                Column("high", "float", nullable=True, least="price"),
                Column("low", "float", nullable=True, least="price"),
                Column("close", "float", nullable=True, least="price"),
                Column("volume", "float", least="zero"),
                # Empty only on a suspended day (volume 0, no price) and after the
                # newest date traded.
                Column("total_turnover", "float", nullable=True, least="zero"),
                Column("num_trades", "float", nullable=True, least="zero"),
            ),
            ("order_book_id", "date"),
            required=True,
            description="raw (unadjusted) daily bars on calendar dates inside the listed "
            "life; a missing day in the listed life is a suspension, and so is a row with "
            "volume 0 and no price",
        ),
        Table(
            "adj_factors",
            (
                Column("order_book_id", "code"),
                Column("ex_date", "date"),
                Column("factor", "float", least="above zero"),
            ),
            ("order_book_id", "ex_date"),
            description="cumulative post-adjustment factor in force from ex_date on "
            "(1 before the first row)",
        ),
        Table(
            "field_values",
            (
                Column("field", "text"),
                Column("order_book_id", "code"),
                Column("date", "date"),
                Column("value", "float", nullable=True),
            ),
            ("field", "order_book_id", "date"),
            description="stored fields in long form; a value holds from its date "
            "(the announcement date for report-based fields) until the next row",
        ),
        Table(
            "field_dates",
            (Column("field", "text"), Column("last_date", "date")),
            ("field",),
            description="optional: the last date through which a field is known "
            "(default: the newest bar date)",
        ),
        Table(
            "industries",
            (
                Column("order_book_id", "code"),
                Column("source", "text"),
                Column("start_date", "date"),
                Column("end_date", "date", nullable=True),
            )
            + _industry_columns(),
            ("order_book_id", "source", "start_date"),
            description="classification in force from start_date to end_date (both "
            'included; empty: still in force); source one of "sws", "citics", '
            '"citics_2019", "jy"',
        ),
        Table(
            "index_components",
            (
                Column("index_id", "code"),
                Column("date", "date"),
                Column("order_book_id", "code"),
            ),
            ("index_id", "date", "order_book_id"),
            description="constituent snapshots: one row per index, snapshot date and "
            "member; a snapshot holds until the next one",
        ),
        Table(
            "st_periods",
            (
                Column("order_book_id", "code"),
                Column("start_date", "date"),
                Column("end_date", "date", nullable=True),
            ),
            ("order_book_id", "start_date"),
            description="special-treatment periods, both ends included (empty end: ongoing)",
        ),
        Table(
            "style_exposures",
            (Column("order_book_id", "code"), Column("date", "date"))
            + tuple(Column(f, "float", nullable=True) for f in STYLE_FACTORS),
            ("order_book_id", "date"),
            description="style-factor exposures by stock and date",
        ),
    )
}

# DuckDB types of the stored tables; "code" and "text" are VARCHAR.
SQL_TYPES = {"code": "VARCHAR", "text": "VARCHAR", "date": "DATE", "float": "DOUBLE"}
