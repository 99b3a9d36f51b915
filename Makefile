# `make demo` and `make test` do all set-up: they create or reuse .venv at the
# repo root, install the build tools and dependencies into it, and build and
# install ostrel (with velmio) there.  The install is a development one: the
# Python files are used from the checkout, the extension modules are built in
# build/ (incrementally) and found from anywhere, the repository root included.

PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
PY     := $(BIN)/python
DEPS   := $(VENV)/.deps-installed
BENCH_DEPS := $(VENV)/.bench-deps-installed

.PHONY: all install browser test sanitize sanitize-install demo bench clean

all: install

$(PY):
	$(PYTHON) -m venv $(VENV)

# Build tools come from pyproject's [build-system]; cmake and ninja too, since
# the build runs without isolation (so that rebuilds are incremental).
$(DEPS): pyproject.toml | $(PY)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q cmake ninja $$($(PY) -c "import tomllib; print(' '.join(tomllib.load(open('pyproject.toml', 'rb'))['build-system']['requires']))")
	$(PY) -m pip install -q $$($(PY) -c "import tomllib; p = tomllib.load(open('pyproject.toml', 'rb'))['project']; print(' '.join(p['dependencies'] + p['optional-dependencies']['test']))")
	touch $@

# The benchmarks' reference peers, installed only for `make bench`.
$(BENCH_DEPS): pyproject.toml $(DEPS)
	$(PY) -m pip install -q $$($(PY) -c "import tomllib; print(' '.join(tomllib.load(open('pyproject.toml', 'rb'))['project']['optional-dependencies']['bench']))")
	touch $@

# Extra options for the build backend (pip --config-settings), as `make sanitize` gives.
BUILD_OPTIONS :=

# pip builds quietly, so the wait is announced.  A fresh build takes some 450
# CPU-seconds: 1.7 minutes on 8 cores, 2.1 on 4, 4.4 on 2.
install: $(DEPS)
	@echo "Building ostrel's C++ extension modules (about 2 minutes the first time, 4 on a 2-core machine; later builds are incremental)..."
	$(PY) -m pip install -q --no-build-isolation --no-deps $(BUILD_OPTIONS) --editable .

# The chart tests draw every chart in headless Chromium.  On a Debian machine,
# as root, the browser, its driver and a CJK font are installed when missing;
# anywhere else the browser test skips and says why.
BROWSER_PACKAGES := chromium chromium-driver fonts-noto-cjk
APT_INSTALL := DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends

browser:
	@if command -v chromium >/dev/null && command -v chromedriver >/dev/null \
	    && dpkg-query -W -f='$${Status}' fonts-noto-cjk 2>/dev/null | grep -q 'ok installed'; then :; \
	elif [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    $(APT_INSTALL) $(BROWSER_PACKAGES) >/dev/null 2>&1 \
	    || { apt-get update -q >/dev/null && $(APT_INSTALL) $(BROWSER_PACKAGES) >/dev/null; } \
	    || echo "warning: could not install $(BROWSER_PACKAGES); the browser test will skip"; \
	else \
	    echo "note: $(BROWSER_PACKAGES) missing and not root; the browser test will skip"; \
	fi

# The tests run in two passes: first those marked `serial` (they measure
# time), one after another with nothing beside them; then every other test in
# worker processes (pytest-xdist), one per CPU this process may use (fewer if
# memory is short: see tests/conftest.py).  Each worker takes a run of
# neighbouring tests, so that it builds a module's fixtures once, and takes
# half of a busy worker's queue when its own is done (`--dist worksteal`).  A
# test that kills its worker fails, and a new worker goes on with the rest.
# Both passes run; either one failing fails the target.  `make test
# PYTEST_WORKERS=0` runs the second pass in one process too.
PYTEST_WORKERS := auto
define test_passes
status=0; \
	$(1) -m serial || [ $$? = 5 ] || status=1; \
	$(1) -m "not serial" -n $(PYTEST_WORKERS) --dist worksteal || status=1; \
	exit $$status
endef

test: install browser
	$(call test_passes,$(BIN)/pytest -q)

# The test suite against extension modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, set up like `make test` in a second environment
# and build directory, so the normal build is left as it is.  The interpreter
# gets the ASan runtime preloaded, with the C++ runtime (ASan must find its
# exception functions at start-up); CPython frees little at exit by design,
# so leaks are not reported; a fault ends the process it happens in (for a
# test's worker: that test fails, and a new worker goes on).  Python objects
# come from malloc (PYTHONMALLOC=malloc): Python's own allocator keeps freed
# objects in its pools, where ASan cannot see a read of one freed too early.
# Faults are reported on stderr, which pytest therefore leaves alone.  Left
# out: the velmio tests, which load no extension module (velmio is pure
# Python over DuckDB), and the browser test, whose charts the builder tests
# build too (Chromium must not get the ASan runtime preloaded).  Tests that
# run the same code paths over and over for their numbers (every offset of a
# long series, the whole sample market) take a sample of their cases when
# OSTREL_SANITIZED is set: the sanitized build runs many times slower.
SANITIZE_VENV := .venv-sanitize
SANITIZE_BUILD := -C build-dir=build/sanitize -C cmake.build-type=RelWithDebInfo \
	-C cmake.define.OSTREL_SANITIZE=ON -C install.strip=false
SANITIZE_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	OSTREL_SANITIZED=1

sanitize-install:
	$(MAKE) --no-print-directory VENV=$(SANITIZE_VENV) BUILD_OPTIONS="$(SANITIZE_BUILD)" install

sanitize: sanitize-install
	$(call test_passes,$(SANITIZE_ENV) $(SANITIZE_VENV)/bin/pytest -q --capture=sys \
	    --ignore=tests/velmio --ignore=tests/plot/test_browser.py)

demo: install
	$(PY) examples/demo.py

bench: install $(BENCH_DEPS)
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV) $(SANITIZE_VENV)
