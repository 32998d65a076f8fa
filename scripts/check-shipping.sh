#!/usr/bin/env bash
# Follows the README's shipping steps as a shipper would, on a fresh copy of
# the tracked sources. The commands are taken from the README itself, so a
# step that no longer works as written fails here:
#  - "Building on Linux": plain pip, `pip wheel` then `pip install --target`
#    into an empty folder (only the settings of PY and HOST are this
#    script's own), whose contents must be the ones the README lists;
#  - "A sample host folder": every command, as written;
#  - both modules imported from the --target folder and from a copy of
#    `make dist`'s dist/host (when present), beside a page and the stand-in
#    host modules, with an interpreter that has only what a host provides;
#  - the snippet of "The simulated table", from the project root with
#    .venv's build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
py="$("$here/scripts/find-python.sh" 3.12)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "shipping: $*" >&2; exit 1; }

# readme_block HEADING: the first ```sh block after the line HEADING.
readme_block() {
  local text
  text="$(awk -v heading="$1" '
    $0 == heading { after = 1; next }
    after && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$here/README.md")"
  [ -n "$text" ] || fail "README.md has no sh block under '$1'"
  printf '%s\n' "$text"
}

echo "shipping: copying the tracked sources"
mkdir "$work/src"
(cd "$here" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/src"

linux="$(readme_block '### Building on Linux')"
sample="$(readme_block '### A sample host folder')"
grep -q '^PY=' <<<"$linux" && grep -q '^HOST=' <<<"$linux" ||
  fail "the Linux steps no longer set PY and HOST"
{
  echo 'set -euo pipefail'
  printf 'PY=%q\nHOST=%q\n' "$py" "$work/host"
  grep -Ev '^(PY|HOST)=' <<<"$linux"
  printf '%s\n' "$sample"
} >"$work/steps.sh"

echo "shipping: the README's Linux build and its sample host folder"
(cd "$work/src" && "$here/scripts/check-setup.sh" --xrun bash "$work/steps.sh")

# The sample host folder: the option in its page, the session's records.
sample_dir="$work/src/build/sample-host"
hostpy="$work/src/build/sample-python/bin/python"
grep -q '^                                                <option value="Varnel">VNL</option>$' \
  "$sample_dir/index.html" || fail "the sample page did not get the option"
for record in out/sessions.sqlite out/outbox/report-001.eml out/graphs/balance-001.png; do
  [ -s "$sample_dir/$record" ] || fail "the sample session left no $record"
done

# What --target put into the host folder: the README's table, item by item.
got="$(cd "$work/host" && ls -A | sort | tr '\n' ' ')"
version="$("$py" -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["project"]["version"])' \
  "$work/src/pyproject.toml")"
want="Kestrin-stubs Kestrin.cpython-312-x86_64-linux-gnu.so Kestrin.pyi Varnel-stubs \
Varnel.cpython-312-x86_64-linux-gnu.so Varnel.pyi varnel_modules-$version.dist-info varnel_odds "
[ "$got" = "$want" ] || fail "pip install --target left: $got (the README lists: $want)"

run_host() {
  local host="$1"
  # The stand-in host: its three modules and the simulated table they use.
  cp "$here/sandbox/Rovanta.py" "$here/sandbox/Daro_Zarar.py" "$here/sandbox/Vavuduruvir.py" \
    "$here/sandbox/table.py" "$here/sandbox/fast_clock.py" "$host"
  printf '%s\n' '<select id="strategy">' \
    '                                                <option value="Orvessa">Orvessa</option> ' \
    '</select>' >"$host/index.html"
  (cd "$host" && PYTHONPATH="$host" "$here/scripts/check-setup.sh" --xrun \
    "$hostpy" -c '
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
  [ -z "$extra" ] || fail "dist/host holds more than the modules: $extra"
  mkdir "$work/dist-host"
  cp "$here"/dist/host/* "$work/dist-host/"
  run_host "$work/dist-host"
fi

echo "shipping: the simulated table's snippet, from the project root"
"$here/.venv/bin/python" -c 'import importlib.util, sys; sys.exit(not importlib.util.find_spec("Varnel"))' ||
  fail ".venv has no build of the modules: run make build first"
ln -s "$here/.venv" "$work/src/.venv"
readme_block '## The simulated table' >"$work/table.sh"
(cd "$work/src" && "$here/scripts/check-setup.sh" --xrun bash "$work/table.sh") | tee "$work/table.out"
grep -q ' spins, ' "$work/table.out" || fail "the table snippet printed no session"
[ -s "$work/src/build/table/sessions.sqlite" ] || fail "the table snippet stored no session"
