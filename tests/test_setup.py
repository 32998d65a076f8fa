"""The set-up check's display step: what `make test` does without a display."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(os.name != "posix" or not shutil.which("bash"),
                                reason="the Makefile's scripts run under bash")

CHECK = os.path.join(ROOT, "scripts", "check-setup.sh")
NO_XVFB = ("setup: there is no X display (DISPLAY is unset) and xvfb-run is missing: install "
           "Xvfb as root (Debian/Ubuntu: sudo apt-get install xvfb xauth; Fedora: sudo dnf "
           "install xorg-x11-server-Xvfb xauth) or run from a desktop session.\n")
FAKE_XVFB_RUN = '#!/bin/sh\necho "xvfb-run $*"\n'


def link_tools(folder, *tools):
    for tool in tools:
        os.symlink(shutil.which(tool), folder / tool)


# What is on PATH besides the shell (no apt-get, so root too gets the
# message), DISPLAY -> exit status, output, error output.
CASES = {
    "no display, no xvfb-run": ([], None, 1, "", NO_XVFB),
    "no display, xvfb-run without xauth": (["xvfb-run"], None, 1, "", NO_XVFB),
    "no display, xvfb-run and xauth": (["xvfb-run", "xauth"], None, 0,
                                       "xvfb-run -a PY -c print(7)\n", ""),
    "a display": ([], ":7", 0, "7\n", ""),
}


@pytest.mark.parametrize("fakes,display,status,out,err", CASES.values(), ids=CASES.keys())
def test_display_step(tmp_path, fakes, display, status, out, err):
    link_tools(tmp_path, "bash", "id")
    for name in fakes:
        (tmp_path / name).write_text(FAKE_XVFB_RUN)
        (tmp_path / name).chmod(0o755)
    env = {"PATH": str(tmp_path), **({"DISPLAY": display} if display else {})}
    proc = subprocess.run([CHECK, "--xrun", sys.executable, "-c", "print(7)"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout.replace(sys.executable, "PY"), proc.stderr) == \
        (status, out, err)


USAGE = "usage: check-setup.sh PYTHON | --xrun COMMAND..."


ARGUMENTS = {
    "--help": (["--help"], 0, USAGE + "\n", ""),
    "-h": (["-h"], 0, USAGE + "\n", ""),
    "unknown option": (["--bogus"], 1, "", f"setup: unknown option --bogus; {USAGE}\n"),
    "no such interpreter": (["/no/such/python"], 1, "",
                            f"setup: /no/such/python is not an interpreter that can be run; {USAGE}\n"),
    "nothing": ([], 1, "", f"setup: {USAGE}\n"),
    "--xrun without a command": (["--xrun"], 1, "", f"setup: {USAGE}\n"),
}


@pytest.mark.parametrize("args,status,out,err", ARGUMENTS.values(), ids=ARGUMENTS.keys())
def test_arguments_that_are_not_a_check_get_one_line(args, status, out, err):
    # Nothing is run as a command: an option or a missing interpreter gets
    # the usage, not the shell's "command not found".
    proc = subprocess.run([CHECK, *args], capture_output=True, text=True, timeout=60)
    first_line = proc.stdout.splitlines(keepends=True)[:1]
    assert (proc.returncode, "".join(first_line), proc.stderr) == (status, out, err)
