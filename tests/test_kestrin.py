"""Importing Kestrin: what it does to the host's page, once per process."""
import errno
import os
import stat

import pytest

from kestrin_support import (ANCHOR, CODE1, NOT_FOUND, OPTION, Unprivileged, install,
                             platform_lines, read, run, run_json, write)

posix_only = pytest.mark.skipif(os.name != "posix", reason="POSIX permissions")


@pytest.fixture
def host(tmp_path):
    """A folder holding a copy of the module, as the host ships it."""
    folder = tmp_path / "host"
    install(folder)
    return folder


def leftovers(folder):
    """Files in `folder` other than the module and the page."""
    return sorted(n for n in os.listdir(folder) if not n.startswith("Kestrin") and n != "index.html")


# page text -> page text after the import (None: byte for byte unchanged), output
PAGES = {
    "anchor on line 3": (
        "<html>\n<select>\n" + ANCHOR + "\n</select>\n",
        "<html>\n<select>\n" + ANCHOR + "\n" + OPTION + "\n</select>\n", ""),
    "only the first of two anchors": (
        ANCHOR + "\nx\n" + ANCHOR + "\n",
        ANCHOR + "\n" + OPTION + "\nx\n" + ANCHOR + "\n", ""),
    "indented, text around it": (
        "  <i>" + ANCHOR + "<!-- default -->  \n", "  <i>" + ANCHOR + "<!-- default -->  \n"
        + OPTION + "\n", ""),
    "no trailing space": ("a\n" + ANCHOR.rstrip() + "\nb\n", None, NOT_FOUND),
    "other letter case": ("a\n" + ANCHOR.replace("Orvessa", "orvessa", 1) + "\n", None, NOT_FOUND),
    "anchor last, no line feed": ("a\n" + ANCHOR, "a\n" + ANCHOR + "\n" + OPTION + "\n", ""),
    "CRLF": ("a\r\n" + ANCHOR + "\r\nb\r\n", "a\n" + ANCHOR + "\n" + OPTION + "\nb\n", ""),
    "lone CR": ("a\r" + ANCHOR + "\rb\r", "a\n" + ANCHOR + "\n" + OPTION + "\nb\n", ""),
    "CRLF, no anchor": ("a\r\nb\r\n", None, NOT_FOUND),
    "empty": ("", None, NOT_FOUND),
    "non-ASCII text": ("é ü\n" + ANCHOR + "\n€\n", "é ü\n" + ANCHOR + "\n" + OPTION + "\n€\n", ""),
    # Already installed by an earlier process: nothing to do.
    "installed": ("a\n" + ANCHOR + "\n" + OPTION + "\nb\n", None, ""),
    "installed, CRLF": ("a\r\n" + ANCHOR + "\r\n" + OPTION + "\r\nb\r\n", None, ""),
    "installed, last line without line feed": (ANCHOR + "\n" + OPTION, None, ""),
    "installed after the second anchor only": (
        ANCHOR + "\nx\n" + ANCHOR + "\n" + OPTION + "\n",
        ANCHOR + "\n" + OPTION + "\nx\n" + ANCHOR + "\n" + OPTION + "\n", ""),
    "option not directly after the anchor": (
        ANCHOR + "\n\n" + OPTION + "\n", ANCHOR + "\n" + OPTION + "\n\n" + OPTION + "\n", ""),
    "option with a trailing space": (
        ANCHOR + "\n" + OPTION + " \n", ANCHOR + "\n" + OPTION + "\n" + OPTION + " \n", ""),
}


@pytest.mark.parametrize("page,after,output", PAGES.values(), ids=PAGES.keys())
def test_page_edit(host, page, after, output):
    index = host / "index.html"
    write(index, page.encode("utf-8"))
    proc = run(host)
    assert (proc.stdout, proc.stderr) == (output, "")
    want = page.encode("utf-8") if after is None else platform_lines(after)
    assert read(index) == want
    assert leftovers(host) == []

    # The next process finds the option in place and leaves the page alone.
    proc = run(host)
    assert (proc.stdout, proc.stderr) == (output, "")
    assert read(index) == want


def test_module_namespace(host):
    write(host / "index.html", b"")
    result, output = run_json(host, """
        import os, sys, Kestrin
        f = Kestrin.add_code_after_line
        ns = vars(Kestrin)
        result = dict(
            names=list(ns)[list(ns).index("__builtins__") + 1:],
            modules=[Kestrin.os is os, Kestrin.sys is sys],
            function=[type(f).__name__, f.__name__, f.__qualname__, f.__module__, f.__doc__],
            doc=Kestrin.__doc__, code1=Kestrin.code1, test=Kestrin.__test__,
            paths=[Kestrin.base_path, Kestrin.file_path_html,
                   os.path.dirname(os.path.abspath(Kestrin.__file__))])
    """)
    assert output == [NOT_FOUND.rstrip("\n")]
    assert result["names"] == ["os", "sys", "add_code_after_line", "code1", "base_path",
                               "file_path_html", "__test__", "__version__"]
    assert result["modules"] == [True, True]
    assert result["function"] == ["builtin_function_or_method", "add_code_after_line",
                                  "add_code_after_line", "Kestrin", None]
    assert result["doc"] is None and result["test"] == {}
    assert result["code1"] == CODE1
    assert result["paths"] == [str(host), str(host / "index.html"), str(host)]


def expected_error(path, **open_args):
    """The line printed when reading `path` fails as the interpreter fails it."""
    try:
        with open(path, **open_args) as f:
            f.readlines()
    except (OSError, ValueError) as e:
        return f"An error occurred: {e}\n"
    raise AssertionError("reading did not fail")


def test_no_page(host):
    proc = run(host)
    assert proc.stdout == expected_error(host / "index.html")
    assert "index.html" in proc.stdout and proc.stderr == ""
    assert not (host / "index.html").exists() and leftovers(host) == []


def test_folder_in_place_of_the_page(host):
    (host / "index.html").mkdir()
    proc = run(host)
    assert proc.stdout == expected_error(host / "index.html")
    assert os.listdir(host / "index.html") == []


@pytest.mark.parametrize("env,encoding", [
    ({"PYTHONUTF8": "1"}, "utf-8"),
    ({"PYTHONUTF8": "0", "LC_ALL": "C", "PYTHONCOERCECLOCALE": "0"}, "ascii"),
], ids=["utf-8 default", "ascii default"])
def test_page_read_and_written_in_the_default_encoding(host, env, encoding):
    page = ("é\n" + ANCHOR + "\n").encode("utf-8")
    write(host / "index.html", page)
    proc = run(host, env=env)
    if encoding == "ascii":
        assert proc.stdout == expected_error(host / "index.html", encoding="ascii")
        assert read(host / "index.html") == page
    else:
        assert proc.stdout == ""
        assert read(host / "index.html") == platform_lines("é\n" + ANCHOR + "\n" + OPTION + "\n")


def test_meipass_directory(host, tmp_path):
    bundle = tmp_path / "bundle"
    bundle.mkdir()
    write(bundle / "index.html", (ANCHOR + "\n").encode())
    write(host / "index.html", (ANCHOR + "\n").encode())
    result, output = run_json(host, f"""
        import sys
        sys._MEIPASS = {str(bundle)!r}
        import Kestrin
        result = [Kestrin.base_path, Kestrin.file_path_html]
    """)
    assert output == []
    assert result == [str(bundle), str(bundle / "index.html")]
    assert read(bundle / "index.html") == platform_lines(ANCHOR + "\n" + OPTION + "\n")
    assert read(host / "index.html") == (ANCHOR + "\n").encode()


def test_second_import_in_the_same_process_does_nothing(host):
    page = ("a\n" + ANCHOR + "\n").encode()
    write(host / "index.html", page)
    result, output = run_json(host, """
        import importlib, sys
        import Kestrin
        first = Kestrin
        with open("index.html", "wb") as f:
            f.write(PAGE)
        del sys.modules["Kestrin"]
        import Kestrin
        importlib.reload(Kestrin)
        result = Kestrin is first
    """.replace("PAGE", repr(page)))
    assert (result, output) == (True, [])
    assert read(host / "index.html") == page


# What breaks the module-level code, what mends it, the exception and where
# the traceback entry "init Kestrin" points.
INIT_FAILURES = {
    "fallback directory computed even with _MEIPASS": (
        "import os.path, sys\nsys._MEIPASS = '.'\nabspath = os.path.abspath\n"
        "def refuse(p): raise ValueError('no abspath')\nos.path.abspath = refuse",
        "os.path.abspath = abspath\ndel sys._MEIPASS", "ValueError", 39),
    "_MEIPASS raising other than AttributeError": (
        "import sys, types\nclass Frozen(types.ModuleType):\n"
        "    _MEIPASS = property(lambda self: 1 / 0)\nsys.__class__ = Frozen",
        "sys.__class__ = types.ModuleType", "ZeroDivisionError", 39),
    "_MEIPASS not a path": ("import sys\nsys._MEIPASS = 5", "del sys._MEIPASS", "TypeError", 40),
    "KeyboardInterrupt while editing": (
        "import builtins\nreal_open = builtins.open\n"
        "def interrupted(*a): raise KeyboardInterrupt\nbuiltins.open = interrupted",
        "builtins.open = real_open", "KeyboardInterrupt", 42),
}


@pytest.mark.parametrize("breaking,mending,error,line", INIT_FAILURES.values(),
                         ids=INIT_FAILURES.keys())
def test_failing_module_code_is_not_kept(host, breaking, mending, error, line):
    write(host / "index.html", (ANCHOR + "\n").encode())
    result, output = run_json(host, breaking + "\n" + mending.join(["""
import sys, traceback
try:
    import Kestrin
except BaseException as e:
    entries = [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(e.__traceback__)]
    failure = [type(e).__name__, [x for x in entries if x[0] == "Kestrin.cpp"]]
kept = "Kestrin" in sys.modules
""", """
import Kestrin
result = failure + [kept, Kestrin.base_path]
"""]))
    name, entries, kept, base_path = result
    assert name == error and not kept
    assert entries[0] == ["Kestrin.cpp", line, "init Kestrin"]
    if error == "KeyboardInterrupt":
        assert entries[1:] == [["Kestrin.cpp", 7, "Kestrin.add_code_after_line"]]
    else:
        assert len(entries) == 1
    # The next import ran the whole module-level code again.
    assert (output, base_path) == ([], str(host))
    assert read(host / "index.html") == platform_lines(ANCHOR + "\n" + OPTION + "\n")


# --- a page that is never half written ------------------------------------------


@pytest.fixture
def unprivileged(tmp_path):
    place = Unprivileged(tmp_path)
    yield place
    place.cleanup()


AS_ROOT = os.name == "posix" and os.geteuid() == 0
# link, mode, owner (None: the test's own user; a uid/gid needs root)
KEPT = {
    "file": (False, 0o640, (65534, 65534)),
    "symbolic link": (True, 0o640, (65534, 65534)),
    # chown clears the set-group-id bit, so the mode must be set after it.
    "set-group-id and sticky": (False, 0o3750, (65534, 65534)),
    "set-user-id": (False, 0o4755, None),
    # Only the group differs from what a new file gets.
    "group alone": (False, 0o664, (0, 65534)),
}


@posix_only
@pytest.mark.parametrize("link, mode, owner", KEPT.values(), ids=KEPT.keys())
def test_rewrite_keeps_mode_owner_and_link(host, tmp_path, link, mode, owner):
    target = tmp_path / "pages" / "real.html" if link else host / "index.html"
    target.parent.mkdir(exist_ok=True)
    write(target, (ANCHOR + "\n").encode())
    if not AS_ROOT or owner is None:
        owner = (os.getuid(), os.getgid())
    os.chown(target, *owner)
    os.chmod(target, mode)
    if link:
        os.symlink(os.path.relpath(target, host), host / "index.html")
        # Left beside the target by a killed write, where it would be made.
        stale = target.parent / ".real.html.abcd_1z9.tmp"
        write(stale, b"part of a page")
        age(stale, STALE_MINUTES)
    proc = run(host)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert read(target) == platform_lines(ANCHOR + "\n" + OPTION + "\n")
    info = os.stat(target)
    assert (stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid) == (mode, *owner)
    if link:
        assert os.readlink(host / "index.html") == os.path.relpath(target, host)
        assert os.listdir(target.parent) == ["real.html"]
    assert leftovers(host) == []


def test_new_page_is_on_disk_before_it_replaces_the_old(host):
    write(host / "index.html", (ANCHOR + "\n").encode())
    prelude = """
        import os
        events = []
        def recording(name, real):
            def call(*args):
                events.append(name)
                return real(*args)
            return call
        os.fsync = recording("fsync", os.fsync)
        os.replace = recording("replace", os.replace)
        """
    result, output = run_json(host, "import Kestrin\nresult = events", prelude=prelude)
    assert (result, output) == (["fsync", "replace"], [])
    assert read(host / "index.html") == platform_lines(ANCHOR + "\n" + OPTION + "\n")


@posix_only
def test_read_only_page_fails_like_a_write_open(unprivileged):
    index = os.path.join(unprivileged.folder, "index.html")
    write(index, (ANCHOR + "\n").encode())
    unprivileged.give(index)
    os.chmod(index, 0o444)
    unprivileged.folder_writable(True)  # a temporary file could be made
    proc = run(unprivileged.folder, prelude=unprivileged.prelude)
    assert proc.stdout == (f"An error occurred: [Errno {errno.EACCES}] "
                           f"{os.strerror(errno.EACCES)}: {index!r}\n")
    assert read(index) == (ANCHOR + "\n").encode()
    assert leftovers(unprivileged.folder) == []


@posix_only
def test_unwritable_folder_falls_back_to_rewriting_in_place(unprivileged):
    index = os.path.join(unprivileged.folder, "index.html")
    write(index, ("a\r\n" + ANCHOR + "\r\n").encode())
    unprivileged.give(index)
    os.chmod(index, 0o644)
    # An old temporary page that cannot be removed here changes nothing.
    stale = os.path.join(unprivileged.folder, ".index.html.abcd_1z9.tmp")
    write(stale, b"part of a page")
    age(stale, STALE_MINUTES)
    unprivileged.folder_writable(False)
    proc = run(unprivileged.folder, prelude=unprivileged.prelude)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")
    assert os.path.exists(stale)


@posix_only
def test_write_failing_part_way_leaves_the_page(host):
    page = (("<p>" + "x" * 60 + "</p>\n") * 40 + ANCHOR + "\n" + "<p>y</p>\n" * 1000).encode()
    write(host / "index.html", page)
    # Writes beyond 4 KiB fail with EFBIG instead of killing the process.
    prelude = ("import resource, signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
               "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))")
    proc = run(host, prelude=prelude)
    assert proc.stdout == f"An error occurred: [Errno {errno.EFBIG}] {os.strerror(errno.EFBIG)}\n"
    assert read(host / "index.html") == page
    assert leftovers(host) == []


# --- a rename that is refused (Windows: the page held open by another process) --


# os.replace's answers in the child, in order, the last one repeating ("ok"
# renames); how many calls; what became of the page.
REPLACE_ANSWERS = {
    "refused twice, then done": (["EACCES", "EACCES", "ok"], 3, "renamed"),
    "refused every time": (["EACCES"], 5, "rewritten in place"),
    "refused as not permitted": (["EPERM"], 5, "rewritten in place"),
    "failing otherwise": (["EIO"], 1, "unchanged"),
    "refused, then failing otherwise": (["EACCES", "EIO"], 2, "unchanged"),
}


@pytest.mark.parametrize("answers,calls,outcome", REPLACE_ANSWERS.values(),
                         ids=REPLACE_ANSWERS.keys())
def test_refused_rename(host, answers, calls, outcome):
    index = host / "index.html"
    page = ("a\r\n" + ANCHOR + "\r\nb\r\n").encode()
    write(index, page)
    inode = os.stat(index).st_ino
    prelude = f"""
        import errno, os, time
        answers, calls, pauses = {answers!r}, [], []
        real_replace = os.replace
        def replace(src, dst):
            answer = answers[min(len(calls), len(answers) - 1)]
            calls.append(answer)
            if answer == "ok":
                return real_replace(src, dst)
            code = getattr(errno, answer)
            raise OSError(code, os.strerror(code), dst)
        os.replace = replace
        time.sleep = pauses.append
    """
    result, output = run_json(host, "import Kestrin\nresult = [len(calls), pauses]",
                              prelude=prelude)
    made, pauses = result
    assert made == calls
    # A short, bounded wait between tries, and none after the last.
    assert len(pauses) == calls - 1
    assert all(p > 0 for p in pauses) and sum(pauses) <= 1
    if outcome == "unchanged":
        assert output == [f"An error occurred: [Errno {errno.EIO}] {os.strerror(errno.EIO)}: "
                          f"{str(index)!r}"]
        assert read(index) == page
    else:
        assert output == []
        assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\nb\n")
        # In place keeps the file itself; a rename puts a new one there.
        assert (os.stat(index).st_ino == inode) == (outcome == "rewritten in place")
    assert leftovers(host) == []


def test_without_chown_the_owner_is_not_taken_as_kept(host):
    # Windows has owners but no os.chown or os.fchown: where the system's
    # replace is not available a rename would hand the page to the
    # installing user, so the page is rewritten in place instead.
    index = host / "index.html"
    write(index, ("a\n" + ANCHOR + "\n").encode())
    inode = os.stat(index).st_ino
    prelude = """
        import os
        renames = []
        real_replace = os.replace
        os.replace = lambda *args: (renames.append(args), real_replace(*args))
        del os.chown, os.fchown
    """
    result, output = run_json(host, "import Kestrin\nresult = len(renames)", prelude=prelude)
    assert (result, output) == (0, [])
    assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")
    assert os.stat(index).st_ino == inode
    assert leftovers(host) == []


# --- temporary pages left by killed writes ----------------------------------------

STALE_MINUTES = 11  # older than any write takes; a younger one may be in use


@posix_only
def test_killed_write_leaves_a_file_that_a_later_start_removes(host):
    index = host / "index.html"
    page = ("a\n" + ANCHOR + "\n").encode()
    write(index, page)
    # Killed while the new page is being synced, after it was written.
    proc = run(host, prelude="import os, signal\n"
                             "os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGKILL)")
    assert proc.returncode == -9
    assert read(index) == page
    [left] = leftovers(host)

    # A start while it is young (another installer might be writing it)
    # leaves it alone, and installs the option.
    proc = run(host)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")
    assert leftovers(host) == [left]

    # Once old it goes, even though the page needs no edit any more.
    age(host / left, STALE_MINUTES)
    proc = run(host)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert leftovers(host) == []


def age(path, minutes):
    then = os.stat(path, follow_symlinks=False).st_mtime - minutes * 60
    os.utime(path, (then, then), follow_symlinks=False)


# file beside the page (a name ending in "/" is a folder, in "@" a symbolic
# link to a file elsewhere) -> removed when old
OWN_TEMPORARIES = {
    ".index.html.abcd_1z9.tmp": True,
    ".index.html.abc_1z9.tmp": False,  # seven random characters: not mkstemp's
    ".index.html.abcd_1z9x.tmp": False,
    ".index.html.ABCD_1Z9.tmp": False,
    ".index.html.abcd-1z9.tmp": False,
    "index.html.abcd_1z9.tmp": False,
    ".other.html.abcd_1z9.tmp": False,
    ".index.html.abcd_1z9.bak": False,
    ".index.html.abcd_1z9.tmp.html": False,
    ".index.html.dir_5678.tmp/": False,
    # Named as now ({own}/{other}: the start of index.html's/other.html's).
    "{own}abcd_1z9.tmp": True,
    "{own}abcd_1z9.bak": True,  # the old page, kept a moment by a replace
    "{own}abcd_1z9.old": False,
    "{own}abc_1z9.tmp": False,
    # Only the last random character is not of the made names' shape.
    ".index.html.abcd_1zZ.tmp": False,
    "{own}abcd_1z-.bak": False,
    "{other}abcd_1z9.tmp": False,  # another page's: it is never lost with it
    "{other}abcd_1z9.bak": False,
}
if os.name == "posix":
    OWN_TEMPORARIES[".index.html.link_567.tmp@"] = False
    OWN_TEMPORARIES["{own}link_567.bak@"] = False


@pytest.mark.parametrize("page", [
    "a\n" + ANCHOR + "\n", "a\n" + ANCHOR + "\n" + OPTION + "\n", "no anchor\n",
], ids=["page edited", "option already there", "anchor absent"])
def test_only_old_files_of_its_own_naming_are_removed(host, tmp_path, own_prefixes, page):
    write(host / "index.html", page.encode())
    elsewhere = tmp_path / "elsewhere.html"  # old too: only the link's own type tells
    write(elsewhere, b"someone else's file")
    age(elsewhere, STALE_MINUTES)
    names = {n.format(own=own_prefixes["index.html"], other=own_prefixes["other.html"]): removed
             for n, removed in OWN_TEMPORARIES.items()}
    for name in names:
        if name.endswith("/"):
            os.mkdir(host / name)
        elif name.endswith("@"):
            os.symlink(elsewhere, host / name[:-1])
        else:
            write(host / name, b"part of a page")
        age(host / name.rstrip("/@"), STALE_MINUTES)
    write(host / ".index.html.young_12.tmp", b"being written by another installer")
    age(host / ".index.html.young_12.tmp", STALE_MINUTES - 2)
    proc = run(host)
    assert proc.stdout in ("", NOT_FOUND) and proc.stderr == ""
    kept = sorted([n.rstrip("/@") for n, removed in names.items() if not removed]
                  + [".index.html.young_12.tmp"])
    assert leftovers(host) == kept


@pytest.mark.parametrize("sibling_minutes, removed", [
    (None, True), (STALE_MINUTES - 2, False), (STALE_MINUTES, True),
], ids=["alone", "beside a young temporary page", "beside an old temporary page"])
def test_a_backup_is_as_old_as_its_temporary_page(host, own_prefixes, sibling_minutes, removed):
    # A rename keeps the old page's time: a backup made a moment ago by
    # another start's replace, which may still need it, bears a days-old one.
    write(host / "index.html", ("a\n" + ANCHOR + "\n" + OPTION + "\n").encode())
    backup = host / (own_prefixes["index.html"] + "abcd_1z9.bak")
    write(backup, b"the old page")
    age(backup, 3 * 24 * 60)
    if sibling_minutes is not None:
        write(backup.with_suffix(".tmp"), b"the new page")
        age(backup.with_suffix(".tmp"), sibling_minutes)
    proc = run(host)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert backup.exists() != removed
    assert backup.with_suffix(".tmp").exists() == (sibling_minutes == STALE_MINUTES - 2)


def test_a_temporary_page_that_cannot_be_removed_leaves_the_others_to_go(host):
    write(host / "index.html", ("a\n" + ANCHOR + "\n").encode())
    stale = [".index.html.abcd_1z9.tmp", ".index.html.efgh_2y8.tmp"]
    for name in stale:
        write(host / name, b"part of a page")
        age(host / name, STALE_MINUTES)
    prelude = """
        import os
        refused, real_remove = [], os.remove
        def remove(path):
            if not refused:
                refused.append(os.path.basename(path))
                raise PermissionError(1, "Operation not permitted", path)
            return real_remove(path)
        os.remove = remove
    """
    result, output = run_json(host, "import Kestrin\nresult = refused", prelude=prelude)
    assert output == []
    assert result[0] in stale and leftovers(host) == result
    assert read(host / "index.html") == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")


@pytest.mark.parametrize("call", ["listdir", "lstat", "remove"])
def test_interrupt_during_the_sweep_ends_the_import(host, call):
    page = ("a\n" + ANCHOR + "\n").encode()
    write(host / "index.html", page)
    write(host / ".index.html.abcd_1z9.tmp", b"part of a page")
    age(host / ".index.html.abcd_1z9.tmp", STALE_MINUTES)
    prelude = f"""
        import os
        real = os.{call}
        def interrupted(path, *args, **kwargs):
            if {call!r} == "listdir" or str(path).endswith(".tmp"):
                raise KeyboardInterrupt
            return real(path, *args, **kwargs)
        os.{call} = interrupted
    """
    proc = run(host, prelude=prelude)
    assert proc.returncode != 0 and proc.stdout == ""
    assert proc.stderr.splitlines()[-1] == "KeyboardInterrupt"
    assert read(host / "index.html") == page
    assert leftovers(host) == [".index.html.abcd_1z9.tmp"]


# --- long page names ----------------------------------------------------------------

LONG_NAME = "p" * 240 + ".html"  # 245 characters: legal, but no room to add to it


@posix_only
@pytest.mark.parametrize("linked", [False, True], ids=["named so", "linked to one"])
def test_page_with_a_long_name(host, tmp_path, linked):
    folder = tmp_path / "pages" if linked else host
    folder.mkdir(exist_ok=True)
    page = folder / LONG_NAME
    write(page, ("a\n" + ANCHOR + "\n").encode())
    if linked:
        os.symlink(page, host / "index.html")
        code = "import Kestrin\nresult = None"
    else:
        write(host / "index.html", (ANCHOR + "\n" + OPTION + "\n").encode())
        code = (f"import Kestrin\nresult = Kestrin.add_code_after_line({LONG_NAME!r}, "
                f"Kestrin.code1, {ANCHOR!r})")
    inode = os.stat(page).st_ino
    result, output = run_json(host, code)
    assert (result, output) == (None, [])
    assert read(page) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")
    # A temporary page beside it could be made and put in its place.
    assert os.stat(page).st_ino != inode
    assert sorted(os.listdir(folder)) == sorted(
        [LONG_NAME] + ([] if linked else ["index.html"] + [n for n in os.listdir(host)
                                                           if n.startswith("Kestrin")]))


@pytest.mark.parametrize("code", ["ENAMETOOLONG", "ENOSPC", "EEXIST", "EMFILE"])
def test_no_temporary_page_falls_back_to_rewriting_in_place(host, code):
    index = host / "index.html"
    write(index, ("a\n" + ANCHOR + "\n").encode())
    inode = os.stat(index).st_ino
    prelude = f"""
        import errno, os
        real_open = os.open
        def open_making_nothing(path, flags, *args, **kwargs):
            if flags & os.O_CREAT:
                raise OSError(errno.{code}, os.strerror(errno.{code}), path)
            return real_open(path, flags, *args, **kwargs)
        os.open = open_making_nothing
    """
    proc = run(host, prelude=prelude)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")
    assert os.stat(index).st_ino == inode
    assert leftovers(host) == []


# --- a page lost between removing the old one and placing the new one ---------------


@pytest.fixture(scope="module")
def own_prefixes(tmp_path_factory):
    """The start of the names of the temporary pages made for index.html and
    for other.html, as the module makes them: a write killed while syncing
    leaves one behind."""
    host = tmp_path_factory.mktemp("prefixes")
    install(host)
    prefixes = {}
    for page, call in (("index.html", ""), ("other.html", f"""
            Kestrin.add_code_after_line("other.html", Kestrin.code1, {ANCHOR!r})""")):
        write(host / page, (ANCHOR + "\n").encode())
        proc = run(host, f"""
            import os, signal
            os.fsync = lambda fd: os.kill(os.getpid(), signal.SIGKILL)
            import Kestrin{call}
        """)
        assert proc.returncode == -9, proc.stderr
        [left] = [n for n in leftovers(host) if n != "other.html"]
        prefixes[page] = left[:-len("abcd_1z9.tmp")]
        os.remove(host / left)
        write(host / "index.html", (ANCHOR + "\n" + OPTION + "\n").encode())
    return prefixes


OLD_TEXT = "old\n" + ANCHOR + "\n"
NEW_TEXT = "new\n" + ANCHOR + "\n" + OPTION + "\n"
# files beside a missing page ({own}/{other}: the start of the temporary
# pages' names for index.html/other.html; a name ending in "/" is a folder),
# with their text and age in minutes -> the one put back as the page, or None
LOST_PAGES = {
    "our backup": ({"{own}abcd_1z9.bak": (OLD_TEXT, 0)}, "{own}abcd_1z9.bak"),
    "our temporary page": ({"{own}abcd_1z9.tmp": (NEW_TEXT, 0)}, "{own}abcd_1z9.tmp"),
    "an earlier version's temporary page": (
        {".index.html.abcd_1z9.tmp": (NEW_TEXT, 0)}, ".index.html.abcd_1z9.tmp"),
    "a backup before a newer temporary page": (
        {"{own}abcd_1z9.bak": (OLD_TEXT, 5), "{own}efgh_2y8.tmp": (NEW_TEXT, 0)},
        "{own}abcd_1z9.bak"),
    "the newer of two backups": (
        {"{own}abcd_1z9.bak": (OLD_TEXT, 0), "{own}efgh_2y8.bak": ("older\n", 5)},
        "{own}abcd_1z9.bak"),
    "the newer of two temporary pages": (
        {".index.html.abcd_1z9.tmp": ("older\n", 5), "{own}efgh_2y8.tmp": (NEW_TEXT, 1)},
        "{own}efgh_2y8.tmp"),
    "another page's": (
        {"{other}abcd_1z9.bak": (OLD_TEXT, 0), ".other.html.efgh_2y8.tmp": (NEW_TEXT, 0)}, None),
    "not of our naming": (
        {"{own}abcd_1z9.bak.html": (OLD_TEXT, 0), "index.html.abcd_1z9.tmp": (NEW_TEXT, 0)}, None),
    "a folder": ({"{own}abcd_1z9.bak/": ("", 0)}, None),
    # Dated before 1970: a time like any other.
    "a backup from before 1970": ({"{own}abcd_1z9.bak": (OLD_TEXT, "1969")}, "{own}abcd_1z9.bak"),
    "an old backup": ({"{own}abcd_1z9.bak": (OLD_TEXT, STALE_MINUTES)}, "{own}abcd_1z9.bak"),
    # Old enough for the sweep: no write is still making it.
    "an old temporary page": ({"{own}abcd_1z9.tmp": (NEW_TEXT, STALE_MINUTES)}, None),
}


@pytest.mark.parametrize("beside, restored", LOST_PAGES.values(), ids=LOST_PAGES.keys())
def test_lost_page_is_put_back_first(host, own_prefixes, beside, restored):
    # A start that finds no page but a copy of ours beside it puts the copy
    # back as the page before anything else, then edits it as usual.
    def named(name):
        return name.format(own=own_prefixes["index.html"], other=own_prefixes["other.html"])

    for name, (text, minutes) in beside.items():
        path = host / named(name).rstrip("/")
        if name.endswith("/"):
            path.mkdir()
        else:
            write(path, text.encode())
        if minutes == "1969":
            os.utime(path, (-86400, -86400))
        else:
            age(path, minutes)
    proc = run(host)
    kept = sorted(named(n).rstrip("/") for n in beside if n != restored)
    assert leftovers(host) == kept
    if restored is None:
        assert proc.stdout == expected_error(host / "index.html")
        assert not (host / "index.html").exists()
    else:
        assert (proc.stdout, proc.stderr) == ("", "")
        text = beside[restored][0]
        if OPTION in text or ANCHOR not in text:
            assert read(host / "index.html") == text.encode()
        else:  # OLD_TEXT, edited as usual
            assert read(host / "index.html") == platform_lines(text + OPTION + "\n")


# What happens, in the child, while the folder is listed for a lost page ->
# the page afterwards: the one another program wrote meanwhile, or none.
PUT_BACK_RACES = {
    # The host's updater writes a page meanwhile: ours must not replace it.
    "a page written meanwhile": (
        "with open('index.html', 'w') as f: f.write('updated\\n' + ANCHOR + '\\n')",
        "updated\n" + ANCHOR + "\n" + OPTION + "\n"),
    # No second name can be made (a file system without hard links): the
    # page is left missing rather than put back by a move that may replace.
    "no hard links here": (
        "os.link = refuse", None),
}


@pytest.mark.parametrize("meanwhile, page", PUT_BACK_RACES.values(), ids=PUT_BACK_RACES.keys())
def test_the_put_back_never_replaces_a_page(host, meanwhile, page):
    write(host / ".index.html.abcd_1z9.tmp", NEW_TEXT.encode())
    prelude = f"""
        import errno, os
        ANCHOR = {ANCHOR!r}
        real_listdir = os.listdir
        def refuse(*args):
            raise PermissionError(errno.EPERM, os.strerror(errno.EPERM))
        def listdir(path="."):
            if not os.path.exists("index.html"):
                {meanwhile}
            return real_listdir(path)
        os.listdir = listdir
    """
    proc = run(host, prelude=prelude)
    assert proc.stderr == ""
    assert leftovers(host) == [".index.html.abcd_1z9.tmp"]
    if page is None:
        assert proc.stdout == expected_error(host / "index.html")
        assert not (host / "index.html").exists()
    else:
        assert proc.stdout == ""
        assert read(host / "index.html") == platform_lines(page)


@pytest.mark.skipif(not AS_ROOT, reason="files of other users need root to set up")
@pytest.mark.parametrize("owner, put_back", [
    ((0, 0), True), ((65534, 65534), False),
], ids=["the installing user's", "another user's"])
def test_only_a_leftover_of_the_folder_owner_or_the_installing_user_is_put_back(
        host, owner, put_back):
    # Where others may add files to the folder, one they named like ours
    # must not become the page.
    leftover = host / ".index.html.abcd_1z9.tmp"
    write(leftover, NEW_TEXT.encode())
    os.chown(leftover, *owner)
    proc = run(host)
    assert (host / "index.html").exists() == put_back
    assert leftovers(host) == ([] if put_back else [leftover.name])
    assert proc.stdout == ("" if put_back else expected_error(host / "index.html"))
