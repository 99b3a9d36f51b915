"""Runs every benchmark script under bench/ (bench_*.py), one after another."""

import pathlib
import runpy
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
selected = sys.argv[1:]
# The names select scripts; they are no options of theirs.  (runpy gives each
# script its own path as sys.argv[0], so a script cannot tell it runs here.)
del sys.argv[1:]
for script in sorted(here.glob("bench_*.py")):
    if selected and not any(s in script.stem for s in selected):
        continue
    print(f"== {script.stem}", flush=True)
    runpy.run_path(str(script), run_name="__main__")
