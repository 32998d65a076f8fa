"""Varnel_Simulator against the plain-Python oracle, draw for draw."""
import json
import random
from fractions import Fraction

import pytest

import oracle
import Varnel

ARGUMENT_SETS = [
    (1, 1000, 100, 300),
    (1, 100, 10, 6),
    (0.1, 50, 5, 20),
    (0.125, 80.555, 12.345, 40.004),
    (2, 500.5, 250, 1000),
    (1, 1000.5, 100, 18),     # an int base, a float start
    (1, 1000, 0, 300),        # goal 0: no spin
    (1, 1000, -5, 300),       # negative goal
    (1, 1000, 100, 5),        # max_loss below the first stake
    # Zero stakes: 44 losses in a row end it, after some thousands of
    # spins in cents (the sanitizer lane checks the last level's bound here).
    (0, 100, 10, 0),
    (0.01, 10**6, 10**5, 10**6),
    (3, 10**12, 10**6, 10**12),
    (1.5, 1e6, 2e5, 5e5),
    (True, 100, 10, 50),
    (1, float("nan"), 10, 5),  # NaN amounts reach neither bound
    (1, 100, float("nan"), 5),
    (1, 100, 10, float("nan")),
    (1, 100, float("inf"), 50),
    # Around the size where plain ints stop being played natively.
    (1, 2**32, 100, 2**32),
    (1, 2**32 + 1, 100, 300),
    (-1, -2**32, -2**32, -2**32 - 1),
    (2**32, 2**33, 2**32, 2**34),
    # Amounts whose rounding to cents is far from trivial.
    (0.005, 10.015, 0.125, 5.675),
    (1 / 3, 100 / 3, 20 / 3, 50 / 3),
    (1e12, 1e15, 1e13, 1e15),
    (1e11, 1e13, 1e13, 1e14),
    (1e307, 1e308, 1e308, 1e308),  # the payout overflows to infinity
    (-0.5, -100.0, 10.0, -300.0),
    (0.1, 50, 5, 20.0),
    # One amount alone outside what plain C numbers hold exactly: the whole
    # session must take the interpreter's arithmetic, not only that amount.
    (Fraction(1, 8), 100, 10, 50),
    (1, 100, Fraction(21, 2), 50),
    (1, 2**62 + 1, 2**62, 300),   # the goal balance is past 2**63
    (1, 100, 10, 2**64 + 1),
    # 2**53 + 3 < float(2**53 + 3) + 1.0 holds only when compared exactly.
    (1, 2**53 + 3, 1.0, 300),
    (1, 2**53 + 1, 10, 300.25),
]


@pytest.mark.parametrize("args", ARGUMENT_SETS)
def test_matches_oracle_and_consumes_the_same_draws(args):
    for seed in range(40):
        random.seed(seed)
        got = Varnel.Varnel_Simulator(*args)
        state_after = random.getstate()
        random.seed(seed)
        want = oracle.simulator(*args)
        assert got == want, (args, seed)
        assert state_after == random.getstate(), (args, seed)


# Amounts whose window sums, worked out as the interpreter does, land an ulp
# beside the whole cent the balance reaches (found by search over amounts of
# two decimals). "covers": before the first spin the balance is exactly
# (initial_balance - max_loss) + the first stake in cents, and the float sum
# is above it (no spin) or below it (a spin). "goal": after a first spin that
# wins, the balance is exactly initial_balance + goal in cents, and the float
# sum is above it (play goes on) or below it (the goal is reached).
NEAR_CENT_TIES = {
    "covers, sum above": [(0.2, 0.34, 10, 1.2), (1.1, 23.37, 10, 6.6), (0.15, 0.19, 5, 0.9)],
    "covers, sum below": [(2.88, 394.67, 50, 17.28), (1.36, 62.73, 30, 8.16)],
    "goal, sum above": [(2.83, 2987.07, 84.9, 500), (0.61, 403.79, 18.3, 50),
                        (0.03, 1251.46, 0.9, 5), (0.01, 351.29, 0.3, 3)],
    "goal, sum below": [(0.22, 1786.31, 6.6, 20), (1.01, 1557.37, 30.3, 100)],
}


def cents(x):
    return round(Fraction(x) * 100)


def is_near_cent_tie(kind, args):
    base, initial, goal, max_loss = (round(a, 2) for a in args)
    stake = round(6 * args[0], 2)
    if kind.startswith("covers"):
        balance, interpreter_sum = initial, initial - max_loss + stake
    else:
        balance = round(round(initial - stake, 2) + 36 * round(stake / 6, 2), 2)
        interpreter_sum = initial + goal
    above = interpreter_sum > balance
    return (cents(balance) == cents(interpreter_sum) and interpreter_sum != balance
            and above == kind.endswith("above"))


@pytest.mark.parametrize("kind, args", [(kind, args) for kind, rows in NEAR_CENT_TIES.items()
                                        for args in rows])
def test_sums_an_ulp_beside_a_cent_compare_as_the_interpreters(kind, args):
    assert is_near_cent_tie(kind, args)
    first_wins = 0
    for seed in range(40):
        random.seed(seed)
        first_wins += random.randint(0, 36) in oracle.GROUPS[0]
        random.seed(seed)
        got = [Varnel.Varnel_Simulator(*args) for _ in range(3)]
        state_after = random.getstate()
        random.seed(seed)
        assert got == [oracle.simulator(*args) for _ in range(3)], seed
        assert state_after == random.getstate(), seed
    assert first_wins > 0  # the goal's tie is reached


# Calls one after the other whose amounts have the same bits but not the
# same type (the float 5e-324 is stored as the int 1): the plan
# worked out for one call must not answer for the next.
SAME_BITS_CALLS = [
    [(1, 1000, 5e-324, 500), (1, 1000, 1, 500)],
    [(1, 1000, 1, 500), (1, 1000, 5e-324, 500)],
]


@pytest.mark.parametrize("calls", SAME_BITS_CALLS)
def test_a_plan_kept_from_the_last_call_answers_only_for_its_amounts(calls):
    # Each call a single session, then a batch of a thousand.
    def play(simulator, percentage):
        random.seed(3)
        return [f(*args) for args in calls for f in (simulator, percentage)], random.getstate()

    got = play(Varnel.Varnel_Simulator,
               lambda *args: Varnel.Varnel_Percentage(*args, "u", True))
    assert got == play(oracle.simulator, lambda *args: oracle.percentage(*args, "u", True))


NAN = float("nan")


@pytest.mark.parametrize("args", [
    (1, 1000, NAN, 300),
    (1, NAN, 100, 300),
    (1, 1000, 100, NAN),
    (NAN, 1000, 100, 300),
    (1, float("inf"), 100, 300),
    (1, 1000, float("inf"), 300),
])
def test_not_a_number_and_infinity_answer_like_the_oracle(args):
    random.seed(3)
    got = Varnel.Varnel_Simulator(*args)
    state_after = random.getstate()
    random.seed(3)
    assert got == oracle.simulator(*args)
    assert state_after == random.getstate()


class Traced:
    """A number that records every operation made on it, in order."""

    def __init__(self, value, log):
        self.value, self.log = value, log

    def _op(self, name, result):
        self.log.append((name, result if isinstance(result, bool) else round(result, 6)))
        return Traced(result, self.log) if not isinstance(result, bool) else result

    @staticmethod
    def _v(other):
        return other.value if isinstance(other, Traced) else other

    def __add__(self, o): return self._op("add", self.value + self._v(o))
    def __radd__(self, o): return self._op("radd", self._v(o) + self.value)
    def __sub__(self, o): return self._op("sub", self.value - self._v(o))
    def __rsub__(self, o): return self._op("rsub", self._v(o) - self.value)
    def __mul__(self, o): return self._op("mul", self.value * self._v(o))
    def __rmul__(self, o): return self._op("rmul", self._v(o) * self.value)
    def __truediv__(self, o): return self._op("div", self.value / self._v(o))
    def __round__(self, n): return self._op("round", round(self.value, n))
    def __ge__(self, o): return self._op("ge", self.value >= self._v(o))
    def __lt__(self, o): return self._op("lt", self.value < self._v(o))


@pytest.mark.parametrize("values", [(1, 1000, 100, 300), (0.5, 100, 30, 20), (1, 100, 10, 6)])
def test_operations_happen_in_the_oracles_order(values):
    """Every add, round and comparison, in order, as the plain-Python rules make them."""
    logs = []
    for play in (Varnel.Varnel_Simulator, oracle.simulator):
        log = []
        random.seed(11)
        answer = play(*(Traced(v, log) for v in values))
        logs.append((answer, log))
    assert logs[0] == logs[1]
    assert len(logs[0][1]) > 20


@pytest.mark.parametrize("args", [(1, 100, 10, 6), (0.5, 100, 10.5, 30)])
def test_a_round_replaced_before_loading_is_the_one_used(fresh, args):
    # The module keeps the round it found at load; if that is not the
    # interpreter's own, its arithmetic must go through it all the same:
    # the same calls, in order, as plain Python under that round makes.
    proc = fresh(f"""
        import builtins, json, random
        calls = []
        real_round = builtins.round
        def counting_round(x, n=None):
            calls.append((repr(x), n))
            return real_round(x, n)
        builtins.round = counting_round
        import Varnel
        builtins.round = real_round
        import oracle

        def run(simulator):
            del calls[:]
            random.seed(3)
            answer = simulator{args}
            return [answer, list(calls)], random.getstate()

        got, got_state = run(Varnel.Varnel_Simulator)
        builtins.round = counting_round
        want, want_state = run(oracle.simulator)
        builtins.round = real_round
        print(json.dumps([got, want, got_state == want_state]))
    """)
    got, want, same_state = json.loads(proc.stdout)
    assert got == want
    assert same_state
    assert len(got[1]) > 10
