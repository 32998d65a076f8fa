"""Repeated calls, succeeding and failing, leave memory and the arguments'
reference counts as they were.

Varnel_Percentage and Varnel_Optimal_Base_Unit run on a cheap stand-in
simulator so that thousands of calls stay quick; live play is covered with
its own tests.
"""
import os
import sys
import types

import pytest

import Varnel
from leakcheck import blocks_left_behind

SIMULATOR = Varnel.Varnel_Simulator
WARM_UP = 50
# A block or two may move between runs (free lists, the random generator);
# a leak on every call shows as thousands.
TOLERANCE = 20


def stand_in_simulator(base_unit, initial_balance, goal, max_loss):
    return "yes" if base_unit < 2 else "no"


def raising_simulator(*args):
    raise ZeroDivisionError("stand-in")


class Unaddable:
    """An answer whose comparison with "yes" yields something `+` refuses."""

    def __eq__(self, other):
        return "neither"


def host(base_units):
    return types.SimpleNamespace(get_base_units=lambda casino, table, currency: base_units)


def replace(**attrs):
    return lambda monkeypatch: [monkeypatch.setattr(Varnel, k, v) for k, v in attrs.items()]


def remove(name, **attrs):
    def apply(monkeypatch):
        replace(**attrs)(monkeypatch)
        monkeypatch.delattr(Varnel, name)
    return apply


PLANNING = dict(Varnel_Simulator=stand_in_simulator, Rovanta=host([1.0, 50.0, 2.5]))
OPTIMAL_ARGS = ("casino", "table", "EUR", 100.5, 10.5, 6.5, "user")

def case(id, function, args, kwargs=None, error=None, setup=None, calls=5000):
    return pytest.param(function, args, kwargs or {}, error, setup, calls, id=id)


CASES = [
    case("ceil", "ceil_to_nearest_13", (7.5, 5.5)),
    case("ceil-keywords", "ceil_to_nearest_13", (), {"value": 7.5, "precision": 5.5}),
    case("ceil-zero-precision", "ceil_to_nearest_13", (7.5, 0.0), error=ValueError),
    case("ceil-str", "ceil_to_nearest_13", ("seven", 5.5), error=TypeError),
    case("ceil-binding", "ceil_to_nearest_13", (7.5,), error=TypeError),
    case("ceil-no-math", "ceil_to_nearest_13", (7.5, 5.5), error=NameError,
         setup=remove("math")),
    case("simulator", "Varnel_Simulator", (1.5, 100.5, 10.5, 9.5), calls=3000),
    case("simulator-keywords", "Varnel_Simulator", (1.5, 100.5), {"max_loss": 9.5, "goal": 10.5},
         calls=3000),
    case("simulator-count", "Varnel_Simulator", (1.5, 100.5, 10.5), error=TypeError),
    case("simulator-multiple", "Varnel_Simulator", (1.5, 100.5, 10.5, 9.5), {"base_unit": 2.5},
         error=TypeError),
    case("simulator-unexpected", "Varnel_Simulator", (1.5, 100.5, 10.5, 9.5), {"extra": 0.5},
         error=TypeError),
    case("simulator-missing-keyword", "Varnel_Simulator", (), {"base_unit": 1.5, "goal": 10.5},
         error=TypeError),
    case("simulator-str", "Varnel_Simulator", (1.5, 100.5, "ten", 9.5), error=TypeError),
    case("simulator-no-random", "Varnel_Simulator", (1.5, 100.5, 10.5, 9.5), error=NameError,
         setup=remove("random")),
    case("percentage", "Varnel_Percentage", (1.5, 100.5, 10.5, 9.5, "user", True),
         setup=replace(Varnel_Simulator=stand_in_simulator), calls=200),
    case("percentage-printing", "Varnel_Percentage", (1.5, 100.5, 10.5, 9.5, "user", False),
         setup=replace(Varnel_Simulator=stand_in_simulator), calls=200),
    case("percentage-session-raises", "Varnel_Percentage", (1.5, 100.5, 10.5, 9.5, "user", True),
         error=ZeroDivisionError, setup=replace(Varnel_Simulator=raising_simulator)),
    case("percentage-sum-fails", "Varnel_Percentage", (1.5, 100.5, 10.5, 9.5, "user", True),
         error=TypeError, setup=replace(Varnel_Simulator=lambda *args: Unaddable())),
    case("percentage-no-simulator", "Varnel_Percentage", (1.5, 100.5, 10.5, 9.5, "user", True),
         error=NameError, setup=remove("Varnel_Simulator")),
    case("percentage-binding", "Varnel_Percentage", (1.5, 100.5, 10.5, 9.5, "user"),
         error=TypeError),
    case("optimal", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS, setup=replace(**PLANNING),
         calls=100),
    case("optimal-no-candidates", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS, error=ValueError,
         setup=replace(Rovanta=host([])), calls=3000),
    case("optimal-candidates-not-iterable", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS,
         error=TypeError, setup=replace(Rovanta=host(None)), calls=3000),
    case("optimal-candidate-not-comparable", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS,
         error=TypeError, setup=replace(Rovanta=host(["one"])), calls=3000),
    case("optimal-no-percentage", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS, error=NameError,
         setup=remove("Varnel_Percentage", **PLANNING), calls=3000),
    case("optimal-no-host", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS, error=NameError,
         setup=remove("Rovanta"), calls=3000),
    case("optimal-binding", "Varnel_Optimal_Base_Unit", OPTIMAL_ARGS[:6], {"user": "user"},
         error=TypeError),
]


def own_copy(value):
    """A new object equal to `value`, referenced only by the test."""
    if isinstance(value, float):
        return value + 0.0
    if isinstance(value, str):
        return (value + "!")[:-1]
    return value


@pytest.fixture
def quiet(monkeypatch):
    """Drops what the functions print instead of collecting it."""
    with open(os.devnull, "w") as sink:
        monkeypatch.setattr(sys, "stdout", sink)
        yield


@pytest.mark.parametrize("name, args, kwargs, error, setup, calls", CASES)
def test_repeated_calls_leak_nothing(name, args, kwargs, error, setup, calls, monkeypatch, quiet):
    if setup:
        setup(monkeypatch)
    args = [own_copy(a) for a in args]
    kwargs = {own_copy(k): own_copy(v) for k, v in kwargs.items()}
    function = getattr(Varnel, name)
    watched = args + list(kwargs.values())
    counts = [sys.getrefcount(a) for a in watched]

    def call():
        try:
            function(*args, **kwargs)
        except Exception as exc:
            if error is None or type(exc) is not error:
                raise
        else:
            assert error is None, "no error raised"

    assert blocks_left_behind(call, warm_up=WARM_UP, rounds=calls) <= TOLERANCE
    # The plan of the last amounts holds them for the next call (once, not
    # per call); a session with other amounts (no spin: goal 0) lets them go.
    SIMULATOR(0.5, 100.25, own_copy(0.0), own_copy(50.5))
    assert [sys.getrefcount(a) for a in watched] == counts
