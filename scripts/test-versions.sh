#!/usr/bin/env bash
# Builds the modules for each given CPython version that is present and runs
# the whole test suite there.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
for version in "$@"; do
  if ! py="$("$here/scripts/find-python.sh" "$version" 2>/dev/null)"; then
    echo "test-versions: CPython $version not present, skipped"
    continue
  fi
  venv="$here/build/test-$version"
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    # A current setuptools and wheel build the source-only dependencies
    # without build isolation (the venv's bundled setuptools may be too old).
    "$venv/bin/python" -m pip install -q --upgrade scikit-build-core cmake ninja setuptools wheel pytest
  fi
  "$venv/bin/python" -m pip install -q --no-build-isolation "$here"
  (cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
  echo "test-versions: CPython $version passed"
done
