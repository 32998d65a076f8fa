"""Which path a simulated session drew on, for the draw tests and the
children they start: the interpreter's path calls a Python-level `randint`
at every spin, the native one never."""
import importlib.util
import random
import sys

import oracle

# Test builds hold the test-only modules and Varnel's report of its batches.
TEST_HOOKS = importlib.util.find_spec("_watch_probe") is not None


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


_batch_log = None


def _hear_batches(event, args):
    if event == "Varnel.batch" and _batch_log is not None:
        _batch_log.append(args)


class batches:
    """Collects, while in the `with` block, the test builds' report of each
    Varnel_Percentage batch: (sessions played natively, sessions in all).
    One audit hook for the whole process, as hooks cannot be taken away."""

    _hooked = False

    def __enter__(self):
        global _batch_log
        if not batches._hooked:
            sys.addaudithook(_hear_batches)
            batches._hooked = True
        self.reports = _batch_log = []
        return self.reports

    def __exit__(self, *exc):
        global _batch_log
        _batch_log = None
