"""Command line: build the sample market, or import a folder of tables.

python -m velmio sample [--out PATH] [--stocks N] [--start D] [--end D] [--seed S]
python -m velmio import DIR --out PATH
"""

import argparse
import os
import sys

# Imported here, where Ctrl-C ends the process at once (see _command), not
# when the build first connects: DuckDB's module aborts the process when a
# KeyboardInterrupt is raised while it loads.
import duckdb  # noqa: F401

from . import _command, _store, _storefile, importer, sample


def _parser():
    parser = argparse.ArgumentParser(
        prog="python -m velmio", description="velmio market-data stores"
    )
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser(
        "sample",
        help="build the deterministic sample market",
        description=(
            "Build the deterministic sample market. It takes "
            f"{sample.MIN_STOCKS} to {sample.MAX_STOCKS:,} stocks, at least {sample.MIN_DATES} "
            f"trading dates from --start to --end, and at most {sample.MAX_STOCK_DAYS:,} "
            "stock-days (stocks times trading dates; ten years have about 2,430 trading "
            "dates): the market is built in memory, about 1 KB per stock-day."
        ),
    )
    p.add_argument(
        "--out", help="store file to write (default: the sample store in the user's cache folder)"
    )
    p.add_argument(
        "--stocks",
        type=int,
        default=sample.DEFAULTS["stocks"],
        help=f"number of stocks, {sample.MIN_STOCKS} to {sample.MAX_STOCKS:,} (default %(default)s)",
    )
    p.add_argument(
        "--start", default=sample.DEFAULTS["start"], help="first date (default %(default)s)"
    )
    p.add_argument("--end", default=sample.DEFAULTS["end"], help="last date (default %(default)s)")
    p.add_argument(
        "--seed",
        type=int,
        default=sample.DEFAULTS["seed"],
        help="random seed, 0 or more (default %(default)s)",
    )
    p = sub.add_parser(
        "import", help="build a store from a folder of CSV or Parquet files, one per table"
    )
    p.add_argument("folder", metavar="DIR")
    p.add_argument("--out", required=True, help="store file to write")
    return parser


def _as_found(out):
    """The store path `out` as the build resolves it, and what tells the file
    there now (None: no file) from one the build writes there; None for a
    path the build refuses, where it writes nothing."""
    try:
        target = _storefile.StorePath(out)
    except ValueError:
        return None
    return target, _store.file_identity(target.path)


def _written(found):
    """The path the build wrote, as its "wrote" line gives it, if it replaced
    what `found` saw (a Ctrl-C can come after the rename that puts the store
    in place)."""
    if found is not None:
        target, before = found
        now = _store.file_identity(target.path)
        if now is not None and now != before:
            return target.given
    return None


def main(argv=None):
    words = sys.argv[1:] if argv is None else list(argv)
    found = None
    try:
        # Ctrl-C stops the command from its first moment: up to here, as
        # Python imported the package, by ending the process at once (see
        # _command); from here on as a KeyboardInterrupt, once the build has
        # removed its files.
        _command.take_over()
        args = _parser().parse_args(words)
        if args.command == "sample":
            # Only a missing --out means the default store: an empty one (a
            # script's unset variable) is refused, as the import refuses it.
            out = _store.default_store_path() if args.out is None else args.out
            found = _as_found(out)
            path = sample.build(
                out, stocks=args.stocks, start=args.start, end=args.end, seed=args.seed
            )
        else:
            found = _as_found(args.out)
            path = importer.import_folder(args.folder, args.out)
    except (ValueError, OSError) as exc:  # bad input, or a path that cannot be written
        print(f"velmio {args.command}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(_command.interrupted_line(words, _written(found)), file=sys.stderr)
        return 130
    print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    status = main()
    if status == 130:
        # Stopped by Ctrl-C, its files removed: the process ends now, with
        # this status. Python would end it by SIGINT instead where the
        # KeyboardInterrupt passed through code that exec() ran (a dataclass
        # or named tuple made as a module was imported).
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)
