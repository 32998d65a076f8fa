#!/usr/bin/env python3
"""Writes the export list (.def) of the interpreter's Windows DLL, as its
headers declare it: every name declared with PyAPI_FUNC or PyAPI_DATA in the
Include tree, data marked DATA.

    windows-exports.py INCLUDE_DIR DLL_NAME OUT.def

The DLL exports what its own build declared with those macros, internal
headers included, so the whole tree is read. Blocks that a 64-bit Windows
release build leaves out (#ifdef HAVE_FORK, #ifndef MS_WINDOWS, debug-only
names) are skipped; a condition this script cannot decide keeps its names,
so the list may hold a few more names than the DLL, never fewer.
"""
import pathlib
import re
import sys

# What a 64-bit Windows release build of the interpreter defines, and what it
# does not; any other macro is undecided.
DEFINED = {"MS_WINDOWS", "MS_WIN32", "MS_WIN64", "_WIN32", "_WIN64", "WIN32", "_M_X64",
           "Py_ENABLE_SHARED", "HAVE_DECLSPEC_DLL", "WITH_PYMALLOC", "WITH_THREAD",
           "HAVE_DYNAMIC_LOADING", "NDEBUG"}
UNDEFINED = {"HAVE_FORK", "Py_DEBUG", "Py_REF_DEBUG", "Py_TRACE_REFS", "Py_STATS",
             "HAVE_SIGACTION", "HAVE_DLOPEN", "PY_HAVE_PERF_TRAMPOLINE", "__APPLE__",
             "_POSIX_THREADS", "HAVE_PTHREAD_STUBS", "FAULTHANDLER_USER", "USE_STACKCHECK",
             "_M_ARM64", "_M_IX86", "__CYGWIN__", "_DEBUG", "Py_GIL_DISABLED"}

IDENT = re.compile(r"[A-Za-z_]\w*")


def condition(text):
    """True, False or None (undecided) for a #if/#ifdef/#ifndef line."""
    m = re.fullmatch(r"#\s*(ifdef|ifndef)\s+(\w+)", text)
    if m:
        negate, name = m.group(1) == "ifndef", m.group(2)
    else:
        m = re.fullmatch(r"#\s*(?:el)?if\s+(!?)\s*defined\s*\(?\s*(\w+)\s*\)?", text)
        if not m:
            return None
        negate, name = bool(m.group(1)), m.group(2)
    if name in DEFINED:
        return not negate
    if name in UNDEFINED:
        return negate
    return None


def logical_lines(text):
    """Lines with comments removed and continuation lines joined."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return text.replace("\\\n", " ").split("\n")


def kept_text(path):
    """The file's declarations outside the blocks that the build leaves out."""
    # Each open #if: [this branch kept, some branch known taken, decided chain]
    stack, out = [], []
    for line in logical_lines(path.read_text(encoding="utf-8", errors="replace")):
        s = line.strip()
        if s.startswith("#"):
            d = re.match(r"#\s*(\w+)", s)
            word = d.group(1) if d else ""
            if word in ("if", "ifdef", "ifndef"):
                c = condition(s)
                stack.append([c is not False, c is True])
            elif word == "elif" and stack:
                c = None if stack[-1][1] else condition(s)
                stack[-1][0] = not stack[-1][1] and c is not False
                stack[-1][1] = stack[-1][1] or c is True
            elif word == "else" and stack:
                stack[-1][0] = not stack[-1][1]
            elif word == "endif" and stack:
                stack.pop()
            continue  # directives declare nothing (the macros' own definitions)
        if all(frame[0] for frame in stack):
            out.append(line)
    return "\n".join(out)


def close_paren(text, start):
    """Index just past the parenthesis that closes the one at `start`."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i + 1
    raise ValueError("unbalanced parentheses")


def declarations(text):
    """(name, is_data) for each PyAPI_FUNC / PyAPI_DATA declaration."""
    for m in re.finditer(r"\bPyAPI_(FUNC|DATA)\s*\(", text):
        rest = text[close_paren(text, m.end() - 1):]
        head = rest.lstrip().lstrip("*").lstrip()
        if head.startswith("("):  # a pointer to a function: (*name)(...)
            name = IDENT.search(head)
            yield name.group(0), True
            continue
        stop = re.search(r"[(;\[=,]", rest)
        names = IDENT.findall(rest[:stop.start()])
        if not names:
            raise ValueError(f"no name after {m.group(0)!r}: {rest[:80]!r}")
        # A function declared with PyAPI_DATA is still code in the DLL.
        yield names[-1], stop.group(0) != "("


def main(include, dll, out):
    exports = {}
    for path in sorted(pathlib.Path(include).rglob("*.h")):
        if path.name == "pyconfig.h":
            continue
        for name, is_data in declarations(kept_text(path)):
            exports[name] = exports.get(name, False) or is_data
    lines = [f"LIBRARY {dll}", "EXPORTS"]
    lines += [f"    {n} DATA" if d else f"    {n}" for n, d in sorted(exports.items())]
    pathlib.Path(out).write_text("\n".join(lines) + "\n", encoding="ascii")
    data = sum(exports.values())
    print(f"windows-check: {len(exports)} exports ({len(exports) - data} functions, "
          f"{data} data) from {include}")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
