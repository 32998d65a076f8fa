"""Times the yardstick of varnel_odds beside the strategy's own exact odds.

For each question, compare() and odds() run alternately in one process,
best of rounds; printed: both times, the ratio compare / odds and the
spread (worst / best) of each. Then the best scheme alone by the width of
its window in chips, in processor time, with its growth; given the path of
another build's `_core` module (e.g. one of main), that build's best scheme
runs alternately beside it in the same process, its answers compared. Then
sessions in a row by their count. Not a test: nothing fails on speed.

    python bench/bench_yardstick.py [path/to/other/_core.so]
"""
import importlib.util
import math
import sys
import time

from varnel_odds import _core, compare, odds

ROUNDS = 7
QUESTIONS = [(1, 1000, 100, 300), (1, 1000, 100, 500), (0.5, 1000, 100, 500),
             (0.1, 1000, 100, 300)]  # the last: a window of 4000 chips


WINDOWS = (500, 1000, 2000, 4000, 5000)


def timed(fn, clock=time.perf_counter):
    start = clock()
    fn()
    return clock() - start


def side_by_side(*fns, clock=time.perf_counter):
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for kept, fn in zip(times, fns):
            kept.append(timed(fn, clock))
    return [(min(t), max(t) / min(t)) for t in times]


def load_other(path):
    # Another build of the same extension, under a name of its own.
    spec = importlib.util.spec_from_file_location("other._core", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def growth(times):
    """The exponent of a power law fitted to (window, time), least squares
    in logarithms."""
    xs = [math.log(w) for w in WINDOWS]
    ys = [math.log(t) for t in times]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    return (sum((x - mx) * (y - my) for x, y in zip(xs, ys))
            / sum((x - mx) ** 2 for x in xs))


def best_alone(other):
    # Processor time of the calling thread: the solver runs on it, and other
    # jobs of a loaded machine do not stretch it.
    print(f"the best scheme alone, by window (chips from the floor to the goal), "
          f"processor ms, best of {ROUNDS}")
    cores = [_core] + ([other] if other else [])
    header = f"  {'window':>6} {'this ms':>9} {'spread':>6}"
    if other:
        header += f" {'other ms':>9} {'spread':>6} {'other/this':>10}  answers"
    print(header)
    kept = [[] for _ in cores]
    for window in WINDOWS:
        start = 3 * window // 4
        fns = [lambda c=c: c.best(window, start) for c in cores]
        measured = side_by_side(*fns, clock=time.thread_time)
        line = f"  {window:>6}"
        for (t, spread), times in zip(measured, kept):
            times.append(t)
            line += f" {1000 * t:9.2f} {spread:6.2f}"
        if other:
            mine, theirs = _core.best(window, start), other.best(window, start)
            same = (mine[1:4] == theirs[1:4] and abs(mine[0] - theirs[0]) <= 1e-12)
            line += f" {measured[1][0] / measured[0][0]:10.2f}  {'same' if same else 'DIFFER'}"
        print(line)
    names = ["this"] + (["other"] if other else [])
    print("  growth: " + ", ".join(f"{name} W^{growth(times):.2f}"
                                   for name, times in zip(names, kept)))


def main():
    print(f"compare() against odds(), best of {ROUNDS} alternating rounds")
    print(f"  {'question':<24} {'compare ms':>11} {'odds ms':>9} {'ratio':>7} {'spread':>13}")
    for args in QUESTIONS:
        (c, cs), (o, os_) = side_by_side(lambda: compare(*args), lambda: odds(*args))
        print(f"  {str(args):<24} {1000 * c:11.2f} {1000 * o:9.2f} {c / o:7.2f} "
              f"{cs:6.2f} {os_:6.2f}")
    best_alone(load_other(sys.argv[1]) if len(sys.argv) > 1 else None)
    print("sessions in a row")
    result = odds(0.1, 1000, 100, 300)
    result.in_a_row(1)  # numpy loaded once, outside the timing
    for n in (10, 100, 1000):
        [(t, spread)] = side_by_side(lambda: result.in_a_row(n))
        print(f"  {n:>6} sessions {1000 * t:9.2f} ms  spread {spread:.2f}")


if __name__ == "__main__":
    main()
