#!/usr/bin/env bash
# Cross-builds the three extension modules for 64-bit Windows with Debian's
# mingw-w64, against the CPython 3.12 headers and CPython's Windows
# PC/pyconfig.h, with the Linux build's warnings as errors; links each into a
# .pyd against an import library of exactly what python312.dll exports; and
# checks that each .pyd exports its PyInit_ function. Everything it makes
# lies in build/windows; the source package stays there, so reruns skip apt.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
out=build/windows
target=x86_64-w64-mingw32
cxx="$target-g++"
# The source package whose PC/pyconfig.h is taken (Debian 12 ships 3.11's).
source_package="${WINDOWS_PYCONFIG_SOURCE:-python3.11}"
say() { echo "windows-check: $*"; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else say "needs root for: $*" >&2; exit 1
  fi
}

# --- the cross compiler -------------------------------------------------------
if ! command -v "$cxx" >/dev/null 2>&1; then
  say "installing g++-mingw-w64-x86-64"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq g++-mingw-w64-x86-64 >/dev/null
fi

# --- the Windows pyconfig.h -----------------------------------------------------
# apt runs on a private list of sources (a deb-src twin of the machine's own)
# with private index folders, so the machine's apt state is left as it was;
# the sources entry and the indexes are removed afterwards.
fetch_source_package() {
  local apt="$out/apt" dest="$out/source"
  rm -rf "$apt"
  trap 'rm -rf "$root/$out/apt"' EXIT
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$dest"
  local found=
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt/sources.list.d/$(basename "$f")"
    found=1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >"$apt/sources.list.d/$(basename "$f")"
    [ -s "$apt/sources.list.d/$(basename "$f")" ] && found=1
  done
  if [ -z "$found" ]; then
    say "no apt sources found in /etc/apt to derive a deb-src entry from" >&2
    exit 1
  fi
  local opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$root/$apt/sources.list.d"
              -o "Dir::State::Lists=$root/$apt/lists" -o "Dir::Cache=$root/$apt/cache"
              -o APT::Sandbox::User=root)
  say "fetching the $source_package source package"
  apt-get "${opts[@]}" update -qq
  # The newest version first; a mirror may list one it does not hold yet.
  local version
  for version in $(apt-cache "${opts[@]}" showsrc "$source_package" |
                   sed -n 's/^Version: //p' | sort -rV | uniq); do
    rm -f "$dest"/*
    if (cd "$dest" && apt-get "${opts[@]}" source --download-only -qq \
          "$source_package=$version" >/dev/null 2>&1); then
      echo "$source_package $version" >"$dest/VERSION"
      return
    fi
  done
  say "could not download the $source_package source package" >&2
  exit 1
}

pyconfig="$out/pyconfig/pyconfig.h"
if [ ! -s "$pyconfig" ]; then
  if ! ls "$out"/source/*.orig.tar.* >/dev/null 2>&1 || [ ! -s "$out/source/VERSION" ]; then
    fetch_source_package
  fi
  mkdir -p "$out/pyconfig"
  # PC/ is upstream's own folder, which Debian's patches leave alone.
  tar -xf "$out"/source/*.orig.tar.* -C "$out/pyconfig" --wildcards --strip-components=2 \
    '*/PC/pyconfig.h'
  cp "$out/source/VERSION" "$out/pyconfig/VERSION"
fi
say "pyconfig.h from $(cat "$out/pyconfig/VERSION")"

# --- the 3.12 headers with the Windows pyconfig.h ---------------------------------
# Python.h includes "pyconfig.h" from its own folder, so the Linux one cannot
# be shadowed by an include path: the tree is copied without it.
py="$("$root/scripts/find-python.sh" 3.12)"
include_src="$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')"
rm -rf "$out/include"
mkdir -p "$out/include"
cp -R "$include_src"/. "$out/include/"
cp "$pyconfig" "$out/include/pyconfig.h"

# --- the import library -------------------------------------------------------------
"$py" scripts/windows-exports.py "$out/include" python312.dll "$out/python312.def"
"$target-dlltool" -d "$out/python312.def" -D python312.dll -l "$out/libpython312.a"

# --- compile and link -------------------------------------------------------------------
# The sources of each module, as CMakeLists.txt lists them.
modules="$("$py" - <<'EOF'
import re
text = re.sub(r"#[^\n]*", "", open("CMakeLists.txt").read())
frame = re.search(r"set\(FRAME_SOURCES([^)]*)\)", text).group(1).split()
for name, args in re.findall(r"add_host_module\((\w+)([^)]*)\)", text):
    words = args.split()
    if "DESTINATION" in words:
        i = words.index("DESTINATION")
        dest = words[i + 1]
        del words[i:i + 2]
    else:
        dest = "."
    print(name, dest, *(words + frame))
EOF
)"
if [ -z "$modules" ]; then say "no modules found in CMakeLists.txt" >&2; exit 1; fi

# The Linux build's flags (CMakeLists.txt, Release), the interpreter's headers
# as system headers as there. MS_WIN64 is what MSVC's _WIN64 gives
# PC/pyconfig.h; with this compiler it must be defined by hand. The build
# settings that CMake passes as definitions come from the same files as
# there (CMakeLists.txt's default, pyproject.toml's version).
support="$(sed -n 's/^set(VARNEL_SUPPORT_DEFAULT "\([^"]*\)")$/\1/p' CMakeLists.txt)"
version="$(sed -n 's/^version = "\([^"]*\)"/\1/p' pyproject.toml)"
[ -n "$support" ] && [ -n "$version" ] || { say "no support address or version found" >&2; exit 1; }
flags=(-std=c++17 -O2 -DNDEBUG -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror -DMS_WIN64
       -isystem "$out/include" -DVARNEL_SUPPORT_ADDRESS="\"$support\""
       -DFRAME_MODULE_VERSION="\"$version\"")
rm -rf "$out/obj" "$out/pyd"
mkdir -p "$out/obj" "$out/pyd"
object_of() { local o="${1#src/}"; echo "$out/obj/${o//\//_}.o"; }

# Each source once (modules share the frame and the betting model), two at
# a time on a two-core machine.
compile() {
  "$cxx" "${flags[@]}" -c "$1" -o "$(object_of "$1")" || echo "$1" >"$(object_of "$1").failed"
}
jobs_max="$(nproc)"
for src in $(cut -d' ' -f3- <<<"$modules" | tr ' ' '\n' | sort -u); do
  compile "$src" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_max" ]; do wait -n || :; done
done
wait
status=0
if ls "$out"/obj/*.failed >/dev/null 2>&1; then
  for f in "$out"/obj/*.failed; do say "FAILED to compile $(cat "$f")"; done
  exit 1
fi

while read -r name dest sources; do
  objects=()
  for src in $sources; do objects+=("$(object_of "$src")"); done
  folder="$out/pyd"
  [ "$dest" = . ] || folder+="/$dest"
  mkdir -p "$folder"
  pyd="$folder/$name.cp312-win_amd64.pyd"
  if ! "$cxx" -shared -o "$pyd" "${objects[@]}" -L"$out" -lpython312 \
       -static-libgcc -static-libstdc++; then
    say "FAILED to link $name against the 3.12 exports"; status=1; continue
  fi
  # The export name table: "[   0] PyInit_<name>".
  exports="$("$target-objdump" -p "$pyd" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p')"
  if ! grep -Eq "^[[:space:]]+\[ *[0-9]+\] +PyInit_$name\$" <<<"$exports"; then
    say "FAILED: $pyd does not export PyInit_$name"; status=1; continue
  fi
  # A host loads the module with the interpreter and the system's DLLs only
  # (the C++ runtime is linked in; advapi32, which Kestrin reads owners
  # with, is a part of every Windows).
  others="$("$target-objdump" -p "$pyd" | sed -n 's/^[[:space:]]*DLL Name: //p' |
            grep -Eiv '^(python312|kernel32|advapi32|msvcrt|ucrtbase|api-ms-win-crt-.*)\.dll$' || :)"
  if [ -n "$others" ]; then
    say "FAILED: $pyd needs DLLs a host does not have: $others"; status=1; continue
  fi
  say "ok: $pyd exports PyInit_$name"
done <<<"$modules"
exit $status
