"""Running the installer module in interpreters of its own.

Importing Kestrin edits the page beside its module file, so the test process
never imports it: each test copies the built module into a folder of its own
and imports it there in a fresh interpreter (the module-level code runs once
per process).
"""
import importlib.machinery
import importlib.util
import json
import os
import shutil
import tempfile
import textwrap

from conftest import run_fresh

ANCHOR = '<option value="Orvessa">Orvessa</option> '
OPTION = " " * 48 + '<option value="Varnel">VNL</option>'
CODE1 = "\n" + OPTION + "\n"
NOT_FOUND = f"Target line '{ANCHOR}' not found in file. Code not added.\n"


def built_module():
    """Path of the installed extension, found without importing it."""
    spec = importlib.util.find_spec("Kestrin")
    assert spec is not None and spec.origin, "Kestrin is not installed"
    assert spec.origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), spec.origin
    return spec.origin


def install(folder):
    """Copies the module into `folder`; returns the copy's file name."""
    os.makedirs(folder, exist_ok=True)
    name = os.path.basename(built_module())
    shutil.copyfile(built_module(), os.path.join(folder, name))
    os.chmod(os.path.join(folder, name), 0o755)
    return name


def run(folder, code="import Kestrin", *, prelude="", env=None, timeout=120):
    """Runs `prelude` then `code` in a fresh interpreter whose first path
    entry is `folder` (so the copy there is the Kestrin imported)."""
    child_env = {"PYTHONPATH": str(folder), "PYTHONDONTWRITEBYTECODE": "1", "PYTHONUTF8": "1"}
    child_env.update(env or {})
    code = textwrap.dedent(prelude) + "\n" + textwrap.dedent(code)
    return run_fresh(code, cwd=str(folder), env=child_env, check=False, timeout=timeout)


def run_json(folder, code, **kw):
    """Like `run`, for code that prints one JSON document as its last line;
    returns (document, the output before it)."""
    proc = run(folder, textwrap.dedent(code) + "\nimport json as _j\nprint(_j.dumps(result))", **kw)
    assert proc.returncode == 0, proc.stderr
    *before, last = proc.stdout.splitlines()
    return json.loads(last), before


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def platform_lines(text):
    """`text` as a rewrite writes it: the platform's line ends, UTF-8."""
    return text.replace("\n", os.linesep).encode("utf-8")


class Unprivileged:
    """A folder for a child that runs without the right to override file
    permissions. Under root the child drops to the `nobody` user (after
    importing what the module needs, since the interpreter's own files may
    be out of that user's reach) and the folder lies in the system's
    temporary directory, which that user can enter."""

    def __init__(self, tmp_path):
        self.root = os.geteuid() == 0
        if self.root:
            import pwd
            try:
                user = pwd.getpwnam("nobody")
            except KeyError:
                import pytest
                pytest.skip("running as root and there is no unprivileged user")
            self.uid, self.gid = user.pw_uid, user.pw_gid
            self.folder = tempfile.mkdtemp(prefix="kestrin-")
            self.prelude = ("import os, tempfile\n"
                            f"os.setgroups([]); os.setgid({self.gid}); os.setuid({self.uid})\n")
        else:
            self.folder = str(tmp_path / "unprivileged")
            os.makedirs(self.folder)
            self.prelude = ""
        install(self.folder)

    def give(self, path):
        """Makes the child the owner of `path` (a no-op unless root)."""
        if self.root:
            os.chown(path, self.uid, self.gid)

    def folder_writable(self, writable):
        if writable:
            self.give(self.folder)
            os.chmod(self.folder, 0o755)
        elif self.root:
            os.chown(self.folder, 0, 0)
            os.chmod(self.folder, 0o755)
        else:
            os.chmod(self.folder, 0o555)

    def cleanup(self):
        os.chmod(self.folder, 0o755)
        if self.root:
            shutil.rmtree(self.folder, ignore_errors=True)
