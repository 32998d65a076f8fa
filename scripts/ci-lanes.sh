#!/usr/bin/env bash
# The hardening jobs of CI in two lanes, one per core, after `make test` has
# built .venv (`-o build` keeps the lanes from rebuilding it at once):
#  - the whole suite on the other interpreter versions, then a part of it
#    under valgrind;
#  - the sanitizer build and its suite, then a short fuzz run.
# Run it under one display (`check-setup.sh --xrun`): two xvfb-run started
# together may pick the same display. Each lane's log is shown when both
# have ended.
set -uo pipefail
cd "$(dirname "$0")/.."
versions_lane() {
  make test-versions &&
    # A part that calls the planning functions on both number paths, in
    # about two minutes; `make test-valgrind` alone runs the whole suite.
    make -o build test-valgrind VALGRIND_TESTS=tests/test_planning_leaks.py
}
sanitize_lane() {
  make test-sanitize && make -o build fuzz-short
}
mkdir -p build
versions_lane >build/ci-versions.log 2>&1 &
versions=$!
sanitize_lane >build/ci-sanitize.log 2>&1 &
sanitize=$!
status=0
wait "$sanitize" || status=$?
wait "$versions" || status=$?
# The sanitizer lane first: the versions lane's log ends on a test summary.
grep -v '^WARNING: Location' build/ci-sanitize.log
grep -v '^WARNING: Location' build/ci-versions.log
exit "$status"
