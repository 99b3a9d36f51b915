"""Every chart drawn by a real browser: each figure is saved as a standalone
page with inline resources, opened in headless Chromium, and must draw its
canvas without a JavaScript error.  Screenshots go to build/screenshots/ for a
person to look at (Chinese labels, bars on their names, nothing cut off)."""

import glob
import shutil
import subprocess
import time

import pytest
from bokeh.embed import file_html
from bokeh.resources import INLINE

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
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": ERROR_HOOK})
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def screenshots(request):
    folder = request.config.rootpath / "build" / "screenshots"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def drawn(driver, timeout=20.0):
    """The page's state once bokeh is idle and a canvas holds a drawing."""
    deadline = time.monotonic() + timeout
    while True:
        state = driver.execute_script(PAGE_STATE)
        if (state["idle"] and state["colours"] > 10) or state["errors"] or time.monotonic() > deadline:
            return state
        time.sleep(0.1)


def test_chart_draws_in_the_browser(browser, build_chart, page_name, screenshots):
    page = screenshots / f"{page_name}.html"
    page.write_text(file_html(build_chart(page_name), INLINE, page_name), encoding="utf-8")
    browser.get(page.as_uri())
    state = drawn(browser)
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
        hide(browser, "Legend")
        assert hide(browser, "GlyphRenderer") >= 5000


def hide(driver, kind, timeout=5.0):
    """Hides the page's models of one kind; the pixels that changed once drawing has stopped."""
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
