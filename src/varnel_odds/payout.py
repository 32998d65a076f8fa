"""Stakes per number that are not whole cents: the rules round them, and a
win then pays what no real table pays. The figures keep the rules; these
warnings say where they part from a table."""
from __future__ import annotations

from . import _core

_ORDINALS = ("first", "second", "third")


def _ordinal(n):
    if n <= len(_ORDINALS):
        return _ORDINALS[n - 1]
    return f"{n}{'th' if 10 <= n % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


def _shown(x):
    # An amount as typed: 0.005, 0.12, 100.
    return f"{x:.6g}" if abs(x) < 1e6 else f"{x:.2f}"


def rounded_payout(base_unit, goal, max_loss):
    """The first level the session can stake whose stake per number is not
    a whole number of cents, as (level from 1, stake, its sixth, the rounded
    stake per number a win pays on); None when every such level is paid as a
    table pays. A level counts when the stakes up to it fit within the goal plus
    the loss limit, the most a run of losses can lay."""
    room = round(goal, 2) + round(max_loss, 2)
    laid = 0.0
    for level, (stake, per_number) in enumerate(_core.levels(base_unit, float(room)), 1):
        laid += stake
        if laid > room:
            return None
        # A stake of whole cents splits into whole cents a number only when
        # it is a multiple of six of them.
        cents = round(stake * 100)
        if cents % 6:
            return level, stake, cents / 600, per_number
    return None


def payout_warnings(base_unit, goal, max_loss, goal_probability):
    rounded = rounded_payout(base_unit, goal, max_loss)
    if rounded is None:
        return ()
    level, stake, sixth, per_number = rounded
    found = [f"stakes per number are rounded to cents: at the {_ordinal(level)} level "
             f"{stake:.2f} is {_shown(sixth)} a number, paid as {per_number:.2f}, so a "
             f"win pays {36 * per_number:.2f} where a table pays {6 * stake:.2f}; no "
             f"real table pays that (a base unit of whole cents avoids it)"]
    goal, max_loss = round(goal, 2), round(max_loss, 2)
    ceiling = max_loss / (goal + max_loss)
    if goal_probability > ceiling + 1e-12:
        found.append(f"the chance of {100 * goal_probability:.2f} % is above the fair ceiling "
                     f"of {100 * ceiling:.2f} % that no way of playing passes at a real table: "
                     f"it comes from that rounding of stakes per number")
    return tuple(found)
