"""Figures read off the final-balance distribution of one session: the
losing side, and the total of many sessions in a row.

Both work on any sequence of (balance, probability) pairs.
"""
from __future__ import annotations

import math
from typing import NamedTuple, Optional

#: The points of the total given by `in_a_row`, in percent.
TOTAL_PERCENTILES = (5, 50, 95)
#: The most points of the total's distribution computed exactly; beyond it
#: the totals are grouped on a coarser grid (and `exact` is False).
MAX_TOTAL_POINTS = 1 << 20
#: The chance that may lie beyond the totals computed.
TAIL = 1e-18


class Losing(NamedTuple):
    """The sessions that end below their starting balance."""
    chance: float
    #: The mean final balance of those sessions; None when there are none.
    mean_final: Optional[float]
    #: The lowest final balance any session reaches; None when none loses.
    lowest_final: Optional[float]


class Sessions(NamedTuple):
    """n sessions in a row, each from the same starting balance."""
    n: int
    #: P(the total of final - initial over the n sessions is above 0).
    ahead: float
    expected_total: float
    #: {percent: total}: the least total at or below which that share of
    #: the n-session totals lies.
    percentiles: dict
    #: The totals (ascending) and their chances, as numpy arrays.
    totals: object
    chances: object
    #: The spacing of the totals: every total is a multiple of it.
    step: float
    #: False when the totals were grouped on a coarser grid than the
    #: sessions' own (more than MAX_TOTAL_POINTS of them).
    exact: bool


def losing(final_balance, initial_balance) -> Losing:
    chance = 0.0
    weighted = 0.0
    lowest = None
    for balance, p in final_balance:
        if balance < initial_balance and p > 0:
            chance += p
            weighted += p * balance
            lowest = balance if lowest is None else min(lowest, balance)
    if lowest is None:
        return Losing(0.0, None, None)
    return Losing(chance, weighted / chance, lowest)


def _fast_length(size):
    # The least length of at least `size` with no prime factor above 5,
    # which the Fourier transform takes fastest.
    best = 1 << (size - 1).bit_length()
    five = 1
    while five < best:
        three = five
        while three < best:
            length = three
            while length < size:
                length *= 2
            best = min(best, length)
            three *= 3
        five *= 5
    return best


def in_a_row(final_balance, initial_balance, n) -> Sessions:
    """The total of n independent sessions: the n-fold convolution of one
    session's distribution of final - initial, on the lattice of cents its
    results share, by one Fourier transform.

    The transform is cyclic: totals farther from the mean than its length
    allows would fold back onto others. It is made long enough that what
    lies beyond holds less than TAIL of the chance (Hoeffding's bound for a
    sum of n bounded results), so the fold changes nothing a float shows."""
    import numpy as np

    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"n must be an int, not {type(n).__name__}")
    if not 1 <= n <= 100_000:
        raise ValueError(f"n must be from 1 to 100000, got {n}")
    if hasattr(final_balance, "balances"):  # FinalBalances: its columns as they are
        pairs = np.column_stack([np.asarray(final_balance.balances, dtype=float),
                                 np.asarray(final_balance.probabilities, dtype=float)])
    else:
        pairs = np.array(list(final_balance), dtype=float).reshape(-1, 2)
    keep = pairs[:, 1] > 0
    cents = np.rint((pairs[keep, 0] - initial_balance) * 100).astype(np.int64)
    chances = pairs[keep, 1]
    low = int(cents.min())
    grid = int(np.gcd.reduce(cents - low)) or 1

    def reach(grid):
        # Totals from the mean, in points of `grid`, beyond which less than
        # TAIL of the chance lies; the whole range when that is narrower.
        span = int(cents.max() - low) / grid
        return min(n * span, math.ceil(span * math.sqrt(n * math.log(2 / TAIL) / 2)) + 1)

    exact = 2 * reach(grid) + 1 <= MAX_TOTAL_POINTS
    if exact:
        one = np.bincount((cents - low) // grid, weights=chances)
    else:
        # A coarser grid: each result's chance is split between the two
        # points around it so that the mean stays exact. The totals kept
        # run one point past the reach on each side, and the reach rounds
        # up: the grid grows until those fit too.
        times = math.ceil((2 * reach(grid) + 1) / MAX_TOTAL_POINTS)
        while 2 * (int(reach(grid * times)) + 1) + 1 > MAX_TOTAL_POINTS:
            times += 1
        grid *= times
        place = (cents - low) / grid
        below = np.floor(place).astype(np.int64)
        part = place - below
        one = (np.bincount(below, weights=chances * (1 - part), minlength=below.max() + 2)
               + np.bincount(below + 1, weights=chances * part, minlength=below.max() + 2))
        one = one[:int(np.nonzero(one)[0].max()) + 1]
    size = n * (len(one) - 1) + 1          # totals n * low + grid * k, k < size
    mean = float(np.dot(np.arange(len(one)), one)) * n
    half = int(reach(grid)) + 1
    first = max(0, int(mean) - half)
    last = min(size - 1, int(mean) + half)
    length = _fast_length(max(last - first + 1, len(one)))
    cyclic = np.fft.irfft(np.fft.rfft(one, length) ** n, length)
    k = np.arange(first, last + 1, dtype=np.int64)
    total = cyclic[k % length]
    np.clip(total, 0.0, None, out=total)
    total /= total.sum()
    whole = n * low + grid * k  # in cents
    values = whole / 100
    cumulative = np.cumsum(total)
    percentiles = {q: float(values[min(len(k) - 1, int(np.searchsorted(cumulative,
                                                                       q / 100 - 1e-10)))])
                   for q in TOTAL_PERCENTILES}
    mean = math.fsum(((pairs[:, 0] - initial_balance) * pairs[:, 1]).tolist())
    return Sessions(n=n, ahead=float(total[whole > 0].sum()), expected_total=n * mean,
                    percentiles=percentiles, totals=values, chances=total, step=grid / 100,
                    exact=exact)
