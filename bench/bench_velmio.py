"""velmio reads against the same frames read straight from Parquet with pyarrow.

The store is the full-size sample market (800 stocks, 2015-2024): the default
one when it is built, else one built once under bench/out/. Each reference is
a Parquet file holding exactly the frame velmio returns, read with pyarrow and
indexed the same way. The engine's columnar read (close and volume, 800
stocks over two years, laid out dates by codes) is compared with reading the
same two columns of such a file into numpy.
"""

import pathlib

import pyarrow as pa
import pyarrow.parquet as pq

import velmio
from common import assert_same, best_of, report
from velmio import _api, _store, sample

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


def columnar_read(codes):
    """The engine's read of close and volume over two years against pyarrow
    reading the same two columns of a Parquet file into numpy."""
    start, end, fields = "2023-01-03", "2024-12-31", ["close", "volume"]
    frame = velmio.get_price(codes, start, end, adjust_type="post_volume", fields=fields,
                             expect_df=True)
    path = OUT / "close_volume.parquet"
    pq.write_table(pa.Table.from_pandas(frame.reset_index(), preserve_index=False), path)

    def ours():
        return _api._read_prices(codes, start, end, fields, "post_volume", 0.0)[2]

    def reference():
        table = pq.read_table(path, columns=fields)
        return [table.column(f).to_numpy() for f in fields]

    block, columns = ours(), reference()
    for i, field in enumerate(fields):
        # the file's rows are code-major, as the read's blocks are
        assert_same(block[i].ravel(), columns[i], label=f"columnar {field}")
    report("columnar read close, volume 2y", best_of(ours, repeat=5),
           {"parquet": best_of(reference, repeat=5)})


def main():
    OUT.mkdir(exist_ok=True)
    store = _store.default_store_path()
    if not store.exists():
        store = STORE
        if not store.exists():
            print(f"building the sample market in {store}", flush=True)
            sample.build(store, stocks=800, start=START, end=END)
    velmio.set_store(store)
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

    columnar_read(codes[:800] if len(codes) >= 800 else codes)
    compare("get_price 5 fields post_volume", prices, parquet_reader(prices(), "prices"))
    compare("get_factor market_cap (daily)", market_cap, parquet_reader(market_cap(), "market_cap"))
    compare(
        "get_factor inc_revenue (reports)",
        inc_revenue,
        parquet_reader(inc_revenue(), "inc_revenue"),
    )


if __name__ == "__main__":
    main()
