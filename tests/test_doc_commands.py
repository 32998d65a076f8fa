"""The player's commands in the README and docs/odds.md run as written, and
the rows that docs/odds.md explains are the ones the odds tool prints."""
import os
import re
import shlex
import subprocess
import sys

import pytest

from conftest import ROOT

# The documents show the commands with .venv's interpreter, run from the
# project's folder; the test runs them with its own (the same one under
# `make test`, another build in the other lanes).
VENV_PYTHON = ".venv/bin/python"


def section(path, heading=None):
    """A document's text, or one section of it up to the next heading of the
    same or a higher level."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as file:
        text = file.read()
    if heading is None:
        return text
    level = len(heading.split()[0])
    start = text.index(f"\n{heading}\n") + len(heading) + 2
    end = re.search(rf"^#{{1,{level}}} ", text[start:], re.M)
    return text[start:start + end.start()] if end else text[start:]


def sh_blocks(text):
    return re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)


PLAYER_BLOCKS = {
    "README quick start": sh_blocks(section("README.md", "## Quick start: the odds of a session")),
    "odds.md": sh_blocks(section("docs/odds.md")),
}
CASES = [pytest.param(block, id=f"{where} {i + 1}")
         for where, blocks in PLAYER_BLOCKS.items() for i, block in enumerate(blocks)]


def test_every_player_section_shows_commands():
    assert all(PLAYER_BLOCKS.values()), PLAYER_BLOCKS


@pytest.mark.parametrize("block", CASES)
def test_player_commands_run_as_written(block):
    commands = [line for line in block.splitlines() if line.strip() and not line.startswith("#")]
    assert commands and all(c.startswith(VENV_PYTHON + " -m varnel_odds ") for c in commands), \
        commands
    script = "set -e\n" + block.replace(VENV_PYTHON, shlex.quote(sys.executable))
    proc = subprocess.run(["bash", "-c", script], cwd=ROOT, capture_output=True, text=True,
                          timeout=600)
    assert proc.returncode == 0, f"{proc.stdout}\n{proc.stderr}"
    assert proc.stdout.strip()


def test_the_rows_explained_are_the_rows_printed():
    rows = section("docs/odds.md", "## What the rows mean")
    explained = re.findall(r"^\| (?!row \|)([^|]+?) \| ", rows, re.M)
    explained = [r for r in explained if not set(r) <= set("-")]
    proc = subprocess.run([sys.executable, "-m", "varnel_odds", "1", "1000", "100", "500"],
                          capture_output=True, text=True, timeout=120, check=True)
    printed = re.findall(r"^  (\S.*?)\s{2,}\S", proc.stdout, re.M)
    assert explained == printed
