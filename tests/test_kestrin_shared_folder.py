"""The page write in a folder that others may write: whoever can change the
folder can swap the temporary page for a link at any moment, and the
installing user may be refused what it would need to keep the page's owner.
Neither may turn the installer against a file other than the page."""
import os
import stat

import pytest

from kestrin_support import ANCHOR, OPTION, Unprivileged, install, platform_lines, read, \
    run, run_json, write

pytestmark = pytest.mark.skipif(os.name != "posix", reason="POSIX owners and links")

AS_ROOT = os.geteuid() == 0 if os.name == "posix" else False

# Every call by which the installer could reach a file by its name or its
# descriptor, watched in the child once the temporary page exists.
WATCHED_OS = ["stat", "lstat", "fstat", "chown", "fchown", "lchown", "chmod", "fchmod",
              "fsync", "fdatasync", "close", "replace", "rename", "remove", "unlink",
              "truncate", "ftruncate", "utime", "link", "access", "open", "listdir"]

SWAPPING = """
    import builtins, os
    AT, VICTIM, WATCHED = {at!r}, {victim!r}, {watched!r}
    real_unlink, real_symlink = os.unlink, os.symlink
    state = {{"tmp": None, "calls": [], "swapped": None}}

    real_open = os.open
    def making(path, flags, *args, **kwargs):
        fd = real_open(path, flags, *args, **kwargs)
        if flags & os.O_CREAT and state["tmp"] is None:
            state["tmp"] = path
        return fd
    os.open = making

    def watched(name, real):
        def call(*args, **kwargs):
            if state["tmp"] is not None and state["swapped"] is None:
                if len(state["calls"]) == AT:
                    # Another user's move: the temporary page becomes a
                    # link to a file of their choosing.
                    real_unlink(state["tmp"])
                    real_symlink(VICTIM, state["tmp"])
                    state["swapped"] = name
                state["calls"].append(name)
            return real(*args, **kwargs)
        return call

    for name in WATCHED:
        if hasattr(os, name):
            setattr(os, name, watched(name, getattr(os, name)))
    builtins.open = watched("builtins.open", builtins.open)
"""


@pytest.mark.parametrize("at", range(6), ids=lambda k: f"swapped before call {k}")
def test_temporary_page_swapped_for_a_link(tmp_path, at):
    host = tmp_path / "host"
    install(host)
    index = host / "index.html"
    write(index, ("a\n" + ANCHOR + "\n").encode())
    os.chmod(index, 0o644)
    # A page of another owner than the installing user, so that keeping its
    # owner takes a chown.
    if AS_ROOT:
        os.chown(index, 65534, 65534)
    victim = tmp_path / "private"
    write(victim, b"private text\n")
    os.chmod(victim, 0o600)
    before = os.stat(victim)

    prelude = SWAPPING.format(at=at, victim=str(victim), watched=WATCHED_OS)
    result, output = run_json(host, "import Kestrin\nresult = state", prelude=prelude)
    if result["swapped"] is None:
        pytest.skip(f"the write made only {len(result['calls'])} file calls")

    after = os.stat(victim)
    assert read(victim) == b"private text\n", result["swapped"]
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
        (before.st_uid, before.st_gid, 0o600), result["swapped"]


@pytest.fixture
def unprivileged(tmp_path):
    place = Unprivileged(tmp_path)
    yield place
    place.cleanup()


@pytest.mark.skipif(not AS_ROOT, reason="a page of another owner needs root to set up")
def test_refused_chown_keeps_the_page_and_its_owner(unprivileged):
    # The installing user may write the page (it is world-writable) and its
    # folder, but may not give a file away: a new page would be its own, so
    # the page is rewritten in place and keeps its owner and mode.
    index = os.path.join(unprivileged.folder, "index.html")
    write(index, ("a\n" + ANCHOR + "\n").encode())
    os.chown(index, 0, 0)
    os.chmod(index, 0o666)
    unprivileged.folder_writable(True)
    inode = os.stat(index).st_ino
    proc = run(unprivileged.folder, prelude=unprivileged.prelude)
    assert (proc.stdout, proc.stderr) == ("", "")
    assert read(index) == platform_lines("a\n" + ANCHOR + "\n" + OPTION + "\n")
    info = os.stat(index)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (0, 0, 0o666)
    assert info.st_ino == inode
    assert sorted(n for n in os.listdir(unprivileged.folder) if not n.startswith("Kestrin")) \
        == ["index.html"]
