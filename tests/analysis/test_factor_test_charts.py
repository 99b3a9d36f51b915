"""Drawing and saving a factor test's result with the chart module."""

import json
import pathlib
import re
import sys
import types

import bokeh.io.state
import bokeh.plotting
import numpy as np
import pandas as pd
import pytest
from bokeh.models import Column, GridPlot

from ostrel.analysis import pemrith, plot
from ostrel.exception import InvalidArgument

INDEX = "000300.XSHG"
TITLES = ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]
KEYS = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns",
        "_quantile_turnover"]  # fmt: skip


@pytest.fixture
def result(market, source, client, monkeypatch):
    monkeypatch.setattr(plot, "velmio", types.SimpleNamespace(instruments=lambda code: None))
    return pemrith.factor_analysis(market.factor(), source, 1, "W", benchmark=INDEX)


@pytest.fixture(autouse=True)
def new_kernel(monkeypatch):
    """Each test draws as the first report of a kernel: no BokehJS loaded yet."""
    monkeypatch.setattr(pemrith, "_bokehjs_loaded", None)


@pytest.fixture
def shown(monkeypatch):
    """Records what is shown instead of opening a browser; writes files as show would."""
    calls = []
    real = bokeh.plotting.show

    def show(obj, browser=None, **kwargs):
        calls.append((obj, browser))
        if browser == "none":
            real(obj, browser="none")

    monkeypatch.setattr(bokeh.plotting, "show", show)
    return calls


def titles_in(path):
    """The chart titles of a saved page, from the document's JSON."""
    html = path.read_text(encoding="utf-8")
    docs = re.findall(r'<script type="application/json" id="[^"]+">\s*(.*?)\s*</script>', html, re.S)
    assert len(docs) == 1
    text = json.dumps(json.loads(docs[0]), ensure_ascii=False)
    return [t for t in TITLES if f'"text": "{t}"' in text]


def test_split_save_writes_one_page_per_chart(result, shown, tmp_path):
    assert result.save_figs(to=str(tmp_path / "result.html")) is None
    for key, title in zip(KEYS, TITLES):
        assert titles_in(tmp_path / f"result{key}.html") == [title]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"result{k}.html" for k in KEYS)
    assert [b for _, b in shown] == ["none"] * 5


@pytest.mark.parametrize("mode", ["column", "grid"])
def test_one_page_for_a_layout(result, shown, tmp_path, mode):
    pemrith.save_analysis_figs(result, mode, str(tmp_path / "report"))
    assert titles_in(tmp_path / "report.html") == TITLES
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]


@pytest.mark.parametrize(
    "to, mode, names",
    [
        ("a.HTML", "column", ["a.HTML.html"]),
        ("a.html.html", "column", ["a.html.html"]),
        ("a.html.html", "split", [f"a.html{k}.html" for k in KEYS]),
        ("", "grid", [".html"]),
    ],
)
def test_file_names(result, shown, tmp_path, monkeypatch, to, mode, names):
    monkeypatch.chdir(tmp_path)
    pemrith.save_analysis_figs(result, mode=mode, to=to)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(names)


@pytest.mark.parametrize(
    "to, mode, names",
    [
        (lambda d: d / "report.html", "column", ["report.html"]),
        (lambda d: d / "report", "split", [f"report{k}.html" for k in KEYS]),
        (lambda d: pathlib.PurePath(d / "report.html"), "grid", ["report.html"]),
        (lambda d: bytes(d / "report.html"), "grid", ["report.html"]),
    ],
    ids=["path", "path-split", "pure-path", "bytes"],
)
def test_saving_to_a_path(result, shown, tmp_path, to, mode, names):
    # Mended: a pathlib.Path failed inside re.sub ("expected string or bytes-like object").
    result.save_figs(mode=mode, to=to(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(names)
    assert [titles_in(tmp_path / name) for name in names] == ([[t] for t in TITLES] if mode == "split" else [TITLES])


def test_saving_opens_the_browser_unless_silent(result, shown, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    result.save_figs(silent=False)
    assert [b for _, b in shown] == [None] * 5
    shown.clear()
    result.save_figs(mode="column", silent=False)
    assert [b for _, b in shown] == [None]


@pytest.mark.parametrize(
    "mode, kwargs, layout, options",
    [
        ("column", {}, Column, {"sizing_mode": "stretch_both"}),
        ("column", {"sizing_mode": "fixed"}, Column, {"sizing_mode": "fixed"}),
        ("grid", {}, GridPlot, {"sizing_mode": "stretch_both", "ncols": 2}),
        ("grid", {"ncols": 3}, GridPlot, {"sizing_mode": "stretch_both", "ncols": 3}),
        ("grid", {"ncols": np.int64(3)}, GridPlot, {"sizing_mode": "stretch_both", "ncols": 3}),
    ],
)
def test_drawing_layouts(result, shown, mode, kwargs, layout, options):
    result.draw(mode, **kwargs)
    (obj, browser), = shown
    assert isinstance(obj, layout) and browser is None
    assert obj.sizing_mode == options["sizing_mode"]
    if layout is GridPlot:
        columns = {col for _, _, col in obj.children}
        assert len(columns) == options["ncols"]
        assert [c[0].title.text for c in sorted(obj.children, key=lambda c: (c[1], c[2]))] == TITLES
    else:
        assert [c.title.text for c in obj.children] == TITLES


def test_drawing_one_by_one_in_a_notebook(result, shown, monkeypatch):
    notebook = []
    monkeypatch.setattr("bokeh.io.output_notebook", lambda **kwargs: notebook.append(kwargs))
    result.show(mode="split", sizing_mode="fixed")
    assert [obj.title.text for obj, _ in shown] == TITLES and notebook == []
    monkeypatch.setattr(pemrith, "USE_JUPYTER_NOTEBOOK", True)
    shown.clear()
    result.show("split")
    assert len(notebook) == 1


def script_sources(page):
    return re.findall(r"<script\b[^>]*\bsrc=[\"']?([^\"' >]+)", page.read_text(encoding="utf-8"))


@pytest.mark.parametrize("mode", ["split", "column", "grid"])
def test_saved_pages_carry_bokehjs_inline(result, shown, tmp_path, monkeypatch, mode):
    # A report opens offline and loads no third-party script.
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    result.save_figs(mode=mode, to=str(tmp_path / "report"))
    pages = list(tmp_path.iterdir())
    assert len(pages) == (5 if mode == "split" else 1)
    for page in pages:
        assert script_sources(page) == []
        assert "/* BEGIN bokeh.min.js */" in page.read_text(encoding="utf-8")


def test_bokehs_own_resources_setting_wins(result, shown, tmp_path, monkeypatch):
    monkeypatch.setenv("BOKEH_RESOURCES", "cdn")
    result.save_figs(mode="grid", to=str(tmp_path / "report"))
    sources = script_sources(tmp_path / "report.html")
    assert sources and all(src.startswith("https://cdn.bokeh.org/") for src in sources)


@pytest.mark.parametrize("setting, mode", [(None, "inline"), ("cdn", "cdn")])
def test_a_notebook_loads_bokehjs_inline_unless_told_otherwise(result, shown, monkeypatch, setting,
                                                               mode):
    if setting is None:
        monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    else:
        monkeypatch.setenv("BOKEH_RESOURCES", setting)
    notebook = []
    monkeypatch.setattr("bokeh.io.output_notebook", lambda **kwargs: notebook.append(kwargs))
    monkeypatch.setattr(pemrith, "USE_JUPYTER_NOTEBOOK", True)
    result.show()
    (options,) = notebook
    assert options["resources"].mode == mode


@pytest.mark.parametrize("mode, pages", [
    ("column", ["script.html"]),
    ("grid", ["script.html"]),
    # One page per chart, named as save_figs names them: under one name the
    # five charts overwrote each other, the last one kept.
    ("split", [f"script{k}.html" for k in KEYS]),
])  # fmt: skip
@pytest.mark.parametrize("setting", [None, "cdn"])
def test_drawing_outside_a_notebook_writes_the_saved_page(result, tmp_path, monkeypatch, mode, pages, setting):
    # Mended: bokeh wrote the page beside the script taking BokehJS from the
    # web, blank offline; now it is the page save_figs writes, under bokeh's
    # name for it, unless BOKEH_RESOURCES says otherwise.
    if setting is None:
        monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    else:
        monkeypatch.setenv("BOKEH_RESOURCES", setting)
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    monkeypatch.setattr("bokeh.io.util.default_filename", lambda ext: str(tmp_path / f"script.{ext}"))
    result.show(mode)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(pages)
    for page, titles in zip(pages, [[t] for t in TITLES] if mode == "split" else [TITLES]):
        assert titles_in(tmp_path / page) == titles
        sources = script_sources(tmp_path / page)
        if setting is None:
            assert sources == [] and "/* BEGIN bokeh.min.js */" in (tmp_path / page).read_text(encoding="utf-8")
        else:
            assert sources and all(src.startswith("https://cdn.bokeh.org/") for src in sources)


class Kernel:
    """IPython's shell in a kernel, as a draw asks it for the request it runs:
    the cell, the cells deleted since the last request and the request's id."""

    def __init__(self):
        self.parent = {}
        self.kernel = self

    def get_parent(self, channel):
        assert channel == "shell"
        return self.parent

    def run(self, cell, request, deleted=()):
        self.parent = {"header": {"msg_id": request}, "metadata": {"deletedCells": list(deleted)}}
        if cell is not None:
            self.parent["metadata"]["cellId"] = cell


# Reports drawn in one kernel, each (cell, request, cells deleted, BokehJS
# resources setting), and whether the draw loads BokehJS into the page.
LOADS = {
    "two-cells": [("A", 1, [], None, True), ("B", 2, [], None, False)],
    "one-cell-twice": [("A", 1, [], None, True), ("A", 1, [], None, False)],
    # Running the loader's cell again replaces its output, the loader with it.
    "loader-cell-again": [("A", 1, [], None, True), ("B", 2, [], None, False), ("A", 3, [], None, True),
                          ("B", 4, [], None, False)],
    "loader-cell-deleted": [("A", 1, [], None, True), ("B", 2, ["A"], None, True), ("C", 3, [], None, False)],
    # A front-end that does not name its cells: once per kernel.
    "no-cell-ids": [(None, 1, [], None, True), (None, 2, [], None, False), (None, 1, [], None, False)],
    "other-resources": [("A", 1, [], None, True), ("B", 2, [], "cdn", True), ("C", 3, [], "cdn", False)],
}  # fmt: skip


@pytest.mark.parametrize("draws", list(LOADS.values()), ids=list(LOADS))
def test_a_notebook_loads_bokehjs_once_per_kernel(result, shown, monkeypatch, draws):
    # Mended: every report loaded BokehJS again, 7.8 MB more in the saved notebook.
    kernel = Kernel()
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(get_ipython=lambda: kernel))
    monkeypatch.setattr(pemrith, "USE_JUPYTER_NOTEBOOK", True)
    loads = []

    def output_notebook(resources):
        # Records the load; sends the shows to the notebook, as bokeh's does.
        loads.append(resources.mode)
        bokeh.io.state.curstate().output_notebook()

    monkeypatch.setattr("bokeh.io.output_notebook", output_notebook)
    for cell, request, deleted, setting, load in draws:
        if setting is None:
            monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
        else:
            monkeypatch.setenv("BOKEH_RESOURCES", setting)
        kernel.run(cell, request, deleted)
        before, count = list(loads), len(shown)
        result.show()
        assert loads == before + ([setting or "inline"] if load else []), (cell, request)
        # Every report goes to the notebook, loaded or not.
        assert bokeh.io.state.curstate().notebook and len(shown) == count + 1


def test_drawing_relabels_the_record_in_place(result, shown):
    result.show("split")
    assert all(isinstance(label, str) for label in result.quantile_factor_returns.index)
    assert all(isinstance(label, str) for label in result.quantile_turnover.index)
    result.show("split")  # a second draw works on the changed record
    assert len(shown) == 10


def test_drawing_leaves_text_row_labels_as_they_are(result, shown, tmp_path):
    # The tags are text already: drawing and saving keep the very same index
    # (no change of type under the reader's feet).
    frames = [result.quantile_factor_returns, result.quantile_turnover]
    before = [frame.index for frame in frames]
    result.show("split")
    result.save_figs(to=str(tmp_path / "result"))
    assert [frame.index for frame in frames] == before
    assert all(frame.index is index for frame, index in zip(frames, before))
    assert all(index.dtype == object for index in before)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: r.show("Split"), "Invalid mode Split, support [split/column/grid] only."),
        (lambda r: r.save_figs(mode="x", filetype="pdf"), "Invalid mode x, support [split/column/grid] only."),
        (lambda r: r.save_figs(filetype="HTML"), "Invalid filetype HTML, support [html] only."),
        # Mended: None failed inside re.sub, with a TypeError naming no argument.
        (lambda r: r.save_figs(to=None), "Invalid to None, support a file name (text or a path) only."),
        (lambda r: r.save_figs(mode="grid", to=5), "Invalid to 5, support a file name (text or a path) only."),
        # Mended: bokeh raised "'figure' object is not iterable" for 0, and laid
        # -1 columns out as an empty page, every chart lost.
        (lambda r: r.save_figs(mode="grid", ncols=0), "Invalid ncols 0, support a whole number >= 1 only."),
        (lambda r: r.show("grid", ncols=0), "Invalid ncols 0, support a whole number >= 1 only."),
        (lambda r: r.show("grid", ncols=-1), "Invalid ncols -1, support a whole number >= 1 only."),
        (lambda r: r.save_figs(mode="grid", ncols=2.0), "Invalid ncols 2.0, support a whole number >= 1 only."),
        (lambda r: r.show("grid", ncols="2"), "Invalid ncols '2', support a whole number >= 1 only."),
        (lambda r: r.show("grid", ncols=True), "Invalid ncols True, support a whole number >= 1 only."),
        (lambda r: r.show("grid", ncols=None), "Invalid ncols None, support a whole number >= 1 only."),
    ],
)  # fmt: skip
def test_refused_modes_and_file_types(result, shown, tmp_path, monkeypatch, call, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(InvalidArgument) as raised:
        call(result)
    assert str(raised.value) == message
    assert shown == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("quantile", [20, 30])
def test_a_test_of_many_groups_saves_its_report(market, source, client, shown, tmp_path, monkeypatch, quantile):
    # Mended: 20 groups and the benchmark, or 30 groups, raised IndexError in
    # the quantile charts, so nothing was saved.  The market is the tests'
    # small one with enough stocks to cut 30 groups.
    wide = type(market)(stocks=120)
    monkeypatch.setattr(pemrith, "velmio", type(client)(wide))
    monkeypatch.setattr(plot, "velmio", types.SimpleNamespace(instruments=lambda code: None))
    got = pemrith.factor_analysis(wide.factor(), type(source)(wide), 1, "W", quantile=quantile, benchmark=INDEX)
    assert len(got.quantile_factor_returns) == quantile
    got.save_figs(mode="grid", to=tmp_path / "report")
    assert titles_in(tmp_path / "report.html") == TITLES
    returns, turnover = shown[0][0].children[3][0], shown[0][0].children[4][0]
    assert len(returns.renderers) == quantile + 1 and len(turnover.renderers) == quantile


def test_a_record_without_benchmark_draws(market, source, client, shown):
    got = pemrith.factor_analysis(market.factor(), source, 1, "W")
    got.show("column")
    assert len(shown) == 1
    assert isinstance(got.quantile_factor_returns, pd.DataFrame)
