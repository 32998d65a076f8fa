"""The installer's page write driven alone, through the test-only module
_kestrin_write: a rename of a synced temporary file where that keeps what the
page had, a rewrite in place where a rename would cut it off, and the page
untouched when the new text cannot be written."""
import os
import stat

import pytest

_kestrin_write = pytest.importorskip(
    "_kestrin_write", reason="built without the test hooks (KESTRIN_TEST_HOOKS=OFF)")

OLD = "<select>\nold\n</select>\n"
NEW = ["<select>\n", "new\n", "</select>\n"]


def plain(folder):
    return folder / "index.html"


def hard_linked(folder):
    os.link(folder / "index.html", folder / "other.html")
    return folder / "index.html"


def symlinked(folder):
    os.rename(folder / "index.html", folder / "real.html")
    os.symlink("real.html", folder / "index.html")
    return folder / "index.html"


# shape of the page, lines written, whether a new file takes the page's
# place, the text the page holds afterwards
CASES = [
    pytest.param(plain, NEW, True, "".join(NEW), id="renamed into place"),
    pytest.param(hard_linked, NEW, False, "".join(NEW), id="hard link: in place"),
    pytest.param(symlinked, NEW, True, "".join(NEW), id="symbolic link: its target renamed"),
    pytest.param(plain, ["fine\n", 7], None, OLD, id="unwritable lines: page untouched"),
]


@pytest.mark.parametrize("shape, lines, renamed, text", CASES)
def test_page_write(tmp_path, shape, lines, renamed, text):
    (tmp_path / "index.html").write_text(OLD)
    os.chmod(tmp_path / "index.html", 0o640)
    page = shape(tmp_path)
    before = os.stat(page)
    if renamed is None:
        with pytest.raises(TypeError):
            _kestrin_write.write_page(str(page), lines)
    else:
        assert _kestrin_write.write_page(str(page), lines) is None
    after = os.stat(page)
    assert page.read_text() == text
    assert stat.S_IMODE(after.st_mode) == 0o640
    assert (after.st_ino != before.st_ino) == bool(renamed)
    assert os.path.islink(page) == (shape is symlinked)
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
    if shape is hard_linked:
        assert (tmp_path / "other.html").read_text() == text


# --- the Windows paths, with a stand-in for the Windows calls ------------------------

ACCESS_DENIED, NET_ERROR, ALREADY_EXISTS = 5, 59, 183
INVALID_FUNCTION, MOVED_OUT_ONLY = 1, 1177  # ERROR_UNABLE_TO_MOVE_REPLACEMENT_2


class Windows:
    """The Windows calls of the page write, on this system's files, as
    Microsoft documents them. ReplaceFileW(page, replacement, backup) moves
    the page to the backup's name, then the replacement to the page's; each
    answer in `answers` says how far it gets ("both", "page out", "none") and
    the error code it returns. MoveFileExW without MOVEFILE_REPLACE_EXISTING
    fails with ERROR_ALREADY_EXISTS where the target is. A file's owner is
    the one set for its inode in `owners`, else the installing user's."""

    def __init__(self, answers=(), owners=None, before_move=None):
        self.answers = list(answers)
        self.owners = owners or {}
        self.before_move = before_move
        self.calls = []

    def replace(self, page, replacement, backup):
        self.calls.append("replace")
        effect, code = self.answers.pop(0) if self.answers else ("both", 0)
        if effect != "none":
            os.rename(page, backup)
        if effect == "both":
            os.rename(replacement, page)
        return code

    def move(self, source, target):
        self.calls.append("move")
        if self.before_move:
            self.before_move(target)
        if os.path.lexists(target):
            return ALREADY_EXISTS
        os.rename(source, target)
        return 0

    def owner(self, file):
        info = os.fstat(file) if isinstance(file, int) else os.lstat(file)
        return self.owners.get(info.st_ino, "host user")

    def default_owner(self):
        return self.owners.get("default", "host user")

    def error(self, code, first, second):
        return OSError(code, f"system error {code}", first, None, second)


@pytest.fixture
def on_windows(monkeypatch):
    """Installs a stand-in (made by the test) for the Windows calls."""
    monkeypatch.setattr("time.sleep", lambda seconds: None)

    def install(stand_in):
        _kestrin_write.windows(stand_in)
        return stand_in
    yield install
    _kestrin_write.windows(None)


def ours_left(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith((".tmp", ".bak")))


# ReplaceFileW's answers; whether the page's owner is another than the new
# file's ("other"), or cannot be read (None); the replace calls made; what
# became of the page: "replaced" (a new file), "in place" or an OSError.
REPLACES = {
    "done": ([], "same", 1, "replaced"),
    "refused once, then done": ([("none", ACCESS_DENIED)], "same", 2, "replaced"),
    # The replace would give the page the installing user as its owner.
    "another owner": ([], "other", 0, "in place"),
    "an owner that cannot be read": ([], None, 0, "in place"),
    "refused every time": ([("none", ACCESS_DENIED)] * 5, "same", 5, "in place"),
    "not on this file system": ([("none", INVALID_FUNCTION)], "same", 1, "in place"),
    # The old page moved out, the new one not in: it goes in by name.
    "stopped half-way": ([("page out", MOVED_OUT_ONLY)], "same", 1, "replaced"),
    # A reply lost on a network share after the old page moved out.
    "failing after the page moved out": ([("page out", NET_ERROR)], "same", 1, "replaced"),
    "failing with the page there": ([("none", NET_ERROR)], "same", 1, OSError),
}


@pytest.mark.parametrize("answers, owner, calls, outcome", REPLACES.values(),
                         ids=REPLACES.keys())
def test_replace_on_windows(tmp_path, on_windows, answers, owner, calls, outcome):
    page = plain(tmp_path)
    page.write_text(OLD)
    before = os.stat(page)
    owners = {} if owner == "same" else {before.st_ino: owner}
    windows = on_windows(Windows(answers, owners))
    if outcome is OSError:
        with pytest.raises(OSError, match="system error 59"):
            _kestrin_write.write_page(str(page), NEW)
        assert page.read_text() == OLD
    else:
        _kestrin_write.write_page(str(page), NEW)
        assert page.read_text() == "".join(NEW)
        assert (os.stat(page).st_ino != before.st_ino) == (outcome == "replaced")
    assert windows.calls.count("replace") == calls
    assert ours_left(tmp_path) == []


def test_a_temporary_page_swapped_before_the_replace_is_not_put_in_place(
        tmp_path, on_windows, monkeypatch):
    # Whoever may write the folder links another file at the temporary
    # page's name after it was written: the replace, which opens it by name,
    # would make that file the page.
    page = plain(tmp_path)
    page.write_text(OLD)
    victim = tmp_path / "private"
    victim.write_text("private text\n")
    real_fsync = os.fsync

    def fsync_then_swap(fd):
        real_fsync(fd)
        [tmp] = [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]
        os.unlink(tmp_path / tmp)
        os.link(victim, tmp_path / tmp)

    monkeypatch.setattr(os, "fsync", fsync_then_swap)
    windows = on_windows(Windows())
    _kestrin_write.write_page(str(page), NEW)
    assert windows.calls == []
    assert page.read_text() == "".join(NEW)
    assert victim.read_text() == "private text\n"


def updater_writes(target):
    with open(target, "w") as f:
        f.write("the updater's page\n")


# files beside the missing page, the owner of the backup, what another
# program does just before the move -> the page afterwards (None: missing)
PUT_BACKS = {
    "a backup": ({".bak": OLD}, None, None, OLD),
    # It may be cut short, and has the folder's access rights.
    "a temporary page alone": ({".tmp": "".join(NEW)}, None, None, None),
    "a backup before a temporary page": ({".bak": OLD, ".tmp": "".join(NEW)}, None, None, OLD),
    "another user's backup": ({".bak": OLD}, "someone", None, None),
    "a backup whose owner cannot be read": ({".bak": OLD}, "unreadable", None, None),
    "a page written meanwhile": ({".bak": OLD}, None, updater_writes, "the updater's page\n"),
}


def own_stem(page):
    """A temporary page's name for `page` without its ".tmp", as a write
    makes it (the page is written on the way)."""
    made = []
    real_open = os.open
    try:
        os.open = lambda path, *args: made.append(path) or real_open(path, *args)
        _kestrin_write.write_page(str(page), NEW)
    finally:
        os.open = real_open
    return made[0][:-len(".tmp")]


@pytest.mark.parametrize("files, owner, meanwhile, text", PUT_BACKS.values(),
                         ids=PUT_BACKS.keys())
def test_put_back_on_windows(tmp_path, on_windows, files, owner, meanwhile, text):
    page = plain(tmp_path)
    page.write_text(OLD)
    stem = own_stem(page)
    os.remove(page)
    for suffix, content in files.items():
        with open(stem + suffix, "w") as f:
            f.write(content)
    owners = {os.stat(stem + ".bak").st_ino: owner} if owner else {}
    if owner == "unreadable":  # nor can the folder's or this user's
        owners = {os.stat(stem + ".bak").st_ino: None, os.stat(tmp_path).st_ino: None,
                  "default": None}
    windows = on_windows(Windows(owners=owners, before_move=meanwhile))
    _kestrin_write.restore_lost_page(str(page))
    if text is None:
        assert not page.exists()
        assert windows.calls == []
    else:
        assert page.read_text() == text
        assert windows.calls == ["move"]
    assert len(ours_left(tmp_path)) == len(files) - (text == OLD)


def test_the_windows_paths_do_not_leak(tmp_path, on_windows, monkeypatch):
    from leakcheck import blocks_left_behind
    monkeypatch.setattr(os, "fsync", lambda fd: None)
    page = plain(tmp_path)
    page.write_text(OLD)
    stem = own_stem(page)

    def calls():
        for answers, owner, _, _ in REPLACES.values():
            page.write_text(OLD)
            on_windows(Windows(answers, {} if owner == "same" else {os.stat(page).st_ino: owner}))
            try:
                _kestrin_write.write_page(str(page), NEW)
            except OSError:
                pass
        for files, _, meanwhile, _ in PUT_BACKS.values():
            if page.exists():
                os.remove(page)
            for suffix, content in files.items():
                with open(stem + suffix, "w") as f:
                    f.write(content)
            on_windows(Windows(before_move=meanwhile))
            _kestrin_write.restore_lost_page(str(page))
            for suffix in files:
                if os.path.exists(stem + suffix):
                    os.remove(stem + suffix)

    # A reference kept by any one of the calls would show as 200 blocks or more.
    # Caches and free lists go on filling for a few dozen rounds.
    assert blocks_left_behind(calls, warm_up=40, rounds=200) < 100
