"""Hostile input: wrong types, odd numbers, numbers whose methods raise,
host answers of the wrong shape and containers changed by the code the
module calls. Each must end as the plain-Python rules end (the same answer,
or the same exception raised from the same place), never in a crash or a
wrong answer."""
import random
import traceback

import pytest

import oracle
import Varnel
from leakcheck import blocks_left_behind
from recording_host import ROVANTA_OPS
from live_support import BASE_ARGS, compare, session_args

HERE = __file__


class Boom(Exception):
    pass


def raising(name):
    def method(self, *args):
        raise Boom(name)
    method.__name__ = name
    return method


class IntEq(int):
    __eq__ = raising("__eq__")
    __hash__ = int.__hash__


class IntLe(int):
    __le__ = raising("__le__")


class IntIndex(int):
    __index__ = raising("__index__")


class IntBool(int):
    __bool__ = raising("__bool__")


class FloatRound(float):
    __round__ = raising("__round__")


class FloatEq(float):
    __eq__ = raising("__eq__")
    __hash__ = float.__hash__


class FloatMul(float):
    __mul__ = __rmul__ = raising("__mul__")


class Fragile:
    """A number whose comparisons raise from the `fail_at`-th one on, part-way
    through a session; arithmetic and rounding keep it fragile."""

    def __init__(self, value, counter):
        self.value, self.counter = value, counter

    def _wrap(self, result):
        return Fragile(result, self.counter)

    @staticmethod
    def _v(other):
        return other.value if isinstance(other, Fragile) else other

    def _compare(self, op, other):
        self.counter[0] -= 1
        if self.counter[0] < 0:
            raise Boom("comparison")
        return op(self.value, self._v(other))

    def __add__(self, o): return self._wrap(self.value + self._v(o))
    def __radd__(self, o): return self._wrap(self._v(o) + self.value)
    def __sub__(self, o): return self._wrap(self.value - self._v(o))
    def __rsub__(self, o): return self._wrap(self._v(o) - self.value)
    def __mul__(self, o): return self._wrap(self.value * self._v(o))
    def __rmul__(self, o): return self._wrap(self._v(o) * self.value)
    def __truediv__(self, o): return self._wrap(self.value / self._v(o))
    def __round__(self, n): return self._wrap(round(self.value, n))
    def __ge__(self, o): return self._compare(float.__ge__, o)
    def __lt__(self, o): return self._compare(float.__lt__, o)
    def __le__(self, o): return self._compare(float.__le__, o)
    def __gt__(self, o): return self._compare(float.__gt__, o)
    def __eq__(self, o): return self._compare(float.__eq__, o)
    __hash__ = object.__hash__


def fragile(value, fail_at):
    return lambda: Fragile(float(value), [fail_at])


def ending(call):
    """How `call()` ends: ("returned", value) or ("raised", type, text, the
    frames of this file below the function's own frame)."""
    try:
        value = call()
        return ("returned", type(value), repr(value))  # repr: NaN equals NaN
    except Exception as exc:  # noqa: BLE001 - compared between the two sides
        entries = traceback.extract_tb(exc.__traceback__)[1:]
        inner = [e.name for e in entries if e.filename == HERE][1:]  # past the caller
        return ("raised", type(exc), str(exc), inner)


def function_entry(call):
    """The traceback entry below the calling lambda: the module's function."""
    try:
        call()
    except Exception as exc:  # noqa: BLE001
        return traceback.extract_tb(exc.__traceback__)[2].name
    return None


def same_ending(module_call, oracle_call, name, seed=5):
    random.seed(seed)
    got = ending(module_call)
    state = random.getstate()
    random.seed(seed)
    want = ending(oracle_call)
    assert got == want
    assert state == random.getstate()
    if got[0] == "raised":
        random.seed(seed)
        assert function_entry(module_call) == name
    return got


NAN, INF = float("nan"), float("inf")
BIG = 10 ** 400

# Four amounts in the simulator's order; any of them may be odd.
AMOUNTS = {
    "str goal": lambda: (1, 100, "10", 50),
    "None base unit": lambda: (None, 100, 10, 50),
    "list balance": lambda: (1, [100], 10, 50),
    "complex max_loss": lambda: (1, 100, 10, 50j),
    "bytes goal": lambda: (1, 100, b"10", 50),
    "NaN base unit": lambda: (NAN, 100, 10, 50),
    "infinite base unit": lambda: (INF, 100, 10, 50),
    "minus infinity max_loss": lambda: (1, 100, 10, -INF),
    "huge int base unit": lambda: (BIG, 100, 10, 50),
    "huge int balance": lambda: (1, BIG, 10, 50),
    "huge int beside a float": lambda: (0.5, BIG, 10.5, BIG),
    "huge int over float": lambda: (1, 10 ** 309, 1.5, 300),
    "bools": lambda: (True, True, False, True),
    "__eq__ raises": lambda: (IntEq(1), IntEq(100), IntEq(10), IntEq(50)),
    "__le__ raises": lambda: (IntLe(1), IntLe(100), IntLe(10), IntLe(50)),
    "__index__ raises": lambda: (IntIndex(1), IntIndex(100), IntIndex(10), IntIndex(50)),
    "__bool__ raises": lambda: (IntBool(1), IntBool(100), IntBool(10), IntBool(50)),
    "__round__ raises": lambda: (1, FloatRound(100.0), 10, 50),
    "float __eq__ raises": lambda: (FloatEq(0.5), FloatEq(100.0), FloatEq(10.0), FloatEq(50.0)),
    "float __mul__ raises": lambda: (FloatMul(0.5), 100, 10, 50),
    "comparison raises at once": lambda: (1, fragile(100, 0)(), 10, 50),
    "comparison raises part-way": lambda: (1, fragile(1000, 25)(), 100, 300),
    "goal comparison raises late": lambda: (1, 1000, fragile(100, 60)(), 300),
}


@pytest.mark.parametrize("make", AMOUNTS.values(), ids=AMOUNTS.keys())
def test_simulator_with_odd_amounts(make):
    same_ending(lambda: Varnel.Varnel_Simulator(*make()), lambda: oracle.simulator(*make()),
                "Varnel.Varnel_Simulator")


@pytest.mark.parametrize("make", AMOUNTS.values(), ids=AMOUNTS.keys())
def test_percentage_with_odd_amounts(make, capsys):
    same_ending(lambda: Varnel.Varnel_Percentage(*make(), "user", True),
                lambda: oracle.percentage(*make(), "user", True), "Varnel.Varnel_Percentage")


@pytest.mark.parametrize("value, precision", [
    ("7", 2), (7, "2"), (None, 1), (7, None), (NAN, 2), (INF, 2), (7, NAN), (7, INF),
    (7, -INF), (BIG, 3), (BIG, 0.5), (7, BIG), (10 ** 309, 1.0), (True, True), (True, False),
    (IntEq(7), 2), (7, IntEq(2)), (FloatRound(7.5), 2), (IntIndex(7), 2), (IntBool(7), 2),
    (FloatEq(7.5), FloatEq(2.5)), (7, 0j), (1e308, 1e-308), (-0.0, 0.0),
], ids=repr)
def test_ceil_with_odd_values(value, precision):
    same_ending(lambda: Varnel.ceil_to_nearest_13(value, precision),
                lambda: oracle.ceil_to_nearest_13(value, precision), "Varnel.ceil_to_nearest_13")


class Candidates:
    """Host stand-in whose get_base_units answers `units`."""

    def __init__(self, units):
        self.units = units

    def get_base_units(self, casino, table, currency):
        return self.units


def quick_estimate(base_unit, initial_balance, goal, max_loss, username, already_checked):
    return round(100 / (1 + abs(base_unit - 2)), 2)


CANDIDATES = {
    "not a list": lambda: 5,
    "None": lambda: None,
    "strings": lambda: ["1", "2"],
    "NaN": lambda: [NAN, 1],
    "huge int": lambda: [BIG, 1],
    "bool": lambda: [True, False],
    "__le__ raises": lambda: [1, IntLe(2)],
    "__eq__ raises": lambda: [IntEq(2), 2],
    "a generator": lambda: (u for u in (1, 2, 3)),
    "a dict": lambda: {1: "a", 2: "b"},
}


@pytest.mark.parametrize("make", CANDIDATES.values(), ids=CANDIDATES.keys())
def test_search_with_odd_candidates(monkeypatch, capsys, make):
    monkeypatch.setattr(Varnel, "Varnel_Percentage", quick_estimate)
    monkeypatch.setattr(Varnel, "Rovanta", Candidates(None))

    def module():
        Varnel.Rovanta.units = make()
        return Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 6, "u")

    same_ending(module, lambda: oracle.optimal_base_unit(make(), 100, 10, 6, "u",
                                                         estimate=quick_estimate),
                "Varnel.Varnel_Optimal_Base_Unit")


# --- containers changed by the code the module calls -------------------------

def mutating(change):
    """An estimate that changes the candidate list it was handed the first
    time it runs."""
    state = {}

    def estimate(base_unit, *rest):
        if "units" in state and not state.get("done"):
            state["done"] = True
            change(state["units"])
        return quick_estimate(base_unit, *rest)
    return state, estimate


CHANGES = {
    "cleared": lambda units: units.clear(),
    "grown": lambda units: units.extend([2, 2.5, "x"]),
    "shrunk": lambda units: units.pop(),
    "replaced": lambda units: units.__setitem__(slice(None), [9, 9.5]),
    "reversed": lambda units: units.reverse(),
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_base_unit_list_changed_during_the_search(monkeypatch, capsys, change):
    results = []
    for side in ("module", "oracle"):
        units = [1, 3, 2, 0.5]
        state, estimate = mutating(change)
        state["units"] = units
        if side == "module":
            monkeypatch.setattr(Varnel, "Varnel_Percentage", estimate)
            monkeypatch.setattr(Varnel, "Rovanta", Candidates(units))
            call = lambda: Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 6, "u")  # noqa
        else:
            call = lambda: oracle.optimal_base_unit(units, 100, 10, 6, "u", estimate=estimate)  # noqa
        results.append((ending(call)[:3], list(units)))
    assert results[0] == results[1]


def test_candidate_list_changes_leak_nothing(monkeypatch, capsys):
    monkeypatch.setattr(Varnel, "Rovanta", Candidates(None))
    monkeypatch.setattr(Varnel, "Varnel_Percentage", None)

    def run():
        for change in CHANGES.values():
            units = [1, 3, 2, 0.5]
            state, estimate = mutating(change)
            state["units"] = units
            Varnel.Varnel_Percentage = estimate
            Varnel.Rovanta.units = units
            try:
                Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 6, "u")
            except Exception:  # noqa: BLE001
                pass
    assert blocks_left_behind(run, warm_up=20, rounds=300) < 100


# --- live play: host answers of the wrong shape, and failures everywhere -----

LIVE_SITES = [op for op in ROVANTA_OPS if op != "get_base_units"] + [
    "update_graph", "keep_alive", "run"]


class Untruthful:
    def __bool__(self):
        raise Boom("__bool__")


BAD_SHAPES = [None, "", Untruthful(), 3.5, [[]], (), {"a": 1}, [Untruthful()]]


def live_script(site, answer, when):
    if isinstance(answer, BaseException):
        answer = type(answer)(*answer.args)  # a traceback of its own for each run
    script = {"result_check": [0, 0, 5]}
    if site in ("update_graph", "keep_alive", "run"):
        # The graph stand-in raises the exception it is given on every call.
        script[site] = answer if isinstance(answer, BaseException) else Boom("graph")
    else:
        previous = script.get(site)

        def answering(n, args, previous=previous):
            if n == when:
                return answer
            if type(previous) is list:
                return previous[min(n, len(previous) - 1)]
            from recording_host import DEFAULTS
            default = DEFAULTS.get(site)
            return default(n, args) if callable(default) else default
        script[site] = answering
    return script


LIVE_CASES = [pytest.param(site, Boom(site), when, id=f"{site} raises at call {when}")
              for site in LIVE_SITES for when in (0, 2)]
LIVE_CASES += [pytest.param(site, shape, 1, id=f"{site} answers {shape!r}")
               for site in ("is_light", "can_I_bet", "bet_time_closed", "max_bets",
                            "result_check", "optimize_bet_placement", "find_best_combination",
                            "format_time")
               for shape in BAD_SHAPES]


@pytest.mark.parametrize("site, answer, when", LIVE_CASES)
def test_live_play_with_failing_or_odd_host(monkeypatch, site, answer, when):
    outcome, log, exc = compare(monkeypatch, BASE_ARGS, lambda: live_script(site, answer, when))
    if exc is not None:
        names = [e.name for e in traceback.extract_tb(exc.__traceback__)]
        assert names[1] == "Varnel.Varnel_Strategy"


def test_identifier_lists_changed_by_the_host(monkeypatch):
    # The casino and table are handed to the host as they are; a host that
    # changes them sees the same objects on the next call, as in Python.
    def script():
        def can_I_bet(n, args):
            args[1].append(n)
            return True

        def click(n, args):
            if n == 3:
                args[0].clear()
        return {"can_I_bet": can_I_bet, "click_on_number": click, "result_check": [0, 0, 5]}

    args = session_args(casino=["casino"], table=["table"])
    compare(monkeypatch, args, lambda: (args.__setitem__("casino", ["casino"]),
                                        args.__setitem__("table", ["table"]), script())[2])


LIVE_AMOUNTS = {
    "str goal": dict(goal="20"),
    "None base unit": dict(base_unit=None),
    "NaN balance": dict(initial_balance=NAN),
    "infinite goal": dict(goal=INF),
    "huge int balance": dict(initial_balance=BIG),
    "huge int base unit": dict(base_unit=BIG),
    "__round__ raises": dict(initial_balance=FloatRound(1000.0)),
    "__eq__ raises": dict(base_unit=IntEq(1), goal=IntEq(20)),
    "__bool__ raises in liveStats": dict(liveStats=IntBool(1)),
}


@pytest.mark.parametrize("changes", LIVE_AMOUNTS.values(), ids=LIVE_AMOUNTS.keys())
def test_live_play_with_odd_amounts(monkeypatch, changes):
    outcome, log, exc = compare(monkeypatch, session_args(**changes),
                                lambda: {"result_check": [0, 5]})
    if exc is not None:
        names = [e.name for e in traceback.extract_tb(exc.__traceback__)]
        assert names[1] == "Varnel.Varnel_Strategy"
