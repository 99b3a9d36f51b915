"""Every chart drawn by a real browser, offline: headless Chromium with every
request off this machine blocked.  The factor report is opened as users get
it, the pages save_figs writes (split, column and grid) and the page a
notebook display loads; each other chart as a standalone page with inline
resources.  Each must draw its canvas without a JavaScript error and load no
outside script, and hovering a glyph shows the tooltip as the chart states it.
Screenshots go to build/screenshots/ for a person to look at (Chinese labels,
bars on their names, nothing cut off)."""

import glob
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time

import bokeh.io.notebook
import pandas as pd
import pytest
from bokeh.embed import file_html
from bokeh.resources import INLINE

from ostrel.analysis import pemrith

PACKAGES = "chromium, chromium-driver and fonts-noto-cjk"
EMPTY_PAGES = {"ic_series_empty"}

# Collects uncaught errors and rejected promises from the page's first script on.
ERROR_HOOK = """
window.__errors = [];
window.addEventListener('error', (e) => window.__errors.push(String(e.message || e)));
window.addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
"""

# The page's drawn canvases: bokeh draws into canvases inside shadow roots,
# layered, so every canvas is looked at.
CANVASES = """
const canvases = [];
const walk = (root) => {
  for (const el of root.querySelectorAll('*')) {
    if (el.tagName === 'CANVAS') canvases.push(el);
    if (el.shadowRoot) walk(el.shadowRoot);
  }
};
walk(document);
return canvases.filter((c) => c.width && c.height);
"""

# Whether bokeh has finished, and the richest canvas of the page.
PAGE_STATE = """
const canvases = (() => {%s})();
let painted = 0, colours = 0;
for (const c of canvases) {
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const seen = new Set();
  let count = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] === 0) continue;
    count++;
    seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
  }
  painted = Math.max(painted, count);
  colours = Math.max(colours, seen.size);
}
const docs = window.Bokeh ? window.Bokeh.documents : [];
return {
  idle: docs.length > 0 && docs.every((d) => d.is_idle),
  canvases: canvases.length,
  painted: painted,
  colours: colours,
  errors: window.__errors || [],
};
""" % CANVASES

# Every canvas's pixels, kept in the page to compare with a later drawing.
KEEP_PIXELS = """
const canvases = (() => {%s})();
window['__kept_' + arguments[0]] = canvases.map((c) => c.getContext('2d').getImageData(0, 0, c.width, c.height).data.slice());
""" % CANVASES

# Fixes each automatic range where it stands, so that hiding glyphs leaves the
# axes as they are.
FREEZE_RANGES = """
for (const doc of Bokeh.documents)
  for (const model of doc.all_models)
    if (model.type === 'DataRange1d' && model.start != null && model.end != null) {
      const [start, end] = [model.start, model.end];
      model.start = start;
      model.end = end;
    }
"""

# Hides every model of a kind: the legends (whose swatches follow the glyphs),
# then the glyphs (bars, lines, cells, markers), leaving axes, grids and titles.
HIDE = """
for (const doc of Bokeh.documents)
  for (const model of doc.all_models)
    if (model.type === arguments[0]) model.visible = false;
"""

CHANGED_PIXELS = """
const canvases = (() => {%s})();
let changed = 0;
canvases.forEach((c, k) => {
  const now = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const kept = window['__kept_' + arguments[0]][k];
  if (!kept || kept.length !== now.length) return;
  for (let i = 0; i < now.length; i += 4)
    if (now[i] !== kept[i] || now[i + 1] !== kept[i + 1] || now[i + 2] !== kept[i + 2] || now[i + 3] !== kept[i + 3])
      changed++;
});
return changed;
""" % CANVASES


# The page position of a data point of a figure (the first figure, or the one
# with the given title): categorical values are placed by their factor.
FIGURE_POINT = """
const [title, x, y] = arguments;
let plot = null;
const walk = (view) => {
  if (plot === null && view.model.type === 'Figure' && (title === null || view.model.title.text === title))
    plot = view;
  for (const child of view.children()) walk(child);
};
for (const root of Bokeh.index) walk(root);
if (plot === null) return null;
plot.el.scrollIntoView({block: 'center'});
const at = (scale, range, v) => scale.compute(typeof v === 'string' ? range.synthetic(v) : v);
const frame = plot.frame, box = plot.canvas_view.el.getBoundingClientRect();
return [box.left + at(frame.x_scale, frame.x_range, x), box.top + at(frame.y_scale, frame.y_range, y)];
"""

# The text of every tooltip on show (bokeh keeps them in shadow roots).
TOOLTIPS = """
const texts = [];
const walk = (root) => {
  for (const el of root.querySelectorAll('*')) {
    if (el.classList && el.classList.contains('bk-Tooltip') && getComputedStyle(el).display !== 'none') {
      const content = el.shadowRoot && el.shadowRoot.querySelector('.bk-tooltip-content');
      if (content && content.innerText.trim()) texts.push(content.innerText);
    }
    if (el.shadowRoot) walk(el.shadowRoot);
  }
};
walk(document);
return texts;
"""

# Each figure's plot frame and the boxes of its legends, in canvas pixels
# (left, top, right, bottom).
LEGENDS = """
const figures = [];
const walk = (view) => {
  if (view.model.type === 'Figure') {
    const box = (b) => [b.left, b.top, b.right, b.bottom];
    const legends = [...view.renderer_views.values()].filter((r) => r.model.type === 'Legend');
    figures.push({title: view.model.title.text, frame: box(view.frame.bbox), legends: legends.map((l) => box(l.bbox))});
  }
  for (const child of view.children()) walk(child);
};
for (const root of Bokeh.index) walk(root);
return figures;
"""

# Scripts the page loads from a file of their own, as it stands in the browser.
SCRIPT_SOURCES = """
const sources = [];
const walk = (root) => {
  for (const el of root.querySelectorAll('script[src]')) sources.push(el.src);
  for (const el of root.querySelectorAll('*')) if (el.shadowRoot) walk(el.shadowRoot);
};
walk(document);
return sources;
"""

# Requests that leave this machine; Chromium refuses them all.
OUTSIDE = ["http://*", "https://*", "ws://*", "wss://*", "ftp://*"]

# The window of a laptop browser, for the report pages.
WINDOW = {"width": 1600, "height": 857, "deviceScaleFactor": 1, "mobile": False}


def has_chinese_font():
    if shutil.which("fc-list"):
        found = subprocess.run(["fc-list", ":lang=zh", "family"], capture_output=True, text=True)
        return bool(found.stdout.strip())
    return bool(glob.glob("/usr/share/fonts/**/*CJK*", recursive=True))


def missing():
    reasons = [f"no {binary} on PATH" for binary in ("chromium", "chromedriver") if not shutil.which(binary)]
    if not has_chinese_font():
        reasons.append("no font with Chinese glyphs")
    try:
        import selenium  # noqa: F401
    except ImportError:
        reasons.append("selenium is not installed")
    return reasons


@pytest.fixture(scope="module")
def browser():
    reasons = missing()
    if reasons:
        pytest.skip(
            "headless Chromium unavailable: {} (make test installs {} when run as root on Debian)".format(
                "; ".join(reasons), PACKAGES
            )
        )
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in (
        "--headless=new",
        "--no-sandbox",  # CI runs as root
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1000,720",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ERROR_HOOK})
    # Offline, as most research desks are: nothing may come from elsewhere.
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": OUTSIDE})
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def screenshots(request):
    folder = request.config.rootpath / "build" / "screenshots"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def drawn(driver, hang_limit):
    """The page's state once bokeh is idle and a canvas holds a drawing."""
    deadline = time.monotonic() + hang_limit(5)
    while True:
        state = driver.execute_script(PAGE_STATE)
        if (state["idle"] and state["colours"] > 10) or state["errors"] or time.monotonic() > deadline:
            return state
        time.sleep(0.1)


def test_chart_draws_in_the_browser(browser, build_chart, page_name, screenshots, hang_limit):
    page = screenshots / f"{page_name}.html"
    page.write_text(file_html(build_chart(page_name), INLINE, page_name), encoding="utf-8")
    browser.get(page.as_uri())
    state = drawn(browser, hang_limit)
    browser.save_screenshot(str(screenshots / f"{page_name}.png"))

    severe = [entry["message"] for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]
    assert state["errors"] == [] and severe == []
    assert state["idle"], state
    # Background, grid, glyphs and anti-aliased text: a drawn chart holds many
    # colours, a blank or background-only canvas one or two.
    assert state["canvases"] > 0 and state["painted"] > 0
    assert state["colours"] > 10, state

    # The data itself was drawn: hiding the glyphs changes the picture.
    # (An empty or all-NaN chart changes about 1500 pixels: lines that span the
    # whole canvas; a chart's own glyphs change tens of thousands.)
    if page_name not in EMPTY_PAGES:
        browser.execute_script(FREEZE_RANGES)
        hide(browser, "Legend", hang_limit)
        assert hide(browser, "GlyphRenderer", hang_limit) >= 5000


def hide(driver, kind, hang_limit):
    """Hides the page's models of one kind; the pixels that changed once drawing has stopped."""
    timeout = hang_limit(1.5)
    driver.execute_script(KEEP_PIXELS, "start")
    driver.execute_script(HIDE, kind)
    start = time.monotonic()
    while True:
        driver.execute_script(KEEP_PIXELS, "last")
        time.sleep(0.1)
        still = driver.execute_script(CHANGED_PIXELS, "last") == 0
        waited = time.monotonic() - start
        # Half a second at least: a repaint waits for the next animation frame.
        if (still and waited > 0.5 and driver.execute_script(PAGE_STATE)["idle"]) or waited > timeout:
            return driver.execute_script(CHANGED_PIXELS, "start")


# ----------------------------------------------------------------- the report as users get it


def outside_scripts(html):
    """`<script src>` of a page that point anywhere but beside the page."""
    sources = re.findall(r"<script\b[^>]*\bsrc\s*=\s*[\"']?([^\"' >]+)", html, re.I)
    return [src for src in sources if re.match(r"^([a-z][a-z0-9+.-]*:|//)", src, re.I)]


def outside_requests(driver):
    """Requests the browser made (or tried) since the last call, off this machine."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return [url for url in urls if not url.startswith(("file:", "data:", "blob:", "about:"))]


def open_offline(driver, page, screenshot, hang_limit):
    """Opens a page as it was written; its state once drawn, and what it asked of the outside."""
    html = page.read_text(encoding="utf-8")
    driver.get_log("performance")
    driver.get(page.as_uri())
    state = drawn(driver, hang_limit)
    driver.save_screenshot(str(screenshot))
    severe = [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    return state, severe, outside_scripts(html) + driver.execute_script(SCRIPT_SOURCES), outside_requests(driver)


def assert_drawn_offline(driver, page, screenshot, hang_limit):
    state, severe, scripts, requests = open_offline(driver, page, screenshot, hang_limit)
    assert scripts == [] and requests == [], (page.name, scripts, requests)
    assert state["errors"] == [] and severe == [], page.name
    assert state["idle"] and state["canvases"] > 0 and state["colours"] > 10, (page.name, state)


def assert_legends_fit(driver):
    """Every legend of the page stands wholly inside its plot's frame."""
    figures = driver.execute_script(LEGENDS)
    for fig in figures:
        (left, top, right, bottom) = fig["frame"]
        for legend in fig["legends"]:
            assert left <= legend[0] and top <= legend[1] and legend[2] <= right and legend[3] <= bottom, fig
    return figures


def timestamp_ms(date):
    """A date as bokeh's date axis places it."""
    return pd.Timestamp(date).timestamp() * 1000


def tooltips_at(driver, title, x, y, timeout):
    """Moves the mouse onto (x, y) of a figure; each tooltip shown, as {label: text}."""
    point = driver.execute_script(FIGURE_POINT, title, x, y)
    assert point is not None, f"no figure titled {title}"
    driver.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": 1, "y": 1})
    driver.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": point[0], "y": point[1]})
    deadline = time.monotonic() + timeout
    while not (texts := driver.execute_script(TOOLTIPS)) and time.monotonic() < deadline:
        time.sleep(0.1)
    shown = []
    for text in texts:
        pairs = (re.match(r"^(.*?):\s+(.*)$", line.strip()) for line in text.splitlines() if line.strip())
        shown.append({m.group(1): m.group(2) for m in pairs if m})
    return shown


class Number:
    """A number as a tooltip shows it: exactly `decimals` decimals, rounded
    from `value` (numeral.js may round a last half or a negative zero its own way)."""

    def __init__(self, value, decimals):
        self.value, self.decimals = float(value), decimals

    def matches(self, text):
        if not re.fullmatch(r"-?\d+\.\d{%d}" % self.decimals, text):
            return False
        return abs(float(text) - self.value) <= 0.5 * 10.0**-self.decimals + 1e-12

    def __repr__(self):
        return f"{self.value:.{self.decimals + 2}f} with {self.decimals} decimals"


def shows(tip, want):
    for label, value in want.items():
        text = tip.get(label)
        if text is None or not (value.matches(text) if isinstance(value, Number) else text == value):
            return False
    return True


def assert_tooltip(driver, title, x, y, want, hang_limit):
    shown = tooltips_at(driver, title, x, y, hang_limit(1.5))
    assert any(shows(tip, want) for tip in shown), (want, shown)


# Hovering one glyph of each report chart on the tables the report is drawn
# from: (page key, figure title, x, y, the tooltip lines it must show).  The
# number formats state four decimals ("0.2066", not "0.21").
def report_hovers(t):
    ic, decay, industry = t.ic(), t.ic_decay(), t.industry_ic()
    returns, bench, turnover = t.quantile_returns(), t.benchmark(), t.quantile_turnover()
    rolling = ic.rolling(12).mean()
    k = 20
    return [
        ("_ic", "IC 变化图", timestamp_ms(ic.index[k]), ic.iloc[k] / 2,
         {"日期": str(ic.index[k].date()), "IC": Number(ic.iloc[k], 4), "滚动IC": Number(rolling.iloc[k], 4)}),
        ("_ic_decay", "IC衰减率", 5, decay[4] / 2, {"滞后期数": "5", "衰减率": Number(decay[4], 4)}),
        ("_ic_industry_distribute", "IC 行业分布", "医药生物", industry["医药生物"] / 2,
         {"申万一级": "医药生物", "IC": Number(industry["医药生物"], 4)}),
        ("_quantile_factor_returns", "分组累积收益分析", timestamp_ms(returns.columns[5]),
         returns.loc["q0"].iloc[5],
         {"分组1": Number(returns.loc["q0"].iloc[5], 4), "基准": Number(bench.iloc[5], 4)}),
        ("_quantile_turnover", "分组换手率", timestamp_ms(turnover.columns[3]), turnover.loc["q1"].iloc[3],
         {"日期": str(turnover.columns[3].date()), "分组2": Number(turnover.loc["q1"].iloc[3], 4)}),
    ]  # fmt: skip


@pytest.fixture
def report(client, tables):
    """A factor test's result over the sample tables, with the benchmark's
    name from the stand-in client."""
    return pemrith.FactorAnalysisResult(
        ic=tables.ic(), ic_rolling=tables.ic().rolling(12).mean(), ic_summary={}, ic_decay=tables.ic_decay(),
        quantile_factor_returns=tables.quantile_returns(), quantile_turnover=tables.quantile_turnover(),
        ic_industry_distribute=tables.industry_ic(), benchmark_return=tables.benchmark(),
        total_return=pd.Series(dtype=float), max_drawdown=0.0, volatility=0.0,
    )  # fmt: skip


@pytest.fixture
def laptop_window(browser):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", WINDOW)
    yield browser
    browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


@pytest.mark.parametrize("mode", ["split", "column", "grid"])
def test_the_saved_report_draws_offline(laptop_window, report, screenshots, tmp_path, monkeypatch, tables,
                                        hang_limit, mode):
    # The pages exactly as save_figs writes them, with bokeh's settings as a
    # user has them.
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    folder = tmp_path / mode
    folder.mkdir()
    report.save_figs(mode=mode, to=str(folder / "report.html"))
    pages = sorted(folder.iterdir())
    assert len(pages) == (5 if mode == "split" else 1)
    for page in pages:
        assert_drawn_offline(laptop_window, page, screenshots / f"report_{mode}{page.stem[6:]}.png", hang_limit)
        assert_legends_fit(laptop_window)
        for key, title, x, y, want in report_hovers(tables):
            if mode != "split" or page.stem == f"report{key}":
                assert_tooltip(laptop_window, title, x, y, want, hang_limit)


def notebook_page(outputs, page, width=None):
    """Writes a page showing display outputs (their data) as a notebook shows
    them, in order: HTML into the page, JavaScript run; within `width` pixels
    (a notebook's output column) if given."""
    parts = []
    for data in outputs:
        if "application/javascript" in data:
            parts.append("<script>\n{}\n</script>".format(data["application/javascript"]))
        elif "text/html" in data:
            parts.append("<div>{}</div>".format(data["text/html"]))
    style = "" if width is None else f' style="width: {width}px; margin: 0 auto"'
    page.write_text('<!DOCTYPE html>\n<html><head><meta charset="utf-8"></head><body{}>\n{}\n</body></html>'.format(
        style, "\n".join(parts)), encoding="utf-8")  # fmt: skip
    return page


def test_the_notebook_display_draws_offline(laptop_window, report, screenshots, tmp_path, monkeypatch, tables,
                                            hang_limit):
    # What a notebook shows for result.show(), the first report of a kernel:
    # each output of the display, in order, as the notebook does.
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    monkeypatch.setattr(pemrith, "_bokehjs_loaded", None)
    outputs = []
    monkeypatch.setattr(bokeh.io.notebook, "publish_display_data",
                        lambda data, metadata=None, **kwargs: outputs.append(data))  # fmt: skip
    monkeypatch.setattr(pemrith, "USE_JUPYTER_NOTEBOOK", True)
    report.show()
    page = notebook_page(outputs, tmp_path / "notebook.html")
    assert any("application/vnd.bokehjs_exec.v0+json" in data for data in outputs)
    assert_drawn_offline(laptop_window, page, screenshots / "report_notebook.png", hang_limit)
    for _, title, x, y, want in report_hovers(tables):
        assert_tooltip(laptop_window, title, x, y, want, hang_limit)


# The five charts of a report, in their order.
REPORT_TITLES = ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]


@pytest.mark.parametrize("run", ["first", "after a kernel restart"])
def test_the_executed_notebook_draws_offline(laptop_window, executed_example, screenshots, tmp_path, hang_limit,
                                             run):
    # The example notebook as it is saved after a run, opened offline in a
    # notebook's output column: its two reports, the second one (a grid) with
    # the BokehJS the first one loaded.  After a restart the first report of
    # the new kernel loads it again.
    nb = executed_example[0 if run == "first" else 1]
    outputs = [o.get("data", {}) for cell in nb.cells if cell.cell_type == "code" for o in cell.outputs]
    name = "notebook" if run == "first" else "notebook_restarted"
    page = notebook_page(outputs, tmp_path / f"{name}.html", width=1000)
    assert_drawn_offline(laptop_window, page, screenshots / f"{name}.png", hang_limit)
    # Mended: the grid's quantile chart had a frame lower than its legend,
    # which cut off the benchmark's entry.
    figures = assert_legends_fit(laptop_window)
    assert [fig["title"] for fig in figures] == REPORT_TITLES * 2
    laptop_window.execute_script("window.scrollTo(0, document.body.scrollHeight)")  # the grid, last
    time.sleep(0.5)
    laptop_window.save_screenshot(str(screenshots / f"{name}_grid.png"))


README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# How a user runs the README's first snippet outside a notebook: the command,
# the script's text and the pages result.show() writes.
SCRIPT_KEYS = ["_ic", "_ic_decay", "_ic_industry_distribute", "_quantile_factor_returns", "_quantile_turnover"]
SCRIPT_RUNS = {
    "script": (["report.py"], None, ["report.html"]),
    "stdin": (["-"], None, ["<stdin>.html"]),
    "split": (["report.py"], 'result.show(mode="split")', [f"report{key}.html" for key in SCRIPT_KEYS]),
}


@pytest.mark.parametrize("way", list(SCRIPT_RUNS))
def test_a_script_shows_the_report_offline(laptop_window, screenshots, tmp_path, way, default_sample_market,
                                           hang_limit):
    # Mended: outside a notebook result.show() wrote a page that takes BokehJS
    # from the web, blank offline, and in the split mode all five charts under
    # one name, the last one kept.  The script runs in a folder of its own
    # (the checkout's ostrel/ must not shadow the package), on the sample
    # market, with bokeh's settings as a user has them, its browser kept shut.
    args, show, pages = SCRIPT_RUNS[way]
    snippet = re.search(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S).group(1)
    assert "result.show()" in snippet
    script = tmp_path / "report.py"
    script.write_text(snippet if show is None else snippet.replace("result.show()", show), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "BOKEH_RESOURCES"}
    env["BOKEH_BROWSER"] = "none"
    with script.open(encoding="utf-8") as stdin:
        subprocess.run([sys.executable, *args], cwd=tmp_path, env=env, stdin=stdin, check=True, capture_output=True,
                       timeout=hang_limit(30))  # fmt: skip
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["report.py"] + pages)
    for name in pages:
        page = tmp_path / name
        assert_drawn_offline(laptop_window, page, screenshots / f"script_{way}{name[len('report'):-5]}.png",
                             hang_limit)
        titles = [fig["title"] for fig in assert_legends_fit(laptop_window)]
        assert titles == (REPORT_TITLES if len(pages) == 1 else [REPORT_TITLES[SCRIPT_KEYS.index(name[6:-5])]])


@pytest.mark.parametrize("groups", [20, 30])
def test_a_report_of_many_groups_draws_offline(laptop_window, client, tables, screenshots, tmp_path, monkeypatch,
                                               hang_limit, groups):
    # Mended: 20 groups and the benchmark, or 30 groups, raised IndexError,
    # one colour short; the lines take the palette's colours again.
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    returns, turnover = tables.quantile_returns(groups), tables.quantile_turnover(groups)
    report = pemrith.FactorAnalysisResult(
        ic=tables.ic(), ic_rolling=tables.ic().rolling(12).mean(), ic_summary={}, ic_decay=tables.ic_decay(),
        quantile_factor_returns=returns.copy(), quantile_turnover=turnover.copy(),
        ic_industry_distribute=tables.industry_ic(), benchmark_return=tables.benchmark(),
        total_return=pd.Series(dtype=float), max_drawdown=0.0, volatility=0.0,
    )  # fmt: skip
    report.save_figs(mode="grid", to=str(tmp_path / "report"))
    assert_drawn_offline(laptop_window, tmp_path / "report.html", screenshots / f"report_grid_{groups}_groups.png",
                         hang_limit)
    titles = [fig["title"] for fig in assert_legends_fit(laptop_window)]
    assert titles == ["IC 变化图", "IC衰减率", "IC 行业分布", "分组累积收益分析", "分组换手率"]
    # The last group's line, on the last date (the legend, top left, takes the pointer where it stands).
    last = f"q{groups - 1}"
    for title, table in (("分组累积收益分析", returns), ("分组换手率", turnover)):
        assert_tooltip(laptop_window, title, timestamp_ms(table.columns[-1]), table.loc[last].iloc[-1],
                       {f"分组{groups}": Number(table.loc[last].iloc[-1], 4)}, hang_limit)  # fmt: skip


def source_of(fig, glyph):
    """The data columns of the figure's renderer drawing `glyph` (Quad, VBar, Line, Rect)."""
    renderer = next(r for r in fig.renderers if type(r.glyph).__name__ == glyph)
    return renderer.data_source.data


# The other charts with number formats, each on its own page: (chart, the
# point to hover, the tooltip lines), from the figure's own data.
def hover_heatmap(fig, t):
    ic = t.daily_ic()
    march = ic[(ic.index.year == 2018) & (ic.index.month == 3)].mean()
    return "3", "2018", {"日期": "2018年3月", "IC值": Number(march, 2)}


def hover_histogram(fig, t):
    bars = source_of(fig, "Quad")
    k = int(max(range(len(bars["hist"])), key=lambda i: bars["hist"][i]))
    centre = (bars["left"][k] + bars["right"][k]) / 2
    return centre, bars["hist"][k] / 2, {"PDF": Number(bars["point"][k], 3)}


def hover_spread(fig, t):
    bars = source_of(fig, "VBar")
    k = int(max(range(len(bars["diff"])), key=lambda i: abs(bars["diff"][i])))
    want = {"高低分组收益差值": Number(bars["diff"][k], 4), "高低分组累积收益": Number(bars["cumulative"][k], 4)}
    return timestamp_ms(bars["date"][k]), bars["diff"][k] / 2, want


def hover_industry_factor(fig, t):
    bars = source_of(fig, "VBar")
    k = list(bars["industry"]).index("医药生物")
    return "医药生物", bars["value"][k] / 2, {"申万一级": "医药生物", "因子值": Number(bars["value"][k], 4)}


def hover_market_cap(fig, t):
    line = source_of(fig, "Line")
    k = 10
    return timestamp_ms(line["index"][k]), line["smallest"][k], {"超小型": Number(line["smallest"][k], 4)}


HOVERS = {
    "ic_heatmap": hover_heatmap,
    "ic_histogram": hover_histogram,
    "top_bottom_spread_returns": hover_spread,
    "factor_industry_distribute": hover_industry_factor,
    "factor_market_cap_distribute": hover_market_cap,
}


@pytest.mark.parametrize("chart", list(HOVERS))
def test_hovering_shows_the_stated_tooltip(browser, build_chart, tables, screenshots, hang_limit, chart):
    fig = build_chart(chart)
    x, y, want = HOVERS[chart](fig, tables)
    page = screenshots / f"{chart}_hover.html"
    page.write_text(file_html(fig, INLINE, chart), encoding="utf-8")
    assert_drawn_offline(browser, page, screenshots / f"{chart}_hover.png", hang_limit)
    assert_tooltip(browser, None, x, y, want, hang_limit)
    browser.save_screenshot(str(screenshots / f"{chart}_hover.png"))


def test_the_histogram_answers_over_its_bars_only(browser, build_chart, screenshots, hang_limit):
    # Mended: over the normal curve the tooltip read "???" in every field.
    fig = build_chart("ic_histogram")
    bars, curve = source_of(fig, "Quad"), source_of(fig, "Line")
    page = screenshots / "ic_histogram_curve.html"
    page.write_text(file_html(fig, INLINE, "ic_histogram"), encoding="utf-8")
    assert_drawn_offline(browser, page, screenshots / "ic_histogram_curve.png", hang_limit)
    # A point of the curve left of every bar: no tooltip at all (within a
    # fixed wait, which a slow machine can only make miss a tooltip).
    k = max(i for i in range(len(curve["x"])) if curve["x"][i] < bars["left"][0] - 0.01)
    assert tooltips_at(browser, None, curve["x"][k], curve["pdf"][k], timeout=2.0) == []
    # Over a bar the bar's tooltip, every field filled.
    k = int(max(range(len(bars["hist"])), key=lambda i: bars["hist"][i]))
    shown = tooltips_at(browser, None, (bars["left"][k] + bars["right"][k]) / 2, bars["hist"][k] / 2,
                        hang_limit(1.5))
    assert shown and all("???" not in text for tip in shown for text in tip.values()), shown
    assert set(shown[0]) == {"IC", "PDF", "频率"}
