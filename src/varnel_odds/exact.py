"""The exact odds of one session, its candidates and its sweeps: the
compiled core's answer shaped into `Odds`."""
from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Iterable, NamedTuple, Optional

from . import _core
from . import sessions
from .amounts import amount
from .payout import payout_warnings
from .sessions import Losing, Sessions

#: The largest number of (balance, level) states solved by default. A window
#: of 10**5 base units between the loss limit and the goal has about 4 * 10**5
#: states when the stakes are whole cents; base units whose stakes round
#: (0.123) reach every cent and need up to 100 times more. Where every win
#: moves the balance up, 10**7 states take about a hundredth of a second;
#: the tiny base units whose wins can pay back less than the run laid take
#: a few seconds and about 100 MB for as many.
DEFAULT_MAX_STATES = 10_000_000
#: The session lengths whose percentiles are given.
SPIN_PERCENTILES = (50, 90, 99)
#: Live play's words for the end of a session, in the order of its rules.
OUTCOMES = ("Won", "Lost", "Table Limit", "Tied")


class FinalBalances(Sequence):
    """The final balances of a session with their probabilities: a read-only
    sequence of ``(balance, probability)`` pairs, ascending by balance.

    The two columns are held as C doubles; `balances` and `probabilities`
    are read-only memoryviews of them (format ``"d"``), for numpy or plots.
    """

    __slots__ = ("balances", "probabilities")

    def __init__(self, balances=b"", probabilities=b""):
        # Bytes of C doubles, as the core gives them, or any such buffer.
        balances = memoryview(balances).cast("B").cast("d").toreadonly()
        probabilities = memoryview(probabilities).cast("B").cast("d").toreadonly()
        if len(balances) != len(probabilities):
            raise ValueError("balances and probabilities differ in length")
        object.__setattr__(self, "balances", balances)
        object.__setattr__(self, "probabilities", probabilities)

    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __len__(self):
        return len(self.balances)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return FinalBalances(self.balances[index].tobytes(),
                                 self.probabilities[index].tobytes())
        return (self.balances[index], self.probabilities[index])

    def __iter__(self):
        return zip(self.balances, self.probabilities)

    def __eq__(self, other):
        if isinstance(other, FinalBalances):
            return self.balances == other.balances and self.probabilities == other.probabilities
        if isinstance(other, (tuple, list)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None

    def __reduce__(self):
        return FinalBalances, (self.balances.tobytes(), self.probabilities.tobytes())

    def __repr__(self):
        shown = ", ".join(f"({b!r}, {p!r})" for b, p in self[:3])
        more = f", ... {len(self) - 3} more" if len(self) > 3 else ""
        return f"FinalBalances([{shown}{more}])"


class _SpinPercentiles(Mapping):
    # {percent: spins}, worked out the first time a value is read: following
    # the session spin by spin costs most of a solve, and sweeps and
    # candidate tables never show it.
    def __init__(self, amounts, max_states, table_limit=None):
        self._amounts = amounts
        self._max_states = max_states
        self._table_limit = table_limit
        self._values = None

    def _solved(self):
        if self._values is None:
            limit = () if self._table_limit is None else (self._table_limit,)
            lengths = _core.spin_lengths(*self._amounts, self._max_states, *limit)
            self._values = dict(zip(SPIN_PERCENTILES, lengths))
        return self._values

    def __getitem__(self, percent):
        return self._solved()[percent]

    def __iter__(self):
        return iter(SPIN_PERCENTILES)

    def __len__(self):
        return len(SPIN_PERCENTILES)

    def __contains__(self, percent):
        return percent in SPIN_PERCENTILES

    def __repr__(self):
        return repr(self._solved())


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
    #: The (balance, level) positions the chain was solved over: every one at
    #: which a spin is staked and every one at which the session ends (the
    #: window closed, or the 44th loss in a row). 328 for (1, 1000, 100,
    #: 500): 306 positions that stake a spin and 22 ends. It is what the
    #: `max_states` bound limits.
    states: int
    #: Every final balance with its probability, ascending by balance, as
    #: (balance, probability) pairs of a `FinalBalances` sequence; the
    #: probabilities sum to 1 and their mean is `expected_final_balance`.
    final_balance: FinalBalances = field(default_factory=FinalBalances, repr=False)
    #: {percent: spins}: the least number of spins within which that share
    #: of sessions has ended; None where following the session spin by spin
    #: would take too long (the expectation is exact regardless). A mapping
    #: worked out when first read, which takes longer than the rest.
    spin_percentiles: Mapping = field(default_factory=dict)
    #: Amounts that make the question odd: a first stake the loss limit
    #: cannot cover, a loss limit beyond the balance, a goal one win reaches,
    #: an amount finer than a cent.
    warnings: tuple = ()
    #: The table's limit on the stake per number, as live play reads it;
    #: None for a table without one (the simulator's).
    table_limit: Optional[float] = None
    #: P(live play stops because the next stake per number, rounded to
    #: cents, is above the table's limit).
    table_limit_probability: float = 0.0
    #: How live play names the end: {"Won", "Lost", "Table Limit", "Tied"}
    #: -> chance, by its outcome rules (a progression exhausted while the
    #: balance still covers the stake is "Tied", for one).
    outcomes: dict = field(default_factory=dict)
    #: The expected total of the stakes laid in the session (its turnover).
    expected_staked: float = 0.0

    @property
    def percent(self) -> float:
        """The chance of reaching the goal in percent."""
        return 100.0 * self.goal_probability

    @property
    def places_bets(self) -> bool:
        """Whether the session places at least one bet."""
        return self.expected_spins > 0

    @property
    def loss_per_spin(self) -> Optional[float]:
        """The expected loss per spin played: the expected loss over the
        expected number of spins; None when no spin is played."""
        return self.expected_loss / self.expected_spins if self.places_bets else None

    @property
    def losing(self) -> Losing:
        """The sessions that end below the starting balance: their chance,
        their mean final balance and the lowest final balance."""
        return sessions.losing(self.final_balance, round(self.initial_balance, 2))

    def in_a_row(self, n: int) -> Sessions:
        """n sessions in a row, each starting again from `initial_balance`:
        the chance that their total of final - initial is above 0, its
        expectation and its 5, 50 and 95 % points."""
        return sessions.in_a_row(self.final_balance, round(self.initial_balance, 2), n)


class Choice(NamedTuple):
    """The chosen candidate of `best_base_unit` and the whole table.

    `base_unit` and `odds` are None when no candidate can place a bet.
    """

    base_unit: Optional[float]
    odds: Optional[Odds]
    table: list

    @property
    def highest_chance(self) -> Optional[Odds]:
        """The candidate with the highest chance; the earlier on ties."""
        return _first_best(self.table, lambda row: -row.goal_probability)

    @property
    def lowest_loss(self) -> Optional[Odds]:
        """The candidate with the smallest expected loss; the earlier on ties."""
        return _first_best(self.table, lambda row: row.expected_loss)


def _first_best(table, key):
    # Only candidates that bet: one that never stakes loses nothing and
    # wins nothing, which is no choice.
    best = None
    for row in table:
        if row.places_bets and (best is None or key(row) < key(best)):
            best = row
    return best


def _warnings(base_unit, initial_balance, goal, max_loss):
    found = []
    for name, value in (("initial_balance", initial_balance), ("goal", goal),
                        ("max_loss", max_loss)):
        if round(value, 2) != value:
            found.append(f"{name} {value!r} is finer than a cent: the session plays "
                         f"{round(value, 2)!r}"
                         + (", so it ends before its first spin"
                            if name == "goal" and round(value, 2) <= 0 else ""))
    # The simulator's own set-up and first spin, in its arithmetic.
    initial_balance, max_loss, goal = (round(initial_balance, 2), round(max_loss, 2),
                                       round(goal, 2))
    stake = round(6 * base_unit, 2)
    if stake > max_loss:
        found.append(f"the first stake (6 x base unit = {stake}) is larger than the loss "
                     f"limit ({max_loss}): no bet is ever placed")
    if max_loss > initial_balance:
        found.append(f"the loss limit ({max_loss}) is larger than the starting balance "
                     f"({initial_balance}): the session may stake more than it holds")
    won = round(round(initial_balance - stake, 2) + 36 * round(stake / 6, 2), 2)
    if stake <= max_loss and goal > 0 and won >= initial_balance + goal:
        found.append(f"a single win reaches the goal: the first spin's win ends the session "
                     f"at {won} (goal {initial_balance + goal})")
    return tuple(found)


def odds(base_unit, initial_balance, goal, max_loss, *, table_limit=None,
         max_states=DEFAULT_MAX_STATES) -> Odds:
    """The exact chances and expectations of one session.

    The amounts are those of ``Varnel.Varnel_Simulator``: the stake per
    number at level 0, the starting balance, the profit target and the loss
    limit (the last two relative to the starting balance). Each must be a
    positive, finite int or float of at most 2**32.

    `table_limit` is the table's limit per number that live play reads from
    the host: a session stops before a spin whose stake per number, rounded
    to cents, is above it. Every figure then follows the limit, and
    `outcomes` gives live play's words for the ends ("Table Limit" is 0
    without a limit).

    Raises ValueError for an amount that is not positive, not finite or too
    large, when the chain has more than `max_states` reachable (balance,
    level) states (DEFAULT_MAX_STATES, 10**7, unless given; at most 2**31),
    and when its cycles are too wide to eliminate in about a second: it
    refuses rather than run for minutes or exhaust memory. TypeError for an
    amount that is not an int or a float.
    """
    amounts = [amount(name, value) for name, value in
               (("base_unit", base_unit), ("initial_balance", initial_balance),
                ("goal", goal), ("max_loss", max_loss))]
    if table_limit is not None:
        table_limit = amount("table_limit", table_limit)
    (*figures, balances, probabilities, stopped_at_limit,
     words, staked) = _core.solve(*amounts, max_states, table_limit)
    return Odds(*amounts, *figures, final_balance=FinalBalances(balances, probabilities),
                spin_percentiles=_SpinPercentiles(amounts, max_states, table_limit),
                warnings=_warnings(*amounts) + payout_warnings(
                    amounts[0], amounts[2], amounts[3], figures[0]),
                table_limit=table_limit, table_limit_probability=stopped_at_limit,
                outcomes=dict(zip(OUTCOMES, words)), expected_staked=staked)


class Level(NamedTuple):
    """One level of the progression as a session with a given base unit
    plays it."""
    #: 1 to 44.
    level: int
    stake: float
    stake_per_number: float
    #: The stakes of this level and every one before it: what a run of
    #: losses from level 1 has laid by the end of this level.
    staked: float
    #: Whether a table limit stops live play before this level: its stake
    #: per number, rounded to cents, is above the limit.
    above_table_limit: bool


def progression(base_unit, table_limit=None) -> list:
    """The stakes of the 44 levels for `base_unit`, as the rules work them
    out: the stake rounded to cents, the stake per number (a sixth of it,
    rounded to cents), and what a losing run has staked by then."""
    base_unit = amount("base_unit", base_unit)
    if table_limit is not None:
        table_limit = amount("table_limit", table_limit)
    levels, staked = [], 0.0
    # The stakes as the compiled model lays them, every level (no bound on
    # what the run has laid).
    for k, (stake, on_each) in enumerate(_core.levels(base_unit, float("inf"))):
        staked = round(staked + stake, 2)
        levels.append(Level(k + 1, stake, on_each, staked,
                            table_limit is not None and on_each > table_limit))
    return levels


def best_base_unit(candidates: Iterable, initial_balance, goal, max_loss, *, by="chance",
                   table_limit=None, max_states=DEFAULT_MAX_STATES) -> Choice:
    """The candidate base unit with the highest exact chance of reaching the goal.

    `by="chance"` follows the strategy's own rule (``Varnel_Optimal_Base_Unit``
    picks the highest chance); `by="loss"` picks the smallest expected loss
    per session instead. Ties go to the earlier candidate, and a candidate
    that can never place a bet is never chosen: when none can, `base_unit`
    and `odds` are None. Returns ``Choice(base_unit, odds, table)`` where
    `table` holds the `Odds` of every candidate in the given order. Raises
    ValueError for no candidates, an unknown `by`, and as `odds` does.
    """
    if by not in ("chance", "loss"):
        raise ValueError(f"by must be 'chance' or 'loss', got {by!r}")
    table = [odds(unit, initial_balance, goal, max_loss, table_limit=table_limit,
                  max_states=max_states) for unit in candidates]
    if not table:
        raise ValueError("no candidate base units given")
    choice = Choice(None, None, table)
    best = choice.highest_chance if by == "chance" else choice.lowest_loss
    return choice if best is None else Choice(best.base_unit, best, table)


def sweep(parameter, values: Iterable, base_unit, initial_balance, goal, max_loss, *,
          table_limit=None, max_states=DEFAULT_MAX_STATES) -> list:
    """The `Odds` of the session for each of `values` in place of `parameter`
    ("goal" or "max_loss"), one solve per value, in the given order."""
    if parameter not in ("goal", "max_loss"):
        raise ValueError(f"only goal or max_loss can be swept, not {parameter!r}")
    amounts = dict(base_unit=base_unit, initial_balance=initial_balance, goal=goal,
                   max_loss=max_loss)
    return [odds(**{**amounts, parameter: value}, table_limit=table_limit,
                 max_states=max_states) for value in values]
