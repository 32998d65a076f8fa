"""What the benchmark scripts share: timing a run from a fixed seed."""
import contextlib
import io
import random
import time

REPEATS = 5
SEED = 2024


def best_of(fn, repeats=REPEATS):
    """Best wall time of `fn()` over `repeats` runs, each from SEED, with its
    answer and the generator state after it (printing silenced)."""
    best = float("inf")
    answer = state = None
    for _ in range(repeats):
        random.seed(SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            answer = fn()
            elapsed = time.perf_counter() - start
        state = random.getstate()
        best = min(best, elapsed)
    return best, answer, state
