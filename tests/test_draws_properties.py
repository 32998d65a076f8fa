"""Property tests: the native draw path, the interpreter's path and the
plain-Python rules give the same answers, result types and generator state,
for any amounts and seeds."""
import random

import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

import oracle  # noqa: E402
import Varnel  # noqa: E402


def played(fn, seed):
    random.seed(seed)
    answer = fn()
    return answer, type(answer), random.getstate()


# Goal and loss limit as multiples of the base unit: whole, two and three
# decimals (ties such as 0.125 and 2.675 among them), and now and then zero,
# negative or just short of the first stake (6 units), where no spin is
# played. Kept within a few hundred stakes so sessions stay short.
def multiples(low, high, edges):
    return st.one_of(
        st.integers(low, high),
        st.integers(low * 100, high * 100).map(lambda n: n / 100),
        st.integers(low * 1000, high * 1000).map(lambda n: n / 1000),
        st.sampled_from(edges),
    )


goal_multiples = multiples(1, 300, [0, -0.0, -3, 0.125, 2.675, 1.005])
loss_multiples = multiples(6, 600, [0, -1, 5.999, 6, 6.125])
base_units = st.one_of(
    st.integers(0, 50),
    st.integers(1, 5000).map(lambda n: n / 100),
    st.integers(1, 5000).map(lambda n: n / 1000),
    st.sampled_from([0.125, 0.005, 0.015, 1e-4, 1e-9, 2.5, 1e6, 1e12, 2**31, 2**40,
                     -1, -0.5]),
)
balances = st.one_of(
    st.integers(-10**6, 10**9),
    st.integers(-10**7, 10**9).map(lambda n: n / 100),
    st.floats(min_value=-1e15, max_value=1e15, allow_nan=False),
    st.sampled_from([0, 2**32, 2**32 + 1, 2**53 + 1, 1e13, 1e15, 1e-7]),
)


@st.composite
def sessions(draw):
    base = draw(base_units)
    goal = base * draw(goal_multiples)
    max_loss = base * draw(loss_multiples)
    initial = draw(balances)
    if draw(st.booleans()):  # the balance in the same range as the stakes
        initial = base * draw(loss_multiples) + draw(st.integers(0, 1000))
    return base, initial, goal, max_loss


seeds = st.integers(0, 2**32 - 1)


@st.composite
def batch_sessions(draw):
    # Stakes of at least a few cents: a thousand sessions stay quick on the
    # interpreter's path too.
    base = draw(st.one_of(st.integers(1, 20), st.integers(10, 2000).map(lambda n: n / 100),
                          st.sampled_from([0.125, 2.675, 2**40, 1e12])))
    initial = draw(balances)
    goal = base * draw(multiples(1, 50, [0, 0.125]))
    return base, initial, goal, base * draw(multiples(6, 100, [6, 5.999]))


@settings(max_examples=300, deadline=None)
@given(args=sessions(), seed=seeds)
def test_single_sessions_agree(args, seed):
    fast = played(lambda: Varnel.Varnel_Simulator(*args), seed)
    with oracle.interpreter_draws(Varnel):
        slow = played(lambda: Varnel.Varnel_Simulator(*args), seed)
    assert fast == slow
    assert fast == played(lambda: oracle.simulator(*args), seed)


@settings(max_examples=25, deadline=None)
@given(args=batch_sessions(), seed=seeds)
def test_batches_agree(args, seed):
    fast = played(lambda: Varnel.Varnel_Percentage(*args, "u", True), seed)
    with oracle.interpreter_draws(Varnel):
        slow = played(lambda: Varnel.Varnel_Percentage(*args, "u", True), seed)
    assert fast == slow
    assert fast == played(lambda: oracle.percentage(*args, "u", True), seed)


@settings(max_examples=40, deadline=None)
@given(args=sessions(), seed=seeds, count=st.integers(1, 30))
def test_runs_of_sessions_agree(args, seed, count):
    # Sessions back to back: each starts where the last left the generator.
    fast = played(lambda: [Varnel.Varnel_Simulator(*args) for _ in range(count)], seed)
    with oracle.interpreter_draws(Varnel):
        slow = played(lambda: [Varnel.Varnel_Simulator(*args) for _ in range(count)], seed)
    assert fast == slow
    assert fast == played(lambda: [oracle.simulator(*args) for _ in range(count)], seed)
