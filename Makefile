# The two commands of the README: `make demo` and `make test`.
VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
# Run under a virtual X display when there is none (pyautogui and pynput
# need one on Linux); the script installs Xvfb or says how to.
XRUN      := $(if $(DISPLAY),,scripts/check-setup.sh --xrun)
export WARNINGS_AS_ERRORS ?= ON

.PHONY: demo test build venv bench smoke clean

venv: $(VENV)/.ready
# setuptools and wheel build the dependencies that come only as sources
# (pyautogui, evdev), since the project is installed without build isolation.
# A changed Makefile (new packages on the lines below) refreshes the venv.
$(VENV)/.ready: pyproject.toml Makefile
	@PY312="$$(scripts/find-python.sh 3.12)" || exit 1; \
	  scripts/check-setup.sh "$$PY312" || exit 1; \
	  "$$PY312" -m venv $(VENV)
	$(PIP) install -q --upgrade pip setuptools wheel
	$(PIP) install -q scikit-build-core cmake ninja pytest hypothesis mypy matplotlib
	touch $@

build: venv
	$(PIP) install -q --no-build-isolation .

demo: build
	$(XRUN) $(PY) sandbox/demo.py

test: build
	$(XRUN) $(PY) -m pytest -q tests

# The native bound of bench_sessions.py: plain C++, no interpreter, not shipped.
NATIVE_BOUND := build/native_bound
$(NATIVE_BOUND): bench/native_bound.cpp src/Varnel/betting_model.hpp src/Varnel/draws.hpp | venv
	@mkdir -p build
	$(CXX) -O3 -std=c++17 -I"$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
	  bench/native_bound.cpp -o $@

bench: build $(NATIVE_BOUND)
	$(XRUN) $(PY) bench/bench_planning.py
	$(XRUN) $(PY) bench/bench_sessions.py $(NATIVE_BOUND)
	$(XRUN) $(PY) bench/bench_odds.py

# Builds and smoke-tests the modules on CPython 3.11 and 3.13 where present.
smoke:
	$(XRUN) scripts/smoke-versions.sh 3.11 3.13

clean:
	rm -rf build $(VENV) .pytest_cache

# What a shipper copies: dist/host/ holds exactly the files that go into the
# host's folder (the two modules, and their stubs when there are any);
# dist/ also holds the wheel they came from.
.PHONY: dist
dist: venv
	rm -rf dist
	$(PIP) wheel -q --no-build-isolation --no-deps -w dist .
	$(PY) scripts/unpack-host-files.py dist/*.whl dist/host
