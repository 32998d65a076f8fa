"""ceil_to_nearest_13: rounding up to a step, result types, and errors that
stay the interpreter's own."""
import random
import traceback
import types
from decimal import Decimal
from fractions import Fraction

import pytest

import oracle
import Varnel

ceil = Varnel.ceil_to_nearest_13


@pytest.mark.parametrize("value, precision, expected", [
    (7, 5, 10),
    (10, 5, 10),
    (14, 13, 26),
    (0, 5, 0),
    (-7, 5, -5),
    (7, -5, 5),
    (7, 5.0, 10.0),
    (7.0, 5, 10),
    (0.37, 0.1, 0.4),
    (12.345, 0.01, 12.35),
    (0.07, 0.01, 0.08),       # the quotient lands a little above 7
    (2.674, 0.001, 2.67),     # below the value, from the final rounding
    (True, 2, 2),
    (3, True, 3),
    (10**30 + 1, 10**29, 10**30),   # true division: the quotient is the float 10.0
    (Fraction(7, 3), Fraction(1, 2), Fraction(5, 2)),
    (Decimal("12.345"), Decimal("0.01"), Decimal("12.35")),
    (0.001, -0.01, -0.0),
])
def test_rounds_up_to_a_whole_step(value, precision, expected):
    got = ceil(value, precision)
    want = oracle.ceil_to_nearest_13(value, precision)
    assert (got, type(got)) == (expected, type(expected)) == (want, type(want))
    assert repr(got) == repr(want)  # sign of zero, Decimal exponent


def test_agrees_with_the_oracle_on_many_floats():
    rng = random.Random(1)
    steps = [0.01, 0.05, 0.1, 0.25, 0.001, 0.005, 1 / 3, 13.0, 0.125, 1e-4]
    for _ in range(20000):
        value = rng.choice([rng.uniform(-1e3, 1e3), rng.uniform(0, 1e14),
                            rng.randint(-10**6, 10**6) / 1000, rng.randint(0, 800) / 8])
        precision = rng.choice(steps) * rng.choice([1, -1, 10, 100])
        got, want = ceil(value, precision), oracle.ceil_to_nearest_13(value, precision)
        assert repr(got) == repr(want), (value, precision)


# Floats whose product with 100 rounds to exactly a half: only the product's
# exact rounding error (below, at or above zero) tells which way round(x, 2)
# goes. A step equal to the value makes the quotient 1, so the call is
# round(x, 2) of x itself.
@pytest.mark.parametrize("x, error_sign", [
    (0.005, 1), (0.015, -1), (0.125, 0), (0.375, 0), (1.045, -1), (1.135, 1), (2.675, -1),
    (1000.005, -1), (1000.065, 1), (1000000.005, 1), (1000000.065, -1), (1234567.125, 0),
    (1000000000.065, 1), (12345678901.235, 1), (100000000000.015, -1),
    (9000000000000.016, 1), (9000000000000.045, -1), (9000000000000.125, 0),
])
def test_rounds_a_product_tie_by_its_exact_error(x, error_sign):
    product = x * 100
    assert product % 1 == 0.5
    error = Fraction(x) * 100 - Fraction(product)
    assert (error > 0) - (error < 0) == error_sign
    for value in (x, -x):
        exact = round(Fraction(value) * 100)  # half-even
        want = exact / 100
        assert want == round(value, 2)
        got = ceil(value, value)
        assert repr(got) == repr(want), value


@pytest.mark.parametrize("precision", [0, 0.0, -0.0, False, Fraction(0), Decimal("-0")])
def test_zero_precision_is_refused_before_anything_else(monkeypatch, precision):
    # Neither the value nor math is touched.
    monkeypatch.delattr(Varnel, "math")
    with pytest.raises(ValueError) as e:
        ceil(object(), precision)
    assert type(e.value) is ValueError and e.value.args == ("Precision must be non-zero.",)
    names = [f.name for f in traceback.extract_tb(e.tb) if f.filename.startswith("Varnel.")]
    assert names == ["Varnel.ceil_to_nearest_13"]


@pytest.mark.parametrize("value, precision", [
    ("7", 5),
    (7, "5"),
    (None, 5),
    (float("inf"), 5),
    (1e308, 1e-308),          # the quotient overflows to infinity
    (float("nan"), 5),
    (5, float("nan")),
    (1, 0.0000001j),
])
def test_arithmetic_errors_are_the_interpreters(value, precision):
    with pytest.raises(Exception) as want:
        oracle.ceil_to_nearest_13(value, precision)
    with pytest.raises(Exception) as got:
        ceil(value, precision)
    assert type(got.value) is type(want.value)
    assert str(got.value) == str(want.value)
    names = [f.name for f in traceback.extract_tb(got.tb) if f.filename.startswith("Varnel.")]
    assert names == ["Varnel.ceil_to_nearest_13"]


def test_math_is_looked_up_at_every_call(monkeypatch):
    quotients = []
    monkeypatch.setattr(Varnel, "math", types.SimpleNamespace(
        ceil=lambda q: quotients.append(q) or 4))
    assert ceil(value=9, precision=0.5) == 2.0
    assert quotients == [18.0]
    monkeypatch.delattr(Varnel, "math")
    with pytest.raises(NameError, match=r"^name 'math' is not defined$"):
        ceil(9, 0.5)
