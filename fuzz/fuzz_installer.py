"""Coverage-guided fuzzing of Kestrin.add_code_after_line on generated pages:
random bytes, text in several encodings, mixed line ends, the anchor in odd
places. The page and the output must be what a plain-Python transcription of
the edit gives.

    python fuzz/fuzz_installer.py fuzz/corpus/installer -max_total_time=60
"""
import contextlib
import io
import os
import sys
import tempfile

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

from kestrin_support import ANCHOR, CODE1, install  # noqa: E402

# Importing Kestrin edits the page beside it: import a copy from a folder
# that has none (it prints that the page is missing).
_folder = tempfile.mkdtemp(prefix="kestrin-fuzz-")
install(_folder)
sys.path.insert(0, _folder)
with contextlib.redirect_stdout(io.StringIO()):
    import Kestrin  # noqa: E402

# The C++ is not instrumented (that needs clang); coverage comes from the
# transcription below, whose branches are the edit's, and from the page
# generator.


@atheris.instrument_func
def py_add_code_after_line(file_path, code_to_add, target_line):
    try:
        with open(file_path, "r") as file:
            lines = file.readlines()
        new_lines = []
        found = False
        take_next = False
        following = None
        for line in lines:
            if take_next:
                following, take_next = line, False
            new_lines.append(line)
            if target_line in line and not found:
                if line.endswith("\n"):
                    new_lines[-1] = line.rstrip("\n")
                    take_next = True
                new_lines.append(code_to_add)
                found = True
        if not found:
            print(f"Target line '{target_line}' not found in file. Code not added.")
            return
        # A page that already has the line after its anchor is left alone.
        if following is not None:
            if "\n" + (following if following.endswith("\n") else following + "\n") == code_to_add:
                return
        with open(file_path, "w") as file:
            file.writelines(new_lines)
    except Exception as e:
        print(f"An error occurred: {e}")


ENCODINGS = ["utf-8", "latin-1", "utf-16", "cp1252", "utf-8-sig", None]
LINE_ENDS = ["\n", "\r\n", "\r", ""]
PIECES = [ANCHOR, ANCHOR.rstrip(), CODE1.strip("\n"), CODE1, "<select>", "é€", "\t", " ", "\x00",
          "\ufeff", ANCHOR.upper()]


@atheris.instrument_func
def page_from(fdp):
    encoding = fdp.PickValueInList(ENCODINGS)
    if encoding is None:
        return fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 300))
    parts = []
    for _ in range(fdp.ConsumeIntInRange(0, 12)):
        choice = fdp.ConsumeIntInRange(0, 2)
        if choice == 0:
            parts.append(fdp.PickValueInList(PIECES))
        elif choice == 1:
            parts.append(fdp.ConsumeUnicodeNoSurrogates(fdp.ConsumeIntInRange(0, 20)))
        parts.append(fdp.PickValueInList(LINE_ENDS))
    return "".join(parts).encode(encoding, "replace")


def edit(function, path, page, code, target):
    with open(path, "wb") as f:
        f.write(page)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        function(path, code, target)
    with open(path, "rb") as f:
        return f.read(), out.getvalue()


@atheris.instrument_func
def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    page = page_from(fdp)
    code = CODE1 if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(10)
    target = ANCHOR if fdp.ConsumeBool() else fdp.ConsumeUnicodeNoSurrogates(5)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "index.html")
        got = edit(Kestrin.add_code_after_line, path, page, code, target)
        leftovers = sorted(os.listdir(folder))
        want = edit(py_add_code_after_line, path, page, code, target)
    assert got == want, (page, code, target, got, want)
    assert leftovers == ["index.html"], leftovers


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
