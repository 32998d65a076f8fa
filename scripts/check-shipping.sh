#!/usr/bin/env bash
# Follows the documented shipping steps as a shipper would, on a fresh copy
# of the tracked sources. The commands are taken from the documents
# themselves, each block run in a shell of its own, so a step that no longer
# works as written, or leans on a variable of another block, fails here:
#  - README.md, "Quick start: putting the modules into a host": the Linux
#    block, `pip wheel` then `pip install --target` into an empty folder
#    (only the settings of PY and HOST are this script's own), whose
#    contents must be the ones the README lists;
#  - docs/shipping.md, "A sample host folder": every command, as written
#    but for PY;
#  - both modules imported from the --target folder and from a copy of
#    `make dist`'s dist/host (when present), beside a page and the stand-in
#    host modules, with an interpreter that has only what a host provides;
#  - docs/development.md, "The simulated table": its block, from the
#    project root with .venv's build;
#  - docs/shipping.md, "The support address of session reports": the build
#    with an address of its own, which must be in the module it makes.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
py="$("$here/scripts/find-python.sh" 3.12)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "shipping: $*" >&2; exit 1; }

# doc_block FILE HEADING: the first ```sh block after the line HEADING of FILE.
doc_block() {
  local text
  text="$(awk -v heading="$2" '
    $0 == heading { after = 1; next }
    after && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit }
    inside { print }' "$here/$1")"
  [ -n "$text" ] || fail "$1 has no sh block under '$2'"
  printf '%s\n' "$text"
}

# steps NAME BLOCK [VAR]...: a script of its own for BLOCK, with this
# script's values for the settings VAR (each set on a line of the block).
steps() {
  local name="$1" block="$2" var
  shift 2
  {
    echo 'set -euo pipefail'
    for var in "$@"; do
      grep -q "^$var=" <<<"$block" || fail "the block of $name no longer sets $var"
      printf '%s=%q\n' "$var" "${!var}"
    done
    if [ $# -gt 0 ]; then
      grep -Ev "^($(IFS='|'; echo "$*"))=" <<<"$block"
    else
      printf '%s\n' "$block"
    fi
  } >"$work/$name.sh"
}

echo "shipping: copying the tracked sources"
mkdir "$work/src"
(cd "$here" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$work/src"

PY="$py"
HOST="$work/host"
# Each block is taken first, so that a missing one stops the check here.
block="$(doc_block README.md '## Quick start: putting the modules into a host')"
steps quick-start "$block" PY HOST
block="$(doc_block docs/shipping.md '## A sample host folder')"
steps sample "$block" PY

echo "shipping: the README's Linux quick start"
(cd "$work/src" && bash "$work/quick-start.sh")
echo "shipping: the sample host folder of docs/shipping.md"
(cd "$work/src" && "$here/scripts/check-setup.sh" --xrun bash "$work/sample.sh")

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

echo "shipping: the simulated table's block of docs/development.md, from the project root"
"$here/.venv/bin/python" -c 'import importlib.util, sys; sys.exit(not importlib.util.find_spec("Varnel"))' ||
  fail ".venv has no build of the modules: run make build first"
ln -s "$here/.venv" "$work/src/.venv"
block="$(doc_block docs/development.md '## The simulated table')"
steps table "$block"
(cd "$work/src" && "$here/scripts/check-setup.sh" --xrun bash "$work/table.sh") | tee "$work/table.out"
grep -q ' spins, ' "$work/table.out" || fail "the table block printed no session"
[ -s "$work/src/build/table/sessions.sqlite" ] || fail "the table block stored no session"

echo "shipping: a build with the support address of docs/shipping.md"
block="$(doc_block docs/shipping.md '## The support address of session reports')"
steps support "$block" PY
address="$(grep -o 'VARNEL_SUPPORT_ADDRESS=[^ ]*' "$work/support.sh" | head -n 1 | cut -d= -f2)"
[ -n "$address" ] || fail "the support address block names no address"
rm -rf "$work/src/wheelhouse"
(cd "$work/src" && bash "$work/support.sh")
"$py" - "$address" "$work"/src/wheelhouse/*.whl <<'EOF' || fail "the wheel's Varnel does not send from $address"
import sys, zipfile
address, wheel = sys.argv[1].encode(), zipfile.ZipFile(sys.argv[2])
[module] = [n for n in wheel.namelist() if n.startswith("Varnel.") and not n.endswith(".pyi")]
sys.exit(address not in wheel.read(module))
EOF
echo "shipping: all steps work as written"
