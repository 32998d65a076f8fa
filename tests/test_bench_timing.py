"""The benchmarks' shared timing helper: the order the contenders run in,
and the per-spin cell of work that plays no spin."""
import os
import random
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))

import timing  # noqa: E402

# The contenders of bench_sessions.py, in its order.
CONTENDERS = ["oracle", "generic", "module", "scalar", "blocks", "floor"]


def test_every_contender_runs_once_a_round_and_not_always_after_the_same_one():
    state = random.getstate()
    ran = []
    runs = timing.alternate({name: (lambda name=name: ran.append(name)) for name in CONTENDERS})
    # Each run starts from the benchmark's seed: the tests after go on from
    # where they were.
    random.setstate(state)
    rounds = [ran[i:i + len(CONTENDERS)] for i in range(0, len(ran), len(CONTENDERS))]
    assert len(rounds) == timing.ROUNDS
    assert all(sorted(order) == sorted(CONTENDERS) for order in rounds)
    assert all(len(runs[name].times) == timing.ROUNDS for name in CONTENDERS)
    # What runs just before slows or speeds the next one: a contender that
    # always followed the same one (a rotation of one order) would carry
    # that into every round.
    before = {name: {order[i - 1] for order in rounds for i in range(1, len(order))
                     if order[i] == name} for name in CONTENDERS}
    assert all(len(previous) >= 2 for previous in before.values()), before


@pytest.mark.parametrize("seconds, spins, cell", [
    (2e-6, 4, "500.0"),
    (1.5e-4, 30580, "4.9"),
    # Sessions whose first stake is already beyond the loss limit.
    (1.15e-4, 0, "no spins"),
])
def test_per_spin_cell(seconds, spins, cell):
    assert timing.per_spin(seconds, spins) == cell
