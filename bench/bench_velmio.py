"""velmio reads against the same frames read straight from Parquet with pyarrow.

The store is the full-size sample market (800 stocks, 2015-2024), built once
under bench/out/. Each reference is a Parquet file holding exactly the frame
velmio returns, read with pyarrow and indexed the same way.
"""

import pathlib

import pyarrow as pa
import pyarrow.parquet as pq

import velmio
from common import assert_same, best_of, report
from velmio import sample

OUT = pathlib.Path(__file__).resolve().parent / "out"
STORE = OUT / "velmio-sample.duckdb"
START, END = "2015-01-01", "2024-12-31"
PRICE_FIELDS = ["open", "close", "high", "low", "volume"]


def parquet_reader(frame, name):
    path = OUT / f"{name}.parquet"
    pq.write_table(pa.Table.from_pandas(frame.reset_index(), preserve_index=False), path)

    def read():
        return pq.read_table(path).to_pandas().set_index(["order_book_id", "date"])

    return read


def compare(label, ours, reference):
    a, b = ours(), reference()
    assert a.index.equals(b.index), label
    assert list(a.columns) == list(b.columns), label
    for col in a.columns:
        assert_same(a[col].to_numpy(), b[col].to_numpy(), label=f"{label} {col}")
    t_ours = best_of(ours, repeat=3)
    t_ref = best_of(reference, repeat=3)
    report(label, t_ours, {"parquet": t_ref})


def main():
    OUT.mkdir(exist_ok=True)
    if not STORE.exists():
        print(f"building the sample market in {STORE}", flush=True)
        sample.build(STORE, stocks=800, start=START, end=END)
    velmio.set_store(STORE)
    codes = velmio.all_instruments("CS").order_book_id.tolist()
    print(
        f"{len(codes)} stocks, {len(velmio.get_trading_dates(START, END))} trading dates",
        flush=True,
    )

    def prices():
        return velmio.get_price(
            codes,
            START,
            END,
            frequency="1d",
            adjust_type="post_volume",
            fields=PRICE_FIELDS,
            expect_df=True,
        )

    def market_cap():
        return velmio.get_factor(codes, "market_cap", START, END, expect_df=True)

    def inc_revenue():
        return velmio.get_factor(codes, "inc_revenue", START, END, expect_df=True)

    compare("get_price 5 fields post_volume", prices, parquet_reader(prices(), "prices"))
    compare("get_factor market_cap (daily)", market_cap, parquet_reader(market_cap(), "market_cap"))
    compare(
        "get_factor inc_revenue (reports)",
        inc_revenue,
        parquet_reader(inc_revenue(), "inc_revenue"),
    )


if __name__ == "__main__":
    main()
