#!/usr/bin/env bash
# What `make` needs from the machine, checked before anything is built: each
# missing piece stops the run with one sentence saying what to install and
# how. Xvfb, the one piece a headless machine always lacks, is installed with
# apt-get when running as root on Debian or Ubuntu.
#
#   check-setup.sh PYTHON        everything, for a venv made from PYTHON
#   check-setup.sh --xrun CMD..  runs CMD under a virtual X display
set -u

fail() {
  echo "setup: $*" >&2
  exit 1
}

# pyautogui and pynput need an X display on Linux; without one the commands
# run under xvfb-run.
need_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  have_xvfb && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: no display and no xvfb-run; installing Xvfb with apt-get" >&2
    local log
    log="$( (DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq xvfb xauth) 2>&1)"
    have_xvfb && return 0
    echo "$log" >&2
    fail "apt-get could not install Xvfb; run 'apt-get install xvfb xauth' and look at its errors."
  fi
  fail "there is no X display (DISPLAY is unset) and xvfb-run is missing: install Xvfb as root (Debian/Ubuntu: sudo apt-get install xvfb xauth; Fedora: sudo dnf install xorg-x11-server-Xvfb xauth) or run from a desktop session."
}

have_xvfb() {
  command -v xvfb-run >/dev/null 2>&1 && command -v xauth >/dev/null 2>&1
}

need_python() {
  local py="$1" version
  version="$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" ||
    fail "$py does not run."
  "$py" -c 'import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' ||
    fail "the C headers of CPython $version (Python.h) are missing for $py: install them (Debian/Ubuntu: sudo apt-get install python$version-dev) or use a pyenv build of $version, which has them."
  "$py" -c 'import ensurepip, venv' 2>/dev/null ||
    fail "$py cannot make virtual environments: install its venv support (Debian/Ubuntu: sudo apt-get install python$version-venv)."
  "$py" -c 'import tkinter' 2>/dev/null ||
    fail "tkinter, which Varnel imports, is missing from $py: install Tk support for it (Debian/Ubuntu system Python: sudo apt-get install python3-tk; pyenv: sudo apt-get install tk-dev, then pyenv install --force $version)."
}

need_compiler() {
  local cxx
  for cxx in "${CXX:-}" c++ g++ clang++; do
    [ -n "$cxx" ] && command -v "$cxx" >/dev/null 2>&1 && return 0
  done
  fail "no C++17 compiler was found: install one (Debian/Ubuntu: sudo apt-get install g++) or name it in CXX."
}

usage="usage: check-setup.sh PYTHON | --xrun COMMAND..."
case "${1:-}" in
  -h | --help)
    echo "$usage"
    echo "  PYTHON          checks the machine for building with that interpreter"
    echo "  --xrun COMMAND  runs COMMAND under a virtual X display when there is none"
    exit 0
    ;;
  --xrun)
    shift
    [ $# -gt 0 ] || fail "$usage"
    need_display
    [ -n "${DISPLAY:-}" ] && exec "$@"
    exec xvfb-run -a "$@"
    ;;
  -*) fail "unknown option $1; $usage" ;;
esac
[ $# -eq 1 ] || fail "$usage"
command -v "$1" >/dev/null 2>&1 || fail "$1 is not an interpreter that can be run; $usage"
need_python "$1"
need_compiler
need_display
