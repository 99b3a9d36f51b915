"""Store files on disk: the one way velmio connects to DuckDB, and telling a
velmio store apart from any other file.

DuckDB recognises some foreign files (SQLite databases, for one) and would
download and load an extension to read them; a store never needs one, so
every connection has extension auto-install and auto-load turned off. Nor
does any draw DuckDB's progress bar, which goes to stdout (for a statement
that runs over two seconds, as a first-use build of the sample market does)
in front of what the program prints there.
"""

import contextlib
import os
import pathlib

from .schema import READABLE_VERSIONS, TABLES
from .validators import shown

# The tables of a written store: the import tables (field_dates is folded
# into fields) and the store's own.
STORE_TABLES = tuple(name for name in TABLES if name != "field_dates") + ("fields", "meta")

_CONFIG = {"autoinstall_known_extensions": False, "autoload_known_extensions": False}

# A DuckDB file carries this mark at byte 8 of its first block.
_MAGIC_AT, _MAGIC = 8, b"DUCK"


class NotAStoreError(ValueError):
    """The file opened as a store is not a velmio store."""


class StorePath:
    """A store path as it was given (`given`, "~" expanded: what messages
    show) and the one file it names (`path`: what velmio looks at and hands
    DuckDB).

    DuckDB takes the names it is given in its own way: a leading "~" is the
    home folder, even in "~user/x", which it reads as the home folder's name
    followed by "user/x"; a ".." takes the name before it back as text, where
    the system goes up from wherever a link there leads; and a relative name
    is taken from the current folder of the moment. So a path is made
    absolute once, when it is given (`joined`, as it is written: the folders
    on the way to a new store are made along it, as the system takes it),
    and names the same file whatever the current folder becomes. DuckDB is
    handed that path resolved (`resolved`): an absolute one whose folders
    hold no link, ".", ".." or "~", which the system and DuckDB read alike.

    `path` is the file the path named when it was given, which a build
    writes. A reader resolves it again at each open (`resolved`): a folder on
    the way may be a link that a deployment points elsewhere, and the file
    velmio reads is then the one the path leads to now.
    """

    __slots__ = ("text", "given", "joined", "absolute", "path", "_base")

    def __init__(self, path):
        raw = os.fspath(path)
        text = os.fsdecode(raw)
        if text == "":
            raise ValueError("the store path is empty")
        # The system refuses a name holding a NUL byte, and DuckDB cuts it
        # short there: another file.
        if "\0" in text:
            raise ValueError(
                f"the store path {shown(raw)} holds a NUL byte; give a path without one"
            )
        text = os.path.expanduser(text)
        if text.startswith("~"):  # "~user" of no user (or "~" of no known home)
            first = text.replace(os.altsep or os.sep, os.sep).split(os.sep, 1)[0]
            raise ValueError(
                f"the store path {shown(raw)} begins with {first!r}, which names no user's "
                "home folder"
            )
        self.text = text
        self.given = pathlib.Path(text)
        # The current folder, for a relative path (an absolute one needs none,
        # even where the current folder has been removed).
        self._base = None if os.path.isabs(text) else _current_folder(raw)
        # As text: what the system is asked about at each read.
        self.absolute = text if self._base is None else os.path.join(self._base, text)
        self.joined = pathlib.Path(self.absolute)
        self.path = self.resolved()

    def resolved(self):
        """The file the path names now, through the links its folders hold
        at this moment (the last name kept as it is: a link there is
        followed by the system and DuckDB alike)."""
        head, tail = os.path.split(self.absolute)
        if tail in ("", os.curdir, os.pardir):  # a folder's name: no store file
            return pathlib.Path(os.path.realpath(self.absolute))
        return pathlib.Path(os.path.realpath(head), tail)

    def shown(self, folder):
        """A folder on the way to the store (one of `joined`'s parents) as
        the given path names it: relative where the given path is."""
        if self._base is not None:
            try:
                return folder.relative_to(self._base)
            except ValueError:
                pass
        return folder


def _current_folder(raw):
    """The current folder, which a relative store path `raw` is taken from."""
    try:
        return os.getcwd()
    except FileNotFoundError:
        # Removed, by this process or another, while the process was in it.
        # Still a FileNotFoundError, as the system's own answer was.
        raise FileNotFoundError(
            f"the store path {shown(raw)} is relative, and the current folder it would be "
            "taken from no longer exists; give an absolute path"
        ) from None


def _usable_cpus():
    """How many CPUs this process may run on.

    DuckDB starts one worker per CPU of the machine. In a process confined to
    fewer (a CPU set, a container's quota by affinity) the extra workers only
    take turns: a two-year read of 800 stocks on 2 of 8 CPUs takes 12 ms with
    8 workers and 7 ms with 2.
    """
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except (AttributeError, OSError):  # not offered on every system
        return os.cpu_count() or 1


@contextlib.contextmanager
def interruptible():
    """Ctrl-C during a query stops the query as a KeyboardInterrupt.

    DuckDB takes the interrupt itself and answers it with an error of its own
    ("Query interrupted", a RuntimeError in current releases), which an
    `except Exception` around a read would swallow as a failed query.
    """
    import duckdb

    try:
        yield
    except (duckdb.InterruptException, RuntimeError) as exc:
        if isinstance(exc, duckdb.InterruptException) or str(exc) == "Query interrupted":
            raise KeyboardInterrupt from exc
        raise


def _connect(database, **options):
    """A DuckDB connection to `database`: every velmio connection is made here."""
    import duckdb

    con = duckdb.connect(database, config=dict(_CONFIG, threads=_usable_cpus()), **options)
    try:
        # A setting of the connection, which DuckDB takes only once connected
        # (not in `config`); its cursors take it from the connection.
        try:
            con.execute("SET enable_progress_bar = false")
        except duckdb.InvalidInputException:
            # A Jupyter kernel's: the bar is off there (it would be a widget,
            # not text), and DuckDB refuses any change to the setting unless
            # ipywidgets is installed.
            pass
    except BaseException:
        con.close()
        raise
    return con


def connect(path, *, read_only):
    """A DuckDB connection to the file `path`."""
    with interruptible():
        return _connect(os.fspath(path), read_only=read_only)


# Stores are read through a database of their own, in memory, with the file
# attached to it read-only under this name. DuckDB keeps one database per file
# path in a process and hands a second connection to a path the database
# opened there first: once an import has replaced the file, that is the old
# file, which runs still reading it keep open.
_ATTACHED = "store"


def attach(path):
    """A connection that reads the store file at `path` (read-only), opened
    apart from any other connection to that path."""
    with interruptible():
        con = _connect(":memory:")
        try:
            con.execute(f"ATTACH $path AS {_ATTACHED} (READ_ONLY)", {"path": os.fspath(path)})
            con.execute(f"USE {_ATTACHED}")
        except BaseException:
            con.close()
            raise
    return con


def cursor(con):
    """A cursor of a connection made by `attach`, reading its store."""
    cur = con.cursor()
    # A cursor starts in the in-memory database, whatever its connection uses.
    cur.execute(f"USE {_ATTACHED}")
    return cur


def _duckdb_file(path):
    with open(path, "rb") as f:
        head = f.read(_MAGIC_AT + len(_MAGIC))
    return head[_MAGIC_AT:] == _MAGIC


def _refuse(path, why):
    return NotAStoreError(f"{path} is not a velmio store: {why}")


def _open(path, name=None):
    """(read-only connection, format version, table names) of the store at
    `path`; a refusal names it `name` (default: `path`)."""
    import duckdb

    path = pathlib.Path(path)
    name = path if name is None else name
    if not path.is_file():
        raise _refuse(name, "it is not a file")
    if not _duckdb_file(path):
        raise _refuse(name, "it is not a DuckDB database")
    try:
        con = attach(path)
    except duckdb.Error as exc:
        raise _refuse(name, f"DuckDB cannot open it ({exc})") from None
    try:
        # Ctrl-C during a query stops the look, and is no fault of the file.
        with interruptible():
            tables = con.execute(
                "SELECT table_name FROM duckdb_tables() WHERE database_name = $name",
                {"name": _ATTACHED},
            ).fetchall()
        names = {r[0] for r in tables}
        if "meta" not in names:
            raise _refuse(name, "it is a DuckDB database without velmio's tables")
        try:
            with interruptible():
                rows = con.execute(
                    "SELECT value FROM meta WHERE key = 'format_version'"
                ).fetchall()
        except duckdb.Error:
            rows = []
        if not rows:
            raise _refuse(name, "its meta table holds no format version")
    except BaseException:
        con.close()
        raise
    return con, rows[0][0], names


def open_store(path, name=None):
    """A read-only connection to the velmio store at `path` (see `attach`); a
    refusal names it `name` (default: `path`).

    A file that is not a DuckDB database is refused before DuckDB reads it; a
    DuckDB database is refused unless it holds a velmio store's tables. A store
    of another format version is opened all the same: its reader tells the
    user to rebuild it.
    """
    name = path if name is None else name
    con, version, names = _open(path, name)
    missing = [t for t in STORE_TABLES if t not in names]
    if version in READABLE_VERSIONS and missing:
        con.close()
        raise _refuse(name, f"table{'s' * (len(missing) > 1)} {', '.join(missing)} missing")
    return con


def not_a_store(path, name=None):
    """Why the existing file `path` (named `name` in the answer) is not a
    velmio store, or None if it is one (of any format version)."""
    try:
        con = _open(path, name)[0]
    except NotAStoreError as exc:
        return str(exc)
    con.close()
    return None
