"""The example notebook runs from top to bottom in a Jupyter kernel of this
environment, on the default sample market, and is committed without outputs."""

import json
import pathlib
import re
import sys

import nbformat
import pytest
from jupyter_client.kernelspec import KernelSpecManager
from jupyter_client.manager import AsyncKernelManager
from nbclient import NotebookClient

NOTEBOOK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "factor_test.ipynb"


@pytest.fixture
def kernel(tmp_path, monkeypatch):
    """A kernel manager for this interpreter's ipykernel, from a kernel spec in
    a temporary folder; Jupyter's and IPython's own folders point there too, so
    the user's Jupyter set-up is neither read nor written."""
    for name in ("JUPYTER_CONFIG_DIR", "JUPYTER_DATA_DIR", "JUPYTER_RUNTIME_DIR", "IPYTHONDIR"):
        monkeypatch.setenv(name, str(tmp_path / name.lower()))
    monkeypatch.setenv("JUPYTER_PLATFORM_DIRS", "1")
    spec = tmp_path / "kernels" / "ostrel"
    spec.mkdir(parents=True)
    (spec / "kernel.json").write_text(json.dumps({
        "argv": [sys.executable, "-m", "ipykernel_launcher", "-f", "{connection_file}"],
        "display_name": "ostrel", "language": "python",
    }))  # fmt: skip
    specs = KernelSpecManager(kernel_dirs=[str(tmp_path / "kernels")])
    return AsyncKernelManager(kernel_name="ostrel", kernel_spec_manager=specs)


def test_the_committed_notebook_has_no_outputs():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(nb)
    code = [cell for cell in nb.cells if cell.cell_type == "code"]
    assert code and all(not c.outputs and c.execution_count is None for c in code)


def test_the_notebook_runs_without_an_error(kernel, tmp_path):
    nb = nbformat.read(NOTEBOOK, as_version=4)
    workdir = tmp_path / "work"  # the kernel's folder; the checkout's ostrel/ must not shadow the package
    workdir.mkdir()
    # Raises CellExecutionError, naming the cell, when any cell raises.
    NotebookClient(nb, km=kernel, timeout=600, resources={"metadata": {"path": str(workdir)}}).execute()
    outputs = [o for cell in nb.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    # The charts were drawn inline, with BokehJS carried by the notebook
    # itself: nothing is loaded from elsewhere, so they show offline.
    assert any("application/vnd.bokehjs_exec.v0+json" in o.get("data", {}) for o in outputs)
    loaders = [o.data["application/javascript"] for o in outputs
               if "application/vnd.bokehjs_load.v0+json" in o.get("data", {})]  # fmt: skip
    assert loaders and all(re.search(r"const js_urls = \[\]", js) for js in loaders)
    assert all("/* BEGIN bokeh.min.js */" in js for js in loaders)


def test_the_notebook_names_the_kernel_the_readme_registers():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    readme = (NOTEBOOK.parents[1] / "README.md").read_text(encoding="utf-8")
    name = re.search(r"ipykernel install --user --name (\S+?)`", readme).group(1)
    assert nb.metadata.kernelspec.name == name
