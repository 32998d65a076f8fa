"""Which path a simulated session drew on, for the draw tests and the
children they start: the interpreter's path calls a Python-level `randint`
at every spin, the native one never."""
import random
import sys

import oracle


def interpreter_draws(fn):
    """(result, calls of any Python-level `randint` made while `fn()` runs)."""
    count = 0

    def profile(frame, event, arg):
        nonlocal count
        if event == "call" and frame.f_code.co_name == "randint":
            count += 1

    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, count


def checked_path(simulator, seed, args=(1, 1000, 100, 300)):
    """Plays one session from `seed`, checks its answer and the generator's
    state against the oracle's, and names the path it drew on."""
    random.seed(seed)
    got, calls = interpreter_draws(lambda: simulator(*args))
    state = random.getstate()
    random.seed(seed)
    assert got == oracle.simulator(*args) and state == random.getstate(), (args, seed)
    return "interpreter" if calls else "native"
