"""`make demo` prints what the README says it prints: the shape of the
README's snippets and the two factor tests' summaries, figure for figure."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
TIME = re.compile(r", [0-9.]+ s$")


def readme_demo_block(readme):
    """The indented lines the README shows `make demo` printing for its factor tests."""
    start = readme.index("`make demo` tests the sample market's planted signal")
    lines = readme[start:].splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("    "))
    block = []
    for line in lines[first:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    while not block[-1]:
        block.pop()
    return block


def test_demo_prints_the_figures_of_the_readme(tmp_path, default_sample_market, hang_limit):
    # The demo reads the default sample market (`default_sample_market` has
    # it built once for the run) and saves its report to the temporary folder:
    # this test's own.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], cwd=tmp_path,
                         env=env, capture_output=True, text=True, timeout=hang_limit(60))
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    readme = (ROOT / "README.md").read_text(encoding="utf-8")

    shapes = set(re.findall(r"\((\d+), (\d+)\) on the sample market", readme))
    printed = set(re.findall(r"shape (\d+) dates x (\d+) instruments", run.stdout))
    assert shapes and printed == shapes

    expected = [TIME.sub("", line) for line in readme_demo_block(readme)]
    report = tmp_path / "ostrel-demo" / "inc_revenue.html"
    expected[-1] = expected[-1].replace("/tmp/ostrel-demo/inc_revenue.html", str(report))
    start = next(i for i, line in enumerate(out) if line.startswith("inc_revenue: "))
    assert [TIME.sub("", line) for line in out[start:]] == expected
    assert report.stat().st_size > 0
