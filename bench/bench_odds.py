"""Times the exact odds of varnel_odds.

First the three figures the solver is held to: the hard case (base unit
0.123 over a window of 10**5 base units, 2.75 * 10**7 states) in a fresh
interpreter, with the peak memory of that whole process; a sweep of 100
goals; and one session over a 10**4-unit window with its spin percentiles.
Then, beside the estimate it replaces, one exact solve against one
Varnel_Percentage call (1000 simulated sessions) for the same arguments,
timed alternately in the same process, and the ratio estimate / exact
(above 1: the exact answer is faster). Then the cost by size, each solved
in a fresh interpreter, sweeps against the estimates, and how the spin
percentiles grow with the states. Every time is the
best of several rounds, with the spread (worst over best) beside it. Not a
test: nothing fails on speed.
"""
import contextlib
import io
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sandbox"))

import Varnel  # noqa: E402
from varnel_odds import _core, odds, sweep  # noqa: E402

ROUNDS = 7
PLANNING = [(0.1, 1000, 100, 500), (1, 1000, 100, 500), (5, 1000, 100, 500),
            (0.25, 120.5, 30, 60), (3, 1000, 100, 500)]
# (base unit, units of window): the window is split evenly between goal and
# loss limit, with a starting balance to cover it.
SIZES = [(1, 10**3), (1, 10**4), (1, 10**5), (0.01, 10**5), (0.37, 10**5), (2.5, 10**5),
         (0.015, 10**5), (0.005, 10**5),  # wins that pay back less: cycles
         (0.123, 10**3), (0.123, 10**4), (0.123, 10**5), (0.123, 10**6)]
HARD = (0.123, 10**5)

# The solve's time and the peak memory of the whole process (Linux /proc;
# 0 elsewhere), and the peak above what the process held before the solve.
CHILD = """
import sys, time
from varnel_odds import odds

def status(field):
    try:
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))
    except (OSError, StopIteration):
        return 0

args = [eval(a) for a in sys.argv[1:]]
odds(1, 10, 1, 1)
before = status("VmRSS")
start = time.perf_counter()
result = odds(*args, max_states=10**9)
elapsed = time.perf_counter() - start
peak = status("VmHWM")
print(elapsed, peak / 1024, max(0, peak - before) / 1024, result.states, result.percent)
"""


def rounds(*fns, count=ROUNDS):
    """Each function's times over `count` rounds, the functions taking turns
    within a round so that a busy moment of the machine falls on all."""
    times = [[] for _ in fns]
    with contextlib.redirect_stdout(io.StringIO()):
        for _ in range(count):
            for fn, seen in zip(fns, times):
                start = time.perf_counter()
                fn()
                seen.append(time.perf_counter() - start)
    return [(min(seen), max(seen) / min(seen)) for seen in times]


def window(base_unit, units):
    half = round(base_unit * units / 2, 2)
    return (base_unit, round(2 * half, 2), half, half)


def child(args, count=1):
    runs = []
    for _ in range(count):
        proc = subprocess.run([sys.executable, "-c", CHILD, *map(repr, args)],
                              capture_output=True, text=True, check=True)
        elapsed, peak, above, states, percent = proc.stdout.split()
        runs.append((float(elapsed), float(peak), float(above), int(states), float(percent)))
    return runs


def targets():
    print(f"{'the figures held to':<58} {'best':>10} {'spread':>7}  goal")
    runs = child(window(*HARD), count=3)
    times = [run[0] for run in runs]
    print(f"{'hard case ' + str(window(*HARD)) + ', s':<58} {min(times):10.3f} "
          f"{max(times) / min(times):7.2f}  < 0.25")
    print(f"{'  peak memory of the whole process, MB':<58} {min(r[1] for r in runs):10.1f} "
          f"{'':>7}  < 64   ({runs[0][3]} states)")
    goals = [5 * i for i in range(1, 101)]
    (swept, spread), = rounds(lambda: sweep("goal", goals, 0.5, 1000, 100, 500))
    print(f"{'sweep(goal, [5, 10, ..., 500], 0.5, 1000, 100, 500), ms':<58} {1e3 * swept:10.2f} "
          f"{spread:7.2f}  < 10")
    (lengths, spread), = rounds(lambda: dict(odds(1, 10000, 5000, 5000).spin_percentiles))
    print(f"{'odds(1, 10000, 5000, 5000) with spin percentiles, ms':<58} "
          f"{1e3 * lengths:10.2f} {spread:7.2f}  < 20 (aim 10)")


def planning():
    print(f"\n{'arguments':<28} {'exact s':>9} {'spread':>7} {'estimate s':>11} {'spread':>7} "
          f"{'ratio':>7} {'exact %':>8} {'estimate %':>10}")
    for args in PLANNING:
        (exact, exact_spread), (estimate, estimate_spread) = rounds(
            lambda: odds(*args), lambda: Varnel.Varnel_Percentage(*args, "bench", True),
            count=3)
        with contextlib.redirect_stdout(io.StringIO()):
            shown = Varnel.Varnel_Percentage(*args, "bench", True)
        print(f"{str(args):<28} {exact:9.5f} {exact_spread:7.2f} {estimate:11.4f} "
              f"{estimate_spread:7.2f} {estimate / exact:7.0f} {odds(*args).percent:8.2f} "
              f"{shown:10.1f}")


def sizes():
    print(f"\n{'base unit':>9} {'window units':>12} {'states':>11} {'seconds':>8} "
          f"{'peak MB':>8} {'of it new':>9} {'goal %':>8}")
    for base_unit, units in SIZES:
        (elapsed, peak, above, states, percent), = child(window(base_unit, units))
        print(f"{base_unit:>9} {units:>12} {states:>11} {elapsed:8.3f} {peak:8.1f} "
              f"{above:9.1f} {percent:8.2f}")


# Windows (units of base unit 1) for the growth of the spin percentiles: the
# last is past the work the walk takes on, where they come back as None.
LENGTH_WINDOWS = [2500, 5000, 10000, 14000, 20000, 40000]


def spin_growth():
    """The spin percentiles' own cost (the solve's subtracted) by states, and
    its growth from the size before as an exponent of the states."""
    print(f"\n{'spin percentiles of window':<28} {'states':>9} {'spins':>7} {'ms':>9} "
          f"{'spread':>7} {'growth':>7}  percentiles")
    before = None
    for units in LENGTH_WINDOWS:
        args = window(1, units)
        (walk, spread), (solve, _) = rounds(lambda: _core.spin_lengths(*args, 10**9),
                                            lambda: _core.solve(*args, 10**9), count=3)
        solved, lengths = _core.solve(*args, 10**9), _core.spin_lengths(*args, 10**9)
        states, cost = solved[6], max(walk - solve, 1e-9)
        walked = None not in lengths
        growth = (f"{math.log(cost / before[1]) / math.log(states / before[0]):7.2f}"
                  if before and walked else f"{'':>7}")
        print(f"{str(args):<28} {states:9} {solved[3]:7.0f} {1e3 * cost:9.2f} {spread:7.2f} "
              f"{growth}  {lengths}")
        before = (states, cost)


SWEEPS = [("goal", (1, 1000, 100, 500), [5 * i for i in range(1, 101)]),
          ("max_loss", (1, 1000, 100, 500), [10 * i for i in range(1, 101)]),
          ("goal", (0.5, 1000, 100, 500), [5 * i for i in range(1, 101)])]


def sweeps():
    print(f"\n{'sweep of 100 points':<36} {'exact s':>9} {'spread':>7} {'10 estimates s':>15} "
          f"{'spread':>7} {'ratio':>7}")
    for name, args, values in SWEEPS:
        position = 2 if name == "goal" else 3

        def estimates():
            for value in values[::10]:  # a tenth of them, scaled up below
                point = list(args)
                point[position] = value
                Varnel.Varnel_Percentage(*point, "bench", True)

        (exact, exact_spread), (estimate, estimate_spread) = rounds(
            lambda: sweep(name, values, *args), estimates, count=3)
        print(f"{name + ' ' + str(args):<36} {exact:9.4f} {exact_spread:7.2f} "
              f"{estimate:15.3f} {estimate_spread:7.2f} {10 * estimate / exact:7.0f}")


if __name__ == "__main__":
    targets()
    planning()
    sweeps()
    sizes()
    spin_growth()
