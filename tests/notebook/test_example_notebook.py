"""The example notebook runs from top to bottom in a Jupyter kernel of this
environment, on the default sample market, and again after a restart of the
kernel; it is committed without outputs, and executed it carries BokehJS once."""

import pathlib
import re

import nbformat
import pytest

NOTEBOOK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "factor_test.ipynb"


def test_the_committed_notebook_has_no_outputs():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    nbformat.validate(nb)
    code = [cell for cell in nb.cells if cell.cell_type == "code"]
    assert code and all(not c.outputs and c.execution_count is None for c in code)


@pytest.mark.parametrize("run", ["first", "after a kernel restart"])
def test_the_notebook_runs_without_an_error(executed_example, run):
    nb = executed_example[0 if run == "first" else 1]
    outputs = [o for cell in nb.cells if cell.cell_type == "code" for o in cell.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    # The charts were drawn inline, with BokehJS carried by the notebook
    # itself: nothing is loaded from elsewhere, so they show offline.
    assert any("application/vnd.bokehjs_exec.v0+json" in o.get("data", {}) for o in outputs)
    loaders = [o.data["application/javascript"] for o in outputs
               if "application/vnd.bokehjs_load.v0+json" in o.get("data", {})]  # fmt: skip
    assert loaders and all(re.search(r"const js_urls = \[\]", js) for js in loaders)
    assert all("/* BEGIN bokeh.min.js */" in js for js in loaders)


@pytest.mark.parametrize("run", ["first", "after a kernel restart"])
def test_the_notebook_carries_bokehjs_once(executed_example, run):
    # Mended: each report loaded BokehJS again (3.9 MB, in two copies), so
    # the executed notebook with its two reports weighed 16 MB.  The first
    # report of a kernel loads it, in its own cell; later ones use that copy.
    nb = executed_example[0 if run == "first" else 1]

    def cells_with(kind):
        return [cell.source for cell in nb.cells if cell.cell_type == "code"
                and any(kind in o.get("data", {}) for o in cell.outputs)]  # fmt: skip

    reports = ["signal.show()", 'noise_test.show(mode="grid", ncols=2)']
    assert cells_with("application/vnd.bokehjs_exec.v0+json") == reports
    assert cells_with("application/vnd.bokehjs_load.v0+json") == reports[:1]
    # The loader's two copies (for the classic notebook and for JupyterLab), nothing more.
    assert nbformat.writes(nb).count("/* BEGIN bokeh.min.js */") == 2


def test_the_notebook_names_the_kernel_the_readme_registers():
    nb = nbformat.read(NOTEBOOK, as_version=4)
    readme = (NOTEBOOK.parents[1] / "README.md").read_text(encoding="utf-8")
    name = re.search(r"ipykernel install --user --name (\S+?)`", readme).group(1)
    assert nb.metadata.kernelspec.name == name
