"""Running Varnel_Strategy and the plain-Python oracle side by side against
a recording host, for the tests of live play and of hostile host answers."""
import os
import re

import live_oracle
import Varnel
from recording_host import Host

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PARAMS = ("casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss",
          "number", "to_addr", "version", "liveStats")


def _support_address():
    # The default of the build setting; tests run against a default build.
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r'set\(VARNEL_SUPPORT_DEFAULT "([^"]*)"\)', f.read()).group(1)


SUPPORT = _support_address()

BASE_ARGS = dict(casino="Casino Royal", table="Table 7", currency="EUR", base_unit=1,
                 initial_balance=1000, goal=20, max_loss=300, number=17,
                 to_addr="player@example.org", version=3, liveStats=True)


def session_args(**changes):
    args = dict(BASE_ARGS)
    args.update(changes)
    return args


def positional(args):
    return tuple(args[p] for p in PARAMS)


# How a run ended: ("returned", value) or ("raised", type, text).
def run_module(monkeypatch, args, script):
    host = Host(script)
    host.install(monkeypatch, Varnel)
    try:
        returned = Varnel.Varnel_Strategy(*positional(args))
    except Exception as exc:  # noqa: BLE001 - compared with the oracle's
        return ("raised", type(exc), str(exc)), host.log, exc
    return ("returned", returned), host.log, None


def run_oracle(args, script):
    host = Host(script)
    try:
        returned = live_oracle.live_session(host.Rovanta, host.Daro_Zarar, host.time,
                                            host.datetime, SUPPORT, **args)
    except Exception as exc:  # noqa: BLE001
        return ("raised", type(exc), str(exc)), host.log
    return ("returned", returned), host.log


def assert_same_log(got, want):
    g, w = got.entries, want.entries
    for i, (a, b) in enumerate(zip(g, w)):
        assert a == b, (f"call {i} differs\n module: {a}\n oracle: {b}\n"
                        f" before: {g[max(0, i - 5):i]}")
    assert len(g) == len(w), (f"module made {len(g)} calls, oracle {len(w)}:"
                              f" tail {g[-3:]} / {w[-3:]}")


def compare(monkeypatch, args, make_script):
    """Runs module and oracle on fresh copies of the script; returns the module's run."""
    outcome, log, exc = run_module(monkeypatch, args, make_script())
    want_outcome, want_log = run_oracle(args, make_script())
    assert_same_log(log, want_log)
    assert outcome == want_outcome
    return outcome, log, exc
