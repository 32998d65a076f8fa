"""The sample host page after the installer edited it, as a browser renders
it, and `make demo`'s main path with its report."""
import os
import pathlib
import re
import shutil
import sqlite3
import subprocess
import sys

import pytest
from PIL import Image

import demo
from conftest import ROOT

ARTEFACTS = os.path.join(ROOT, "build", "artefacts")
WINDOW = (900, 700)


def chromium():
    path = shutil.which("chromium") or shutil.which("chromium-browser")
    if path:
        return path
    if os.environ.get("CI"):
        pytest.fail("chromium is missing; .ci/run installs it")
    pytest.skip("chromium is not installed (Debian package `chromium`)")


def browse(page, *options):
    # Headless Chromium run as root refuses to start without --no-sandbox.
    command = [chromium(), "--headless", "--no-sandbox", "--disable-gpu",
               "--no-first-run", *options, pathlib.Path(page).resolve().as_uri()]
    # The browser is not ours to sanitize: under the sanitizer job it would
    # otherwise start with the sanitizer runtime preloaded, and hang.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}
    proc = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout


def test_rendered_page_offers_the_strategy_once_right_after_orvessa(tmp_path):
    page = demo.install_option(str(tmp_path))
    # A second start of the host imports the installer again.
    proc = subprocess.run([sys.executable, "-c", "import Kestrin"], cwd=str(tmp_path),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "", proc.stdout + proc.stderr

    dom = browse(page, "--dump-dom")
    options = demo.strategy_options(dom)
    assert options == [("Halden", "Halden"), ("Orvessa", "Orvessa"), ("Varnel", "VNL"),
                       ("Pellow", "Pellow")]
    # The page's own script lists the options the browser built from it.
    assert re.search(r'<p id="chosen">Strategies: Halden, Orvessa, VNL, Pellow</p>', dom)

    os.makedirs(ARTEFACTS, exist_ok=True)
    shot = os.path.join(ARTEFACTS, "strategy-page.png")
    if os.path.exists(shot):
        os.remove(shot)
    browse(page, f"--screenshot={shot}", "--window-size=%d,%d" % WINDOW)
    with Image.open(shot) as picture:
        picture.load()
        assert picture.size == WINDOW
    print("screenshot:", shot)


def test_demo_reports_the_session_the_host_stored(tmp_path):
    proc = subprocess.run([sys.executable, os.path.join(ROOT, "sandbox", "demo.py"),
                           "--output", str(tmp_path), "--seed", "7"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    report = dict(re.findall(r"^(Outcome|Start balance|End balance|Spins|Duration|Database"
                             r"|E-mail|Graph): (.*)$", out, re.M))
    assert len(report) == 8, out
    assert "strategies Halden, Orvessa, VNL, Pellow" in out
    unit = re.search(r"^Best: (\S+) EUR, reaching the goal in [\d.]+ % of 1000 simulated",
                     out, re.M)
    assert unit, out
    exact = re.search(r"^Exact chance with (\S+) EUR: ([\d.]+) % \(estimate ([\d.]+) %\)", out, re.M)
    assert exact and exact.group(1) == unit.group(1), out
    # The estimate of 1000 sessions lies within a few standard errors (about
    # 1.5 points) of the exact chance.
    assert abs(float(exact.group(2)) - float(exact.group(3))) < 6, out

    connection = sqlite3.connect(report["Database"])
    try:
        [(session, result, base_unit, start, end, duration)] = connection.execute(
            "SELECT id, result, base_unit, initial_balance, balance, duration FROM sessions")
        [(spins,)] = connection.execute(
            "SELECT max(spin) FROM balance_points WHERE session_id = ?", (session,))
    finally:
        connection.close()
    assert report["Outcome"] == result and result in ("Won", "Lost", "Table Limit", "Tied")
    assert float(unit.group(1)) == base_unit
    assert (report["Start balance"], report["End balance"]) == (f"{start:.2f} EUR",
                                                                f"{end:.2f} EUR")
    assert start == 1000 and int(report["Spins"]) == spins > 0
    assert report["Duration"] == f"{duration} (virtual clock)"
    assert re.fullmatch(r"\d+:\d\d:\d\d", duration)
    assert report["Database"] == os.path.join(str(tmp_path), "sessions.sqlite")
    with open(report["E-mail"], "rb") as mail:
        assert f": {result}".encode() in mail.readline()
    with Image.open(report["Graph"]) as picture:
        assert picture.format == "PNG"
