"""The yardstick for a session: the best possible scheme against plain value
iteration, bold play against its closed form, live play's outcome words
against an enumeration of its rules and against live play at the simulated
table, and sessions in a row against enumeration."""
import itertools
import math
import signal
import time
import types
from fractions import Fraction

import pytest

import Rovanta
import table
import Varnel
from leakcheck import blocks_left_behind
from live_words import WORDS, live_ends
from varnel_odds import _core, best_base_unit, compare, odds, sessions, sweep
from varnel_odds import yardstick
from varnel_odds.verdict import verdict
from varnel_odds.yardstick import bold_play

BETS = [(1, 18), (2, 12), (5, 6), (8, 4), (11, 3), (17, 2), (35, 1)]


# --- The best possible scheme ---------------------------------------------------

def value_iteration(window):
    """Plain value iteration over every bet and every stake up to the
    balance: the chance of reaching `window` chips from each balance."""
    v = [0.0] * window + [1.0]
    for _ in range(10_000):
        new = [0.0] + [max(n / 37 * v[min(window, b + k * s)] + (37 - n) / 37 * v[b - s]
                           for k, n in BETS for s in range(1, b + 1))
                       for b in range(1, window)] + [1.0]
        if new == v:
            return v
        v = new
    raise AssertionError("value iteration did not settle")


@pytest.mark.parametrize("window", [1, 2, 3, 5, 8, 13, 21, 36, 40])
def test_best_equals_plain_value_iteration_from_every_balance(window):
    exact = value_iteration(window)
    for start in range(window + 1):
        chance, payout, numbers, stake, bound = _core.best(window, start)
        assert chance == pytest.approx(exact[start], abs=1e-12), start
        assert bound <= 1e-9
        if 0 < start < window:
            # The opening bet is one that reaches the optimum.
            n = dict(BETS)[payout]
            assert numbers == n and 1 <= stake <= start
            opened = (n / 37 * exact[min(window, start + payout * stake)]
                      + (37 - n) / 37 * exact[start - stake])
            assert opened == pytest.approx(exact[start], abs=1e-12)
        else:
            assert (payout, stake) == (0, 0)


# Windows wider than plain iteration can check, against the figures of the
# first, slower solver: (window, start, chance, opening as payout, numbers,
# stake in chips).
KNOWN = [
    (1000, 700, 0.6894482637478646, (35, 1, 6)),
    # Only a stake past what a win needs lands on the goal: 2 chips at 35 to 1.
    (71, 2, 1 / 37, (35, 1, 2)),
    # Openings equal up to rounding: the first in the table's order is shown.
    (1000, 435, 0.4256913750603418, (17, 2, 33)),
    (4999, 1666, 0.3256090531411804, (17, 2, 196)),
    (5000, 3750, 0.7400514703890642, (17, 2, 73)),  # the widest window
]


@pytest.mark.parametrize("window, start, chance, opening", KNOWN)
def test_best_on_wide_windows_keeps_its_known_figures(window, start, chance, opening):
    got = _core.best(window, start)
    assert got[0] == pytest.approx(chance, abs=1e-12)
    assert got[4] <= 1e-10
    assert got[1:4] == opening


@pytest.mark.parametrize("goal, loss", [(1, 1), (1, 9), (9, 1), (7, 13), (100, 300), (300, 100),
                                        (64, 64), (1000, 3000), (17, 4983)])
def test_best_lies_between_bold_play_and_the_fair_ceiling(goal, loss):
    chance = _core.best(goal + loss, loss)[0]
    assert chance <= loss / (goal + loss) + 1e-12
    assert chance >= bold_play(goal, loss, 1).chance - 1e-12


def test_the_figures_of_the_example():
    c = compare(1, 1000, 100, 300)
    assert round(100 * c.strategy.goal_probability, 2) == 68.80
    assert round(c.strategy.expected_loss, 2) == 8.51
    assert round(100 * c.best_possible, 2) == 73.97
    assert c.best_first_bet == ("six line", 5, 6, 20.0)
    assert (round(100 * c.bold_play.chance, 2), round(c.bold_play.expected_loss, 2),
            round(c.bold_play.expected_spins, 2)) == (73.63, 5.48, 1.51)
    assert c.fair_ceiling == 0.75
    assert (c.chip, c.best_chip, c.warnings) == (1.0, 1.0, ())


def test_amounts_off_the_chip_are_rounded_against_the_player():
    c = compare(1, 1000, 100.5, 300.5)
    # The goal up to 101, the room above the floor down to 300.
    assert c.best_possible == compare(1, 1000, 101, 300).best_possible
    assert c.bold_play == compare(1, 1000, 101, 300).bold_play
    assert c.fair_ceiling == 300.5 / 401
    assert len(c.warnings) == 2
    assert "aim for 101" in c.warnings[0] and "risk only 300" in c.warnings[1]
    assert "0.125" in compare(1, 1000, 100, 300, chip=0.125).warnings[0]


def test_a_base_unit_below_a_cent_is_compared_with_chips_of_a_cent():
    c = compare(0.005, 1000, 100, 300)
    assert c.chip == 0.01
    assert c.bold_play.chance == pytest.approx(compare(1, 1000, 100, 300).bold_play.chance)
    assert "below a cent" in c.warnings[0]
    with pytest.raises(ValueError, match="chip must be at least one cent, got 0.005"):
        compare(1, 1000, 100, 300, chip=0.005)


def test_a_window_too_wide_is_solved_with_a_coarser_chip_as_a_lower_bound(monkeypatch):
    exact = compare(1, 1000, 100, 300)
    monkeypatch.setattr(yardstick, "MAX_WINDOW_CHIPS", 90)
    coarse = compare(1, 1000, 100, 300)
    assert coarse.chip == 1.0 and coarse.best_chip == 5.0 and coarse.best_is_lower_bound
    assert "chips of 5" in coarse.warnings[-1]
    assert coarse.best_possible <= exact.best_possible
    assert coarse.best_possible == _core.best(80, 60)[0]
    # Bold play keeps the chip asked for.
    assert coarse.bold_play == exact.bold_play


@pytest.mark.parametrize("widest, best_chip", [
    (400, 1.0),  # the window fits exactly: the chip asked for
    (200, 2.0),  # twice the chip fits exactly: no coarser one
])
def test_the_widest_window_is_solved_as_it_is(monkeypatch, widest, best_chip):
    monkeypatch.setattr(yardstick, "MAX_WINDOW_CHIPS", widest)
    c = compare(1, 1000, 100, 300)
    assert c.best_chip == best_chip
    assert c.best_is_lower_bound == (best_chip != 1.0)
    assert any("too wide" in w for w in c.warnings) == (best_chip != 1.0)


@pytest.mark.parametrize("args, best_cents, solved", [
    # The window is 10001 cents, but the goal rounded up to 1 chip of 2 cents
    # and the room down to 4999 make it 5000: 2 cents fit, not only 3.
    ((0.01, 1000, 0.02, 99.99), 2, (5000, 4999)),
    ((1, 10000, 100, 9000), 200, (4550, 4500)),
])
def test_a_window_too_wide_takes_the_finest_coarser_chip_that_fits(args, best_cents, solved):
    c = compare(*args)
    chance, payout, numbers, stake, _ = _core.best(*solved)
    assert c.best_chip == best_cents / 100 and c.best_is_lower_bound
    assert c.best_possible == chance
    # The opening stake in money: chips of the coarser chip.
    assert c.best_first_bet == (yardstick.BET_NAMES[payout], payout, numbers,
                                stake * best_cents / 100)


def test_a_chip_whose_cents_lie_just_below_a_whole_number_in_binary():
    # 0.29 * 100 is 28.999999999999996: still 29 cents, and 2.90 and 29 are
    # whole numbers of it.
    c = compare(1, 1000, 2.9, 29, chip=0.29)
    assert (c.chip, c.best_chip, c.warnings) == (0.29, 0.29, ())
    assert c.best_possible == _core.best(110, 100)[0]
    assert c.bold_play == bold_play(10, 100, 0.29)


def test_a_floor_without_a_chip_above_it():
    c = compare(1, 1000, 100, 0.5)
    assert (c.best_possible, c.best_first_bet, c.bold_play.chance) == (0.0, None, 0.0)


@pytest.mark.parametrize("chip", [0.001, 0.0])
def test_a_chip_below_a_cent_is_refused(chip):
    with pytest.raises(ValueError, match="chip"):
        compare(1, 1000, 100, 300, chip=chip)


def test_best_refuses_bad_windows_and_leaves_nothing_behind():
    for args in [(0, 0), (5001, 1), (10**9, 1), (5, -1)]:
        with pytest.raises(ValueError):
            _core.best(*args)
    with pytest.raises(TypeError):
        _core.best(5)

    def run():
        _core.best(60, 20)
        try:
            _core.best(0, 0)
        except ValueError:
            pass
    assert blocks_left_behind(run, warm_up=20, rounds=400) < 20


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs setitimer")
def test_ctrl_c_stops_the_best_scheme_promptly():
    def work():
        return _core.best(5000, 3750)

    def seconds(call):
        # The thread's own processor time: the work runs on it, and other
        # jobs of a loaded machine do not stretch it.
        start = time.thread_time()
        call()
        return time.thread_time() - start

    whole = seconds(work)
    at = whole / 5
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    start = time.thread_time()
    try:
        # Real time runs at least as fast as the thread's: by the alarm, at
        # most `at` of the work is done.
        signal.setitimer(signal.ITIMER_REAL, at)
        with pytest.raises(KeyboardInterrupt):
            work()
        elapsed = time.thread_time() - start
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Signals are looked for about every millisecond: most of what was left
    # after the alarm is never done.
    assert elapsed < at + (whole - at) / 2, (elapsed, at, whole)


# --- Bold play --------------------------------------------------------------------

def dyadic_bold_play(digits):
    """Bold play from x = 0.d1 d2 ... (binary) of the window: each digit 1 is
    a spin whose win ends at the goal; each spin is played while the digits
    before it left the session going (a 0 by winning, a 1 by losing)."""
    p, q = Fraction(18, 37), Fraction(19, 37)
    chance, spins, staked, going = Fraction(0), Fraction(0), Fraction(0), Fraction(1)
    last = max(i for i, d in enumerate(digits) if d)
    x = sum(Fraction(d, 2 ** (i + 1)) for i, d in enumerate(digits))  # of the window
    for d in digits[:last + 1]:
        spins += going
        staked += going * min(x, 1 - x)
        if d:
            chance += going * p
        going *= q if d else p
        x = 2 * x - d
    return chance, spins, staked


@pytest.mark.parametrize("bits", [1, 2, 3, 5, 8])
def test_bold_play_equals_its_closed_form_on_a_window_of_a_power_of_two(bits):
    window = 2 ** bits
    for start in range(1, window):
        digits = [int(c) for c in format(start, f"0{bits}b")]
        chance, spins, staked = dyadic_bold_play(digits)
        got = bold_play(window - start, start, 0.5)
        assert got.chance == pytest.approx(float(chance), rel=1e-14)
        assert got.expected_spins == pytest.approx(float(spins), rel=1e-14)
        assert got.expected_staked == pytest.approx(float(staked * window * 0.5), rel=1e-14)
        # It ends at the floor or exactly at the goal.
        final = got.chance * window - start
        assert -got.expected_loss == pytest.approx(final * 0.5, rel=1e-12, abs=1e-12)


def test_bold_play_with_a_cycle():
    # A third of the window: 1 -> 2 -> 1 -> ... until the session ends.
    p, q = 18 / 37, 19 / 37
    assert bold_play(2, 1, 1).chance == pytest.approx(p * p / (1 - p * q), rel=1e-14)
    assert bold_play(2, 1, 1).expected_spins == pytest.approx((1 + p) / (1 - p * q), rel=1e-14)


# --- The verdict in words ----------------------------------------------------------

def strategy_figures(chance, loss, per_spin, table_limit=None):
    # What the verdict reads of the strategy's odds.
    return types.SimpleNamespace(goal_probability=chance, expected_loss=loss,
                                 loss_per_spin=per_spin, places_bets=per_spin is not None,
                                 table_limit=table_limit, base_unit=1, goal=100, max_loss=300)


BOLD = yardstick.BoldPlay(0.7363, 5.48, 1.5135, 202.7)  # 3.62 per spin


@pytest.mark.parametrize("strategy, bold, said", [
    (strategy_figures(0.688, 8.51, 0.306), BOLD,
     "Bold play on even money reaches the goal more often than this strategy: 73.63 % of "
     "sessions against 68.80 %, 4.83 points more. Per session this strategy costs more than "
     "bold play: a loss of 8.51 against a loss of 5.48 (3.03 more); per spin it costs less: "
     "0.306 against 3.62."),
    (strategy_figures(0.80, 2.5, 4.5), BOLD,
     "This strategy reaches the goal more often than bold play on even money: 80.00 % of "
     "sessions against 73.63 %, 6.37 points more. Per session this strategy costs less than "
     "bold play: a loss of 2.50 against a loss of 5.48 (2.98 less); per spin it costs more: "
     "4.50 against 3.62."),
    # Equal as shown: the same words, no "more" of equal-looking numbers.
    (strategy_figures(0.736301, 5.4849, 3.6201), BOLD,
     "This strategy and bold play on even money reach the goal equally often: 73.63 % of "
     "sessions. Per session this strategy costs the same as bold play: a loss of 5.48 against "
     "a loss of 5.48; per spin it costs the same: 3.62 against 3.62."),
    (strategy_figures(0.7977, -28.22, -0.0096), BOLD,
     "costs less than bold play: a gain of 28.22 against a loss of 5.48 (33.70 less); per spin "
     "it costs less: a gain of 0.010 against 3.62."),
    (strategy_figures(0.0, 0.0, None), BOLD,
     "This strategy never places a bet with these amounts (its first stake is more than the "
     "loss limit), so it never reaches the goal and costs nothing; bold play on even money "
     "reaches it in 73.63 % of sessions at a loss of 5.48 per session."),
    (strategy_figures(0.688, 8.51, 0.306), yardstick.BoldPlay(0.0, 0.0, 0.0, 0.0),
     "Bold play on even money cannot place a bet with chips of 1.00 (the loss limit is below "
     "one chip); this strategy reaches the goal in 68.80 % of sessions at a loss of 8.51 per "
     "session and 0.306 per spin."),
    (strategy_figures(0.0, 0.0, None), yardstick.BoldPlay(0.0, 0.0, 0.0, 0.0),
     "Neither this strategy nor bold play on even money with chips of 1.00 can place a bet"),
    (strategy_figures(0.688, 8.51, 0.306, table_limit=5), BOLD,
     "than this strategy: 73.63 %"),
])
def test_the_verdict_says_what_the_figures_say(strategy, bold, said):
    text = verdict(strategy, bold, 0.75, 1.0)
    assert said in text
    assert ("knows no table limit" in text) == (strategy.table_limit is not None)


def test_the_verdict_flags_figures_that_come_from_rounded_stakes():
    rounded = compare(0.005, 1000, 100, 300).verdict
    assert "follow its rounding of stakes per number to cents" in rounded
    assert "Its 79.77 % is above the fair ceiling of 75.00 %" in rounded
    assert "0.123" not in compare(1, 1000, 100, 300).verdict
    assert "rounding" not in compare(1, 1000, 100, 300).verdict
    assert "above the fair ceiling" not in compare(0.123, 1000, 100, 300).verdict


@pytest.mark.parametrize("args", [(1, 1000, 100, 500), (0.5, 50.25, 20, 15.5), (3, 100, 10, 5)])
def test_turnover_and_loss_per_spin_of_both_ways_of_playing(args):
    c = compare(*args)
    s, bold = c.strategy, c.bold_play
    # Even money pays 36 for 37 staked: bold play loses a 37th of its turnover.
    assert bold.expected_loss == pytest.approx(bold.expected_staked / 37, rel=1e-12)
    if s.places_bets:
        assert s.loss_per_spin == pytest.approx(s.expected_loss / s.expected_spins)
        assert s.expected_staked == pytest.approx(37 * s.expected_loss, rel=1e-12)
    else:
        assert s.loss_per_spin is None and s.expected_staked == 0


# --- Live play's outcome words ------------------------------------------------------

LIVE = [
    ((1, 100, 30, 20), None),
    ((1, 100, 30, 20), 1),          # a stake per number equal to the limit plays
    ((1, 100, 30, 20), 0.99),
    ((1, 100, 30, 40), 2),
    ((0.5, 50.25, 20, 15.5), 0.5),
    ((0.01, 1000, 0.01, 1000), None),  # 44 losses with the balance covering: "Tied"
    ((0.01, 1000, 0.01, 1000), 0.05),
    ((0.01, 10, 0.01, 600), None),     # 44 losses below the loss bound: "Lost"
    ((3, 100, 10, 5), None),           # no spin, the balance at the start: "Tied"
    ((3, 100, 10, 5), 2),              # ... with the first stake over the limit
    ((1, 100, 10, 6), 0.5),
]


@pytest.mark.parametrize("args, limit", LIVE)
def test_outcomes_and_ends_equal_live_plays_rules(args, limit):
    words, finals = live_ends(*args, table_limit=limit)
    result = odds(*args, table_limit=limit)
    assert set(result.outcomes) == set(WORDS)
    for word in WORDS:
        assert result.outcomes[word] == pytest.approx(float(words[word]), abs=1e-14), word
    assert result.goal_probability == pytest.approx(float(words["Won"]), abs=1e-14)
    assert dict(result.final_balance) == pytest.approx(
        {b: float(p) for b, p in finals.items() if p}, abs=1e-14)
    stops = (result.goal_probability + result.loss_limit_probability
             + result.exhausted_probability + result.table_limit_probability)
    assert stops == pytest.approx(1, abs=1e-13)
    if limit is None:
        assert result.outcomes["Table Limit"] == result.table_limit_probability == 0


# (args, Lost, Tied) where known.
BOTH_SOLVERS = [
    ((1, 1000, 100, 1500), None), ((3, 100, 10, 5), None), ((0.5, 50.25, 20, 15.5), None),
    ((0.01, 1000, 50, 700), None), ((0.01, 1000, 200, 720), None),
    # 44 losses that leave the balance under the last stake: "Lost", never "Tied".
    ((0.01, 1000, 10, 700), (0.020565, 0)),
    # No spin at all: every session "Tied", none "Lost" as well.
    ((1, 1000, 100, 5), (0, 1)),
]


@pytest.mark.parametrize("args, known", BOTH_SOLVERS)
def test_both_solvers_give_the_same_words(args, known):
    # Without a limit the grid of cents solves these (deciding "Tied" by
    # ranges of balances); a limit no stake reaches takes the general
    # solver, which asks live play's rule of every end.
    plain, limited = odds(*args), odds(*args, table_limit=2**32)
    for word in WORDS:
        assert plain.outcomes[word] == pytest.approx(limited.outcomes[word], abs=1e-12), word
    assert sum(plain.outcomes.values()) == pytest.approx(1, abs=1e-13)
    if known:
        assert (round(plain.outcomes["Lost"], 6), plain.outcomes["Tied"]) == known
    assert dict(plain.final_balance) == pytest.approx(dict(limited.final_balance), abs=1e-12)
    # (The general solver gives up following long sessions sooner: None.)
    for q, spins in limited.spin_percentiles.items():
        assert spins is None or spins == plain.spin_percentiles[q], q


def test_the_limit_of_the_example():
    result = odds(1, 1000, 100, 300, table_limit=5)
    # The limit stops every run before its 20th level: sessions end sooner.
    assert [result.spin_percentiles[q] for q in (50, 90, 99)] == [22, 37, 50]
    assert (round(100 * result.outcomes["Table Limit"], 1),
            round(100 * result.outcomes["Won"], 1)) == (50.8, 49.2)
    assert round(100 * odds(1, 1000, 100, 300).outcomes["Won"], 1) == 68.8


@pytest.fixture
def quiet_reports(monkeypatch):
    """Live play's reports kept in memory: the outcome word of each session."""
    words = []
    monkeypatch.setattr(Rovanta, "save_balance", lambda *args: None)
    monkeypatch.setattr(Rovanta, "save_data", lambda row: words.append(row[7]))
    monkeypatch.setattr(Rovanta, "send_email", lambda *args, **kwargs: None)
    yield words
    table.start()


def test_outcomes_match_live_play_at_the_simulated_table(quiet_reports, monkeypatch):
    args, limit, sessions_played = (1, 1000, 60, 100), 3, 800
    for seed in range(sessions_played):
        played = table.start(table.Settings(seed=seed, number_limit=limit, closed_chance=0))
        monkeypatch.setattr(Varnel, "time", played.clock)
        Varnel.Varnel_Strategy("Casino", "Table", "EUR", *args, 0, "player@example.org",
                               "v1", False)
    expected = odds(*args, table_limit=limit).outcomes
    assert min(expected["Won"], expected["Lost"], expected["Table Limit"]) > 0.1
    for word in WORDS:
        p = expected[word]
        seen = quiet_reports.count(word) / sessions_played
        error = math.sqrt(max(p * (1 - p), 1e-4) / sessions_played)
        assert abs(seen - p) <= 4 * error, (word, seen, p)


@pytest.mark.parametrize("limit", [0, -1, float("nan"), 2**33])
def test_bad_table_limits_are_refused(limit):
    with pytest.raises(ValueError, match="table_limit"):
        odds(1, 1000, 100, 300, table_limit=limit)


def test_solves_with_a_limit_leave_nothing_behind():
    def run():
        _core.solve(1, 100, 30, 20, 10**6, 1)
        for limit in ("5", 2**40):
            try:
                _core.solve(1, 100, 30, 20, 10**6, limit)
            except ValueError:
                pass
    assert blocks_left_behind(run, warm_up=20, rounds=400) < 20


def test_the_limit_reaches_the_tables():
    rows = best_base_unit([0.5, 1], 1000, 100, 300, table_limit=5).table
    assert [row.outcomes for row in rows] == [odds(u, 1000, 100, 300, table_limit=5).outcomes
                                              for u in (0.5, 1)]
    swept = sweep("goal", [50, 100], 1, 1000, 100, 300, table_limit=5)
    assert swept[1].outcomes == odds(1, 1000, 100, 300, table_limit=5).outcomes


# --- The losing side and sessions in a row ------------------------------------------

def enumerate_totals(ends, start, n):
    totals = {}
    for picked in itertools.product(ends, repeat=n):
        total = round(sum(b - start for b, _ in picked), 2)
        totals[total] = totals.get(total, 0.0) + math.prod(p for _, p in picked)
    return sorted(totals.items())


def point(totals, q):
    running = 0.0
    for total, p in totals:
        running += p
        if running >= q - 1e-12:
            return total


UNEVEN = [(990.0, 0.5), (1010.0, 0.25), (1003.5, 0.125), (1000.0, 0.125)]


@pytest.mark.parametrize("ends, start", [
    (odds(5, 1000, 100, 100).final_balance, 1000),
    (odds(0.37, 40, 10, 9).final_balance, 40),
    (UNEVEN, 1000),
])
@pytest.mark.parametrize("n", [1, 2, 3])
def test_sessions_in_a_row_equal_the_enumeration(ends, start, n):
    got = sessions.in_a_row(ends, start, n)
    totals = enumerate_totals(ends, start, n)
    assert got.exact
    assert got.ahead == pytest.approx(sum(p for t, p in totals if t > 0), abs=1e-12)
    assert got.expected_total == pytest.approx(sum(p * t for t, p in totals), abs=1e-9)
    for q, value in got.percentiles.items():
        assert value == pytest.approx(point(totals, q / 100), abs=1e-9), q
    spread = dict(zip(got.totals.round(2), got.chances))
    for total, p in totals:
        assert spread[round(total, 2)] == pytest.approx(p, abs=1e-12)


@pytest.mark.parametrize("n", [20, 300])
def test_sessions_in_a_row_equal_a_direct_convolution(n):
    # Long enough that the transform spans only the totals that matter.
    import numpy as np
    result = odds(1, 1000, 100, 300)
    ends = [(round((b - 1000) / 6), p) for b, p in result.final_balance]
    low = min(d for d, _ in ends)
    one = np.zeros(max(d for d, _ in ends) - low + 1)
    for d, p in ends:
        one[d - low] += p
    total = np.array([1.0])
    for _ in range(n):
        total = np.convolve(total, one)
    values = 6 * (n * low + np.arange(len(total)))
    got = result.in_a_row(n)
    assert len(got.totals) < len(values) or n < 50
    direct = dict(zip(values.tolist(), total))
    for value, p in zip(got.totals.tolist(), got.chances):
        assert p == pytest.approx(direct[value], abs=1e-15)
    assert got.ahead == pytest.approx(total[values > 0].sum(), abs=1e-13)
    cumulative = np.cumsum(total)
    for q, value in got.percentiles.items():
        assert value == values[np.searchsorted(cumulative, q / 100 - 1e-10)]


def test_the_sessions_of_the_example():
    evenings = odds(1, 1000, 100, 300).in_a_row(10)
    assert (round(100 * evenings.ahead, 1), round(evenings.expected_total, 2)) == (37.9, -85.09)


def test_too_many_totals_are_grouped_on_a_coarser_grid(monkeypatch):
    result = odds(1, 1000, 100, 300)
    exact = result.in_a_row(50)
    monkeypatch.setattr(sessions, "MAX_TOTAL_POINTS", 1500)
    grouped = result.in_a_row(50)
    assert exact.exact and not grouped.exact
    assert grouped.step > exact.step and grouped.step % exact.step == 0
    assert len(grouped.totals) <= 1500
    assert grouped.expected_total == exact.expected_total
    mean = float((grouped.totals * grouped.chances).sum())
    assert mean == pytest.approx(exact.expected_total, rel=1e-9)
    assert grouped.ahead == pytest.approx(exact.ahead, abs=0.01)


# The totals kept reach past the chance that matters by a point each side,
# and the reach rounds up: small bounds show a grid one step too fine.
@pytest.mark.parametrize("n, most", [(400, 101), (400, 150), (5000, 333), (3, 20)])
def test_grouped_totals_keep_within_the_bound(n, most, monkeypatch):
    monkeypatch.setattr(sessions, "MAX_TOTAL_POINTS", most)
    grouped = odds(1, 1000, 100, 300).in_a_row(n)
    assert not grouped.exact and len(grouped.totals) <= most
    assert grouped.chances.sum() == pytest.approx(1, abs=1e-12)


@pytest.mark.parametrize("n, error", [(0, ValueError), (10**6, ValueError), (2.0, TypeError),
                                      (True, TypeError)])
def test_bad_session_counts_are_refused(n, error):
    with pytest.raises(error):
        odds(1, 1000, 100, 300).in_a_row(n)


def test_the_losing_side():
    result = odds(1, 1000, 100, 1500)
    below = [(b, p) for b, p in result.final_balance if b < 1000]
    losing = result.losing
    assert losing.chance == pytest.approx(sum(p for _, p in below), rel=1e-13)
    assert losing.mean_final == pytest.approx(sum(b * p for b, p in below) / losing.chance,
                                              rel=1e-12)
    assert losing.lowest_final == min(b for b, _ in below) == -500
    assert sessions.losing([(1000, 0.5), (1100, 0.5)], 1000) == (0.0, None, None)
    # Any sequence of pairs.
    assert sessions.losing(iter(UNEVEN), 1000) == (0.5, 990.0, 990.0)


def test_sub_cent_amounts_are_warned_of_in_one_line():
    warnings = odds(1, 1000, 0.001, 300).warnings
    assert len(warnings) == 1
    assert "goal 0.001 is finer than a cent" in warnings[0]
    assert "ends before its first spin" in warnings[0]
