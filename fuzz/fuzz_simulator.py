"""Coverage-guided fuzzing of Varnel_Simulator's arguments: ints small and
huge, floats with NaN and infinities, bools and fractions in any of the four
places. Answer, exception and the draws consumed must be the plain-Python
rules' (tests/oracle.py).

    python fuzz/fuzz_simulator.py fuzz/corpus/simulator -max_total_time=60
"""
import os
import random
import sys
from fractions import Fraction

import atheris

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "sandbox"))

# The C++ is not instrumented (that needs clang); coverage comes from the
# plain-Python rules, whose branches are the module's.
with atheris.instrument_imports():
    import oracle  # noqa: E402

import Varnel  # noqa: E402


@atheris.instrument_func
def amount(fdp):
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind == 0:
        return fdp.ConsumeIntInRange(-2**40, 2**40)
    if kind == 1:
        return fdp.ConsumeInt(fdp.ConsumeIntInRange(1, 16))  # up to 2**128
    if kind == 2:
        return fdp.ConsumeRegularFloat()
    if kind == 3:
        return fdp.ConsumeFloat()  # NaN and infinities too
    if kind == 4:
        return fdp.ConsumeBool()
    if kind == 5:
        return Fraction(fdp.ConsumeIntInRange(-10**6, 10**6), fdp.ConsumeIntInRange(1, 1000))
    return round(fdp.ConsumeFloatInRange(-1e4, 1e4), fdp.ConsumeIntInRange(0, 4))


def ending(play, args, seed):
    random.seed(seed)
    try:
        result = ("returned", play(*args))
    except Exception as exc:  # noqa: BLE001 - compared between the two sides
        result = ("raised", type(exc), str(exc))
    return result, random.getstate()


@atheris.instrument_func
def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    args = tuple(amount(fdp) for _ in range(4))
    seed = fdp.ConsumeIntInRange(0, 2**16)
    # Sessions that could run for very long (tiny stakes, huge goals) are
    # not what this looks for.
    base, balance, goal, loss = args
    try:
        if abs(goal) > 1e6 * max(abs(base), 0.01) or abs(loss) > 1e9 * max(abs(base), 0.01):
            return
    except (TypeError, ValueError, OverflowError):
        pass
    got = ending(Varnel.Varnel_Simulator, args, seed)
    want = ending(oracle.simulator, args, seed)
    assert got == want, (args, seed, got[0], want[0])


if __name__ == "__main__":
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()
