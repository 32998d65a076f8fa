#!/usr/bin/env bash
# Follows the README's shipping steps as a shipper would, on a fresh copy of
# the tracked sources: builds the wheel with plain pip, installs it into an
# empty folder beside a sample page and the stand-in host modules, and
# imports both modules there with an interpreter that has only what a host
# provides. The files of `make dist` (dist/host), when present, get the same
# check in a folder of their own.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
py="$("$here/scripts/find-python.sh" 3.12)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "shipping: copying the tracked sources"
mkdir "$work/src"
(cd "$here" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/src"

echo "shipping: an interpreter with the host's packages"
"$py" -m venv "$work/hostpy"
"$work/hostpy/bin/python" -m pip install -q numpy pillow imageio pyautogui pynput

# The README's steps, word for word but for the folder names.
echo "shipping: pip wheel and pip install --target"
(cd "$work/src" &&
  "$py" -m pip wheel -q --no-deps -w wheelhouse . &&
  "$py" -m pip install -q --no-deps --upgrade --target "$work/host" wheelhouse/varnel_modules-*.whl)

run_host() {
  local host="$1"
  # The stand-in host: its three modules and the simulated table they use.
  cp "$here/sandbox/Rovanta.py" "$here/sandbox/Daro_Zarar.py" "$here/sandbox/Vavuduruvir.py" \
    "$here/sandbox/table.py" "$here/sandbox/fast_clock.py" "$host"
  printf '%s\n' '<select id="strategy">' \
    '                                                <option value="Orvessa">Orvessa</option> ' \
    '</select>' >"$host/index.html"
  (cd "$host" && PYTHONPATH="$host" "$here/scripts/check-setup.sh" --xrun \
    "$work/hostpy/bin/python" -c '
import os, random
import Kestrin, Varnel
here = os.getcwd()
for module in (Kestrin, Varnel):
    assert os.path.dirname(module.__file__) == here, module.__file__
with open("index.html") as page:
    lines = page.read().splitlines()
assert lines[2] == " " * 48 + "<option value=\"Varnel\">VNL</option>", lines
random.seed(1)
assert Varnel.Varnel_Simulator(1, 1000, 100, 300) in ("yes", "no")
print("shipping: both modules load from", here)
')
}
run_host "$work/host"

if [ -d "$here/dist/host" ]; then
  echo "shipping: the files of make dist"
  extra="$(cd "$here/dist/host" && ls -A | grep -Ev '^(Varnel|Kestrin)\.[^/]*\.(so|pyd|pyi)$|^(Varnel|Kestrin)\.pyi$' || true)"
  [ -z "$extra" ] || { echo "shipping: dist/host holds more than the modules: $extra" >&2; exit 1; }
  mkdir "$work/dist-host"
  cp "$here"/dist/host/* "$work/dist-host/"
  run_host "$work/dist-host"
fi
