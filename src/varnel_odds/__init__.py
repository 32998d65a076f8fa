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

Beside the chance it gives the whole outcome of a session: the probability
of every final balance, the expected number of spins and its percentiles,
and the expected loss, the losing side (`Odds.losing`), many sessions in a
row (`Odds.in_a_row`), and with a table limit live play's words for the end
(`Odds.outcomes`). `best_base_unit` ranks candidate base units by chance and
by expected loss, `sweep` answers for a range of goals or loss limits, and
`compare` sets the strategy beside bold play, the best any scheme can do and
the fair ceiling, and says in words what that means, and `evenings` carries
a bankroll from one evening's session to the next.

The solution is exact up to floating point: the chain is solved over every
reachable state, including the cycles that tiny base units make (rounding to
cents can make a win pay back no more than the run laid), by elimination
rather than by sampling or iterating. The work runs without the
interpreter's lock, so other threads go on meanwhile. It needs neither the
host's modules nor a display.
"""
from __future__ import annotations

from . import _core
from .amounts import MAX_AMOUNT
from .exact import (DEFAULT_MAX_STATES, OUTCOMES, SPIN_PERCENTILES, Choice, FinalBalances,
                    Odds, best_base_unit, odds, sweep)
from .sessions import Losing, Sessions
from .yardstick import Comparison, compare
from .bankroll import Evenings, evenings

# The compiled core carries the version of the build, the same as Varnel's and
# Kestrin's.
__version__: str = _core.__version__

__all__ = ["DEFAULT_MAX_STATES", "MAX_AMOUNT", "Choice", "Comparison", "Evenings",
           "FinalBalances", "Losing", "Odds", "Sessions", "__version__", "best_base_unit",
           "compare", "evenings", "odds", "sweep"]
