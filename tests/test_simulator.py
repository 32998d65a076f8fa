"""Varnel_Simulator against the plain-Python oracle, draw for draw."""
import random

import pytest

import oracle
import Varnel

ARGUMENT_SETS = [
    (1, 1000, 100, 300),
    (1, 100, 10, 6),
    (0.1, 50, 5, 20),
    (0.125, 80.555, 12.345, 40.004),
    (2, 500.5, 250, 1000),
    (1, 1000, 0, 300),        # goal 0: no spin
    (1, 1000, -5, 300),       # negative goal
    (1, 1000, 100, 5),        # max_loss below the first stake
    (0, 100, 10, 0),          # zero stakes: 44 losses end it
    (0.01, 10**6, 10**5, 10**6),
    (3, 10**12, 10**6, 10**12),
    (1.5, 1e6, 2e5, 5e5),
    (True, 100, 10, 50),
    (1, float("nan"), 10, 5),  # NaN amounts reach neither bound
    (1, 100, float("nan"), 5),
    (1, 100, 10, float("nan")),
    (1, 100, float("inf"), 50),
]


@pytest.mark.parametrize("args", ARGUMENT_SETS)
def test_matches_oracle_and_consumes_the_same_draws(args):
    for seed in range(40):
        random.seed(seed)
        got = Varnel.Varnel_Simulator(*args)
        state_after = random.getstate()
        random.seed(seed)
        want = oracle.simulator(*args)
        assert got == want, (args, seed)
        assert state_after == random.getstate(), (args, seed)
