"""What the benchmark scripts share: timing runs from a fixed seed, several
contenders side by side in one process, alternating, best of rounds."""
import contextlib
import io
import random
import statistics
import time

ROUNDS = 7
SEED = 2024


class Staged:
    """A contender with work on either side of what is timed: `prepare()`
    after the seed, `run(prepared)` timed, `finish(result)` giving the answer
    (and setting the generator's state)."""

    def __init__(self, prepare, run, finish):
        self.prepare, self.run, self.finish = prepare, run, finish


def timed(fn):
    """(wall time, answer, generator state after) of `fn()` from SEED, with
    printing silenced."""
    random.seed(SEED)
    staged = fn if isinstance(fn, Staged) else Staged(lambda: None, lambda _: fn(), lambda a: a)
    with contextlib.redirect_stdout(io.StringIO()):
        prepared = staged.prepare()
        start = time.perf_counter()
        result = staged.run(prepared)
        elapsed = time.perf_counter() - start
        answer = staged.finish(result)
    return elapsed, answer, random.getstate()


class Runs:
    """Each contender's wall times over the rounds, with its answer and
    state (taken from the last round)."""

    def __init__(self, times, answer, state):
        self.times, self.answer, self.state = times, answer, state

    @property
    def best(self):
        return min(self.times)


def round_order(names, r):
    """The order of round `r`: `names` shuffled by a private generator seeded
    by the round, leaving the global one alone."""
    order = list(names)
    random.Random(SEED + r).shuffle(order)
    return order


def alternate(contenders, rounds=ROUNDS):
    """Runs every contender {name: fn} once per round, in turn, and returns
    {name: Runs}. The order is shuffled each round (from a private generator
    seeded by the round), so that none always follows the same one: what ran
    just before leaves the processor colder or warmer, and a long run of
    interpreted code slows the next contender for a while. A rotation would
    keep the cyclic order, and with it each one's predecessor."""
    names = list(contenders)
    times = {name: [] for name in names}
    last = {}
    for r in range(rounds):
        for name in round_order(names, r):
            elapsed, answer, state = timed(contenders[name])
            times[name].append(elapsed)
            last[name] = (answer, state)
    return {name: Runs(times[name], *last[name]) for name in names}


def per_spin(seconds, spins):
    """ns per spin as the tables print it; work whose sessions end before
    their first spin (the first stake already beyond the loss limit) has
    none to divide by."""
    return f"{seconds * 1e9 / spins:.1f}" if spins else "no spins"


def ratio(slow, fast):
    """slow / fast as the best of each, with the spread: the lowest and
    highest of the per-round ratios."""
    per_round = [s / f for s, f in zip(slow.times, fast.times)]
    return slow.best / fast.best, min(per_round), max(per_round)


def show(r):
    best, low, high = r
    return f"{best:.2f}x ({low:.2f}-{high:.2f})"


def median(runs):
    return statistics.median(runs.times)


def spins_of(fn):
    """Spins `fn()` plays from SEED: the plain-Python oracle's calls of
    random.randint."""
    count = 0
    stock = random.randint

    def counting(a, b):
        nonlocal count
        count += 1
        return stock(a, b)

    random.randint = counting
    try:
        random.seed(SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            fn()
    finally:
        random.randint = stock
    return count
