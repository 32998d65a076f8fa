#!/usr/bin/env bash
# Makes (or refreshes) a virtual environment that builds and tests the
# modules: CPython VERSION, the build tools and the test suite's packages.
# Usage: make-venv.sh VENV VERSION [--check-setup]
# With --check-setup the machine is checked first (headers, tkinter, a
# compiler, a display), as the README's commands do.
set -eu
here="$(cd "$(dirname "$0")/.." && pwd)"
venv="$1"
version="$2"
py="$("$here/scripts/find-python.sh" "$version")"
[ "${3:-}" != --check-setup ] || "$here/scripts/check-setup.sh" "$py"
"$py" -m venv "$venv"
# A current setuptools and wheel build the dependencies that come only as
# sources (pyautogui, evdev), since the project is installed without build
# isolation (a venv's bundled setuptools may be too old).
"$venv/bin/python" -m pip install -q --upgrade pip setuptools wheel
"$venv/bin/python" -m pip install -q scikit-build-core cmake ninja -r "$here/tests/requirements.txt"
