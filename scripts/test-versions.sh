#!/usr/bin/env bash
# Runs the whole test suite, after the short import-and-simulate check, on
# each given CPython version that is present. Uses the venv that
# scripts/smoke-versions.sh leaves in build/smoke-X.Y, making it when it is
# missing.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
for version in "$@"; do
  if ! py="$("$here/scripts/find-python.sh" "$version" 2>/dev/null)"; then
    echo "test-versions: CPython $version not present, skipped"
    continue
  fi
  venv="$here/build/smoke-$version"
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
    # A current setuptools and wheel build the source-only dependencies
    # without build isolation (the venv's bundled setuptools may be too old).
    "$venv/bin/python" -m pip install -q --upgrade scikit-build-core cmake ninja setuptools wheel
  fi
  "$venv/bin/python" -m pip install -q -r "$here/tests/requirements.txt"
  "$venv/bin/python" -m pip install -q --no-build-isolation "$here"
  (cd "$venv" && PYTHONPATH="$here/sandbox:$here/tests" "$venv/bin/python" "$here/tests/smoke.py")
  (cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
  echo "test-versions: CPython $version passed"
done
