"""A bankroll carried over evenings: one session an evening, each starting
with what the evening before left, no top-up.

Evening k is a session from the bankroll left by evening k - 1 with the same
base unit and goal and a loss limit of min(max_loss, bankroll), so no money
the player does not hold is ever staked. An evening whose first stake cannot
be laid under that limit is not played: the player is ruined and stays so.

A session's change of balance depends on where it starts only through its
loss limit (every amount is a whole number of cents, and the rules compare
the balance with bounds set from the start). So every bankroll at or above
max_loss shares one distribution of changes, and each bankroll below it
needs its own, solved once. The bankroll's chances are then carried over the
evenings on the lattice of cents the changes share: a shift and add per
change for the bankrolls that share one distribution, a scatter for the
others.
"""
from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Optional

from .amounts import amount
from .exact import odds
from .sessions import TOTAL_PERCENTILES
from .yardstick import bold_play, window_chips

#: The most evenings asked for at once.
MAX_EVENINGS = 100_000
#: The most multiply-adds the carrying may take (about three seconds);
#: beyond it the question is refused rather than left running for minutes.
MAX_WORK = 1_000_000_000
#: The most bankrolls below the loss limit, each a session of its own to
#: solve (a millisecond or so each).
MAX_BELOW = 3000


# Compared by identity: the final bankrolls are numpy arrays.
@dataclass(frozen=True, eq=False)
class Evenings:
    """The bankroll after n evenings of one session each."""

    #: n chances: P(ruined by the end of evening 1, 2, ... n), ruined
    #: meaning that the next evening's first stake cannot be laid.
    ruined_by: tuple
    #: P(the final bankroll is above the starting one).
    ahead: float
    expected_final: float
    #: {percent: bankroll}: the least bankroll at or below which that share
    #: of the final bankrolls lies.
    final_percentiles: dict
    #: The expected number of evenings actually played (at most n).
    expected_evenings: float
    #: Every final bankroll (ascending) and its chance, as numpy arrays.
    bankrolls: object = field(default=None, repr=False)
    chances: object = field(default=None, repr=False)
    #: The same figures for bold play on even money with chips of the base
    #: unit under the same rule (None for bold play's own figures).
    bold_play: Optional["Evenings"] = None
    #: What makes the first evening's session odd, as `Odds.warnings`, and
    #: how bold play's chip was chosen.
    warnings: tuple = ()

    @property
    def n(self) -> int:
        return len(self.ruined_by)


class _Finer(Exception):
    """A change off the lattice: carrying starts again on a finer one."""


def carry(start, limit, n, session, max_work=MAX_WORK):
    """The bankroll's chances over n evenings from `start` cents, with loss
    limit min(limit, bankroll) each evening. `session(loss)` gives the
    change of one session with a loss limit of `loss` cents started from a
    bankroll of at least that: (changes in cents, chances), or None when
    its first stake cannot be laid. Returns (ruined_by, final bankrolls in
    cents, their chances)."""
    import numpy as np

    known = {}

    def solved(loss):
        if loss not in known:
            found = session(loss)
            if found is not None:
                changes, chances = found
                keep = np.asarray(chances) > 0
                found = (np.asarray(changes, dtype=np.int64)[keep],
                         np.asarray(chances, dtype=float)[keep])
            known[loss] = found
        return known[loss]

    if solved(min(limit, start)) is None:
        return (1.0,) * n, np.array([start]), np.array([1.0])
    step = 0
    for loss in {min(limit, start), limit}:
        if solved(loss) is not None:
            step = math.gcd(step, int(np.gcd.reduce(solved(loss)[0])))
    widest = solved(limit) if solved(limit) is not None else solved(min(limit, start))
    while True:
        _refuse_beyond(start, limit, n, step or 1, widest[0], max_work)
        try:
            return _carry_on(start, limit, n, solved, step or 1, np)
        except _Finer as finer:
            step = finer.args[0]


def _carry_on(start, limit, n, solved, step, np):
    def on_lattice(found):
        if found is not None and np.any(found[0] % step):
            raise _Finer(math.gcd(step, int(np.gcd.reduce(found[0]))))
        return found

    # The lattice: bankroll = base + step * i; `p` holds each one's chance.
    # An evening loses at most the loss limit: no bankroll lies below
    # start - n * limit, which is where the lattice begins.
    base = start - step * ((start - max(0, start - n * limit)) // step)
    at_limit = max(0, -(-(limit - base) // step))  # the first index at or above the limit
    i0 = (start - base) // step
    p = np.zeros(i0 + 16)
    p[i0] = 1.0
    lo, hi = i0, i0 + 1  # the bankrolls that may hold a chance
    full = None     # the changes of every bankroll at or above the limit
    below = {}      # index below the limit -> (targets, chances), or None: not played
    scatter = None

    def prepare():
        # The transitions of every bankroll that now holds a chance.
        nonlocal full, scatter
        grown = scatter is None
        for i in (np.flatnonzero(p[lo:min(hi, at_limit)]) + lo).tolist():
            if i not in below:
                found = on_lattice(solved(base + step * i))
                below[i] = None if found is None else (i + found[0] // step, found[1])
                grown = True
        if grown:
            scatter = _flatten(below, np)
        if hi > at_limit and full is None:
            # Bankrolls at or above the limit are reached only from the start
            # or by evenings played below it, so with a limit above the
            # first stake.
            full = on_lattice(solved(limit))

    prepare()
    new, span = None, 0
    ruined_by = []
    for _ in range(n):
        shifts = [] if full is None else (full[0] // step).tolist()
        sources, targets, weights, stays = scatter
        top = hi + max(shifts, default=0)
        if len(targets):
            top = max(top, int(targets.max()) + 1)
        if top > len(p):
            size = max(top, 2 * len(p))
            p = np.concatenate([p, np.zeros(size - len(p))])
            new = np.zeros(size)
            scratch = np.empty(size)
        elif new is None:
            new, scratch = np.zeros(len(p)), np.empty(len(p))
        span = max(span, top)  # what either buffer may hold
        new[:span] = 0.0
        a = max(lo, at_limit)
        if a < hi:
            part, product = p[a:hi], scratch[:hi - a]
            for d, w in zip(shifts, full[1].tolist()):
                np.multiply(part, w, out=product)
                new[a + d:hi + d] += product
        if len(sources):
            moved = np.bincount(targets, weights=p[sources] * weights)
            new[:len(moved)] += moved
        p, new = new, p
        # An evening moves a bankroll down by at most the loss limit and up
        # by at most the widest win: the new range lies within the old one so
        # widened, and is trimmed to where a chance is held (the shifts stay
        # on the array only from a bankroll an evening can reach).
        lo, hi = max(0, lo - (limit + step - 1) // step), top
        while hi > lo and p[hi - 1] == 0.0:
            hi -= 1
        while lo < hi and p[lo] == 0.0:
            lo += 1
        prepare()
        stays = scatter[3]
        ruined_by.append(float(p[stays].sum()) if len(stays) else 0.0)
    kept = np.flatnonzero(p)
    return tuple(ruined_by), base + step * kept, p[kept] / p[kept].sum()


def _refuse_beyond(start, limit, n, step, changes, max_work):
    # A shift and add per change over the bankrolls at or above the limit,
    # whose range grows by the widest win each evening, and a scatter over
    # those below it, each with about as many changes.
    up = max(0, int(changes.max()))
    lowest = max(0, start - n * limit)
    below = max(0, min(limit, start + n * up) - lowest) / step
    width = (start - lowest + n * up) / step  # the bankrolls of the last evening
    work = n * len(changes) * (width / 2 + below)
    if work > max_work or below > MAX_BELOW:
        raise ValueError(
            f"{n} evenings of these amounts take too long to work out exactly (about "
            f"{work:.0e} additions over bankrolls {step / 100:g} apart): choose fewer "
            f"evenings, a larger base unit or a smaller loss limit")


def _flatten(below, np):
    sources, targets, weights, stays = [], [], [], []
    for i, row in below.items():
        if row is None:
            stays.append(i)
            row = (np.array([i]), np.array([1.0]))
        sources.append(np.full(len(row[0]), i))
        targets.append(row[0])
        weights.append(row[1])
    if not sources:
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty, np.zeros(0), empty
    return (np.concatenate(sources).astype(np.int64), np.concatenate(targets).astype(np.int64),
            np.concatenate(weights), np.array(stays, dtype=np.int64))


def _figures(start, n, ruined_by, bankrolls, chances, np, **more):
    cumulative = np.cumsum(chances)
    percentiles = {q: bankrolls[min(len(bankrolls) - 1,
                                    int(np.searchsorted(cumulative, q / 100 - 1e-10)))] / 100
                   for q in TOTAL_PERCENTILES}
    # The first evening is played unless the player is ruined from the start.
    played = (0.0 if all(r == 1.0 for r in ruined_by)
              else 1.0 + math.fsum(1.0 - r for r in ruined_by[:-1]))
    return Evenings(ruined_by=tuple(ruined_by),
                    ahead=float(chances[bankrolls > start].sum()),
                    expected_final=float(np.dot(bankrolls, chances)) / 100,
                    final_percentiles={q: float(b) for q, b in percentiles.items()},
                    expected_evenings=played, bankrolls=bankrolls / 100, chances=chances,
                    **more)


def evenings(base_unit, bankroll, goal, max_loss, n, *, table_limit=None) -> Evenings:
    """n evenings of one session each, carrying the bankroll from one to the
    next with no top-up: the chance of being ruined by each evening, of
    ending ahead, and the final bankroll; for the strategy and, as its
    yardstick, for bold play on even money with chips of the base unit.

    The amounts are those of `odds`, with `bankroll` the first evening's
    starting balance; each evening's loss limit is min(max_loss, bankroll).
    Raises ValueError as `odds` does, for n outside 1 .. 100000, and when
    the work would take more than a few seconds.
    """
    import numpy as np


    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"n must be an int, not {type(n).__name__}")
    if not 1 <= n <= MAX_EVENINGS:
        raise ValueError(f"n must be from 1 to {MAX_EVENINGS}, got {n}")
    base_unit = amount("base_unit", base_unit)
    bankroll = amount("bankroll", bankroll)
    goal = amount("goal", goal)
    max_loss = amount("max_loss", max_loss)
    start, limit, goal_cents = (round(round(x, 2) * 100) for x in (bankroll, max_loss, goal))
    first = odds(base_unit, bankroll, goal, min(max_loss, bankroll), table_limit=table_limit)

    def strategy(loss):
        if loss <= 0:
            return None
        amount = loss / 100
        session = odds(base_unit, amount, goal, amount, table_limit=table_limit)
        if not session.places_bets:
            return None
        balances = np.asarray(session.final_balance.balances)
        return (np.rint((balances - amount) * 100).astype(np.int64),
                np.asarray(session.final_balance.probabilities))

    found = list(first.warnings)
    chip = max(1, round(base_unit * 100))
    if abs(base_unit * 100 - chip) > 1e-6:
        found.append(f"bold play stakes chips of {chip / 100:.2f}, the base unit "
                     f"{base_unit!r} being no whole number of cents")

    def bold(loss):
        goal_chips, loss_chips = window_chips(goal_cents, loss, chip)
        if loss_chips <= 0:
            return None
        chance = bold_play(goal_chips, loss_chips, chip / 100).chance
        return np.array([-loss_chips * chip, goal_chips * chip]), np.array([1 - chance, chance])

    # The strategy first: its work is the one that may be refused.
    own = carry(start, limit, n, strategy)
    return _figures(start, n, *own, np, warnings=tuple(found),
                    bold_play=_figures(start, n, *carry(start, limit, n, bold), np))
