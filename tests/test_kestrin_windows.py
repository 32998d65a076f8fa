"""Importing Kestrin where the interpreter behaves as it does on Windows:
each test makes the child's interpreter answer as the Windows one does (its
tempfile, its open of a hidden file, its console, its ANSI code page), so
that what a Windows host meets runs here."""
import errno
import os

import pytest

from kestrin_support import ANCHOR, OPTION, install, platform_lines, read, run, run_json, write


@pytest.fixture
def host(tmp_path):
    folder = tmp_path / "host"
    install(folder)
    return folder


# A folder that refuses new files to the host's user (an ACL under Program
# Files) while os.access, which ignores ACLs, calls it writable; and with
# os.name "nt", tempfile's Windows branch, which takes such a refusal for a
# taken name and tries the next one, up to 2**31 - 1 times on Windows.
REFUSING_FOLDER = """
    import errno, os, tempfile
    folder = os.path.realpath(os.getcwd())
    refused, real_open = [], os.open
    def open_refusing_new_files(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and os.path.dirname(os.path.realpath(path)) == folder:
            refused.append(os.path.basename(path))
            if len(refused) == 1000:
                raise SystemExit("still trying names after 1000 refusals")
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return real_open(path, flags, *args, **kwargs)
    os.open = open_refusing_new_files
    os.name = "nt"
    assert os.access(folder, os.W_OK)
"""

# The open of an interpreter on Windows for a hidden (or system) page:
# "w" creates the file anew (CREATE_ALWAYS), which Windows refuses for such
# a file; the existing file may be opened and written.
HIDDEN_PAGE = """
    import builtins, errno, os
    real_builtin_open = builtins.open
    def open_hidden(file, mode="r", *args, **kwargs):
        if isinstance(file, (str, os.PathLike)) and "w" in mode and os.path.exists(file):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), file)
        return real_builtin_open(file, mode, *args, **kwargs)
    builtins.open = open_hidden
"""


@pytest.mark.parametrize("hidden", [False, True], ids=["page", "hidden page"])
def test_a_folder_refusing_new_files_has_the_page_rewritten_in_place_at_once(host, hidden):
    index = host / "index.html"
    # Lines rewritten with LF ends are shorter: the file must be cut to length.
    write(index, ("a\r\n" + ANCHOR + "\r\n" + "<p>b</p>\r\n" * 100).encode())
    inode = os.stat(index).st_ino
    result, output = run_json(host, "import Kestrin\nresult = refused",
                              prelude=REFUSING_FOLDER + (HIDDEN_PAGE if hidden else ""))
    # One refused name: the folder's answer, not a taken name.
    assert (len(result), output) == (1, [])
    assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n" + "<p>b</p>\n" * 100)
    assert os.stat(index).st_ino == inode
    assert [n for n in os.listdir(host) if not n.startswith("Kestrin")] == ["index.html"]


@pytest.mark.skipif(os.name != "posix", reason="needs hard links and RLIMIT_FSIZE")
@pytest.mark.parametrize("hidden", [False, True], ids=["page", "hidden page"])
def test_an_in_place_rewrite_failing_part_way_puts_the_page_back(host, hidden):
    # A second hard link makes the installer rewrite in place; the page is
    # just under the file size limit, the rewritten one over it.
    page = (ANCHOR + "\r\n" + "<p>y</p>\n" * 400).encode()
    page += b"z" * (4090 - len(page)) + b"\n"
    write(host / "other.html", page)
    os.link(host / "other.html", host / "link.html")
    result, output = run_json(host, f"""
        import resource, signal
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        import Kestrin
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        Kestrin.add_code_after_line("other.html", Kestrin.code1, {ANCHOR!r})
        result = None
    """, prelude=HIDDEN_PAGE if hidden else "")
    assert output[1:] == [f"An error occurred: [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}"]
    assert read(host / "other.html") == page
    assert os.stat(host / "other.html").st_nlink == 2


def test_an_error_line_the_console_cannot_show_is_printed_escaped(tmp_path):
    # A Windows console's code page (here cp1252) lacks the "ğ" of the path;
    # with the output redirected, print would raise and fail the import.
    host = tmp_path / "dağ"
    install(host)
    proc = run(host, env={"PYTHONIOENCODING": "cp1252"})
    assert (proc.returncode, proc.stderr) == (0, "")
    missing = repr(str(host / "index.html")).replace("ğ", "\\u011f")
    assert proc.stdout == f"An error occurred: [Errno 2] No such file or directory: {missing}\n"


# The interpreter's default encoding on a Japanese Windows: the ANSI code
# page cp932, in which some characters have two codes and a page's bytes
# may decode and encode back to others.
CP932_DEFAULT = """
    import builtins
    real_text_open = builtins.open
    def open_cp932(file, mode="r", buffering=-1, encoding=None, *args, **kwargs):
        if "b" not in mode and encoding is None:
            encoding = "cp932"
        return real_text_open(file, mode, buffering, encoding, *args, **kwargs)
    builtins.open = open_cp932
"""


@pytest.mark.parametrize("line, kept", [
    (b"\x82\xa0\x93\xfa\x96\x7b", False),  # "あ日本": edited as usual
    (b"\x87\x90", True),                    # NEC's "≒", which encodes back as 0x81E0
], ids=["round trip", "another code back"])
def test_a_page_whose_text_would_come_back_as_other_bytes_is_left(host, line, kept):
    index = host / "index.html"
    page = line + b"\n" + ANCHOR.encode() + b"\n"
    write(index, page)
    proc = run(host, prelude=CP932_DEFAULT)
    if kept:
        assert proc.stdout == (f"An error occurred: the text of {str(index)!r} does not encode "
                               f"back to the same bytes in cp932; the page is left as it was\n")
        assert read(index) == page
    else:
        assert proc.stdout == ""
        assert read(index) == page.replace(b"\n", os.linesep.encode()) + \
            OPTION.encode() + os.linesep.encode()
