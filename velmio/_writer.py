"""Writes a store file from typed tables: all or nothing.

The sample builder and the importer both end here. The file is written under
a temporary name beside the target and renamed into place only when it is
complete, so a failed or interrupted build never leaves a half-written store
where a reader would open it. The temporary name holds the writer's process
id: a build killed outright (SIGKILL) leaves its temporary files behind, and
the next build to the same path removes those of processes that are gone. A
build stopped by SIGTERM removes its own before the process ends.

Only a velmio store is ever replaced: a target that exists and is anything
else (a folder, an input table, some other database) is refused. A place
where the store cannot be written (a folder that cannot be made, a read-only
or full disk) ends the build with a StoreWriteError naming the target and
the cause, the target left as it was.
"""

import itertools
import os
import pathlib
import re
import signal
import threading
import uuid

import pyarrow as pa

from . import _storefile
from .schema import FORMAT_VERSION, SQL_TYPES, TABLES
from .validators import shown


def _ddl(target, table):
    cols = ", ".join(f"{c.name} {SQL_TYPES[c.kind]}" for c in table.columns)
    return f"CREATE TABLE {target} ({cols})"


def _arrow(table, frame):
    """The frame's columns of `table` as an Arrow table with the stored types."""
    types = {"code": pa.string(), "text": pa.string(), "date": pa.date32(), "float": pa.float64()}
    arrays = []
    for col in table.columns:
        values = frame[col.name] if frame is not None else []
        if col.kind == "date":
            arr = pa.array(values, from_pandas=True)
            if pa.types.is_timestamp(arr.type):
                arr = arr.cast(pa.date32())
            arr = arr.cast(pa.date32())
        else:
            arr = pa.array(values, type=types[col.kind], from_pandas=True)
        arrays.append(arr)
    return pa.Table.from_arrays(arrays, names=table.names)


# A row of raw_bars `r` that is a suspended day, as vendors' exports write
# one: volume 0 and no price. False where there is no row.
_SUSPENDED_ROW = """coalesce(
    r.volume = 0 AND r.open IS NULL AND r.high IS NULL
    AND r.low IS NULL AND r.close IS NULL, false)"""

# The newest bar date: the newest date on which some stock traded (volume
# above 0), whatever the prices of its rows. The rows after it (a vendor
# writes rows for today before the market has traded, volume 0 for every
# stock, with no price or at the previous close) are stored as the missing
# rows they stand for are: not at all.
_LAST_BAR = "SELECT max(date) FROM raw_bars WHERE volume > 0"

# The bars on every trading date of each stock's listed life (a suspended
# day at the previous close with nothing traded), stored year by year and
# within a year stock by stock: a date window over many stocks is then one
# stretch of the table (see `_store.BarRuns`). A suspended day is a date
# without a bar, or a bar with volume 0 and no price, as vendors' exports
# write one; both are stored alike.
_DENSE_BARS = f"""
CREATE TABLE bars AS
WITH grid AS (
    SELECT i.order_book_id, c.date
    FROM instruments i JOIN calendar c
      ON c.date >= i.listed_date
     AND (i.de_listed_date IS NULL OR c.date < i.de_listed_date)
     AND c.date <= $last_bar
),
joined AS (
    SELECT g.order_book_id, g.date,
           r.order_book_id IS NOT NULL AND NOT {_SUSPENDED_ROW} AS has_bar,
           r.open, r.high, r.low, r.close, r.volume, r.total_turnover, r.num_trades
    FROM grid g LEFT JOIN raw_bars r
      ON r.order_book_id = g.order_book_id AND r.date = g.date
),
carried AS (
    SELECT *, last_value(close IGNORE NULLS) OVER (
        PARTITION BY order_book_id ORDER BY date
        ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS prev_close
    FROM joined
)
SELECT order_book_id, date,
       CASE WHEN has_bar THEN open ELSE prev_close END AS open,
       CASE WHEN has_bar THEN high ELSE prev_close END AS high,
       CASE WHEN has_bar THEN low ELSE prev_close END AS low,
       CASE WHEN has_bar THEN close ELSE prev_close END AS close,
       CASE WHEN has_bar THEN volume ELSE 0.0 END AS volume,
       CASE WHEN has_bar THEN total_turnover ELSE 0.0 END AS total_turnover,
       CASE WHEN has_bar THEN num_trades ELSE 0.0 END AS num_trades
FROM carried
ORDER BY date_trunc('year', date), order_book_id, date
"""


class StoreWriteError(OSError):
    """The store cannot be written where it was asked for."""


def _cannot_write(out, cause):
    return StoreWriteError(f"cannot write {out}: {cause}")


def _duckdb_cause(exc):
    """What an error of DuckDB's writing says went wrong, without the name of
    the temporary file: 'IO Error: Cannot open file "...": Permission denied'
    gives 'Permission denied'."""
    text = str(exc)
    if '": ' in text:
        return text.rsplit('": ', 1)[1]
    return text.split(": ", 1)[-1]


def _check_folders(target):
    """Refuse a path below a file: the nearest existing place on the way to
    the store must be a folder (or the folders on the way can be made)."""
    blocker = next((p for p in target.joined.parents if os.path.lexists(p)), None)
    if blocker is not None and not blocker.is_dir():
        raise _cannot_write(target.given, f"{target.shown(blocker)} is not a folder")


def _make_folders(target, made):
    """Make the missing folders on the way to the store, outermost first,
    each listed in `made` (as it is made, so that an interruption leaves none
    made and unlisted). A folder that is there once those before it are made
    is not made, nor listed: "new/.." once "new" is made."""
    missing = list(itertools.takewhile(lambda p: not os.path.lexists(p), target.joined.parents))
    for folder in reversed(missing):
        made.append(folder)
        try:
            folder.mkdir()
        except FileExistsError:
            made.pop()  # an error remains if it is a file: the next folder below it fails
        except OSError as exc:
            made.pop()
            _check_folders(target)  # a file put on the way since the store path was checked
            cause = f"cannot make the folder {target.shown(folder)} ({exc.strerror or exc})"
            raise _cannot_write(target.given, cause) from None


def _remove_folders(made):
    """Remove the folders a build made (`_make_folders`), the innermost first."""
    for folder in reversed(made):
        try:
            folder.rmdir()
        except OSError:
            pass  # gone, or another build has put its files there meanwhile


def _try_names(target):
    """Refuse a store path the file system cannot take (a name too long for
    it, say) now, not once the market is built: the longest name a build
    writes, its temporary store's journal, is made and removed at once, in
    the folders the build would make, made and removed with it."""
    made = []
    # Ctrl-C only flagged meanwhile, so that it cannot leave a folder made.
    with _Stopping():
        try:
            _make_folders(target, made)
            probe = _wal(_temporary(target.path))
            try:
                os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL))
            except OSError as exc:
                raise _cannot_write(target.given, exc.strerror or str(exc)) from None
            _unlink(probe)
        finally:
            _remove_folders(made)


def _resolve_target(out):
    """The store path `out` resolved once (a `StorePath`), if its text may
    name a store to write; raises ValueError if not."""
    text = os.fspath(out)
    if text in ("", b""):
        raise ValueError("the store path is empty")
    if not text.strip():
        raise ValueError(f"the store path {shown(text)} is blank")
    if text in ("-", b"-"):
        raise ValueError(
            "the store path '-' would be standard output, where a store cannot go; "
            "give the path of a store file to write"
        )
    # "~" as a shell expands it (a path quoted, or from a program), "~user"
    # of no user refused, and the folders' links resolved: see StorePath.
    target = _storefile.StorePath(text)
    name = target.text
    # DuckDB takes file names as UTF-8 text only: it fails on any other once
    # the market is built.
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(
            f"the store path {shown(os.fsencode(name))} is not UTF-8; give a path in UTF-8"
        ) from None
    # It would break the line that tells where the store was written.
    if "\n" in name or "\r" in name:
        raise ValueError(
            f"the store path {shown(name)} holds a line break; give a path without one"
        )
    return target


def check_target(out, inputs=()):
    """`out` resolved (a `StorePath`, taken as it is if it is one already),
    if a store may be written there; raises ValueError if not, or
    StoreWriteError where the file system cannot take it. `inputs` are the
    files the store is made from: never replaced."""
    target = out if isinstance(out, _storefile.StorePath) else _resolve_target(out)
    name, out = target.text, target.given
    _check_folders(target)
    if os.path.isdir(target.joined):  # False for a name too long, refused below
        raise ValueError(f"{out} is a folder; give the path of a store file to write")
    # A path that ends as a folder's does: as a Path it names the file before
    # the separator (or the "."), which would be written in its place.
    if name.endswith(tuple(sep for sep in (os.sep, os.altsep) if sep)):
        raise ValueError(
            f"the store path {shown(name)} ends in a path separator; "
            "give the path of a store file to write"
        )
    last = os.path.basename(name)
    if last in (".", ".."):
        raise ValueError(
            f"the store path {shown(name)} ends in {last!r}, a folder's name; "
            "give the path of a store file to write"
        )
    _try_names(target)
    if target.path.exists():
        for path in inputs:
            if path.samefile(target.path):
                raise ValueError(f"{out} is the input file {path}; give another path for the store")
        why = _storefile.not_a_store(target.path, name=out)
        if why is not None:
            raise ValueError(f"{why}; refusing to replace it")
    return target


# Temporary files of the builds running in this process (their names hold
# this process's id, so a stale-file sweep must not take them for leftovers).
_writing = set()
_writing_lock = threading.Lock()


def _temporary_names(out):
    return re.compile(rf"\.{re.escape(out.name)}\.(\d+)-[0-9a-f]{{32}}\.tmp(?:\.wal)?")


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # alive, but another user's
        return False
    return False


def _remove_leftovers(out):
    """Remove the temporary files that builds to `out` left when killed."""
    pattern = _temporary_names(out)
    try:
        entries = list(os.scandir(out.parent))
    except OSError:
        return
    # Held throughout, so that no build of this process starts its files
    # between the listing of the live ones and the removal.
    with _writing_lock:
        live = {p.name for tmp in _writing for p in (tmp, _wal(tmp))}
        for entry in entries:
            match = pattern.fullmatch(entry.name)
            if match is None or entry.name in live:
                continue
            pid = int(match.group(1))
            if pid == os.getpid() or _gone(pid):
                _unlink(pathlib.Path(entry.path))


def _temporary(out):
    """A name for a build's temporary store beside `out`."""
    return out.with_name(f".{out.name}.{os.getpid()}-{uuid.uuid4().hex}.tmp")


def _wal(tmp):
    return tmp.with_name(tmp.name + ".wal")


def _unlink(path):
    try:
        path.unlink()
    except OSError:
        # A file that is not there is gone, whatever the error (a read-only
        # file system refuses the removal before it looks).
        if os.path.lexists(path):
            raise


class _Terminated(BaseException):
    """SIGTERM arrived during a build."""


class _Stopping:
    """SIGTERM or Ctrl-C during a build: stop the build, remove its files,
    then end as the signal would have (SIGTERM ends the process, Ctrl-C is a
    KeyboardInterrupt).

    Only on the main thread with SIGTERM at its default action (a program
    with its own handler keeps it). DuckDB does not look at Python's signals
    while a statement runs, so the statements run on a worker thread and the
    main thread, waiting for it, interrupts them. Both signals only raise a
    flag while the build runs: a KeyboardInterrupt raised wherever the main
    thread happens to be (starting the worker, say) would leave the worker
    writing to a connection that can then be neither closed nor removed.
    """

    def __enter__(self):
        self.terminated = self.interrupted = False
        self.installed = (
            threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL
        )
        # A program with a Ctrl-C handler of its own keeps it too.
        self.flags_sigint = (
            self.installed and signal.getsignal(signal.SIGINT) is signal.default_int_handler
        )
        if self.installed:
            signal.signal(signal.SIGTERM, self._terminate)
        if self.flags_sigint:
            signal.signal(signal.SIGINT, self._interrupt)
        return self

    def _terminate(self, signum, frame):
        self.terminated = True

    def _interrupt(self, signum, frame):
        self.interrupted = True

    def __exit__(self, *exc):
        if self.flags_sigint:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        if self.installed:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            if self.terminated:
                signal.raise_signal(signal.SIGTERM)
        # Ctrl-C after the build was done (closing, renaming) comes now, as
        # it would have come without the flag.
        if self.interrupted and exc[0] is None:
            raise KeyboardInterrupt
        return False

    def check(self):
        """Raise if a signal asked to stop."""
        if self.interrupted:
            raise KeyboardInterrupt
        if self.terminated:
            raise _Terminated()

    def run(self, work, stop):
        """`work()`; on SIGTERM (or Ctrl-C) `stop()` makes it raise, and the
        wait ends with _Terminated (or KeyboardInterrupt)."""
        if not self.installed:
            return work()
        outcome = []
        # Not Thread.join: on Python before 3.13 a join cut short by Ctrl-C
        # can mark a running thread as ended.
        finished = threading.Event()
        # Taken by the worker as it begins the work, or by the main thread
        # when stopped before that: the work runs only if the worker took it.
        begun = threading.Lock()

        def target():
            if not begun.acquire(blocking=False):
                return  # stopped before it began
            try:
                outcome.append((True, work()))
            except BaseException as exc:
                outcome.append((False, exc))
            finally:
                finished.set()

        try:
            threading.Thread(target=target, name="velmio-write", daemon=True).start()
            # A short wait, so that the main thread runs the signal handler
            # soon whichever thread the signal was delivered to; an interrupt
            # that finds no statement running is lost, hence the repeat.
            while not finished.wait(0.05):
                if self.terminated or self.interrupted:
                    stop()
        except BaseException:
            # Only a Ctrl-C handler of the program's own gets here, wherever
            # the main thread was (starting the worker, say). Its exception
            # goes on once the worker has stopped: the connection can be
            # closed, and its files removed, only when no statement runs on it.
            if not begun.acquire(blocking=False):
                while not finished.wait(0.05):
                    stop()
            raise
        self.check()
        done, value = outcome[0]
        if not done:
            raise value
        return value


def write_store(out, frames, *, calendar_end=None, note=""):
    """Write the tables in `frames` (table name -> DataFrame) to the store
    `out` (a path, or the `StorePath` that `check_target` resolved it to);
    returns the path as given, "~" expanded.

    Missing optional tables are written empty. Suspended days inside a stock's
    listed life (calendar dates up to the newest bar date without a bar, or
    with a bar of volume 0 and no price) are stored as bars with zero volume,
    turnover and trade count at the previous close. `calendar_end`, when
    given, lets the calendar run past the newest bar date (dates whose bars
    are not published yet).
    """
    import duckdb

    target = check_target(out)
    out = target.given  # as messages show it, and as it is handed back
    made = []  # the folders made on the way to `out`, removed if the build fails
    tmp = con = None
    try:
        # Where Ctrl-C is not only flagged (off the main thread, or under a
        # program's own SIGTERM handler), Ctrl-C while DuckDB works on this
        # thread ends as a KeyboardInterrupt too, after the clean-up.
        with _Stopping() as stopping, _storefile.interruptible():
            try:
                _make_folders(target, made)
                _remove_leftovers(target.path)
                tmp = _temporary(target.path)
                with _writing_lock:
                    _writing.add(tmp)
                con = _storefile.connect(tmp, read_only=False)
                stopping.run(lambda: _fill(con, frames, calendar_end, note), stop=con.interrupt)
                con.close()
                stopping.check()
                os.replace(tmp, target.path)
            except BaseException:
                if con is not None:
                    con.close()
                if tmp is not None:
                    for leftover in (tmp, _wal(tmp)):
                        _unlink(leftover)
                _remove_folders(made)
                raise
    except StoreWriteError:
        raise
    # DuckDB's file errors, and a commit that could not be written (a full
    # disk fails the commit of the statement that filled it).
    except (duckdb.IOException, duckdb.TransactionException) as exc:
        raise _cannot_write(out, _duckdb_cause(exc)) from None
    except OSError as exc:
        raise _cannot_write(out, exc.strerror or str(exc)) from None
    finally:
        if tmp is not None:
            with _writing_lock:
                _writing.discard(tmp)
    return out


def _fill(con, frames, calendar_end, note):
    for name, table in TABLES.items():
        target = "raw_bars" if name == "bars" else name
        con.execute(_ddl(target, table))
        data = _arrow(table, frames.get(name))
        con.register("incoming", data)
        order = ", ".join(table.key)
        con.execute(f"INSERT INTO {target} SELECT * FROM incoming ORDER BY {order}")
        con.unregister("incoming")
    con.execute("ALTER TABLE instruments ADD COLUMN exchange VARCHAR")
    con.execute("UPDATE instruments SET exchange = split_part(order_book_id, '.', 2)")

    last_bar = con.execute(_LAST_BAR).fetchone()[0]
    if last_bar is None:
        raise ValueError("the store has no bars")
    con.execute(_DENSE_BARS, {"last_bar": last_bar})
    con.execute("DROP TABLE raw_bars")

    end = last_bar
    if calendar_end is not None:
        end = max(last_bar, calendar_end)
    con.execute(
        "CREATE TABLE fields AS "
        "SELECT f.field, coalesce(d.last_date, $end) AS last_date "
        "FROM (SELECT DISTINCT field FROM field_values) f "
        "LEFT JOIN field_dates d USING (field) ORDER BY f.field",
        {"end": last_bar},
    )
    con.execute("DROP TABLE field_dates")
    con.execute("CREATE TABLE meta (key VARCHAR, value VARCHAR)")
    con.executemany(
        "INSERT INTO meta VALUES (?, ?)",
        [
            ["format_version", FORMAT_VERSION],
            ["last_bar_date", str(last_bar)],
            ["calendar_end", str(end)],
            ["note", note],
        ],
    )
    con.execute("CHECKPOINT")
