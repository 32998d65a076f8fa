# The two commands of the README: `make demo` and `make test`.
VENV      := .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
# Run under a virtual X display when there is none (pyautogui and pynput
# need one on Linux); the script installs Xvfb or says how to.
XRUN      := $(if $(DISPLAY),,scripts/check-setup.sh --xrun)
export WARNINGS_AS_ERRORS ?= ON
# The builds that tests use also hold the test-only modules _kestrin_write and
# _watch_probe; `make dist` leaves them out.
export KESTRIN_TEST_HOOKS ?= ON

.PHONY: demo test build venv bench smoke clean

venv: $(VENV)/.ready
# A changed Makefile or list of test packages refreshes the venv.
$(VENV)/.ready: pyproject.toml Makefile tests/requirements.txt scripts/make-venv.sh
	scripts/make-venv.sh $(VENV) 3.12 --check-setup
	touch $@

build: venv
	$(PIP) install -q --no-build-isolation .

demo: build
	$(XRUN) $(PY) sandbox/demo.py

test: build
	$(XRUN) $(PY) -m pytest -q tests

# The native bounds of bench_sessions.py: plain C++, no interpreter, not
# shipped; a shared library the benchmark loads, to time it side by side
# with the module in one process.
NATIVE_BOUND := build/native_bound.so
$(NATIVE_BOUND): bench/native_bound.cpp src/Varnel/rules.hpp src/Varnel/betting_model.hpp src/Varnel/draws.hpp \
		src/Varnel/block_draws.hpp src/Varnel/cents.hpp src/Varnel/noinline.hpp | venv
	@mkdir -p build
	$(CXX) -O3 -std=c++17 -shared -fPIC \
	  -I"$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')" \
	  bench/native_bound.cpp -o $@

bench: build $(NATIVE_BOUND)
	$(XRUN) $(PY) bench/bench_planning.py
	$(XRUN) $(PY) bench/bench_sessions.py $(NATIVE_BOUND)
	$(XRUN) $(PY) bench/bench_odds.py
	$(XRUN) $(PY) bench/bench_yardstick.py

# Builds and smoke-tests the modules on CPython 3.11 and 3.13 where present.
smoke:
	$(XRUN) scripts/test-versions.sh --smoke-only 3.11 3.13

clean:
	rm -rf build $(VENV) .pytest_cache

# Cross-builds the three modules for 64-bit Windows with mingw-w64 against
# the 3.12 headers and links them against python312.dll's exports only
# (docs/development.md, "Windows"). Everything goes to build/windows.
.PHONY: windows-check
windows-check:
	scripts/windows-check.sh

# What a shipper copies: dist/host/ holds exactly the files that go into the
# host's folder (the two modules, and their stubs when there are any);
# dist/ also holds the wheel they came from.
.PHONY: dist
dist: venv
	rm -rf dist
	KESTRIN_TEST_HOOKS=OFF $(PIP) wheel -q --no-build-isolation --no-deps -w dist .
	$(PY) scripts/unpack-host-files.py dist/*.whl dist/host

# --- Hardening jobs: sanitizers, valgrind, other interpreters, fuzzing ---
# Each job builds into a venv and build folder of its own, so .venv stays
# the plain build.
.PHONY: test-sanitize test-valgrind test-versions fuzz fuzz-short fuzz-tools
SAN_VENV  := .venv-sanitize
SAN_PY    := $(SAN_VENV)/bin/python
# float-cast-overflow is not part of "undefined" in GCC: named on its own.
# "undefined" checks indexes into plain arrays, even a read past one inside
# its struct that ASan cannot see; _GLIBCXX_ASSERTIONS checks those into
# std::array and std::vector.
SAN_FLAGS := -fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all \
             -fno-omit-frame-pointer -g -O1 -D_GLIBCXX_ASSERTIONS
# The interpreter is not built with ASan, so its runtime must come first;
# libstdc++ is preloaded with it so that ASan sees the C++ allocations.
SAN_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
# Leaks are left to test-valgrind: at exit the interpreter keeps much of what
# it allocated, and LSan would report all of it.
SAN_ENV    = PYTHONMALLOC=malloc LD_PRELOAD="$(SAN_PRELOAD)" \
             ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
             UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(SAN_VENV)/.ready: pyproject.toml Makefile tests/requirements.txt scripts/make-venv.sh
	scripts/make-venv.sh $(SAN_VENV) 3.12
	touch $@

test-sanitize: $(SAN_VENV)/.ready
	CXXFLAGS="$(SAN_FLAGS)" LDFLAGS="$(SAN_FLAGS)" \
	  $(SAN_PY) -m pip install -q --no-build-isolation -C build-dir=build/sanitize .
	$(XRUN) env $(SAN_ENV) $(SAN_PY) -m pytest -q -p no:cacheprovider tests

# The suite under valgrind's memcheck with the plain build: invalid reads and
# writes, uses of uninitialised values, and definite or indirect leaks fail
# it. VALGRIND_TESTS chooses the test files (default: the whole suite).
# The installer's tests run it in child interpreters, which valgrind follows
# only with VALGRIND_CHILDREN=yes (slow: every child starts under valgrind).
VALGRIND_TESTS ?= tests
VALGRIND_CHILDREN ?= no
VALGRIND  := valgrind --quiet --error-exitcode=86 --leak-check=full \
             --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
             --suppressions=tests/valgrind.supp --num-callers=30 \
             --trace-children=$(VALGRIND_CHILDREN)
test-valgrind: build
	$(XRUN) env PYTHONMALLOC=malloc $(VALGRIND) $(PY) -m pytest -q -p no:cacheprovider \
	  $(VALGRIND_TESTS)

# The whole suite on CPython 3.11 and 3.13 where present (small ints are not
# immortal on 3.11, which shows reference-count faults 3.12 hides).
test-versions:
	$(XRUN) scripts/test-versions.sh 3.11 3.13

# Coverage-guided fuzzing (atheris) of the installer's edit and of the
# simulator's arguments, each compared with a plain-Python transcription.
# New inputs go to build/fuzz/; the kept seeds in fuzz/corpus/ are only read.
FUZZ_TIME ?= 300
FUZZ_RUN   = mkdir -p build/fuzz/installer build/fuzz/simulator && \
  $(XRUN) env PYTHONPATH=sandbox $(PY) fuzz/fuzz_installer.py build/fuzz/installer fuzz/corpus/installer \
    -max_total_time=$(1) -timeout=20 -artifact_prefix=build/fuzz/ && \
  $(XRUN) env PYTHONPATH=sandbox $(PY) fuzz/fuzz_simulator.py build/fuzz/simulator fuzz/corpus/simulator \
    -max_total_time=$(1) -timeout=20 -artifact_prefix=build/fuzz/
fuzz-tools: build
	$(PIP) install -q atheris
fuzz: fuzz-tools
	$(call FUZZ_RUN,$(FUZZ_TIME))
# The short run of CI: 45 seconds for each target.
fuzz-short: fuzz-tools
	$(call FUZZ_RUN,45)
