"""Instrument codes may come in any sized sequence of texts: a list, a tuple, a
numpy array, a pandas Series or Index of any string dtype, pandas' own arrays
(a Series' `.values` or `.array`), the stock list's own column or a factor
table's columns.  Every entry that takes codes (the
engine, the notebook, the factor test's table, the analysis data source,
velmio) gives for each the same result as for a list, codes as plain str
labels in the caller's order.

Some containers hand out a new item at each step of an iteration and free it
at the next, which once crashed the interpreter: each container runs in a
child process, so that a crash fails its test, naming the entry, and the run
goes on.  The child is code_containers_child.py."""

import json
import pathlib
import subprocess
import sys

import pytest

CHILD = pathlib.Path(__file__).with_name("code_containers_child.py")
CONTAINERS = [
    "tuple", "numpy str", "numpy object", "Series object", "Series str",
    "Series string[pyarrow]", "Index object", "Index str", "Index string[pyarrow]",
    "Series str .values", "Series object .array", "Series string[python] .array",
    "Series string Arrow .array",
    "stock-list column", "factor table columns",
]


def run_child(store, container, reference, hang_limit):
    """{entry: None when its result matched, else what differed}, or a failure
    naming the entry a crash happened in."""
    child = subprocess.run([sys.executable, str(CHILD), str(store), container, str(reference)],
                           capture_output=True, text=True, timeout=hang_limit(30), cwd="/")
    lines = [json.loads(line[3:]) for line in child.stdout.splitlines() if line.startswith("@@ ")]
    begun = [line["begin"] for line in lines if "begin" in line]
    ended = {line["end"]: line["error"] for line in lines if "end" in line}
    if child.returncode != 0:
        running = [name for name in begun if name not in ended]
        where = f"in {running[0]!r}" if running else "outside the entries"
        pytest.fail(f"codes as a {container}: the child ended with code {child.returncode} "
                    f"{where}\n{child.stderr[-4000:]}")
    return ended


@pytest.fixture(scope="module")
def reference(sample_store, tmp_path_factory, hang_limit):
    """Every entry's result for the codes as a list."""
    path = tmp_path_factory.mktemp("code_containers") / "list.pickle"
    ended = run_child(sample_store, "list", path, hang_limit)
    failed = {name: error for name, error in ended.items() if error}
    assert not failed, failed
    assert len(ended) > 30
    return path


@pytest.mark.parametrize("container", CONTAINERS)
def test_codes_in_any_container_give_what_a_list_gives(sample_store, reference, container,
                                                      hang_limit):
    ended = run_child(sample_store, container, reference, hang_limit)
    failed = {name: error for name, error in ended.items() if error}
    assert not failed, "\n".join(f"{name}: {error}" for name, error in failed.items())
    assert len(ended) > 30
