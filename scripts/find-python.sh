#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the wanted version (default
# 3.12): from PATH first, then from a pyenv installation. Fails with a clear
# message when there is none.
set -u
want="${1:-3.12}"
works() { [ -x "$1" ] && [ "$("$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ]; }
for candidate in "$(command -v "python$want" 2>/dev/null)" "$(command -v python3 2>/dev/null)"; do
  if [ -n "$candidate" ] && works "$candidate"; then echo "$candidate"; exit 0; fi
done
root="${PYENV_ROOT:-$HOME/.pyenv}"
for candidate in "$root"/versions/"$want".*/bin/python"$want"; do
  if works "$candidate"; then echo "$candidate"; exit 0; fi
done
echo "error: CPython $want was not found on PATH or in a pyenv installation ($root/versions)." >&2
echo "Install it (for example: pyenv install $want) and run the command again." >&2
exit 1
