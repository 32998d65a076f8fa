#!/usr/bin/env bash
# Builds the modules for each given CPython version that is present, runs a
# short import-and-simulate check and then the whole test suite; with
# --smoke-only, the check alone (so the sources stay portable). Each
# version's venv is kept in build/smoke-X.Y and reused.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
suite=yes
if [ "${1:-}" = "--smoke-only" ]; then
  suite=no
  shift
fi
for version in "$@"; do
  if ! "$here/scripts/find-python.sh" "$version" >/dev/null 2>&1; then
    echo "versions: CPython $version not present, skipped"
    continue
  fi
  venv="$here/build/smoke-$version"
  if [ -x "$venv/bin/python" ]; then
    "$venv/bin/python" -m pip install -q -r "$here/tests/requirements.txt"
  else
    "$here/scripts/make-venv.sh" "$venv" "$version"
  fi
  "$venv/bin/python" -m pip install -q --no-build-isolation "$here"
  (cd "$venv" && PYTHONPATH="$here/sandbox:$here/tests" "$venv/bin/python" "$here/tests/smoke.py")
  [ "$suite" = no ] || (cd "$here" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests)
  echo "versions: CPython $version passed"
done
