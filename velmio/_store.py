"""Which store velmio reads, and the per-thread access to it.

The store is chosen at the first query, not at import: `set_store(path)`,
else the environment variable VELMIO_STORE, else the default sample market in
the user's cache folder, built there on first use. One read-only DuckDB
connection per store; every thread queries through its own cursor, so the
engine's workers and the calling thread can read at the same time.

An import may replace the store file while reads are in flight, or a
deployment point a folder link on its path at another store. Every read
holds the store it began on, and a replaced store is closed only when its
last hold ends, so a read never finds its connection closed under it. A call
reads one store from start to end, and so does an engine run, across its
calls and its threads: the engine marks where a run begins and ends
(`begin_run`, `end_run`) and wraps the tasks it hands its pool (`bind`).
A run's code may also read on threads velmio is not told of (a data source's
or a user leaf's own pool): while any run is open, a replaced file is not
looked for, so every read of the process stays on the store new reads began
on; the new file is opened when the last open run has ended.
"""

import atexit
import datetime
import functools
import itertools
import os
import pathlib
import sys
import threading
import weakref

import numpy as np
import pandas as pd

from . import _storefile
from .schema import FORMAT_VERSION, READABLE_VERSIONS

ENV_VAR = "VELMIO_STORE"

_lock = threading.RLock()
_chosen = None  # the path given to set_store (a _storefile.StorePath), or None
# The store paths of VELMIO_STORE and of the default, each as (the text it
# was taken from, its StorePath): made absolute when first read, and again
# only when the text changes or VELMIO_STORE was found unset (a relative
# VELMIO_STORE stays anchored in the folder it was first read in, wherever
# the process goes).
_given = {}
_current = None  # the open _Store new reads begin on
# The token of every run begun and not yet ended. A list, whose append and
# remove are each one step that neither Ctrl-C nor another thread can cut in
# two: a run counted with no token to end it would keep every later read of
# the process on the store it read, after any import. Each token keeps the
# list it is counted in (`counted_in`), where the engine takes it off by
# identity before it calls `end_run`: Python runs a pending Ctrl-C handler as
# a Python function begins, so no Python function may stand between the end
# of a run and its count.
_open_runs = []
_open_stores = weakref.WeakSet()
# `reader`: the _Reader of the call or run this thread is in, if any. Only
# set for the length of a call or a pool task, so a worker's thread-locals
# hold nothing of DuckDB's while the worker waits. `seat`: the thread's _Seat.
_local = threading.local()


@atexit.register
def _close_stores():
    # Close every connection from the main thread while the interpreter is
    # still whole (before the thread pools of the process are torn down).
    for store in list(_open_stores):
        store.close()


class StoreReplacedError(RuntimeError):
    """The store a run read was replaced, and closed, before the run's last read."""


def set_store(path):
    """Read market data from the store file at `path` from now on.

    `None` goes back to the default choice (VELMIO_STORE, else the sample
    market in the user's cache folder). A leading "~" is the home folder, as
    a shell has it ("~user" of no user is refused). A relative path is made
    absolute now (see `_storefile.StorePath`): it names the same file after
    the current folder changes. The links of its folders are followed at
    each open, as the system follows them. Returns the path chosen before,
    absolute (None for the default choice). The file is opened at the next
    query; reads in flight end on the store they began on.
    """
    global _chosen, _current
    chosen = None if path is None else _storefile.StorePath(path)
    with _lock:
        previous = _chosen
        _chosen = chosen
        if chosen is None:  # the default choice made afresh: VELMIO_STORE read again
            _given.pop(ENV_VAR, None)
        old, _current = _current, None
    if old is not None:
        old.retire()
    return None if previous is None else previous.joined


def _cache_folder(variable, fallback):
    """The folder the environment variable `variable` names, "~" expanded,
    else `fallback` in the home folder. A relative folder is not taken (the
    XDG rule): the default store would move with the current folder, and a
    market be built again in every folder a program is run from."""
    base = os.path.expanduser(os.environ.get(variable, ""))
    if os.path.isabs(base):
        return pathlib.Path(base)
    return pathlib.Path.home().joinpath(*fallback)


def default_store_path():
    """Where the default sample market lives: the user's cache folder."""
    if sys.platform == "win32":
        base = _cache_folder("LOCALAPPDATA", ("AppData", "Local"))
    else:
        base = _cache_folder("XDG_CACHE_HOME", (".cache",))
    return base / "velmio" / f"sample-v{FORMAT_VERSION}.duckdb"


def _given_once(kind, text):
    entry = _given.get(kind)
    if entry is None or entry[0] != text:
        entry = (text, _storefile.StorePath(text))
        _given[kind] = entry
    return entry[1]


def _chosen_path():
    """The StorePath of the store the next query reads."""
    chosen = _chosen
    if chosen is not None:
        return chosen
    env = os.environ.get(ENV_VAR)
    if env:
        try:
            return _given_once(ENV_VAR, env)
        except (ValueError, FileNotFoundError) as exc:
            raise type(exc)(f"{ENV_VAR}: {exc}") from None
    _given.pop(ENV_VAR, None)  # unset: a value set later is read anew
    return _given_once("default", os.fspath(default_store_path()))


def store_path():
    """The absolute path of the store the next query reads (nothing is opened)."""
    return _chosen_path().resolved()


def _status(path):
    """os.stat(path), None when there is no file to look at."""
    try:
        return os.stat(path)
    except OSError:
        return None


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def file_identity(path):
    """What tells one file at `path` from another written there later (None
    when there is no file to look at)."""
    st = _status(path)
    return None if st is None else _identity(st)


def _opened(path):
    """(read-only connection, identity) of the store file `path` leads to
    now: the identity of the file the connection reads, or None where that
    cannot be told (the file was replaced while it was opened; the next read
    opens it again)."""
    # Every link on the way followed now, the last name's too: DuckDB is
    # handed a path that holds none, which a link pointed elsewhere during the
    # open (and back) cannot lead to another file.
    real = os.path.realpath(path)
    before = _status(real)
    con = _storefile.open_store(real, path)
    # A file renamed in over it meanwhile is another file. The file looked at
    # renamed away and back (a release rolled back) is the same file, but
    # DuckDB may have opened the other: each rename or link of a file moves
    # its status-change time.
    after = _status(real)
    if before is None or after is None or (
        (_identity(before), before.st_ctime_ns) != (_identity(after), after.st_ctime_ns)
    ):
        return con, None
    return con, _identity(before)


def _serves(store, chosen):
    """Whether new reads of the StorePath `chosen` begin on `store`: it is
    still the file the path leads to, or a run reads it.

    A store is written under another name and renamed into place, so an
    import to the path of an open store shows as another file; and a folder
    on the path may be a link that is pointed elsewhere (a deployment's
    "current" release), which leads the path to another file. Either way the
    store is then opened again, and everything cached for the old one goes
    with it. While any run is open, it is kept: a run's code may read on
    threads of its own, which can only be kept on the run's store this way.
    """
    if store is None or store.chosen != chosen.absolute:
        return False
    if _open_runs:
        return True
    # The system follows every link on the way, as it would to open the
    # path: the one look a read takes, however many folders are links.
    now = file_identity(chosen.absolute)
    if now is None:
        # No file there: a store removed is read on while the path still
        # leads where it was; one a link now leads away from is replaced.
        return chosen.resolved() == store.path
    return now == store.identity  # never so for a store of no known identity


def current():
    """The store this thread reads: the one its call or run holds, else the
    store new reads begin on, opened (and for the default, built) if needed."""
    reader = getattr(_local, "reader", None)
    if reader is not None:
        return reader.store()
    return _latest()


def _latest():
    """The store new reads begin on, opened again if its file was replaced
    (once no run is open)."""
    global _current
    chosen = _chosen_path()
    store = _current
    if _serves(store, chosen):
        return store
    with _lock:
        if not _serves(_current, chosen):
            old, _current = _current, None
            if old is not None:
                old.retire()
            path = chosen.resolved()
            if not path.exists():
                if _chosen is None and not os.environ.get(ENV_VAR):
                    _build_default(path)
                else:
                    raise FileNotFoundError(f"velmio store not found: {path}")
            _current = _Store(path, chosen.absolute)
        return _current


def _held(reader):
    """The store new reads begin on, with a hold taken on it for `reader`."""
    while True:
        store = _latest()
        if store.hold(reader):
            return store
        # Closed since: its file was replaced, and the next look opens the new one.


class _Run:
    """The store of one run (or one call): chosen at the run's first read and
    read by all of it, on every thread, to its end."""

    def __init__(self):
        self._store = None
        self._lock = threading.Lock()

    def hold(self, reader):
        """The run's store, with a hold taken on it for `reader`."""
        with self._lock:
            if self._store is None:
                self._store = _held(reader)
                return self._store
            if self._store.hold(reader):
                return self._store
        raise StoreReplacedError(
            f"the velmio store {self._store.path} was replaced during the run, and the "
            "run's last reads came after it had closed; run it again to read the new store"
        )


class _Reader:
    """One thread's share of a run: the whole run on the thread that runs it,
    or one task on a pool thread. Holds the run's store from its first read
    to its end. The reader of a run that `begin_run` began is the run's token.
    """

    # _store: the store the reader holds, set by the store as it takes the
    # hold and cleared once `end` has run to its end. counted_in: for a token,
    # the list of open runs it is counted in.
    __slots__ = ("run", "_store", "counted_in")

    def __init__(self, run):
        self.run = run
        self._store = None
        self.counted_in = None

    def store(self):
        store = self._store
        if store is None:
            store = self.run.hold(self)
        return store

    def end(self):
        """Let the store go. Safe to call again when Ctrl-C cut it short,
        wherever it did: the hold ends once, and the store closes if it was
        the last hold of a replaced store."""
        store = self._store
        if store is not None:
            store.release(self)
            self._store = None


def _read_in(run, fn, *args, **kwargs):
    """`fn(*args, **kwargs)` with this thread's reads in `run`."""
    outer = getattr(_local, "reader", None)
    reader = _local.reader = _Reader(run)
    try:
        return fn(*args, **kwargs)
    finally:
        _local.reader = outer
        try:
            reader.end()
        except KeyboardInterrupt:
            # Cut short as a function on its way began, or while it waited
            # for the store's lock: the hold would stay, and a replaced store
            # never close. The end goes on from where it was cut.
            reader.end()
            raise


def reads(fn):
    """Makes `fn`, a velmio call, read one store from start to end (its
    run's, when it is called within one)."""

    @functools.wraps(fn)
    def call(*args, **kwargs):
        if getattr(_local, "reader", None) is not None:
            return fn(*args, **kwargs)
        return _read_in(_Run(), fn, *args, **kwargs)

    return call


def begin_run():
    """Begin a run on this thread: its reads, and those of the functions
    `bind` wraps for other threads, go to one store until `end_run(token)`,
    whatever replaces the store file meanwhile; so do the other reads of the
    process, on threads velmio is not told of, until the last open run ends.
    Within a run already, the run goes on (the token is None)."""
    global _current
    if getattr(_local, "reader", None) is not None:
        return None
    reader = _Reader(_Run())
    reader.counted_in = _open_runs
    try:
        with _lock:
            # The first run to open looks for a replaced file once: a run begun
            # after an import reads the new file, and from here on every read of
            # the process reads one store, whichever thread it comes from.
            if not _open_runs and _current is not None and not _serves(_current, _chosen_path()):
                old, _current = _current, None
                old.retire()
            _open_runs.append(reader)
        _local.reader = reader
    except BaseException:
        # Ctrl-C before the token is handed back: no one could end the run.
        _local.reader = None
        if reader in _open_runs:
            _open_runs.remove(reader)
        raise
    return reader


def end_run(token):
    """End the run `begin_run` began; its store may close once its tasks end.

    Every run begun must be ended (the engine ends its runs as it unwinds
    from an error too): until then new reads stay on the run's store. Each
    step may be taken again: a caller whose end Ctrl-C cut short (the engine
    does so) calls it again, and the end goes on from where it was cut."""
    if token is None:
        return
    try:
        # First, and with no Python function called on the way (Ctrl-C lands
        # as one begins): the rest may be interrupted, the count may not. The
        # engine has taken it off already.
        runs = token.counted_in
        if token in runs:  # by identity: a reader equals only itself
            runs.remove(token)
    finally:
        _local.reader = None
        token.end()


def bind(fn):
    """`fn`, to be called on another thread as part of this thread's run (`fn`
    itself outside a run)."""
    reader = getattr(_local, "reader", None)
    if reader is None:
        return fn
    return functools.partial(_read_in, reader.run, fn)


def _build_default(path):
    from . import sample

    print(
        f"velmio: building the sample market in {path} (first use; this takes a moment)",
        file=sys.stderr,
        flush=True,
    )
    sample.build(path)


def _date(text):
    return np.datetime64(datetime.date.fromisoformat(text), "D")


class _Seat:
    """What a store keys one thread's cursor by.

    Not the thread's ident: CPython hands the ident of an ended thread to a
    later one, which would then read through the ended thread's cursor while
    another thread, finding that cursor's thread ended, closes it. A seat is
    kept in the thread's own storage and goes with it when the thread ends;
    its key is never given twice.
    """

    __slots__ = ("key", "__weakref__")
    _keys = itertools.count()

    def __init__(self):
        self.key = next(self._keys)


def _seat():
    """This thread's seat."""
    seat = getattr(_local, "seat", None)
    if seat is None:
        seat = _local.seat = _Seat()
    return seat


class _Store:
    """One store file: its connection, per-thread cursors and what does not
    change while it is open (calendar, instruments, newest bar date, and,
    built at first use, the instrument frame, the adjustment factors and where
    each stock's bars lie)."""

    def __init__(self, path, chosen):
        self.path = path  # the file opened (through a link, if its name is one)
        self.chosen = chosen  # the absolute path that led to it
        # Ctrl-C during any query of the open (the look at the file, the
        # reading of its constants) stops it as a KeyboardInterrupt, as it
        # stops a read: DuckDB's own error would be swallowed by an `except
        # Exception` around the call that opened the store.
        with _storefile.interruptible():
            self._con, self.identity = _opened(path)
            try:
                self._read_constants(path)
            except BaseException:
                self._con.close()
                raise
        # Cursors by thread, owned here rather than by thread-local storage: a
        # daemon worker's thread-locals are torn down while the interpreter is
        # finalising, and a DuckDB cursor released there aborts the process.
        self._cursors = {}  # seat key -> (weak reference to the seat, cursor)
        # A lock its holder may take again. A KeyboardInterrupt raised by a
        # trace function (a debugger's) at the line event that comes as a
        # `with self._lock:` block ends skips the with's exit: the thread keeps
        # the lock. The end of its hold is then taken again (`release`), and
        # must not wait for a lock its own thread holds: that wait would never
        # end, nor give way to Ctrl-C, which only has the end taken again.
        # `release` lets go of what such a cut kept (see there). Not a bounded
        # number of tries at the end instead: a try that waits on its own
        # thread never comes back to be counted, and giving up would leave the
        # store's lock held against every other thread's next read of it.
        self._lock = threading.RLock()
        # The readers holding the store: a set, so that a hold ends once
        # however often its end is asked for.
        self._holders = set()
        self._retired = False  # no new reads begin here; closed at the last hold's end
        self._closed = False  # no hold is taken any more
        self._built = {}
        _open_stores.add(self)

    def _read_constants(self, path):
        """What does not change while the store is open; a format this velmio
        cannot read is refused."""
        # Reads place values by the order of the table's rows (see BarRuns).
        self._con.execute("SET preserve_insertion_order = true")
        meta = dict(self._con.execute("SELECT key, value FROM meta").fetchall())
        version = meta.get("format_version")
        if version not in READABLE_VERSIONS:
            raise ValueError(
                f"velmio store {path} has format version {version}; this velmio reads "
                f"version {' or '.join(READABLE_VERSIONS)}: rebuild it with "
                "`python -m velmio sample` or `python -m velmio import`"
            )
        self.last_bar = _date(meta["last_bar_date"])
        self.calendar_end = _date(meta["calendar_end"])
        days = self._con.execute(
            "SELECT date FROM calendar WHERE date <= ? ORDER BY date",
            [meta["calendar_end"]],
        ).fetchnumpy()["date"]
        self.calendar = np.asarray(days, dtype="datetime64[D]")
        self.field_last = {
            field: np.datetime64(last, "D")
            for field, last in self._con.execute("SELECT field, last_date FROM fields").fetchall()
        }
        inst = self._con.execute(
            "SELECT order_book_id, symbol, type, exchange, listed_date, de_listed_date "
            "FROM instruments ORDER BY order_book_id"
        ).fetchnumpy()
        self.instruments = pd.DataFrame(
            {
                "order_book_id": np.asarray(inst["order_book_id"], dtype=object),
                "symbol": np.asarray(inst["symbol"], dtype=object),
                "type": np.asarray(inst["type"], dtype=object),
                "exchange": np.asarray(inst["exchange"], dtype=object),
                "listed": _days(inst["listed_date"]),
                "de_listed": _days(inst["de_listed_date"]),
            }
        )
        self.code_pos = {c: i for i, c in enumerate(self.instruments["order_book_id"])}
        self._code_index = pd.Index(self.instruments["order_book_id"])
        self.indexes_with_components = {
            row[0]
            for row in self._con.execute(
                "SELECT DISTINCT index_id FROM index_components"
            ).fetchall()
        }

    def cached(self, build):
        """`build(self)`, worked out once for this open store.

        Two threads asking at once may both build it; both get equal values.
        """
        value = self._built.get(build)
        if value is None:
            value = self._built[build] = build(self)
        return value

    def cursor(self):
        """This thread's cursor."""
        try:
            entry = self._cursors.get(_local.seat.key)
        except AttributeError:  # the thread's first cursor
            entry = None
        if entry is not None:
            return entry[1]
        seat = _seat()
        with self._lock:
            # Cursors of threads that have ended (their seats gone with their
            # storage) are closed by whoever comes next. Not by Thread.is_alive:
            # before Python 3.13 a join cut short by Ctrl-C can mark a running
            # thread as ended, and a thread `threading` did not start never shows
            # as ended.
            for key, (seat_of, cur) in list(self._cursors.items()):
                if seat_of() is None:
                    del self._cursors[key]
                    cur.close()
            cur = _storefile.cursor(self._con)
            self._cursors[seat.key] = (weakref.ref(seat), cur)
        return cur

    def hold(self, reader):
        """Keep the store open for `reader` (its `_store` set with the hold,
        so that no Ctrl-C can come between); False once it is closed."""
        with self._lock:
            if self._closed:
                return False
            reader._store = self
            self._holders.add(reader)
            return True

    def release(self, reader):
        """End the hold of `reader`, if it holds the store; a retired store
        closes with its last. Asked again after Ctrl-C cut it short, it
        finishes the closing."""
        with self._lock:
            self._holders.discard(reader)
            if self._retired and not self._holders:
                self._shut()
        # No release is asked for under the store's lock: a hold of it that
        # this thread still has was kept by a `with` whose exit an interrupt
        # skipped (in the cut release this one takes again, or in any other
        # use of the store on this thread). Let go of it, or the next read of
        # the store on any other thread would wait for it forever.
        # (`_is_owned` is the check threading.Condition makes of its lock.)
        while self._lock._is_owned():
            self._lock.release()

    def retire(self):
        """Begin no new reads here: the store closes when the reads in flight end."""
        with self._lock:
            self._retired = True
            if not self._holders:
                self._shut()

    def close(self):
        with self._lock:
            self._shut()

    def _shut(self):
        # Each step may be taken again: a closing that Ctrl-C cut short is
        # done in full by the next.
        self._closed = True
        for _, cur in self._cursors.values():
            cur.close()
        self._con.close()
        self._cursors.clear()

    def execute(self, sql, params=None):
        with _storefile.interruptible():
            return self.cursor().execute(sql, params or [])

    def arrow(self, sql, params):
        """The result of a query as an Arrow table."""
        with _storefile.interruptible():
            relation = self.cursor().sql(sql, params=params)
            # to_arrow_table is the name from DuckDB 2 on; older releases call
            # it fetch_arrow_table.
            read = getattr(relation, "to_arrow_table", None) or relation.fetch_arrow_table
            return read()

    def batches(self, sql, params, rows):
        """The result of a query as numpy arrays by column (NULL numbers as
        NaN), `rows` rows at most at a time, each computed as it is taken: a
        large result is never held whole, in DuckDB or here."""
        with _storefile.interruptible():
            relation = self.cursor().sql(sql, params=params)
            # to_arrow_reader is the name from DuckDB 2 on; older releases
            # call it fetch_arrow_reader.
            read = getattr(relation, "to_arrow_reader", None) or relation.fetch_arrow_reader
            for batch in read(rows):
                yield {
                    name: column.to_numpy(zero_copy_only=False)
                    for name, column in zip(batch.schema.names, batch.columns)
                }

    def columns(self, sql, params):
        """The result of a query as numpy arrays by column (NULL numbers as NaN)."""
        table = self.arrow(sql, params)
        return {name: table.column(name).to_numpy() for name in table.column_names}

    def positions(self, codes):
        """Row of each code in the instrument table, -1 for an unknown code."""
        return self._code_index.get_indexer(codes).astype(np.int64, copy=False)

    def known(self, codes):
        """The known codes among `codes`, sorted and each once."""
        return sorted({c for c in codes if c in self.code_pos})

    def life(self, codes):
        """(listed, de_listed) days of `codes` as datetime64[D] arrays (NaT: none)."""
        idx = [self.code_pos[c] for c in codes]
        return (
            self.instruments["listed"].to_numpy()[idx],
            self.instruments["de_listed"].to_numpy()[idx],
        )


class BarRuns:
    """Where the bars lie in the bars table: as runs, each one stock's bars on
    consecutive trading days, in table order.

    A store is written one year after another, and within a year one stock
    after another, each stock's bars on every trading date of its listed life
    in date order. A date window over many stocks is then one stretch of the
    table, each stock's bars of a year one stretch inside it, and a read
    places values by arithmetic instead of reading every row's code and date
    back. `bar_runs()` finds the runs (and checks them) once per store; a
    store whose bars are not laid out in such runs has none.
    """

    def __init__(self, start, length, first_day, code):
        self.start = start  # first row of each run, ascending
        self.length = length  # rows of each run
        self.first_day = first_day  # calendar position of each run's first bar
        self.code = code  # store code position of each run's stock


def bar_runs(store):
    """The store's `BarRuns`, or False when its bars are not laid out that way."""
    # Each stock's bars of a month, checked to be one stretch of rows, then
    # joined to the stretches they carry on: a layout that keeps a stock's
    # month together is found, year by year or stock by stock.
    runs = store.columns(
        "SELECT order_book_id, min(rowid) AS a, count(*) AS n FROM bars "
        "GROUP BY order_book_id, date_trunc('month', date)",
        {},
    )
    days = store.columns("SELECT (date - DATE '1970-01-01')::INTEGER AS d FROM bars", {})["d"]
    days = days.astype(np.int32, copy=False)
    order = np.argsort(runs["a"], kind="stable")
    start = runs["a"][order].astype(np.int64)
    length = runs["n"][order].astype(np.int64)
    names = runs["order_book_id"][order]
    # Runs that tile the table: each group's rows are exactly its stretch.
    if len(start) == 0 or start[0] != 0 or np.any(start[1:] != start[:-1] + length[:-1]):
        return False
    if start[-1] + length[-1] != len(days):
        return False
    # Checked with small temporaries: the table has millions of rows.
    cal = store.calendar.astype(np.int64)
    if len(cal) == 0 or days.min() < cal[0] or days.max() > cal[-1]:
        return False
    is_trading_day = np.zeros(int(cal[-1] - cal[0]) + 1, dtype=bool)
    is_trading_day[cal - cal[0]] = True
    if not is_trading_day[days - np.int32(cal[0])].all():
        return False  # a bar on a day the calendar does not have
    rising = np.diff(days) > 0
    rising[start[1:] - 1] = True  # a new run may start anywhere
    if not rising.all():
        return False  # a repeat or a step back inside a run
    first = np.searchsorted(cal, days[start])
    last = np.searchsorted(cal, days[start + length - 1])
    if np.any(last - first + 1 != length):
        return False  # a trading day missing inside a run
    code = store.positions(names)
    if np.any(code < 0):
        return False  # bars of a code the instrument table lacks
    # A run that the next one carries on (the same stock, its next trading
    # day on the next row) is one run with it.
    carried = (code[1:] == code[:-1]) & (first[1:] == first[:-1] + length[:-1])
    begins = np.flatnonzero(np.r_[True, ~carried])
    return BarRuns(start[begins], np.add.reduceat(length, begins), first[begins], code[begins])


def adjustments(store):
    """Every adjustment factor of the store as arrays sorted by code position
    and ex-date: (code position, ex-date, factor, first row of each code)."""
    rows = store.columns(
        "SELECT order_book_id, ex_date, factor FROM adj_factors ORDER BY order_book_id, ex_date",
        {},
    )
    at = store.positions(rows["order_book_id"])
    known = at >= 0
    days = np.asarray(rows["ex_date"], dtype="datetime64[D]")[known]
    factors = np.asarray(rows["factor"], dtype=np.float64)[known]
    order = np.lexsort((days, at[known]))
    at, days, factors = at[known][order], days[order], factors[order]
    first = np.searchsorted(at, np.arange(len(store.code_pos) + 1))
    return at, days, factors, first


def _days(values):
    arr = np.ma.filled(values, np.datetime64("NaT")) if np.ma.isMaskedArray(values) else values
    return np.asarray(arr, dtype="datetime64[D]")
