# `make demo` and `make test` do all set-up: they create or reuse .venv at the
# repo root, install the build tools and dependencies into it, and build and
# install ostrel (with velmio) there.

PYTHON ?= python3
VENV   := .venv
BIN    := $(VENV)/bin
PY     := $(BIN)/python
DEPS   := $(VENV)/.deps-installed
BENCH_DEPS := $(VENV)/.bench-deps-installed

.PHONY: all install test demo bench clean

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

test: install
	$(BIN)/pytest -q

demo: install
	$(PY) examples/demo.py

bench: install $(BENCH_DEPS)
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
