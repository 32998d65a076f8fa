"""A bankroll carried over evenings: against an exact enumeration of every
evening's every session, against a direct simulation of the rule, and its
edge cases and refusals."""
import math
import random
from fractions import Fraction

import pytest

from oracle import PROG
from varnel_odds import evenings, odds

WIN = Fraction(6, 37)


# --- The rule, written out from its statement ---------------------------------

def session_ends(base_unit, balance, goal, max_loss):
    """Every final balance of one session with its exact chance, following
    the simulator's statements and float arithmetic."""
    initial = round(balance, 2)
    goal, max_loss = round(goal, 2), round(max_loss, 2)
    ends = {}
    pending = [(initial, round(6 * base_unit, 2), 0, Fraction(1))]
    while pending:
        balance, bet, level, weight = pending.pop()
        if not (balance >= initial - max_loss + round(bet, 2) and balance < initial + goal):
            ends[balance] = ends.get(balance, 0) + weight
            continue
        balance = round(balance - round(bet, 2), 2)
        won = round(balance + 36 * round(bet / 6, 2), 2)
        pending.append((won, round(6 * base_unit, 2), 0, weight * WIN))
        if level + 1 >= len(PROG):
            ends[balance] = ends.get(balance, 0) + weight * (1 - WIN)
        else:
            pending.append((balance, round(PROG[level + 1] * 6 * base_unit, 2), level + 1,
                            weight * (1 - WIN)))
    return ends


def bold_ends(chip, balance, goal, max_loss):
    """Bold play on even money from `max_loss` above the floor to `goal`
    above the start, in whole chips (the goal up, the room down): its two
    ends with exact chances, the path's cycle solved exactly."""
    cents = round(chip * 100)
    up = -(-round(goal * 100) // cents)
    room = round(max_loss * 100) // cents
    window = up + room
    if room == 0:
        return None
    p, q = Fraction(18, 37), Fraction(19, 37)
    # reach(b) = a + c * reach(next(b)) along the one path until it repeats.
    path, seen, b = [], {}, room
    while 0 < b < window and b not in seen:
        seen[b] = len(path)
        path.append(b)
        b = 2 * b if 2 * b <= window else 2 * b - window
    tail = Fraction(1 if b >= window else 0) if b not in seen else None
    a, c = Fraction(0), Fraction(1)  # reach(start) = a + c * reach(b)
    for x in path:
        if 2 * x <= window:
            c *= p          # a loss ends at the floor
        else:
            a += c * p      # a win ends at the goal
            c *= q
    chance = a + c * tail if tail is not None else None
    if chance is None:
        # b repeats: reach(b) = a_cycle + c_cycle * reach(b), with the
        # part of the path before b taken out.
        a0, c0 = Fraction(0), Fraction(1)
        for x in path[:seen[b]]:
            if 2 * x <= window:
                c0 *= p
            else:
                a0 += c0 * p
                c0 *= q
        cycle_a, cycle_c = (a - a0) / c0, c / c0
        chance = a0 + c0 * cycle_a / (1 - cycle_c)
    base = round(balance, 2)
    return {round(base + up * cents / 100, 2): chance,
            round(base - room * cents / 100, 2): 1 - chance}


def carried(ends_of, bankroll, max_loss, n):
    """The exact chances of every bankroll after each of n evenings, and
    the chance of having no evening left to play after each."""
    now = {round(bankroll, 2): Fraction(1)}
    ruined_by = []
    played = Fraction(0)
    for _ in range(n):
        after, ruined = {}, Fraction(0)
        for b, weight in now.items():
            ends = ends_of(b, min(max_loss, b)) if b > 0 else None
            if ends is None:  # no first stake: the evening is not played
                after[b] = after.get(b, 0) + weight
                ruined += weight
                continue
            played += weight
            for end, p in ends.items():
                after[end] = after.get(end, 0) + weight * p
        # Ruined after the evening: the next one cannot be played.
        ruined_by.append(sum((w for b, w in after.items()
                              if b <= 0 or ends_of(b, min(max_loss, b)) is None),
                             Fraction(0)))
        now = after
    return ruined_by, now, played


def strategy_ends(base_unit, goal):
    def ends_of(balance, loss):
        if round(6 * base_unit, 2) > round(loss, 2):
            return None
        return session_ends(base_unit, balance, goal, loss)
    return ends_of


def assert_agrees(result, ruined_by, final, played, start):
    assert result.ruined_by == pytest.approx([float(r) for r in ruined_by], abs=1e-13)
    assert result.expected_evenings == pytest.approx(float(played), rel=1e-12)
    mean = sum(b * p for b, p in final.items())
    assert result.expected_final == pytest.approx(float(mean), rel=1e-12)
    assert result.ahead == pytest.approx(float(sum(p for b, p in final.items() if b > start)),
                                         abs=1e-13)
    assert list(result.bankrolls) == pytest.approx(sorted(float(b) for b in final))
    total = Fraction(0)
    points = {}
    for b in sorted(final):
        total += final[b]
        for q in (5, 50, 95):
            if q not in points and total >= Fraction(q, 100):
                points[q] = float(b)
    assert result.final_percentiles == pytest.approx(points)


# Short sessions: each evening's every session can be enumerated. Each
# falls below the loss limit within the evenings, and some are ruined.
SMALL = [
    (1, 40, 40, 30, 3),
    (2, 50, 30, 40, 3),
    (0.37, 10, 5, 8, 4),     # stakes that round: 2.22, and wins of 2.22
    (0.5, 12, 6, 20, 4),     # the loss limit above the bankroll from the start
    (1, 100, 10, 6, 3),      # one stake's room each evening
]


@pytest.mark.parametrize("args", SMALL)
def test_equals_the_enumeration_of_every_evening(args):
    base_unit, bankroll, goal, max_loss, n = args
    result = evenings(*args)
    assert_agrees(result, *carried(strategy_ends(base_unit, goal), bankroll, max_loss, n),
                  bankroll)
    chip = round(base_unit, 2)
    assert_agrees(result.bold_play,
                  *carried(lambda b, loss: bold_ends(chip, b, goal, loss), bankroll, max_loss, n),
                  bankroll)


def play_evenings(rng, base_unit, bankroll, goal, max_loss, n):
    """One player's n evenings by the rule: the bankroll at the end and the
    evening after which no first stake could be laid (None if never)."""
    for evening in range(1, n + 1):
        loss = min(max_loss, bankroll)
        if round(6 * base_unit, 2) > round(loss, 2):
            return bankroll, evening - 1
        initial = balance = round(bankroll, 2)
        bet, level = round(6 * base_unit, 2), 0
        while balance >= initial - round(loss, 2) + round(bet, 2) and balance < initial + goal:
            balance = round(balance - round(bet, 2), 2)
            if rng.randrange(37) < 6:
                balance = round(balance + 36 * round(bet / 6, 2), 2)
                bet, level = round(6 * base_unit, 2), 0
            else:
                level += 1
                if level >= len(PROG):
                    break
                bet = round(PROG[level] * 6 * base_unit, 2)
        bankroll = balance
    loss = min(max_loss, bankroll)
    return bankroll, (n if round(6 * base_unit, 2) > round(loss, 2) else None)


@pytest.mark.parametrize("args", [(2, 100, 30, 60, 8), (0.7, 60.5, 12.25, 25, 6)])
def test_a_direct_simulation_of_the_rule_agrees(args):
    result = evenings(*args)
    rng = random.Random(sum(map(float, args)))
    runs = [play_evenings(rng, *args) for _ in range(6000)]
    n = len(runs)

    def agrees(samples, expected):
        mean = sum(samples) / n
        spread = math.sqrt(max(sum(x * x for x in samples) / n - mean * mean, 1e-12) / n)
        assert abs(mean - expected) <= 4 * spread, (mean, expected)

    agrees([b for b, _ in runs], result.expected_final)
    agrees([b > args[1] for b, _ in runs], result.ahead)
    for k in (1, args[4] // 2, args[4]):
        agrees([r is not None and r <= k for _, r in runs], result.ruined_by[k - 1])


def test_one_evening_is_one_session():
    session = odds(1, 1000, 100, 500)
    result = evenings(1, 1000, 100, 500, 1)
    assert result.ruined_by == (0.0,)
    assert result.expected_evenings == 1
    assert result.ahead == pytest.approx(session.goal_probability, rel=1e-12)
    assert result.expected_final == pytest.approx(session.expected_final_balance, rel=1e-12)


def test_a_large_bankroll_is_carried_over_the_bankrolls_it_can_reach():
    # Never ruined within three evenings: three sessions' expected loss, as
    # the session from that bankroll loses.
    session = odds(1, 2**32, 100, 500)
    result = evenings(1, 2**32, 100, 500, 3)
    assert result.ruined_by == (0.0, 0.0, 0.0)
    assert result.expected_final == pytest.approx(2**32 - 3 * session.expected_loss,
                                                  rel=0, abs=1e-5)
    assert result.bankrolls.min() >= 2**32 - 3 * 500


@pytest.mark.parametrize("args", [
    (1, 5, 10, 100, 3),      # the bankroll cannot lay the first stake of 6
    (1, 100, 10, 5, 3),      # nor can the loss limit
])
def test_a_player_who_cannot_lay_the_first_stake_is_ruined_from_the_start(args):
    result = evenings(*args)
    assert result.ruined_by == (1.0, 1.0, 1.0)
    assert result.expected_evenings == 0
    assert result.expected_final == args[1] and result.ahead == 0


@pytest.mark.parametrize("n, error, text", [
    (0, ValueError, "n must be from 1 to 100000"),
    (True, TypeError, "n must be an int"),
    (2.0, TypeError, "n must be an int"),
])
def test_bad_counts_are_refused(n, error, text):
    with pytest.raises(error, match=text):
        evenings(1, 1000, 100, 500, n)


def test_too_much_work_is_refused_with_what_to_do():
    with pytest.raises(ValueError, match="choose fewer evenings, a larger base unit"):
        evenings(0.01, 1000, 100, 500, 20_000)
