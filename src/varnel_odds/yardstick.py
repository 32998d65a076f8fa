"""The yardstick for a session: what the strategy does beside what any scheme
could do with the same money, goal and floor.

`compare` sets the strategy's exact odds beside three figures of the same
session on the single-zero wheel: bold play on an even-money chance, the
best any scheme of one bet per spin can do with stakes in whole chips, and
the fair ceiling, which no scheme on a wheel that is fair or worse can pass.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple, Optional

from . import _core
from .amounts import amount
from .exact import DEFAULT_MAX_STATES, odds
from .verdict import verdict

#: The largest window (chips between the floor and the goal) solved with the
#: chip asked for; a wider one is solved with a coarser chip, which gives a
#: lower bound of the best possible. 5000 chips take about a twentieth of a
#: second; the core refuses wider windows, whose time grows as their square.
MAX_WINDOW_CHIPS = 5000

#: The bets of the single-zero layout by what they pay to 1.
BET_NAMES = {35: "straight up", 17: "split", 11: "street", 8: "corner", 5: "six line",
             2: "dozen or column", 1: "even money"}


class Bet(NamedTuple):
    """A bet of the layout and its stake."""
    name: str
    payout: int    # pays `payout` to 1
    numbers: int   # wins on that many of the 37 numbers
    stake: float


class BoldPlay(NamedTuple):
    """Bold play on an even-money chance: each spin stakes what one win
    needs to reach the goal, or all that is left above the floor."""
    chance: float
    expected_loss: float
    expected_spins: float
    #: The expected total of the stakes laid in the session.
    expected_staked: float = 0.0

    @property
    def loss_per_spin(self) -> Optional[float]:
        """The expected loss per spin played; None when no spin is played."""
        return self.expected_loss / self.expected_spins if self.expected_spins > 0 else None


@dataclass(frozen=True)
class Comparison:
    """The strategy's odds beside the yardsticks of the same session."""
    #: The strategy's own exact odds.
    strategy: object
    #: The highest chance of ending at or above the goal over every scheme
    #: of one bet per spin with stakes in whole chips above the floor.
    best_possible: float
    #: The bet and stake the best scheme opens with; None when no chip is
    #: above the floor.
    best_first_bet: Optional[Bet]
    bold_play: BoldPlay
    #: max_loss / (goal + max_loss): the bound of every scheme on a wheel
    #: that is fair or worse.
    fair_ceiling: float
    #: The chip of the stakes (the base unit unless given).
    chip: float
    #: The chip the best possible was computed with: `chip`, or a multiple of
    #: it when the window is too wide (the figure is then a lower bound).
    best_chip: float
    #: How amounts were rounded to chips, and a coarser chip, when used.
    warnings: tuple = ()
    #: What the figures mean for these amounts, in a sentence or two.
    verdict: str = ""

    @property
    def best_is_lower_bound(self) -> bool:
        return self.best_chip != self.chip


def _cents(value) -> int:
    return int(round(round(value, 2) * 100))


def _money(cents: int) -> float:
    return cents / 100


def _text(cents: int) -> str:
    # As a price reads: 100, 100.20.
    return f"{cents // 100}" if cents % 100 == 0 else f"{cents / 100:.2f}"


def window_chips(goal_cents: int, loss_cents: int, chip_cents: int):
    """(goal, loss limit) in whole chips, each rounded against the player:
    the goal up, the room above the floor down."""
    return -(-goal_cents // chip_cents), loss_cents // chip_cents


def bold_play(goal_chips: int, loss_chips: int, chip: float) -> BoldPlay:
    """Bold play from `loss_chips` above the floor to `goal_chips` above the
    start, in chips of `chip`.

    The balance follows one path: below half the window a loss ends the
    session at the floor and a win doubles it; above half a win ends it at
    the goal and a loss takes the balance to twice itself minus the window.
    Every spin ends the session with a chance of at least 18/37, so the walk
    stops when what is still playing is below the smallest double."""
    window, b = goal_chips + loss_chips, loss_chips
    win, lose = 18 / 37, 19 / 37
    playing, reached, spins, staked = 1.0, 0.0, 0.0, 0.0
    while playing > 1e-300 and 0 < b < window:
        spins += playing
        staked += playing * min(b, window - b)
        if 2 * b <= window:
            # A loss ends at the floor; a win doubles (to the goal at half).
            playing *= win
            b *= 2
        else:
            reached += playing * win
            playing *= lose
            b = 2 * b - window
    if b >= window:
        reached += playing
    # The session ends at the floor or exactly at the goal.
    expected_final = reached * window - loss_chips  # in chips, relative to the start
    return BoldPlay(reached, -expected_final * chip, spins, staked * chip)


def compare(base_unit, initial_balance, goal, max_loss, *, chip=None, table_limit=None,
            strategy=None, max_states=None) -> Comparison:
    """The strategy's exact odds beside the yardsticks of the same session.

    The amounts are those of `odds`; `chip` (default the base unit) is the
    smallest stake of the other schemes, a whole number of cents. Where the
    goal or the loss limit is not a whole number of chips, the goal is
    rounded up and the loss limit down, so that the figures stay honest
    bounds, and a warning says so. `table_limit` is the strategy's, as in
    `odds` (the yardsticks know no limit); `strategy` may pass the
    strategy's `Odds` already solved.
    """
    if strategy is None:
        strategy = odds(base_unit, initial_balance, goal, max_loss, table_limit=table_limit,
                        max_states=max_states or DEFAULT_MAX_STATES)
    found = []
    if chip is None and round(amount("base_unit", base_unit) * 100) < 1:
        # Chips are whole cents: the yardsticks stake the smallest.
        chip = 0.01
        found.append(f"the base unit {base_unit!r} is below a cent, the smallest chip: the "
                     f"yardsticks stake chips of 0.01 (a chip can be given instead)")
    chip = amount("chip", base_unit if chip is None else chip)
    chip_cents = int(round(chip * 100))
    if chip_cents < 1:
        raise ValueError(f"chip must be at least one cent, got {chip!r}")
    if abs(chip * 100 - chip_cents) > 1e-6:
        found.append(f"the chip {chip!r} is not a whole number of cents: "
                     f"stakes are in chips of {_text(chip_cents)}")
    goal_cents = _cents(strategy.goal)
    loss_cents = _cents(strategy.max_loss)
    goal_chips, loss_chips = window_chips(goal_cents, loss_cents, chip_cents)
    if goal_chips * chip_cents != goal_cents:
        found.append(f"the goal {_text(goal_cents)} is not a whole number of chips of "
                     f"{_text(chip_cents)}: the yardsticks aim for "
                     f"{_text(goal_chips * chip_cents)}")
    if loss_chips * chip_cents != loss_cents:
        found.append(f"the loss limit {_text(loss_cents)} is not a whole number of chips of "
                     f"{_text(chip_cents)}: the yardsticks risk only "
                     f"{_text(loss_chips * chip_cents)}")

    best_cents, best_goal, best_loss = chip_cents, goal_chips, loss_chips
    if goal_chips + loss_chips > MAX_WINDOW_CHIPS:
        # The finest multiple of the chip whose window fits, for the closest
        # lower bound. Rounding the goal up and the room down can narrow the
        # window by almost a chip, never more: no multiple below `times`
        # fits, and one of the next few does.
        times = (goal_cents + loss_cents) // (chip_cents * (MAX_WINDOW_CHIPS + 1)) + 1
        while True:
            best_cents = chip_cents * times
            best_goal, best_loss = window_chips(goal_cents, loss_cents, best_cents)
            if best_goal + best_loss <= MAX_WINDOW_CHIPS:
                break
            times += 1
        found.append(f"the window of {goal_chips + loss_chips} chips is too wide to solve "
                     f"with chips of {_text(chip_cents)}: the best possible is computed with "
                     f"chips of {_text(best_cents)}, a lower bound of the best with "
                     f"{_text(chip_cents)}")
    chance, payout, numbers, stake, _ = _core.best(best_goal + best_loss, best_loss)
    first = (Bet(BET_NAMES[payout], payout, numbers, _money(stake * best_cents))
             if payout else None)
    bold = bold_play(goal_chips, loss_chips, _money(chip_cents))
    fair_ceiling = loss_cents / (goal_cents + loss_cents)
    return Comparison(
        strategy=strategy,
        best_possible=chance,
        best_first_bet=first,
        bold_play=bold,
        fair_ceiling=fair_ceiling,
        chip=_money(chip_cents),
        best_chip=_money(best_cents),
        warnings=tuple(found),
        verdict=verdict(strategy, bold, fair_ceiling, _money(chip_cents)))
