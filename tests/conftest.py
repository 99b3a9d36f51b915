import math
import os
import signal

import pytest

# The tests of Ctrl-C send SIGINT to child processes.  A run started where
# SIGINT is ignored (in the background of a shell without job control, or
# under nohup) hands that on to every child: Python then installs no handler
# of its own, and the children would go on as if Ctrl-C had never come.  The
# suite takes SIGINT as Python does at start-up, and so do its children.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Under `make sanitize`: the extension modules built with ASan and UBSan.
SANITIZED = os.environ.get("OSTREL_SANITIZED") == "1"

# ------------------------------------------------------------- parallel runs
# `make test` runs the tests in worker processes (pytest-xdist's `-n auto`),
# after the tests marked `serial` have run alone.  Each worker builds the
# session- and module-scoped fixtures of the tests it runs.

# What one worker may come to hold: an ASan worker grows to some 2 GB, with
# the interpreters its tests start beside it.
WORKER_MEMORY = 1 << 30
SANITIZED_WORKER_MEMORY = 5 << 29


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per CPU this process may run on (its affinity,
    which a CI runner or `taskset` narrows; pytest-xdist itself would count
    the machine's), fewer where the memory available would not hold them."""
    from velmio._storefile import _usable_cpus

    workers = _usable_cpus()
    try:
        with open("/proc/meminfo") as meminfo:
            available = next(int(line.split()[1]) << 10 for line in meminfo
                             if line.startswith("MemAvailable:"))
    except (OSError, StopIteration):
        return workers
    return max(1, min(workers, available // (SANITIZED_WORKER_MEMORY if SANITIZED else WORKER_MEMORY)))


# ------------------------------------------------------------- hang limits
# A time limit in a test only guards against a hang (a child process that
# never ends, a page that never draws): it must never end an honest run, on a
# slow build or a busy machine.  Every such limit is `hang_limit(seconds)`,
# `seconds` being the longest the wait takes on an idle machine in the normal
# build.  (Fixed limits failed once: CI's sanitized suite, run beside other
# builds at a load of 30 to 50 on 8 CPUs, took over 240 s for children that
# take under 10 s in the normal build.)

# How many times slower the sanitized build runs (the deepest expressions'
# children some 6 times): instrumented code, and every Python object
# allocated through ASan's malloc.
SANITIZED_SLOWDOWN = 8
# Far above an honest run: the load may rise after the limit is set, and a
# limit costs time only when something does hang.  (With it no limit is below
# the fixed one it replaced: the demo's 60 s give 1200 s, where it had 900 s.)
HANG_MARGIN = 20


def _crowding():
    """How many runnable threads share each CPU this process may use (at
    least 1): the machine's load average, the largest of the three (other
    builds' load comes and goes, and the last minute may have been a lull),
    or the suite's own workers if they are more."""
    from velmio._storefile import _usable_cpus

    busy = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    try:
        busy = max(busy, *os.getloadavg())
    except (AttributeError, OSError):  # no load average on Windows
        pass
    return max(1.0, busy / _usable_cpus())


def _slowness():
    """How many times longer than on an idle machine in the normal build a
    wait takes in this run, as it is at the time of asking."""
    return (SANITIZED_SLOWDOWN if SANITIZED else 1) * _crowding()


def _hang_limit(seconds):
    return math.ceil(seconds * HANG_MARGIN * _slowness())


@pytest.fixture(scope="session")
def hang_limit():
    """`hang_limit(seconds)`: the limit, in whole seconds, for a wait that only
    guards against a hang and takes at most `seconds` on an idle machine in
    the normal build; sized for this run as it is at the time of asking (the
    build, and how busy the machine is)."""
    return _hang_limit


@pytest.fixture(scope="session")
def slowness():
    """`slowness()`: how many times longer than on an idle machine in the
    normal build a wait takes in this run (the build, and how busy the
    machine is), for a bound that tells one outcome from another by time."""
    return _slowness


@pytest.fixture(scope="session")
def default_sample_market(tmp_path_factory):
    """Path of the default sample market, the one velmio reads when no store
    is chosen, in the user's cache folder.  Built there when missing, by one
    worker of the run while the others wait for it, rather than by every
    worker and test child that reads it first."""
    import fcntl

    from velmio import _store, sample

    path = _store.default_store_path()
    # The parent of a worker's temporary folder is the whole run's.
    with open(tmp_path_factory.getbasetemp().parent / "default-sample-market.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not path.exists():
            sample.build(path)
    return path


# A small sample market, built once per test session; tests that read market
# data take `velmio_store` (which also points velmio at it) or `sample_store`
# (the path only).
SAMPLE_STORE_ARGS = dict(stocks=40, start="2019-01-01", end="2020-12-31", seed=7)


@pytest.fixture(scope="session")
def sample_store(tmp_path_factory):
    """Path of a small sample-market store (40 stocks, 2019-2020)."""
    from velmio import sample

    path = tmp_path_factory.mktemp("velmio") / "sample.duckdb"
    sample.build(path, **SAMPLE_STORE_ARGS)
    return path


@pytest.fixture(scope="session")
def velmio_store(sample_store):
    """Points velmio at the small sample store for the session; yields its path."""
    import velmio

    previous = velmio.set_store(sample_store)
    yield sample_store
    velmio.set_store(previous)


@pytest.fixture(scope="session")
def executed_example(tmp_path_factory, default_sample_market, hang_limit):
    """The example notebook executed in a Jupyter kernel of this interpreter,
    then executed again after a restart of that kernel: the two notebooks, as
    a user saves them after each run.  The kernel spec and Jupyter's and
    IPython's folders are in a temporary folder, so the user's Jupyter set-up
    is neither read nor written; the kernel runs in a folder of its own, so
    the checkout's ostrel/ does not shadow the package."""
    import copy
    import json
    import pathlib
    import sys

    import nbformat
    from jupyter_client.kernelspec import KernelSpecManager
    from jupyter_client.manager import AsyncKernelManager
    from jupyter_client.utils import run_sync
    from nbclient import NotebookClient

    notebook = pathlib.Path(__file__).resolve().parents[1] / "examples" / "factor_test.ipynb"
    folder = tmp_path_factory.mktemp("jupyter")
    with pytest.MonkeyPatch.context() as env:
        for name in ("JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR", "IPYTHONDIR"):
            env.setenv(name, str(folder / name.lower()))
        env.setenv("JUPYTER_PLATFORM_DIRS", "1")
        spec = folder / "kernels" / "ostrel"
        spec.mkdir(parents=True)
        (spec / "kernel.json").write_text(json.dumps({
            "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
            "display_name": "ostrel", "language": "python",
        }))  # fmt: skip
        kernel = AsyncKernelManager(kernel_name="ostrel", kernel_spec_manager=KernelSpecManager(
            kernel_dirs=[str(folder / "kernels")]))  # fmt: skip
        workdir = folder / "work"
        workdir.mkdir()
        nb = nbformat.read(notebook, as_version=4)
        client = NotebookClient(nb, km=kernel, timeout=hang_limit(30),  # for each cell
                                resources={"metadata": {"path": str(workdir)}})
        try:
            # Each run raises CellExecutionError, naming the cell, when a cell raises.
            client.execute()
            first = copy.deepcopy(nb)
            run_sync(kernel.restart_kernel)(now=True)
            client.execute()
        finally:
            if run_sync(kernel.is_alive)():
                run_sync(kernel.shutdown_kernel)(now=True)
    return first, nb


# An import that replaces the store while it is read: two markets of the same
# stocks over the same dates, told apart by their seed, written in turn to one
# store file.
TWO_MARKETS_ARGS = dict(stocks=16, start="2019-01-01", end="2019-12-31")


@pytest.fixture(scope="session")
def two_markets():
    """The tables of the two markets."""
    from velmio import sample

    args = TWO_MARKETS_ARGS
    return [sample.generate(args["stocks"], args["start"], args["end"], seed)[0] for seed in (1, 2)]


@pytest.fixture
def replace_store(two_markets, tmp_path):
    """`replace(i)` writes market i to the store velmio reads, as an import
    does; market 0 is there to begin with."""
    import velmio
    from velmio._writer import write_store

    path = tmp_path / "market.duckdb"

    def replace(i):
        write_store(path, two_markets[i])

    replace(0)
    previous = velmio.set_store(path)
    yield replace
    velmio.set_store(previous)


@pytest.fixture
def open_stores(replace_store):
    """`open_stores()`: the stores of the market's path that velmio holds open."""
    import velmio
    from velmio import _store

    return lambda: [s for s in _store._open_stores if not s._closed and s.path == velmio.store_path()]


@pytest.fixture
def race_imports(replace_store):
    """`race_imports(runs, imports)`: each of `runs` (name -> call) called back
    to back on a thread of its own while `imports` imports replace the store,
    market 1, 0, 1, ... in turn; each import waits for a call to have begun on
    the store it replaces, so every replacement falls on calls in flight.
    Returns each run's answers (name -> list)."""
    import concurrent.futures
    import threading

    def race(runs, imports):
        began = threading.Semaphore(0)
        done = threading.Event()

        def calls(run):
            answers = []
            try:
                while not done.is_set():
                    began.release()
                    answers.append(run())
            except BaseException:
                done.set()
                began.release()  # the imports stop too
                raise
            return answers

        def replace():
            try:
                for i in range(imports):
                    began.acquire()
                    if done.is_set():
                        return
                    replace_store((i + 1) % 2)
            finally:
                done.set()

        with concurrent.futures.ThreadPoolExecutor(len(runs) + 1) as pool:
            runners = {name: pool.submit(calls, run) for name, run in runs.items()}
            pool.submit(replace).result()
            return {name: runner.result() for name, runner in runners.items()}

    return race


@pytest.fixture
def ctrl_c_at(monkeypatch):
    """`ctrl_c_at(places, store)`: Ctrl-C made to land once at each of
    `places` in turn, on the test's thread, while `with armed():` holds;
    `landed()` tells whether each did. A place is a function of velmio's
    store module ("end_run", "_Store.release"), at whose entry the
    KeyboardInterrupt is raised, as CPython runs a pending Ctrl-C handler
    as a Python function begins (one such place at most); or "lock", while
    `store.release` waits for the store's lock."""
    import contextlib
    import sys

    from velmio import _store

    class AtEntry:
        """A trace that raises KeyboardInterrupt as `code` is entered
        (raising ends the trace)."""

        def __init__(self, code):
            self.code, self.left = code, 1

        def __call__(self, frame, event, arg):
            if event == "call" and frame.f_code is self.code:
                self.left = 0
                raise KeyboardInterrupt
            return None

    class LockCutInRelease:
        def __init__(self, lock):
            self.lock, self.left = lock, 1

        def __enter__(self):
            if self.left and sys._getframe(1).f_code is _store._Store.release.__code__:
                self.left = 0
                raise KeyboardInterrupt
            return self.lock.__enter__()

        def __exit__(self, *exc):
            return self.lock.__exit__(*exc)

        def __getattr__(self, name):  # the rest of the lock's methods
            return getattr(self.lock, name)

    def at(places, store):
        landings = []
        for place in places:
            if place == "lock":
                monkeypatch.setattr(store, "_lock", LockCutInRelease(store._lock))
                landings.append(store._lock)
            else:
                owner, _, name = place.rpartition(".")
                function = getattr(getattr(_store, owner) if owner else _store, name)
                landings.append(AtEntry(function.__code__))
        trace = next((t for t in landings if isinstance(t, AtEntry)), None)

        @contextlib.contextmanager
        def armed():
            previous = sys.gettrace()
            sys.settrace(trace)
            try:
                yield
            finally:
                sys.settrace(previous)

        return armed, lambda: [t.left == 0 for t in landings]

    return at
