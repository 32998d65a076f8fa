"""Plays the strategy against the stand-in host and prints the answers.

Everything the host would do on a screen (clicks, voice, e-mail, the graph)
is done by the stand-ins in this folder, which only record it; pauses move a
virtual clock, so the live session runs instantly.
"""
import importlib.util
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import Daro_Zarar  # noqa: E402
import fast_clock  # noqa: E402
import Rovanta  # noqa: E402
import Varnel  # noqa: E402

CASINO, TABLE, CURRENCY = "Demo Casino", "Roulette 1", "EUR"


def planning():
    random.seed(2026)
    print("== Planning (simulated spins) ==")
    print("One session, base unit 1, balance 1000, goal 100, loss limit 300:",
          Varnel.Varnel_Simulator(1, 1000, 100, 300))
    print("Success over 1000 sessions:",
          Varnel.Varnel_Percentage(1, 1000, 100, 300, "demo", False), "%")
    unit, percent = Varnel.Varnel_Optimal_Base_Unit(CASINO, TABLE, CURRENCY, 1000, 100, 300, "demo")
    print(f"Best of the host's base units {Rovanta.base_units}: {unit} ({percent} %)")
    for value, step in [(7, 5), (14, 13), (0.37, 0.1), (12.345, 0.01)]:
        print(f"ceil_to_nearest_13({value}, {step}) = {Varnel.ceil_to_nearest_13(value, step)}")


def live_session():
    print("\n== One live session at the stand-in table ==")
    random.seed(7)
    Varnel.time = fast_clock
    graphs = []

    class Graph(Daro_Zarar.LiveGraph):
        def __init__(self, *args):
            super().__init__(*args)
            graphs.append(self)

    Varnel.Daro_Zarar = type("Daro_Zarar", (), {"LiveGraph": Graph})
    Rovanta.log.clear()
    result = Varnel.Varnel_Strategy(CASINO, TABLE, CURRENCY, 1, 1000, 100, 300, 0,
                                    "player@example.invalid", "v1", True)
    clicks = sum(1 for name, *_ in Rovanta.log if name == "click_on_number")
    saved = [args[0] for name, args, _ in Rovanta.log if name == "save_data"][0]
    mail = [(args, kw) for name, args, kw in Rovanta.log if name == "send_email"][0]
    print(f"returned {result!r}; {clicks} number clicks; "
          f"{fast_clock.slept:.1f} virtual seconds of pauses")
    print("summary stored:", saved)
    print("report sent with outcome", repr(mail[0][3]), "from", mail[1]["from_addr"])
    print(f"graph drew {len(graphs[0].points)} updates and ran {graphs[0].runs} time(s)")


PAGE = """<select id="strategy">
                                                <option value="Orvessa">Orvessa</option> 
                                                <option value="Other">Other</option>
</select>
"""


def installer():
    print("\n== Installing the strategy's option into a copy of the host's page ==")
    origin = importlib.util.find_spec("Kestrin").origin
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(origin, folder)
        page = os.path.join(folder, "index.html")
        with open(page, "w") as f:
            f.write(PAGE)
        # The installer edits the page beside it once per process: import it
        # in a process of its own, twice, to show the second start adds nothing.
        for _ in range(2):
            subprocess.run([sys.executable, "-c", "import Kestrin"], cwd=folder, check=True)
        with open(page) as f:
            print(f.read(), end="")


planning()
live_session()
installer()
