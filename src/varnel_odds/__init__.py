"""Exact odds of one Varnel session, computed instead of sampled.

A session is a Markov chain over (balance, progression level): every spin
wins with probability 6/37 whichever group is played, and the amounts follow
the simulator's own arithmetic (``round(x, 2)`` at the same steps, the same
window test and final comparison), computed by the same compiled betting
rules. So ``odds(...).goal_probability`` is the chance that
``Varnel.Varnel_Simulator`` with the same arguments answers "yes", which
``Varnel.Varnel_Percentage`` can only estimate from 1000 sessions.

    >>> from varnel_odds import odds, best_base_unit
    >>> round(100 * odds(1, 1000, 100, 500).goal_probability, 2)
    78.64

The solution is exact up to floating point: the chain is solved over every
reachable state, including the cycles that tiny base units make (rounding to
cents can make a win pay back no more than the run laid), by elimination
rather than by sampling or iterating. It needs neither the host's modules
nor a display.
"""
from __future__ import annotations

import math
import numbers
from dataclasses import dataclass
from typing import Iterable, NamedTuple

from . import _core

# The compiled core carries the version of the build, the same as Varnel's and
# Kestrin's.
__version__: str = _core.__version__

__all__ = ["DEFAULT_MAX_STATES", "Choice", "Odds", "best_base_unit", "odds"]

#: The largest number of (balance, level) states solved by default. A window
#: of 10**5 base units between the loss limit and the goal has about 4 * 10**5
#: states (a tenth of a second) when the stakes are whole cents; base units
#: whose stakes round (0.123) reach every cent and need up to 100 times more.
#: 10**7 states take a few seconds and about 100 MB.
DEFAULT_MAX_STATES = 10_000_000


@dataclass(frozen=True)
class Odds:
    """The exact figures of one session with the given amounts."""

    base_unit: float
    initial_balance: float
    goal: float
    max_loss: float
    #: P(the session ends at or above the goal): the simulator's "yes".
    goal_probability: float
    #: P(it stops because the balance no longer covers the next stake).
    loss_limit_probability: float
    #: P(it ends by 44 losses in a row, the progression exhausted).
    exhausted_probability: float
    expected_spins: float
    expected_final_balance: float
    #: The starting balance (rounded to cents) minus the expected final balance.
    expected_loss: float
    #: The (balance, level) states of the chain that were solved.
    states: int

    @property
    def percent(self) -> float:
        """The chance of reaching the goal in percent."""
        return 100.0 * self.goal_probability


class Choice(NamedTuple):
    """The best candidate of `best_base_unit` and the whole table."""

    base_unit: float
    odds: Odds
    table: list


def _amount(name, value):
    # Ints stay ints (the simulator keeps them so until the first win) and
    # floats stay floats; other number types have arithmetic of their own.
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, float)):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")
    value = int(value) if isinstance(value, numbers.Integral) else float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value!r}")
    if value <= 0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return value


def odds(base_unit, initial_balance, goal, max_loss, *, max_states=DEFAULT_MAX_STATES) -> Odds:
    """The exact chances and expectations of one session.

    The amounts are those of ``Varnel.Varnel_Simulator``: the stake per
    number at level 0, the starting balance, the profit target and the loss
    limit (the last two relative to the starting balance). Each must be a
    positive, finite int or float; ints must lie within 2**32.

    Raises ValueError for an amount that is not positive or not finite,
    when the chain has more than `max_states` reachable (balance, level)
    states (DEFAULT_MAX_STATES, 10**7, unless given), and when its cycles
    are too wide to eliminate in about a second: it refuses rather than run
    for minutes or exhaust memory. TypeError for an amount that is not an int
    or a float.
    """
    amounts = [_amount(name, value) for name, value in
               (("base_unit", base_unit), ("initial_balance", initial_balance),
                ("goal", goal), ("max_loss", max_loss))]
    if isinstance(max_states, bool) or not isinstance(max_states, numbers.Integral):
        raise TypeError("max_states must be an int")
    if not 1 <= max_states <= 2**31:
        raise ValueError(f"max_states must be from 1 to 2**31, got {max_states}")
    figures = _core.solve(*amounts, int(max_states))
    return Odds(*amounts, *figures)


def best_base_unit(candidates: Iterable, initial_balance, goal, max_loss, *,
                   max_states=DEFAULT_MAX_STATES) -> Choice:
    """The candidate base unit with the highest exact chance of reaching the goal.

    Ties go to the earlier candidate. Returns ``Choice(base_unit, odds,
    table)`` where `table` holds the `Odds` of every candidate in the given
    order. Raises ValueError for no candidates and as `odds` does.
    """
    table = [odds(unit, initial_balance, goal, max_loss, max_states=max_states)
             for unit in candidates]
    if not table:
        raise ValueError("no candidate base units given")
    best = table[0]
    for row in table[1:]:
        if row.goal_probability > best.goal_probability:
            best = row
    return Choice(best.base_unit, best, table)
