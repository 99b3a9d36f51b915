# `make demo` and `make test` do all set-up: they create or reuse .venv at the
# repo root, install the build tools and dependencies into it, and build and
# install ostrel (with velmio) there.

PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
PY     := $(BIN)/python
DEPS   := $(VENV)/.deps-installed
BENCH_DEPS := $(VENV)/.bench-deps-installed

.PHONY: all install browser test demo bench clean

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

install: $(DEPS)
	$(PY) -m pip install -q --no-build-isolation --no-deps .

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

test: install browser
	$(BIN)/pytest -q

demo: install
	$(PY) examples/demo.py

bench: install $(BENCH_DEPS)
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
