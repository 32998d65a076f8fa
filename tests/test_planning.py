"""Varnel_Percentage and Varnel_Optimal_Base_Unit: what they call, count,
print and return, with recording stand-ins and against the oracle."""
import random
import traceback
import types
from fractions import Fraction

import pytest

import oracle
import Varnel
from conftest import interrupt
from draw_paths import TEST_HOOKS

PROBABILITY_LINE = "Please wait while calculating the probability ...\n"
BASE_UNIT_LINE = "Please wait while calculating the optimal base unit ...\n"


def varnel_entries(excinfo):
    """(function, line) of the traceback entries the module added, outermost first."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(excinfo.tb)
            if f.filename.startswith("Varnel.")]


def entry_names(excinfo):
    return [name for name, _ in varnel_entries(excinfo)]


class Recorder:
    """A recording stand-in: keeps every call, answers `answer(n, *args)` for call n."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer(len(self.calls), *args)


@pytest.fixture
def sessions(monkeypatch):
    """Installs a Recorder as Varnel_Simulator; `answer(n)` gives session n's outcome."""
    def install(answer):
        stand_in = Recorder(lambda n, *args: answer(n))
        monkeypatch.setattr(Varnel, "Varnel_Simulator", stand_in)
        return stand_in
    return install


# --- Varnel_Percentage -------------------------------------------------------

@pytest.mark.parametrize("yes_count, expected", [
    (537, 53.7), (1000, 100.0), (0, 0.0), (1, 0.1), (999, 99.9), (333, 33.3), (7, 0.7),
])
def test_percentage_counts_the_yes_sessions(sessions, yes_count, expected):
    # The "yes" answers come last: the count must not stop early.
    stand_in = sessions(lambda n: "yes" if n > 1000 - yes_count else "no")
    args = (0.5, 200, 20.0, 80)
    got = Varnel.Varnel_Percentage(*args, object(), True)
    assert got == expected and type(got) is float
    assert got == oracle.percentage(*args, None, True, session=Recorder(stand_in.answer))
    assert stand_in.calls == [(args, {})] * 1000


@pytest.mark.parametrize("answer, expected", [
    ("no", 0.0), ("Yes", 0.0), (b"yes", 0.0), (1, 0.0), (None, 0.0),
    (type("AlwaysEqual", (), {"__eq__": lambda self, other: True})(), 100.0),
    # The outcome of == is added as it is, not as a truth value.
    (type("EqualsTwo", (), {"__eq__": lambda self, other: 2})(), 200.0),
    (type("EqualsHalf", (), {"__eq__": lambda self, other: 0.5})(), 50.0),
])
def test_percentage_adds_the_outcome_of_comparing_with_yes(sessions, answer, expected):
    sessions(lambda n: answer)
    assert Varnel.Varnel_Percentage(1, 100, 10, 50, "u", True) == expected


@pytest.mark.parametrize("already_checked, printed", [
    (False, PROBABILITY_LINE), (0, PROBABILITY_LINE), (None, PROBABILITY_LINE),
    ("", PROBABILITY_LINE), ([], PROBABILITY_LINE),
    (True, ""), (1, ""), ("no", ""), ([0], ""),
])
def test_percentage_prints_its_line_only_when_not_already_checked(
        sessions, capsys, already_checked, printed):
    # The stand-in writes a marker, so the line must come before the first session.
    sessions(lambda n: print("session") if n == 1 else "no")
    Varnel.Varnel_Percentage(1, 100, 10, 50, "u", already_checked)
    assert capsys.readouterr().out == printed + "session\n"


def test_percentage_looks_the_simulator_up_at_every_session(monkeypatch):
    second = Recorder(lambda n, *args: "yes")

    def first(*args):
        monkeypatch.setattr(Varnel, "Varnel_Simulator", second)
        return "yes"

    monkeypatch.setattr(Varnel, "Varnel_Simulator", first)
    assert Varnel.Varnel_Percentage(1, 100, 10, 50, "u", True) == 100.0
    assert len(second.calls) == 999


def test_percentage_without_a_simulator_raises_name_error(monkeypatch):
    monkeypatch.delattr(Varnel, "Varnel_Simulator")
    with pytest.raises(NameError, match=r"^name 'Varnel_Simulator' is not defined$") as e:
        Varnel.Varnel_Percentage(1, 100, 10, 50, "u", True)
    assert entry_names(e) == ["Varnel.Varnel_Percentage"]


class Boom(Exception):
    pass


def raise_boom(*args):
    raise Boom


@pytest.mark.parametrize("failing_session", [1, 500, 1000])
def test_percentage_stops_at_a_failing_session(sessions, failing_session):
    stand_in = sessions(lambda n: raise_boom() if n == failing_session else "yes")
    with pytest.raises(Boom) as e:
        Varnel.Varnel_Percentage(1, 100, 10, 50, "u", True)
    assert len(stand_in.calls) == failing_session
    assert entry_names(e) == ["Varnel.Varnel_Percentage"]


def test_percentage_propagates_failing_comparison_and_truth_value(sessions, capsys):
    unequal = type("Unequal", (), {"__eq__": raise_boom})()
    stand_in = sessions(lambda n: unequal)
    with pytest.raises(Boom):
        Varnel.Varnel_Percentage(1, 100, 10, 50, "u", True)
    assert len(stand_in.calls) == 1

    stand_in.calls.clear()
    no_truth = type("NoTruth", (), {"__bool__": raise_boom})()
    with pytest.raises(Boom) as e:
        Varnel.Varnel_Percentage(1, 100, 10, 50, "u", no_truth)
    assert stand_in.calls == [] and capsys.readouterr().out == ""
    assert entry_names(e) == ["Varnel.Varnel_Percentage"]


def test_percentage_takes_keywords_and_reports_binding_at_its_first_line(sessions):
    stand_in = sessions(lambda n: "yes")
    assert Varnel.Varnel_Percentage(already_checked=True, username="u", max_loss=4,
                                    goal=3, initial_balance=2, base_unit=1) == 100.0
    assert stand_in.calls[0] == ((1, 2, 3, 4), {})
    with pytest.raises(TypeError, match=r"^Varnel_Percentage\(\) takes exactly 6 positional "
                                        r"arguments \(5 given\)$") as e:
        Varnel.Varnel_Percentage(1, 2, 3, 4, "u")
    assert varnel_entries(e) == [("Varnel.Varnel_Percentage", 269)]


@pytest.mark.parametrize("args", [
    (1, 1000, 100, 300),
    (0.1, 50, 5, 20),
    (0.25, 120.5, 30, 60),
    (2, 100, 10, 11),
    # An int base and start with a fractional goal: the int balance passes
    # the goal from its ceiling up.
    (1, 1000, 0.5, 300),
    # Goals whose float sum x100 lies just above a whole number of cents:
    # the balance that reaches it is the next cent, not that one.
    (0.01, 1.03, 0.06, 0.5),
    (0.01, 1.0, 0.12, 0.5),
])
def test_percentage_matches_the_oracle_with_the_real_simulator(args):
    random.seed(2024)
    got = Varnel.Varnel_Percentage(*args, "u", True)
    state_after = random.getstate()
    random.seed(2024)
    assert got == oracle.percentage(*args, "u", True)
    assert state_after == random.getstate()


# --- Varnel_Optimal_Base_Unit --------------------------------------------------

class Host:
    """Stand-in for the Rovanta module: records get_base_units calls."""

    def __init__(self, candidates):
        self.candidates = candidates
        self.calls = []

    def get_base_units(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if isinstance(self.candidates, BaseException):
            raise self.candidates
        return self.candidates


@pytest.fixture
def host(monkeypatch):
    def install(candidates):
        stand_in = Host(candidates)
        monkeypatch.setattr(Varnel, "Rovanta", stand_in)
        return stand_in
    return install


@pytest.fixture
def estimates(monkeypatch):
    """Installs a Recorder as Varnel_Percentage answering from a table keyed by base unit."""
    def install(table):
        def answer(n, base_unit, *rest):
            result = table[base_unit]
            if isinstance(result, BaseException):
                raise result
            return result

        stand_in = Recorder(answer)
        monkeypatch.setattr(Varnel, "Varnel_Percentage", stand_in)
        return stand_in
    return install


class Unit(float):
    """A candidate base unit that is its own object and records its <= tests."""

    def __new__(cls, value, log):
        unit = super().__new__(cls, value)
        unit.log = log
        return unit

    def __le__(self, other):
        self.log.append((float(self), other))
        return float(self) <= other

    __hash__ = float.__hash__


def test_optimal_asks_the_host_once_and_estimates_within_limits(host, estimates, capsys):
    log = []
    units = [Unit(v, log) for v in (1, 60, 5, 48, 150, 45)]
    stand_in_host = host(units)
    stand_in = estimates({units[0]: 10.0, units[2]: 30.0, units[5]: 20.0})
    username = object()
    # initial_balance 50, goal 100, max_loss 45
    got = Varnel.Varnel_Optimal_Base_Unit("casino", "table", "EUR", 50, 100, 45, username)
    assert got == (units[2], 30.0) and got[0] is units[2] and type(got) is tuple
    assert stand_in_host.calls == [(("casino", "table", "EUR"), {})]
    assert stand_in.calls == [((u, 50, 100, 45, username, True), {})
                              for u in (units[0], units[2], units[5])]
    assert all(args[5] is True for args, _ in stand_in.calls)
    # The tests run in order (goal, balance, loss limit) and stop at the first that fails.
    assert log == [(1, 100), (1, 50), (1, 45),
                   (60, 100), (60, 50),
                   (5, 100), (5, 50), (5, 45),
                   (48, 100), (48, 50), (48, 45),
                   (150, 100),
                   (45, 100), (45, 50), (45, 45)]
    assert capsys.readouterr().out == BASE_UNIT_LINE


@pytest.mark.parametrize("limits, evaluated", [
    ((10, 10, 10), True),     # equal to all three amounts: within
    ((9, 10, 10), False),     # above the balance
    ((10, 9, 10), False),     # above the goal
    ((10, 10, 9.99), False),  # above the loss limit
])
def test_optimal_limits_are_inclusive(host, estimates, limits, evaluated):
    initial_balance, goal, max_loss = limits
    host([10])
    stand_in = estimates({10: 42.0})
    got = Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", initial_balance, goal, max_loss, "u")
    assert got == ((10, 42.0) if evaluated else (10, 0.0))
    assert len(stand_in.calls) == (1 if evaluated else 0)


NAN = float("nan")


@pytest.mark.parametrize("percentages, chosen", [
    ([50.0, 70.0, 70.0, 10.0], 1),   # ties go to the host's first candidate
    ([0.0, 0.0, 0.0], 0),
    ([100.0, 100.0], 0),
    ([3.0, 2, 3], 0),
    ([NAN, 5.0], 0),                 # max keeps the first; index finds it by identity
    ([5.0, NAN, 7.0], 2),
])
def test_optimal_picks_by_max_and_list_index(host, estimates, percentages, chosen):
    units = [float(i + 1) + 0.5 for i in range(len(percentages))]
    host(tuple(units))
    estimates(dict(zip(units, percentages)))
    got = Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 1000, 1000, 1000, "u")
    assert got[0] is units[chosen]
    assert got[1] is percentages[chosen]


def test_optimal_with_no_candidate_within_limits_returns_the_first(host, estimates):
    units = [500, 7, 900]
    host(units)
    stand_in = estimates({})
    got = Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 5, 100, "u")
    assert got == (500, 0.0) and type(got[1]) is float and got[0] is units[0]
    assert stand_in.calls == []


@pytest.mark.parametrize("empty", [[], ()])
def test_optimal_with_no_candidates_raises_max_value_error(host, estimates, capsys, empty):
    host(empty)
    estimates({})
    with pytest.raises(ValueError) as e:
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")
    with pytest.raises(ValueError) as from_max:
        max([])
    assert str(e.value) == str(from_max.value)
    assert entry_names(e) == ["Varnel.Varnel_Optimal_Base_Unit"]
    assert capsys.readouterr().out == BASE_UNIT_LINE


def test_optimal_prints_one_line_before_asking_the_host(host, sessions, capsys):
    stand_in_host = host([1, 2, 500])
    stand_in_host.get_base_units = lambda *args: print("host asked") or [1, 2, 500]
    sessions(lambda n: "yes")
    # The real Varnel_Percentage, called with already_checked True, prints nothing.
    assert Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u") == (1, 100.0)
    assert capsys.readouterr().out == BASE_UNIT_LINE + "host asked\n"


@pytest.mark.parametrize("failure", ["host", "compare", "estimate"])
def test_optimal_stops_at_the_first_failure(host, estimates, failure):
    stand_in_host = host(Boom() if failure == "host" else [1, "a" if failure == "compare" else 2, 3])
    stand_in = estimates({1: 5.0, 2: Boom(), 3: 9.0})
    expected = {"host": Boom, "compare": TypeError, "estimate": Boom}[failure]
    with pytest.raises(expected) as e:
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")
    assert len(stand_in_host.calls) == 1
    assert [args[0] for args, _ in stand_in.calls] == ([] if failure == "host" else
                                                      [1] if failure == "compare" else [1, 2])
    assert entry_names(e) == ["Varnel.Varnel_Optimal_Base_Unit"]


def test_a_signal_reaches_the_search_between_two_candidates(host, alarm):
    # Ten million candidates above the goal, each only compared with the
    # amounts (no Python code runs): the search itself must look for signals.
    host(range(10**9, 10**9 + 10**7))
    alarm(interrupt, period=0.05)
    with pytest.raises(KeyboardInterrupt) as e:
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")
    assert entry_names(e) == ["Varnel.Varnel_Optimal_Base_Unit"]


def test_candidates_failing_part_way_end_the_search_with_their_error(host, estimates):
    def failing_after(items):
        yield from items
        raise ValueError("no more candidates")

    host(failing_after([1, 2]))
    # Compared by Python code: nothing may run while the error is pending.
    stand_in = estimates({1: Fraction(1, 3), 2: Fraction(2, 3)})
    with pytest.raises(ValueError, match="^no more candidates$") as e:
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")
    assert [args[0] for args, _ in stand_in.calls] == [1, 2]
    assert entry_names(e) == ["Varnel.Varnel_Optimal_Base_Unit"]
    # Reported at the `for` line, as an answer that cannot be iterated at
    # all is, not at the last line of the loop's body.
    host(5)
    with pytest.raises(TypeError) as not_iterable:
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")
    assert varnel_entries(e) == varnel_entries(not_iterable)


def test_optimal_needs_the_host_module(monkeypatch, estimates):
    monkeypatch.delattr(Varnel, "Rovanta")
    with pytest.raises(NameError, match=r"^name 'Rovanta' is not defined$"):
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")


def test_failures_carry_one_entry_per_function_outermost_first(host, monkeypatch):
    host([1, 2])
    monkeypatch.setattr(Varnel, "random", types.SimpleNamespace())  # no randint
    with pytest.raises(AttributeError) as e:
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", 100, 10, 50, "u")
    assert entry_names(e) == ["Varnel.Varnel_Optimal_Base_Unit", "Varnel.Varnel_Percentage",
                              "Varnel.Varnel_Simulator"]


@pytest.mark.parametrize("candidates, limits", [
    ([0.5, 1, 2, 50, 0.1], (100, 20, 60)),
    ((1, 1, 5), (1000, 100, 300)),
])
def test_optimal_matches_the_oracle_with_the_real_estimates(host, capsys, candidates, limits):
    stand_in_host = host(candidates)
    random.seed(99)
    got = Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", *limits, "u")
    state_after = random.getstate()
    random.seed(99)
    want = oracle.optimal_base_unit(candidates, *limits, "u")
    assert got == want and got[0] is want[0]
    assert state_after == random.getstate()
    assert len(stand_in_host.calls) == 1
    assert capsys.readouterr().out == BASE_UNIT_LINE * 2


@pytest.mark.parametrize("sessions", [0, 1, 5, 33])
def test_percentage_plays_as_many_sessions_as_its_range_holds(fresh, sessions):
    # A range replaced before loading is the one the module keeps: a range
    # shorter than the thousand plays exactly that many sessions natively.
    proc = fresh(f"""
        import builtins, random, sys
        import oracle
        reports = []
        sys.addaudithook(lambda event, args: event == "Varnel.batch" and reports.append(args))
        real_range = builtins.range
        def short_range(*args):  # only the thousand sessions, not the imports' ranges
            return real_range(*(({sessions},) if args == (1000,) else args))
        builtins.range = short_range
        import Varnel
        builtins.range = real_range
        random.seed(7)
        got = Varnel.Varnel_Percentage(1, 100, 10, 30, "u", True)
        state = random.getstate()
        random.seed(7)
        yes = sum(oracle.simulator(1, 100, 10, 30) == "yes" for _ in real_range({sessions}))
        print(got == round(yes * 100 / 1000, 2), state == random.getstate())
        print(reports)
    """)
    same, played = proc.stdout.splitlines()
    assert same.split() == ["True", "True"]
    # All of them in the native batch (test builds report it).
    if TEST_HOOKS:
        assert played == f"[({sessions}, {sessions})]"
