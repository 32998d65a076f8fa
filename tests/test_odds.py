"""varnel_odds: exact odds against exact enumerations, against the module's
own simulator, under scaling, and its errors (the command line has its own
file)."""
import builtins
import collections.abc
import heapq
import io
import math
import os
import pickle
import random
import signal
import subprocess
import sys
import threading
import time
from decimal import Decimal
from fractions import Fraction

import pytest

import Varnel
import varnel_odds
from leakcheck import blocks_left_behind
from oracle import PROG
from varnel_odds import _core, best_base_unit, odds, sweep
from varnel_odds.cli import main

WIN, LOSE = Fraction(6, 37), Fraction(31, 37)
# Sessions per argument set in the comparison with the simulator.
SESSIONS = 1_000_000
# The spin counts are read through a counting stand-in for `random`, which
# takes the interpreter's draws: fewer sessions keep that comparison short.
SPIN_SESSIONS = 100_000


# --- Exact references, in plain Python ------------------------------------
# Both follow the simulator's statements and float arithmetic for the
# amounts; only the probabilities are exact fractions.

def set_up(base_unit, initial_balance, goal, max_loss):
    initial_balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    return initial_balance, goal, max_loss, round(6 * base_unit, 2)


def step(state, base_unit, initial_balance, goal, max_loss):
    """One window test and spin from (balance, bet_amount, counter): None
    when the window is closed, else the state after a win and after a loss
    (None for the loss that exhausts the progression) and the staked balance."""
    balance, bet_amount, counter = state
    if not (balance >= initial_balance - max_loss + round(bet_amount, 2)
            and balance < initial_balance + goal):
        return None
    balance -= round(bet_amount, 2)
    balance = round(balance, 2)
    won = round(balance + 36 * round(bet_amount / 6, 2), 2)
    win = (won, round(6 * base_unit, 2), 0)
    if counter + 1 >= len(PROG):
        return win, None, balance
    return win, (balance, round(PROG[counter + 1] * 6 * base_unit, 2), counter + 1), balance


def figures(totals, initial_balance):
    return dict(totals, loss=initial_balance - totals["final_balance"])


def enumerate_sessions(base_unit, initial_balance, goal, max_loss):
    """Every win/loss sequence, each weighted by its exact probability."""
    initial_balance, goal, max_loss, first_bet = set_up(base_unit, initial_balance, goal,
                                                        max_loss)
    amounts = (base_unit, initial_balance, goal, max_loss)
    totals = dict(goal=0, loss_limit=0, exhausted=0, spins=0, staked=0, final_balance=0)

    def end(balance, weight, exhausted):
        key = ("goal" if balance >= initial_balance + goal
               else "exhausted" if exhausted else "loss_limit")
        totals[key] += weight
        totals["final_balance"] += weight * Fraction(balance)

    pending = [((initial_balance, first_bet, 0), Fraction(1))]
    while pending:
        state, weight = pending.pop()
        spun = step(state, *amounts)
        if spun is None:
            end(state[0], weight, False)
            continue
        win, loss, staked = spun
        totals["spins"] += weight
        totals["staked"] += weight * Fraction(round(state[1], 2))
        pending.append((win, weight * WIN))
        if loss is None:
            end(staked, weight * LOSE, True)
        else:
            pending.append((loss, weight * LOSE))
    return figures(totals, initial_balance)


def solve_by_fractions(base_unit, initial_balance, goal, max_loss):
    """The chain over every reachable (balance, stake, level) state, solved
    exactly by elimination: for sessions whose wins can come back to a state
    already seen, where enumeration never ends."""
    initial_balance, goal, max_loss, first_bet = set_up(base_unit, initial_balance, goal,
                                                        max_loss)
    amounts = (base_unit, initial_balance, goal, max_loss)
    start = (initial_balance, first_bet, 0)
    keys = ("goal", "loss_limit", "exhausted", "spins", "staked", "final_balance")
    # x[s] = own[s] + sum(p * x[t]): rows as {state: coefficient} plus constants.
    rows, seen, todo = {}, {start}, [start]
    while todo:
        state = todo.pop()
        own = dict.fromkeys(keys, Fraction(0))
        links = {}
        spun = step(state, *amounts)
        if spun is None:
            balance = state[0]
            own["goal" if balance >= initial_balance + goal else "loss_limit"] += 1
            own["final_balance"] += Fraction(balance)
        else:
            win, loss, staked = spun
            own["spins"] += 1
            own["staked"] += Fraction(round(state[1], 2))
            links[win] = links.get(win, 0) + WIN
            if loss is None:
                own["exhausted" if staked < initial_balance + goal else "goal"] += LOSE
                own["final_balance"] += LOSE * Fraction(staked)
            else:
                links[loss] = links.get(loss, 0) + LOSE
        rows[state] = (own, links)
        for nxt in links:
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    # Eliminate every state but the start, one at a time.
    order = [s for s in rows if s != start] + [start]
    for s in order:
        own, links = rows.pop(s)
        loop = links.pop(s, 0)
        scale = Fraction(1) / (1 - loop)
        own = {k: v * scale for k, v in own.items()}
        links = {t: p * scale for t, p in links.items()}
        if s == start:
            return figures(own, initial_balance)
        for other_own, other_links in rows.values():
            p = other_links.pop(s, 0)
            if p:
                for k in keys:
                    other_own[k] += p * own[k]
                for t, q in links.items():
                    other_links[t] = other_links.get(t, 0) + p * q


def as_dict(result):
    return dict(goal=result.goal_probability, loss_limit=result.loss_limit_probability,
                exhausted=result.exhausted_probability, spins=result.expected_spins,
                staked=result.expected_staked, final_balance=result.expected_final_balance,
                loss=result.expected_loss)


def assert_matches(result, exact):
    got = as_dict(result)
    for key, want in exact.items():
        assert got[key] == pytest.approx(float(want), rel=1e-11, abs=1e-13), key
    assert sum(got[k] for k in ("goal", "loss_limit", "exhausted")) == pytest.approx(1, abs=1e-13)


# Every session ends within a few spins.
SHORT_SESSIONS = [
    (1, 100, 30, 20),
    (1, 100, 60, 40),
    (2, 100, 10, 11),
    (0.5, 50.25, 20, 15.5),
    (0.37, 40, 10, 9),           # a base unit that divides nothing
    (0.125, 20.555, 3.333, 4.004),  # amounts that round to cents on the way
    (1, 100, 10, 6),             # one spin
    (3, 100, 10, 5),             # no spin: the first stake is not covered
    (0.01, 1000, 0.01, 1000),    # any win reaches the goal; else 44 losses
    (0.01, 10, 0.01, 600),       # the same with the loss limit in reach
]


@pytest.mark.parametrize("args", SHORT_SESSIONS)
def test_equals_the_enumeration_of_every_session(args):
    result = odds(*args)
    assert_matches(result, enumerate_sessions(*args))
    assert result.states >= 1


# Wins here can come back to a balance already seen: tiny base units whose
# stakes round to nothing, or whose wins pay back less than the run laid.
CYCLES = [
    (0.0001, 1, 0.05, 0.05),   # low stakes round to 0: wins come back to the same balance
    (0.003, 2, 0.1, 0.1),      # low wins pay nothing
    (0.015, 10, 0.3, 0.3),     # some wins pay less than the run laid: a cycle of 3 balances
    (0.015, 10, 1, 1),         # ... of 19, wins reaching 6 balances up
    (0.005, 10, 0.5, 0.5),     # ... of 21, wins reaching 11 up and 5 down
]


@pytest.mark.parametrize("args", CYCLES)
def test_cycles_equal_the_exact_solution_of_the_chain(args):
    assert_matches(odds(*args), solve_by_fractions(*args))


def test_the_two_references_agree():
    args = (0.5, 50.25, 20, 15.5)
    assert solve_by_fractions(*args) == enumerate_sessions(*args)


def solve_upwards(base_unit, initial_balance, goal, max_loss):
    """For sessions whose every win leads to a higher balance, too long to
    enumerate: each level-0 balance once, from the lowest up, its visits
    complete when it is reached. Returns the figures, the states (window
    tests and ends by 44 losses) and {final balance: probability}."""
    initial_balance, goal, max_loss, first_bet = set_up(base_unit, initial_balance, goal,
                                                        max_loss)
    amounts = (base_unit, initial_balance, goal, max_loss)
    totals = dict(goal=0.0, loss_limit=0.0, exhausted=0.0, spins=0.0, staked=0.0,
                  final_balance=0.0)
    ends, states = {}, 0

    def end(balance, weight, exhausted):
        key = ("goal" if balance >= initial_balance + goal
               else "exhausted" if exhausted else "loss_limit")
        totals[key] += weight
        totals["final_balance"] += weight * balance
        ends[float(balance)] = ends.get(float(balance), 0.0) + weight

    visits, pending = {initial_balance: 1.0}, [initial_balance]
    while pending:
        start = heapq.heappop(pending)
        weight = visits.pop(start)
        state = (start, first_bet, 0)
        while True:
            states += 1
            spun = step(state, *amounts)
            if spun is None:
                end(state[0], weight, False)
                break
            win, loss, staked = spun
            totals["spins"] += weight
            totals["staked"] += weight * round(state[1], 2)
            assert win[0] > start
            if win[0] not in visits:
                visits[win[0]] = 0.0
                heapq.heappush(pending, win[0])
            visits[win[0]] += weight * 6 / 37
            weight *= 31 / 37
            if loss is None:
                states += 1
                end(staked, weight, True)
                break
            state = loss
    return figures(totals, initial_balance), states, ends


# Sessions that only climb, too long to enumerate: some wider than the
# solver's arrays, which then slide along, and some whose balances meet a
# window bound that the floats put an ulp beside a whole cent (found by
# search).
UPWARDS = [
    (0.123, 60, 40, 20),          # in blocks of nodes
    (1, 140000, 70000, 70000),    # node by node, the arrays sliding
    (0.01, 17.76, 2.17, 4.68),    # the loss bound for 14.1 is 14.100000000000001
    (0.123, 2.27, 11.54, 1.95),   # ... for 2.53 is 2.5300000000000002
    (0.07, 15.56, 15.96, 15.6),   # the goal 31.52 is 31.520000000000003
    (0.01, 17.01, 1.26, 6.66),    # both
]


@pytest.mark.parametrize("args", UPWARDS)
def test_sessions_that_only_climb_equal_a_pass_over_their_balances(args):
    exact, states, ends = solve_upwards(*args)
    result = odds(*args)
    assert result.states == states
    assert [balance for balance, _ in result.final_balance] == sorted(ends)
    for balance, p in result.final_balance:
        assert p == pytest.approx(ends[balance], rel=1e-11), balance
    assert_matches(result, exact)


def enumerate_outcomes(base_unit, initial_balance, goal, max_loss):
    """Every final balance and every session length, with exact probabilities."""
    initial_balance, goal, max_loss, first_bet = set_up(base_unit, initial_balance, goal,
                                                        max_loss)
    amounts = (base_unit, initial_balance, goal, max_loss)
    ends, lengths = {}, {}

    def end(balance, weight, spins):
        ends[balance] = ends.get(balance, 0) + weight
        lengths[spins] = lengths.get(spins, 0) + weight

    pending = [((initial_balance, first_bet, 0), Fraction(1), 0)]
    while pending:
        state, weight, spins = pending.pop()
        spun = step(state, *amounts)
        if spun is None:
            end(state[0], weight, spins)
            continue
        win, loss, staked = spun
        pending.append((win, weight * WIN, spins + 1))
        if loss is None:
            end(staked, weight * LOSE, spins + 1)
        else:
            pending.append((loss, weight * LOSE, spins + 1))
    return ends, lengths


def percentile(lengths, share):
    total = 0
    for spins in sorted(lengths):
        total += lengths[spins]
        if total >= share:
            return spins


@pytest.mark.parametrize("args", SHORT_SESSIONS)
def test_final_balances_and_lengths_equal_the_enumeration(args):
    result = odds(*args)
    ends, lengths = enumerate_outcomes(*args)
    assert [b for b, _ in result.final_balance] == sorted(float(b) for b in ends)
    for (balance, p), exact in zip(result.final_balance, sorted(ends)):
        assert p == pytest.approx(float(ends[exact]), rel=1e-11, abs=1e-15), balance
    assert result.spin_percentiles == {
        q: percentile(lengths, Fraction(q, 100)) for q in (50, 90, 99)}


@pytest.mark.parametrize("args", SHORT_SESSIONS[:4] + CYCLES + [(1, 1000, 100, 500)])
def test_final_balances_sum_to_one_with_the_expected_balance_as_mean(args):
    result = odds(*args)
    assert sum(p for _, p in result.final_balance) == pytest.approx(1, abs=1e-13)
    assert all(p > 0 for _, p in result.final_balance)
    mean = sum(b * p for b, p in result.final_balance)
    assert mean == pytest.approx(result.expected_final_balance, rel=1e-13)


def test_final_balances_are_a_read_only_sequence_of_pairs():
    result = odds(1, 1000, 100, 500)
    ends = result.final_balance
    pairs = list(ends)
    assert isinstance(ends, collections.abc.Sequence) and len(ends) == len(pairs) == 22
    assert (ends[0], ends[5], ends[-1], ends[-22]) == (pairs[0], pairs[5], pairs[-1], pairs[0])
    with pytest.raises(IndexError):
        ends[22]
    assert list(ends[2:15:4]) == pairs[2:15:4] and list(ends[::-1]) == pairs[::-1]
    assert ends == tuple(pairs) and ends == pairs and ends != pairs[:-1]
    assert ends.index(pairs[3]) == 3 and pairs[7] in ends
    # The columns are C doubles, for numpy or plots, and cannot be changed.
    assert ends.balances.format == ends.probabilities.format == "d"
    assert list(ends.balances) == [b for b, _ in pairs]
    with pytest.raises(TypeError):
        ends.probabilities[0] = 1.0
    with pytest.raises(AttributeError):
        ends.balances = None
    again = pickle.loads(pickle.dumps(result))
    assert again.final_balance == ends and again.goal_probability == result.goal_probability
    assert dict(again.spin_percentiles) == dict(result.spin_percentiles)


def test_spin_percentiles_are_worked_out_only_when_read(monkeypatch):
    calls = []
    real = _core.spin_lengths
    monkeypatch.setattr(_core, "spin_lengths", lambda *args: calls.append(args) or real(*args))
    sweep("goal", [50, 100], 1, 1000, 100, 500)
    best_base_unit([0.5, 1], 1000, 100, 500)
    # Nor do the command line's tables.
    main(["1000", "100", "500", "--candidates", "0.5", "1"], out=io.StringIO())
    main(["1", "1000", "100", "500", "--sweep", "goal", "50", "100", "50"], out=io.StringIO())
    result = odds(1, 1000, 100, 500, max_states=10**6)
    assert calls == []
    assert result.spin_percentiles == {50: 29, 90: 48, 99: 66}
    assert list(result.spin_percentiles.items()) == [(50, 29), (90, 48), (99, 66)]
    assert calls == [(1, 1000, 100, 500, 10**6)]  # once, with the same bound
    out = io.StringIO()
    main(["1", "1000", "100", "500"], out=out)
    assert "29, 48, 66" in out.getvalue()
    assert len(calls) == 2


@pytest.mark.parametrize("args", [
    (0.1, 1000, 100, 500), (0.123, 1000, 100, 500), (1, 10000, 5000, 5000), (0.5, 3000, 1000, 2000),
    # Stakes of odd cents: few balances of the window are reached (found by
    # a differential run against the earlier solver, which gave all three).
    (5.3878966700107425, 580, 2551.4843248661587, 220),
])
def test_spin_percentiles_stay_numbers_for_moderate_sessions(args):
    lengths = odds(*args).spin_percentiles
    assert None not in lengths.values() and lengths[50] <= lengths[90] <= lengths[99]


def play_rules(args, rng):
    """One session by the simulator's statements: (final balance, spins)."""
    initial_balance, goal, max_loss, first_bet = set_up(*args)
    amounts = (args[0], initial_balance, goal, max_loss)
    state, spins = (initial_balance, first_bet, 0), 0
    while True:
        spun = step(state, *amounts)
        if spun is None:
            return state[0], spins
        win, loss, staked = spun
        spins += 1
        if rng.randrange(37) < 6:
            state = win
        elif loss is None:
            return staked, spins
        else:
            state = loss


@pytest.mark.parametrize("args", [(1, 1000, 100, 500), (2, 500.5, 50.25, 200.75),
                                  (0.7, 200, 25, 80)])
def test_a_monte_carlo_of_the_rules_agrees_with_the_distribution(args):
    result = odds(*args)
    rng = random.Random(sum(map(float, args)))
    played = [play_rules(args, rng) for _ in range(20_000)]
    n = len(played)

    def agrees(samples, expected):
        mean = sum(samples) / n
        spread = math.sqrt(max(sum(x * x for x in samples) / n - mean * mean, 1e-12) / n)
        assert abs(mean - expected) <= 4 * spread, (mean, expected)

    agrees([balance for balance, _ in played], result.expected_final_balance)
    likely, p = max(result.final_balance, key=lambda end: end[1])
    agrees([balance == likely for balance, _ in played], p)
    # The median: at least half the sessions end within it, fewer before it.
    median = result.spin_percentiles[50]
    within = sum(spins <= median for _, spins in played) / n
    before = sum(spins < median for _, spins in played) / n
    assert before - 4 * 0.5 / math.sqrt(n) < 0.5 <= within + 4 * 0.5 / math.sqrt(n)


# The figures for a balance of 1000, a goal of 100 and a loss limit of 500.
@pytest.mark.parametrize("base_unit, percent", [
    (0.1, 78.76), (0.2, 78.88), (0.5, 78.71), (1, 78.64), (2, 76.81), (5, 72.10),
])
def test_known_figures(base_unit, percent):
    assert round(odds(base_unit, 1000, 100, 500).percent, 2) == percent


# --- Against the module's own simulator -----------------------------------
REALISTIC = [
    (1, 1000, 100, 500),
    (5, 1000, 100, 500),
    (3, 1000, 100, 500),                # 3 divides neither the goal nor the limit
    (2, 500.5, 50.25, 200.75),          # cents
    (0.7, 200, 25, 80),
    (1.25, 250.75, 33.33, 120.5),
]


@pytest.mark.parametrize("args", REALISTIC)
def test_simulator_reaches_the_goal_as_often_as_predicted(args):
    exact = odds(*args).goal_probability
    random.seed(sum(map(float, args)))
    simulate = Varnel.Varnel_Simulator
    reached = sum(simulate(*args) == "yes" for _ in range(SESSIONS))
    error = math.sqrt(exact * (1 - exact) / SESSIONS)
    assert abs(reached / SESSIONS - exact) <= 4 * error, (reached / SESSIONS, exact)


class CountingRandom:
    """Stands in for `random` in Varnel's namespace, counting the draws."""

    def __init__(self):
        self.draws = 0
        self._randint = random.randint

    def randint(self, a, b):
        self.draws += 1
        return self._randint(a, b)


@pytest.mark.parametrize("args", REALISTIC)
def test_simulator_spins_as_long_as_predicted(args, monkeypatch):
    exact = odds(*args).expected_spins
    counter = CountingRandom()
    monkeypatch.setattr(Varnel, "random", counter)
    random.seed(sum(map(float, args)) + 1)
    total = squares = 0
    for _ in range(SPIN_SESSIONS):
        before = counter.draws
        Varnel.Varnel_Simulator(*args)
        spins = counter.draws - before
        total += spins
        squares += spins * spins
    mean = total / SPIN_SESSIONS
    error = math.sqrt((squares / SPIN_SESSIONS - mean * mean) / SPIN_SESSIONS)
    assert abs(mean - exact) <= 4 * error, (mean, exact)


# --- Scaling ---------------------------------------------------------------
@pytest.mark.parametrize("args", [
    (1, 1000, 100, 500),
    (3, 1000, 100, 500),
    (2, 333, 47, 120),
    (1, 100, 10, 6),
])
def test_whole_amounts_times_ten_give_the_same_odds(args):
    small = odds(*args)
    large = odds(*(10 * a for a in args))
    for key in ("goal_probability", "loss_limit_probability", "exhausted_probability",
                "expected_spins"):
        assert getattr(large, key) == pytest.approx(getattr(small, key), rel=1e-12), key
    assert large.expected_loss == pytest.approx(10 * small.expected_loss, rel=1e-9)
    assert large.states == small.states


def test_an_int_amount_and_its_float_give_the_same_odds():
    assert as_dict(odds(1, 1000, 100, 500)) == as_dict(odds(1.0, 1000.0, 100.0, 500.0))


# --- The base-unit choice -----------------------------------------------------
def test_best_base_unit_has_the_highest_chance_and_keeps_the_table():
    candidates = [5, 0.2, 1, 0.1]
    choice = best_base_unit(candidates, 1000, 100, 500)
    assert choice.base_unit == 0.2
    assert [row.base_unit for row in choice.table] == candidates
    assert choice.odds is choice.table[1]
    assert choice.odds.goal_probability == max(r.goal_probability for r in choice.table)


@pytest.mark.parametrize("candidates, chosen", [
    ([1, 1.0], 0),           # equal chances: the earlier candidate
    ([1.0, 1], 0),
    ([100, 200, 90], None),  # none can lay its first stake: none is chosen
    ([100, 2, 90], 1),       # one that never bets is never chosen, by chance or by loss
])
@pytest.mark.parametrize("by", ["chance", "loss"])
def test_best_base_unit_ties_go_to_the_earlier_candidate(candidates, chosen, by):
    choice = best_base_unit(candidates, 1000, 100, 500, by=by)
    if chosen is None:
        assert choice.base_unit is choice.odds is None
        assert [row.places_bets for row in choice.table] == [False] * 3
        return
    assert choice.odds is choice.table[chosen]
    assert type(choice.base_unit) is type(candidates[chosen])


def test_best_base_unit_by_loss_picks_the_cheapest_session():
    # The chance prefers 0.1 (78.76 %) to 1 (78.64 %); its expected loss,
    # 16.15 against 10.58, is the price.
    table = best_base_unit([0.1, 0.5, 1], 1000, 100, 500).table
    by_chance = best_base_unit([0.1, 0.5, 1], 1000, 100, 500)
    by_loss = best_base_unit([0.1, 0.5, 1], 1000, 100, 500, by="loss")
    assert (by_chance.base_unit, by_loss.base_unit) == (0.1, 1)
    assert by_chance.lowest_loss is by_chance.table[2] and by_loss.highest_chance is by_loss.table[0]
    assert [round(row.expected_loss, 2) for row in table] == [16.15, 12.11, 10.58]


def test_best_base_unit_needs_a_candidate():
    with pytest.raises(ValueError, match="no candidate"):
        best_base_unit([], 1000, 100, 500)


# --- Errors ------------------------------------------------------------------
GOOD = (1, 1000, 100, 500)


def with_amount(position, value):
    args = list(GOOD)
    args[position] = value
    return args


@pytest.mark.parametrize("position", range(4))
@pytest.mark.parametrize("value, error, text", [
    (0, ValueError, "must be positive"),
    (-1, ValueError, "must be positive"),
    (-0.5, ValueError, "must be positive"),
    (float("nan"), ValueError, "must be finite"),
    (float("inf"), ValueError, "must be finite"),
    (float("-inf"), ValueError, "must be finite"),
    ("1", TypeError, "must be an int or a float"),
    (Decimal("1"), TypeError, "must be an int or a float"),
    (Fraction(1, 2), TypeError, "must be an int or a float"),
    (True, TypeError, "must be an int or a float"),
])
def test_bad_amounts_are_refused(position, value, error, text):
    name = ("base_unit", "initial_balance", "goal", "max_loss")[position]
    with pytest.raises(error, match=f"{name} {text}"):
        odds(*with_amount(position, value))


def test_ints_beyond_what_the_native_rules_play_are_refused():
    with pytest.raises(ValueError, match=r"2\*\*32"):
        odds(1, 2**33, 100, 500)


@pytest.mark.parametrize("args", [
    (0.1, 1000, 100, 500),
    (0.123, 1230, 615, 615),  # wins move far enough for the grid's blocks
])
def test_more_states_than_the_bound_is_refused_with_the_bound(args):
    needed = odds(*args).states
    assert odds(*args, max_states=needed).states == needed
    with pytest.raises(ValueError, match=f"more than {needed - 1} reachable"):
        odds(*args, max_states=needed - 1)


@pytest.mark.parametrize("max_states, error", [
    (0, ValueError), (-5, ValueError), (2**31 + 1, ValueError), (1.5, TypeError),
    (True, TypeError),
])
def test_bad_bounds_are_refused(max_states, error):
    with pytest.raises(error, match="max_states"):
        odds(1, 1000, 100, 500, max_states=max_states)


@pytest.mark.parametrize("args, states", [
    ((1, 1000, 100, 500), 328),
    # 44 window tests and the end by the 44th loss from the start, and one
    # window test at each of the 20 balances a win reaches.
    ((0.01, 1000, 0.01, 1000), 65),
])
def test_states_count_window_tests_and_exhaustion_ends(args, states):
    assert odds(*args).states == states
    assert odds(*args, max_states=2**31).states == states  # the largest bound is accepted


@pytest.mark.parametrize("top", [2**32, 2.0**32])
def test_the_largest_amount_is_accepted_everywhere(top):
    assert odds(top, 1000, 100, 500).states == 1  # accepted; its first stake is not covered
    deep = odds(1, top, 100, top)
    assert deep.initial_balance == top and deep.goal_probability > 0.9
    assert _core.solve(1, top, 100, top, 10**6)[6] == deep.states
    with pytest.raises(ValueError, match="more than 1000 reachable"):  # not refused as too large
        odds(1, 1000, top, 500, max_states=1000)
    with pytest.raises(ValueError, match="initial_balance must be a float or an int within"):
        _core.solve(1, top + 1, 100, top, 10**6)
    with pytest.raises(ValueError, match="initial_balance must be at most"):
        odds(1, top + 1, 100, 500)


def test_the_core_refuses_to_work_without_the_built_in_round(monkeypatch):
    # Its results are the built-in's; with another round in place the
    # simulator would compute with that one instead.
    result = odds(1, 1000, 100, 500)
    monkeypatch.setattr(builtins, "round", lambda x, digits=None: x)
    for call in (lambda: odds(1, 1000, 100, 500), lambda: result.spin_percentiles[50],
                 lambda: _core.solve(1, 1000, 100, 500, 10**6)):
        with pytest.raises(ValueError, match="with the built-in round in place"):
            call()


def test_amounts_beyond_the_bound_are_refused_by_name_in_the_core_too():
    with pytest.raises(ValueError, match="max_loss must be a float or an int within"):
        _core.solve(1, 1000, 100, 2**33, 10**6)
    with pytest.raises(ValueError, match="goal must be a float or an int within"):
        _core.solve(1, 1000, -2.0**33, 500, 10**6)


@pytest.mark.parametrize("args, warned", [
    ((1, 1000, 100, 500), []),
    ((84, 1000, 100, 500), ["first stake (6 x base unit = 504) is larger than the loss limit"]),
    ((1, 1000, 100, 1500), ["loss limit (1500) is larger than the starting balance (1000)"]),
    ((1, 1000, 100, 1000), []),
    ((1, 1000, 100, 6), []),  # the first stake just covered
    ((5, 1000, 100, 500), ["a single win reaches the goal"]),
    ((5, 1000, 150, 500), ["a single win reaches the goal"]),  # exactly
    ((3.3333, 1000, 100, 500),  # a first win nets 99.96: just short
     ["at the first level 20.00 is 3.33333 a number, paid as 3.33"]),
    ((3.34, 1000, 100, 500), ["a single win reaches the goal"]),
    # Stakes per number that are not whole cents: wins pay what no table pays.
    ((0.005, 1000, 100, 300), ["at the first level 0.03 is 0.005 a number, paid as 0.01, so a "
                               "win pays 0.36 where a table pays 0.18",
                               "chance of 79.77 % is above the fair ceiling of 75.00 %"]),
    ((0.123, 1000, 100, 300), ["at the first level 0.74 is 0.123333 a number, paid as 0.12"]),
    ((0.0101, 1000, 100, 300), ["at the 16th level 0.61 is 0.101667 a number, paid as 0.10"]),
    ((0.0101, 1000, 1, 1), []),  # the 16th level is beyond what a run can lay
    ((0.01, 1000, 100, 300), []),
])
def test_warnings(args, warned):
    warnings = odds(*args).warnings
    assert len(warnings) == len(warned)
    for warning, text in zip(warnings, warned):
        assert text in warning


def test_the_default_bound_refuses_a_huge_window():
    with pytest.raises(ValueError, match=f"more than {varnel_odds.DEFAULT_MAX_STATES} "):
        odds(0.01, 10**9, 10**7, 10**7)


def test_large_cycles_solve_with_all_outcomes_accounted_for():
    result = odds(0.015, 1000, 750, 750)
    ending = (result.goal_probability + result.loss_limit_probability
              + result.exhausted_probability)
    assert ending == pytest.approx(1, abs=1e-12)
    assert 0.2 < result.goal_probability < 0.21


def test_cycles_too_wide_to_solve_are_refused():
    with pytest.raises(ValueError, match="cycles .* too widely to solve"):
        odds(0.017, 2000, 1000, 1000, max_states=10**8)


class Alarm(Exception):
    pass


def seconds(call):
    # The calling thread's own processor time: the native work runs on it,
    # and other jobs of a loaded machine do not stretch it.
    start = time.thread_time()
    try:
        call()
    except ValueError:  # refused after the work: as long as the work
        pass
    return time.thread_time() - start


# Long native work, each a part of the solvers with its own checks for
# signals, and the call that does only the work before that part (None when
# it is the first): (work, before).
LONG_WORK = {
    "grid in blocks": (lambda: odds(0.123, 123000, 61500, 61500, max_states=2 * 10**8), None),
    "grid node by node": (lambda: odds(1, 10**8, 10**7, 10**7, max_states=15 * 10**7), None),
    "spin percentiles": (lambda: _core.spin_lengths(1, 30000, 15000, 15000, 10**8),
                         lambda: _core.solve(1, 30000, 15000, 15000, 10**8)),
    "cycles, exploring": (lambda: odds(0.005, 10**6, 10**5, 10**5, max_states=3 * 10**6), None),
    # Refused just before the elimination, the chain's exploration alone.
    "cycles, eliminating": (lambda: odds(0.016, 400, 200, 200),
                            lambda: odds(0.016, 400, 200, 200, max_states=1357248)),
}


# The native work looks for signals about every millisecond; handing its
# largest arrays back to the system may take some milliseconds more. The
# bound, in the thread's own processor time (which other jobs of a loaded
# machine do not stretch), leaves a wide margin over both. Under the
# sanitizers the allocator itself marks and unmarks those arrays, which
# took 96 ms once.
LONGEST_WITHOUT_A_CHECK = 0.25 if "ASAN_OPTIONS" in os.environ else 0.04


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
@pytest.mark.parametrize("work, before", LONG_WORK.values(), ids=LONG_WORK.keys())
def test_long_native_work_checks_for_signals_often_and_stops_at_an_alarm(work, before):
    # A timer rings every millisecond and its handler runs at the next check:
    # the gaps between the handler's runs are the stretches without a check.
    runs = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: runs.append(time.thread_time()))
    try:
        start = time.thread_time()
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        seconds(work)
        signal.setitimer(signal.ITIMER_REAL, 0)
        end = time.thread_time()
        points = [start] + runs + [end]
        longest = max(b - a for a, b in zip(points, points[1:]))
        assert longest < LONGEST_WITHOUT_A_CHECK, (longest, end - start, len(runs))
        assert len(runs) > 20  # long enough to show

        # A handler that raises, rung inside the part: the work stops at once.
        ahead = seconds(before) if before else 0.0
        at = ahead + (end - start - ahead) / 5
        raised = []

        def ring(signum, frame):
            if not raised and time.thread_time() - start >= at:
                raised.append(time.thread_time())
                raise Alarm

        signal.signal(signal.SIGALRM, ring)
        start = time.thread_time()
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        with pytest.raises(Alarm):
            work()
        stopped = time.thread_time()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert stopped - raised[0] < LONGEST_WITHOUT_A_CHECK, (stopped - raised[0], at)


@pytest.mark.skipif(not hasattr(time, "pthread_getcpuclockid"), reason="needs thread clocks")
@pytest.mark.parametrize("work", [work for work, _ in LONG_WORK.values()], ids=LONG_WORK.keys())
def test_other_threads_run_during_long_native_work(work):
    # The work runs without the interpreter's lock, taking it back only for
    # a moment to check for signals: another thread waits at most about a
    # switch interval of the work, as between two threads of plain Python.
    # Counted in the working thread's own processor time: on a loaded
    # machine the other thread also waits for a processor, during which
    # the work may not be running either.
    interval = 0.005
    previous = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    clock = time.pthread_getcpuclockid(threading.get_ident())
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.clock_gettime(clock))
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        while not ticks:
            time.sleep(0.001)
        start = time.clock_gettime(clock)
        seconds(work)
        end = time.clock_gettime(clock)
    finally:
        done.set()
        ticker.join()
        sys.setswitchinterval(previous)
    points = [start] + [t for t in ticks if start < t < end] + [end]
    longest = max(b - a for a, b in zip(points, points[1:]))
    assert longest < 8 * interval, (longest, end - start)
    assert end - start > 20 * interval  # long enough to show


SUBINTERPRETERS = """
import sys
code = "import varnel_odds._core as c; print('sub', c.solve(1, 1000, 100, 500, 10**6)[6])"
import _testcapi
assert _testcapi.run_in_subinterp(code) == 0
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
if sys.version_info >= (3, 12):  # interpreters with a lock of their own
    isolated = interpreters.create()
    assert interpreters.run_string(isolated, code) is None
    interpreters.destroy(isolated)
sys.stdout.flush()
import varnel_odds
print("main", varnel_odds.odds(1, 1000, 100, 500).states)
"""


def test_sub_interpreters_leave_the_core_to_the_main_interpreter():
    proc = subprocess.run([sys.executable, "-c", SUBINTERPRETERS], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    expected = ["sub 328"] * (2 if sys.version_info >= (3, 12) else 1) + ["main 328"]
    assert lines[:-1] == expected


def test_repeated_solves_leave_nothing_behind():
    def run():
        odds(1, 1000, 100, 500)
        try:
            _core.solve(1, 1000, 100, 500, 10)
        except ValueError:
            pass
    assert blocks_left_behind(run, warm_up=20, rounds=500) < 20
