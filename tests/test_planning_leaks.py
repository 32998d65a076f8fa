"""The planning functions keep no reference behind, on success or failure."""
import random
import sys
import types

import pytest

import Varnel
from leakcheck import blocks_left_behind

ROUNDS = 200


def calls(fn):
    def run():
        try:
            fn()
        except Exception:
            pass
    return run


class Unequal:
    def __eq__(self, other):
        raise ArithmeticError


SCENARIOS = {
    "simulator native": lambda: Varnel.Varnel_Simulator(0.5, 100.0, 20, 50),
    "simulator native long": lambda: Varnel.Varnel_Simulator(0.01, 1000, 100, 1000),
    "simulator generic": lambda: Varnel.Varnel_Simulator(1, 2**40, 100, 300),
    # Balances past what the fast rounding covers go through the built-in round.
    "simulator huge floats": lambda: Varnel.Varnel_Simulator(1e12, 1e15, 1e13, 1e15),
    "simulator bad goal": lambda: Varnel.Varnel_Simulator(1, 100, "10", 50),
    "percentage": lambda: Varnel.Varnel_Percentage(1, 100, 10, 6, "u", True),
    "percentage binding": lambda: Varnel.Varnel_Percentage(1, 100, 10, 6, "u", x=1),
    "optimal": lambda: Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 6, "u"),
    "ceil": lambda: Varnel.ceil_to_nearest_13(12.345, 0.01),
    "ceil zero": lambda: Varnel.ceil_to_nearest_13(5, 0.0),
    "ceil type": lambda: Varnel.ceil_to_nearest_13("5", 2),
}


@pytest.mark.parametrize("name", SCENARIOS)
def test_no_blocks_left_behind(monkeypatch, capsys, name):
    monkeypatch.setattr(Varnel, "Rovanta", types.SimpleNamespace(
        get_base_units=lambda *args: [1, 2, 500]))
    random.seed(0)
    assert blocks_left_behind(calls(SCENARIOS[name]), rounds=ROUNDS) < ROUNDS // 4


# A "yes" of its own: the literal is interned and, from 3.12, immortal, so
# its reference count would never move.
@pytest.mark.parametrize("answer", ["".join(["y", "es"]), Unequal()], ids=["yes", "unequal"])
def test_percentage_and_search_release_session_answers(monkeypatch, capsys, answer):
    monkeypatch.setattr(Varnel, "Varnel_Simulator", lambda *args: answer)
    monkeypatch.setattr(Varnel, "Rovanta", types.SimpleNamespace(
        get_base_units=lambda *args: (1, 2, "x")))
    for fn in (lambda: Varnel.Varnel_Percentage(1, 100, 10, 6, "u", False),
               lambda: Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 6, "u")):
        assert blocks_left_behind(calls(fn), rounds=ROUNDS) < ROUNDS // 4
    before = sys.getrefcount(answer)
    calls(lambda: Varnel.Varnel_Percentage(1, 100, 10, 6, "u", True))()
    assert sys.getrefcount(answer) == before
