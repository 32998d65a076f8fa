#!/usr/bin/env bash
# Builds the modules for each given CPython version that is present and runs a
# short import-and-simulate check, so the sources stay portable.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
for version in "$@"; do
  if ! py="$("$here/scripts/find-python.sh" "$version" 2>/dev/null)"; then
    echo "smoke: CPython $version not present, skipped"
    continue
  fi
  venv="$here/build/smoke-$version"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  # A current setuptools and wheel build the source-only dependencies without
  # build isolation (the venv's bundled setuptools may be too old).
  "$venv/bin/python" -m pip install -q --upgrade scikit-build-core cmake ninja setuptools wheel
  "$venv/bin/python" -m pip install -q --no-build-isolation "$here"
  (cd "$venv" && PYTHONPATH="$here/sandbox:$here/tests" "$venv/bin/python" "$here/tests/smoke.py")
  echo "smoke: CPython $version passed"
done
