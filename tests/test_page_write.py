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
