"""Times the yardstick of varnel_odds beside the strategy's own exact odds.

For each question, compare() and odds() run alternately in one process,
best of rounds; printed: both times, the ratio compare / odds and the
spread (worst / best) of each. Then the best scheme alone by the width of
its window in chips, and sessions in a row by their count. Not a test:
nothing fails on speed.
"""
import time

from varnel_odds import _core, compare, odds

ROUNDS = 7
QUESTIONS = [(1, 1000, 100, 300), (1, 1000, 100, 500), (0.5, 1000, 100, 500),
             (0.1, 1000, 100, 300)]  # the last: a window of 4000 chips


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def side_by_side(*fns):
    times = [[] for _ in fns]
    for _ in range(ROUNDS):
        for kept, fn in zip(times, fns):
            kept.append(timed(fn))
    return [(min(t), max(t) / min(t)) for t in times]


def main():
    print(f"compare() against odds(), best of {ROUNDS} alternating rounds")
    print(f"  {'question':<24} {'compare ms':>11} {'odds ms':>9} {'ratio':>7} {'spread':>13}")
    for args in QUESTIONS:
        (c, cs), (o, os_) = side_by_side(lambda: compare(*args), lambda: odds(*args))
        print(f"  {str(args):<24} {1000 * c:11.2f} {1000 * o:9.2f} {c / o:7.2f} "
              f"{cs:6.2f} {os_:6.2f}")
    print("the best scheme alone, by window (chips from the floor to the goal)")
    for window in (400, 1000, 2000, 4000, 5000):
        [(t, spread)] = side_by_side(lambda: _core.best(window, 3 * window // 4))
        print(f"  {window:>6} chips {1000 * t:9.2f} ms  spread {spread:.2f}")
    print("sessions in a row")
    result = odds(0.1, 1000, 100, 300)
    result.in_a_row(1)  # numpy loaded once, outside the timing
    for n in (10, 100, 1000):
        [(t, spread)] = side_by_side(lambda: result.in_a_row(n))
        print(f"  {n:>6} sessions {1000 * t:9.2f} ms  spread {spread:.2f}")


if __name__ == "__main__":
    main()
