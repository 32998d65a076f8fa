"""`make demo`: the whole system on the simulated table of this folder.

1. Kestrin adds the strategy's option to a copy of the sample host page.
2. The strategy picks its base unit among the table's base units.
3. One live session is played with it at the simulated table, on a virtual
   clock, and the report shows what the host stored: the outcome, the
   balances, the spins, the duration and where the database, the e-mail
   and the graph were written.

Usage: python sandbox/demo.py [--output FOLDER] [--seed N] [--real-time] [--window]
"""
import argparse
import importlib.util
import os
import random
import shutil
import sqlite3
import subprocess
import sys
from html.parser import HTMLParser

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import table  # noqa: E402
import Varnel  # noqa: E402
import varnel_odds  # noqa: E402

CASINO, TABLE, CURRENCY = "Demo Casino", "Roulette 1", "EUR"
BALANCE, GOAL, MAX_LOSS = 1000, 100, 300
TO_ADDR = "player@example.invalid"
PAGE = os.path.join(HERE, "index.html")


class Options(HTMLParser):
    """(value, label) of each option of the drop-down with the given id."""

    def __init__(self, select_id):
        super().__init__()
        self.select_id = select_id
        self.inside = False
        self.options = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "select":
            self.inside = attrs.get("id") == self.select_id
        elif tag == "option" and self.inside:
            self.options.append([attrs.get("value"), ""])

    def handle_endtag(self, tag):
        if tag == "select":
            self.inside = False

    def handle_data(self, data):
        if self.inside and self.options:
            self.options[-1][1] += data.strip()


def strategy_options(html):
    parser = Options("strategy")
    parser.feed(html)
    return [tuple(option) for option in parser.options]


def install_option(folder):
    """Copies the sample page and the installer beside each other and imports
    the installer in a process of its own (it edits the page once per
    process); returns the page's path."""
    os.makedirs(folder, exist_ok=True)
    page = os.path.join(folder, "index.html")
    shutil.copyfile(PAGE, page)
    origin = importlib.util.find_spec("Kestrin").origin
    shutil.copy(origin, folder)
    proc = subprocess.run([sys.executable, "-c", "import Kestrin"], cwd=folder,
                          capture_output=True, text=True, timeout=60)
    if proc.returncode != 0 or proc.stdout.strip():
        raise RuntimeError(f"the installer failed: {proc.stdout}{proc.stderr}")
    return page


def plan():
    """The base unit to play: the table's candidate with the best estimate."""
    units = table.current().base_units()
    print(f"Session: starting balance {BALANCE} {CURRENCY}, goal +{GOAL} {CURRENCY} "
          f"(stop at {BALANCE + GOAL}), loss limit -{MAX_LOSS} {CURRENCY} "
          f"(never below {BALANCE - MAX_LOSS})")
    unit, percent = Varnel.Varnel_Optimal_Base_Unit(CASINO, TABLE, CURRENCY, BALANCE, GOAL,
                                                    MAX_LOSS, "demo")
    print(f"Base units offered by the table: {units}")
    print(f"Best: {unit} {CURRENCY}, reaching the goal in {percent} % of 1000 simulated "
          f"sessions (the strategy's own pick, an estimate)")
    exact = varnel_odds.odds(unit, BALANCE, GOAL, MAX_LOSS)
    error = 100 * (exact.goal_probability * (1 - exact.goal_probability) / 1000) ** 0.5
    print(f"Exact chance with {unit} {CURRENCY}: {exact.percent:.2f} % (estimate {percent} %); "
          f"expected loss per session {exact.expected_loss:.2f} {CURRENCY}, "
          f"{exact.expected_spins:.0f} spins on average")
    best = varnel_odds.best_base_unit(units, BALANCE, GOAL, MAX_LOSS)
    cheapest = best.lowest_loss
    print(f"Exact best of the table's base units: {best.base_unit} {CURRENCY} "
          f"({best.odds.percent:.2f} %, expected loss {best.odds.expected_loss:.2f}); "
          f"cheapest: {cheapest.base_unit} {CURRENCY} ({cheapest.percent:.2f} %, "
          f"expected loss {cheapest.expected_loss:.2f})")
    print(f"Trust the exact figures: they are computed over every way a session can go. "
          f"The estimate counts 1000 random sessions, so it is off by about {error:.1f} "
          f"points either way (one standard error) and changes from run to run; close "
          f"candidates can swap places by chance.")
    return unit


def play(unit, settings):
    """Plays one live session; returns the report as a dict of what the host kept."""
    played = table.attach(Varnel, settings)
    Varnel.Varnel_Strategy(CASINO, TABLE, CURRENCY, unit, BALANCE, GOAL, MAX_LOSS, 0, TO_ADDR,
                           "demo", True)
    records = played.records
    with sqlite3.connect(records.database) as connection:
        session, result, start, end, duration = connection.execute(
            "SELECT id, result, initial_balance, balance, duration FROM sessions"
            " ORDER BY id DESC LIMIT 1").fetchone()
        spins = connection.execute("SELECT max(spin) FROM balance_points WHERE session_id = ?",
                                   (session,)).fetchone()[0]
    connection.close()
    return dict(outcome=result, start=start, end=end, spins=spins, duration=duration,
                database=records.database, email=records.emails[-1], graph=records.graphs[-1],
                laid=played.laid(), paid=played.paid(), closed=played.closed_answers)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join(ROOT, "build", "demo"))
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--real-time", action="store_true", help="pause for real")
    parser.add_argument("--window", action="store_true", help="show the live graph window")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    settings = table.Settings(seed=args.seed, output=output, real_time=args.real_time,
                              show_graph=args.window, goal=GOAL, max_loss=MAX_LOSS,
                              currency=CURRENCY)

    print("== The strategy's option in the host page ==")
    page = install_option(os.path.join(output, "page"))
    with open(page) as file:
        labels = [label for _, label in strategy_options(file.read())]
    print(f"{page}: strategies {', '.join(labels)}")

    print("\n== Planning ==")
    table.start(settings)
    random.seed(args.seed)   # the simulated sessions draw from the global generator
    unit = plan()

    print("\n== One live session at the simulated table ==")
    report = play(unit, settings)
    clock = "" if args.real_time else " (virtual clock)"
    print(f"Outcome: {report['outcome']}")
    print(f"Start balance: {report['start']:.2f} {CURRENCY}")
    print(f"End balance: {report['end']:.2f} {CURRENCY}")
    print(f"Spins: {report['spins']}")
    print(f"Duration: {report['duration']}{clock}")
    print(f"Table ledger: {report['laid']:.2f} laid, {report['paid']:.2f} paid; "
          f"{report['closed']} questions found the dealer not ready")
    print(f"Database: {report['database']}")
    print(f"E-mail: {report['email']}")
    print(f"Graph: {report['graph']}")
    return report


if __name__ == "__main__":
    main()
