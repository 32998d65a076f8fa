"""A simulated single-zero roulette table behind the host modules of this folder.

`Rovanta` and `Daro_Zarar` here answer from the table that `start()` made
last (a default one on first use). The table keeps real chips: a selected
chip, the chips on each number, a doubling control, betting phases and a
wheel. Money is kept in whole cents so that its ledger adds up exactly.

One spin cycle: betting is open; `bet_time_closed` closes it, checks the
chips against the stake the host was asked to make, spins the wheel and
settles; `can_I_bet` then reopens betting and `result_check` reads the
number. With `closed_chance` the dealer is slower than the player: a
question may find betting not yet closed or not yet reopened, and a player
who comes late to an open table finds that the spin went on without them.

Everything random comes from the table's own generators, seeded from
`Settings.seed`, so that the strategy's simulator (which draws from the
global `random`) is not disturbed and a seeded session replays exactly.
"""
import os
import random
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple, Union

from fast_clock import VirtualClock

Money = Union[int, float]

# Pocket order of the single-zero wheel, clockwise from zero.
WHEEL = (0, 32, 15, 19, 4, 21, 2, 25, 17, 34, 6, 27, 13, 36, 11, 30, 8, 23, 10, 5,
         24, 16, 33, 1, 20, 14, 31, 9, 22, 18, 29, 7, 28, 12, 35, 3, 26)


@dataclass(frozen=True)
class Settings:
    """The table's settings; every field has a default that plays well."""
    chips: Tuple[Money, ...] = (0.1, 0.5, 1, 2, 5, 10, 25, 100, 500)
    number_limit: Money = 500        # most on one number; max_bets()[0]
    table_limit: Money = 10000       # most on the whole layout; max_bets()[1]
    base_units: Tuple[Money, ...] = (0.1, 0.2, 0.5, 1, 2, 5)
    closed_chance: float = 0.1       # chance that a question finds the dealer not ready
    seed: Optional[int] = None
    output: str = field(default_factory=lambda: os.path.join(tempfile.gettempdir(),
                                                             "varnel-table"))
    smtp: Optional[str] = None       # "host" or "host:port"; None keeps mail in the outbox
    real_time: bool = False          # True: attach() leaves the real `time` in place
    show_graph: bool = False         # True: the live graph opens a window when it can
    # What the player set for the session, as the host's own screen knows it:
    # the live graph draws the goal and the loss limit and names the currency.
    goal: Optional[Money] = None
    max_loss: Optional[Money] = None
    currency: Optional[str] = None


class TableError(Exception):
    """The host asked the table for something a table cannot do."""


class PlacementError(TableError):
    """The chips on the table do not make the stake the host was asked for."""


def cents(amount: Money) -> int:
    """An amount as whole cents; amounts finer than a cent are refused."""
    value = round(amount * 100)
    if abs(amount * 100 - value) > 1e-6:
        raise TableError(f"{amount!r} is not a whole number of cents")
    return int(value)


def money(amount_cents: int) -> float:
    return round(amount_cents / 100, 2)


@dataclass
class Spin:
    """One turn of the wheel, as the ledger keeps it."""
    index: int
    number: int
    chips: Dict[int, int]            # number -> cents on it when betting closed
    stake_per_number: Optional[int]  # cents the host was asked to lay per number
    laid: int                        # cents collected
    paid: int                        # cents paid back (stake included)


@dataclass
class Records:
    """Where the host stored this table's sessions."""
    database: Optional[str] = None
    emails: List[str] = field(default_factory=list)
    graphs: List[str] = field(default_factory=list)


class Table:
    def __init__(self, settings: Optional[Settings] = None):
        self.settings = settings or Settings()
        s = self.settings
        if not s.chips:
            raise ValueError("a table needs at least one chip denomination")
        if not 0 <= s.closed_chance < 1:
            raise ValueError("closed_chance must be at least 0 and below 1")
        self._chip_values = {cents(c): c for c in s.chips}
        if min(self._chip_values) <= 0:
            raise ValueError("chip denominations must be positive")
        self._chip_cents = sorted(self._chip_values)
        # Two generators, so that dealer delays do not change the numbers.
        self._wheel = _generator("wheel", s.seed)
        self._dealer = _generator("dealer", s.seed)
        self.clock = VirtualClock()
        self.records = Records()
        self.open = True
        self.selected: Optional[int] = None
        self.layout: Dict[int, int] = {}
        self.asked: Optional[int] = None   # stake per number asked for in this betting phase
        self.ledger: List[Spin] = []
        self.closed_answers = 0
        self.plans = {"doubling": 0, "chips": 0}
        self._stop = threading.Event()

    # --- answers about the table ------------------------------------------

    def base_units(self) -> List[Money]:
        return list(self.settings.base_units)

    def max_bets(self) -> List[Money]:
        if self._stop.is_set():
            # Below every stake: the strategy ends the session at its next
            # look at the limit, with the report of a session that ended.
            return [-1, -1]
        return [self.settings.number_limit, self.settings.table_limit]

    def stop(self) -> None:
        """The player's Stop button, safe from any thread: the session ends
        cleanly once the spin it has chips on is settled."""
        self._stop.set()

    def _dealer_late(self) -> bool:
        late = self._dealer.random() < self.settings.closed_chance
        if late:
            self.closed_answers += 1
        return late

    def can_I_bet(self) -> bool:
        if self.open:
            if self._dealer_late():
                # The player came too late: this spin goes on without them.
                self._close_and_spin()
                return False
            return True
        if self._dealer_late():
            return False          # the ball is still rolling
        self.open = True
        return True

    def bet_time_closed(self) -> bool:
        if not self.open:
            return True
        if self._dealer_late():
            return False          # betting time not over yet
        self._close_and_spin()
        return True

    def result_check(self) -> int:
        if not self.ledger:
            raise TableError("the wheel has not been spun yet")
        return self.ledger[-1].number

    # --- the wheel and the ledger -----------------------------------------

    def _close_and_spin(self) -> None:
        self._check_layout()
        self.open = False
        number = self._wheel.randrange(37)
        laid = sum(self.layout.values())
        paid = 36 * self.layout.get(number, 0)
        self.ledger.append(Spin(len(self.ledger) + 1, number, dict(self.layout), self.asked,
                                laid, paid))
        self.layout.clear()
        self.asked = None

    def _check_layout(self) -> None:
        spin = len(self.ledger) + 1
        per_number = self.asked
        if per_number is None:
            if self.layout:
                raise PlacementError(f"spin {spin}: chips on {sorted(self.layout)} but no "
                                     "stake was asked for")
            return
        if not self.layout:
            raise PlacementError(f"spin {spin}: a stake of {money(per_number):.2f} per number "
                                 "was asked for but no chip was laid")
        wrong = {n: c for n, c in self.layout.items() if c != per_number}
        if len(self.layout) != 6 or wrong:
            shown = ", ".join(f"{n}: {money(c):.2f}" for n, c in sorted(self.layout.items()))
            raise PlacementError(f"spin {spin}: the stake is {money(per_number):.2f} on each "
                                 f"of six numbers, but the table holds {{{shown}}}")
        if per_number > cents(self.settings.number_limit):
            raise PlacementError(f"spin {spin}: {money(per_number):.2f} per number is over the "
                                 f"table's limit of {self.settings.number_limit}")

    def laid(self) -> float:
        return money(sum(s.laid for s in self.ledger))

    def paid(self) -> float:
        return money(sum(s.paid for s in self.ledger))

    def net(self) -> float:
        """Money won (positive) or lost at this table so far."""
        return money(sum(s.paid - s.laid for s in self.ledger))

    # --- chips ------------------------------------------------------------

    def select_chip(self, value: Money) -> None:
        amount = cents(value)
        if amount not in self._chip_values:
            raise TableError(f"the table has no chip of {value!r}; it has {self.settings.chips}")
        self.selected = amount

    def lay_chip(self, number: int) -> None:
        if not self.open:
            raise TableError(f"a chip laid on {number} while betting is closed")
        if self.selected is None:
            raise TableError("a chip laid before any chip was selected")
        if type(number) is not int or not 0 <= number <= 36:
            raise TableError(f"there is no number {number!r} on the layout")
        self.layout[number] = self.layout.get(number, 0) + self.selected

    def double(self) -> None:
        if not self.open:
            raise TableError("the doubling control pressed while betting is closed")
        for number in self.layout:
            self.layout[number] *= 2

    def chip_counts(self, per_number: Money) -> Dict[Money, int]:
        """Chips, largest first, that make `per_number`: {chip value: count}."""
        amount = cents(per_number)
        self.asked = amount
        self.plans["chips"] += 1
        counts = _greedy(amount, self._chip_cents) or _exact(amount, self._chip_cents)
        if counts is None:
            raise TableError(f"{per_number!r} cannot be made from the chips {self.settings.chips}")
        return {self._chip_values[c]: n for c, n in counts}

    def doubling_plan(self, numbers: int,
                      stake: Money) -> Union[str, Tuple[List[Money], List[int]]]:
        """One chip per number, then presses of the doubling control, when a
        chip times a power of two makes the stake per number; else "Old way"."""
        total = cents(stake)
        if numbers <= 0 or total <= 0 or total % numbers:
            return "Old way"
        per_number = total // numbers
        self.asked = per_number
        for chip in reversed(self._chip_cents):      # largest chip: fewest presses
            times, rest = divmod(per_number, chip)
            if not rest and times & (times - 1) == 0:
                self.plans["doubling"] += 1
                return [self._chip_values[chip]], [times.bit_length() - 1]
        return "Old way"


def _generator(name: str, seed: Optional[int]) -> random.Random:
    return random.Random(f"{name} {seed}") if seed is not None else random.Random()


def _greedy(amount: int, chips: List[int]) -> Optional[List[Tuple[int, int]]]:
    counts = []
    for chip in reversed(chips):
        n, amount = divmod(amount, chip)
        if n:
            counts.append((chip, n))
    return counts if amount == 0 else None


def _exact(amount: int, chips: List[int]) -> Optional[List[Tuple[int, int]]]:
    # Fewest chips by dynamic programming, for chip sets where taking the
    # largest chip first leaves a remainder no chip makes (say 0.2 and 0.5).
    best: List[Optional[int]] = [0] + [None] * amount
    for value in range(1, amount + 1):
        options = [best[value - c] for c in chips if c <= value and best[value - c] is not None]
        best[value] = min(options) + 1 if options else None
    if best[amount] is None:
        return None
    counts: Dict[int, int] = {}
    while amount:
        chip = next(c for c in reversed(chips)
                    if c <= amount and best[amount - c] is not None
                    and best[amount - c] == best[amount] - 1)
        counts[chip] = counts.get(chip, 0) + 1
        amount -= chip
    return sorted(counts.items(), reverse=True)


_current: Optional[Table] = None


def start(settings: Optional[Settings] = None) -> Table:
    """A new table; the host modules answer from it from now on."""
    global _current
    _current = Table(settings)
    return _current


def current() -> Table:
    return _current if _current is not None else start()


def attach(strategy_module, settings: Optional[Settings] = None) -> Table:
    """A new table, with the strategy module's pauses on its virtual clock
    unless the settings ask for real time."""
    table = start(settings)
    if not table.settings.real_time:
        strategy_module.time = table.clock
    return table
