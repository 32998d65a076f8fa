"""Times the exact odds of varnel_odds.

First, beside the estimate it replaces: one exact solve against one
Varnel_Percentage call (1000 simulated sessions) for the same arguments, and
the ratio estimate / exact (above 1: the exact answer is faster). Then the
cost by size: windows of 10**3 to 10**5 base units between the loss limit
and the goal, each solved in a fresh interpreter so that its peak memory is
its own. Then sweeps: 100 goals and 100 loss limits of a realistic session,
one exact solve per point, against 100 estimates. Not a test: nothing fails
on speed.
"""
import contextlib
import io
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "sandbox"))

import Varnel  # noqa: E402
from varnel_odds import odds, sweep  # noqa: E402

REPEATS = 3
PLANNING = [(0.1, 1000, 100, 500), (1, 1000, 100, 500), (5, 1000, 100, 500),
            (0.25, 120.5, 30, 60), (3, 1000, 100, 500)]
# (base unit, units of window): the window is split evenly between goal and
# loss limit, with a starting balance to cover it.
SIZES = [(1, 10**3), (1, 10**4), (1, 10**5), (0.01, 10**5), (0.37, 10**5), (2.5, 10**5),
         (0.015, 10**5), (0.005, 10**5),  # wins that pay back less: cycles
         (0.123, 10**3), (0.123, 10**4), (0.123, 10**5)]

# Peak resident memory of the solve: the high-water mark after it less the
# memory in use before it (Linux /proc; 0 elsewhere).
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
result = odds(*args, max_states=10**8)
elapsed = time.perf_counter() - start
print(elapsed, max(0, status("VmHWM") - before) / 1024, result.states, result.percent)
"""


def best_of(fn):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def planning():
    print(f"{'arguments':<28} {'exact s':>9} {'estimate s':>11} {'ratio':>8} "
          f"{'exact %':>8} {'estimate %':>10}")
    for args in PLANNING:
        exact = best_of(lambda: odds(*args))
        with contextlib.redirect_stdout(io.StringIO()):
            estimate = best_of(lambda: Varnel.Varnel_Percentage(*args, "bench", True))
            shown = Varnel.Varnel_Percentage(*args, "bench", True)
        print(f"{str(args):<28} {exact:9.5f} {estimate:11.4f} {estimate / exact:8.0f} "
              f"{odds(*args).percent:8.2f} {shown:10.1f}")


def sizes():
    print(f"\n{'base unit':>9} {'window units':>12} {'states':>10} {'seconds':>8} "
          f"{'peak MB':>8} {'goal %':>8}")
    for base_unit, units in SIZES:
        half = round(base_unit * units / 2, 2)
        args = (base_unit, round(2 * half, 2), half, half)
        proc = subprocess.run([sys.executable, "-c", CHILD, *map(repr, args)],
                              capture_output=True, text=True, check=True)
        elapsed, peak, states, percent = proc.stdout.split()
        print(f"{base_unit:>9} {units:>12} {int(states):>10} {float(elapsed):8.3f} "
              f"{float(peak):8.1f} {float(percent):8.2f}")


SWEEPS = [("goal", (1, 1000, 100, 500), [5 * i for i in range(1, 101)]),
          ("max_loss", (1, 1000, 100, 500), [10 * i for i in range(1, 101)]),
          ("goal", (0.5, 1000, 100, 500), [5 * i for i in range(1, 101)])]


def sweeps():
    print(f"\n{'sweep of 100 points':<36} {'exact s':>9} {'100 estimates s':>16} {'ratio':>7}")
    for name, args, values in SWEEPS:
        exact = best_of(lambda: sweep(name, values, *args))
        position = 2 if name == "goal" else 3

        def estimates():
            for value in values[::10]:  # a tenth of them, scaled up below
                point = list(args)
                point[position] = value
                Varnel.Varnel_Percentage(*point, "bench", True)

        with contextlib.redirect_stdout(io.StringIO()):
            estimate = 10 * best_of(estimates)
        print(f"{name + ' ' + str(args):<36} {exact:9.4f} {estimate:16.3f} "
              f"{estimate / exact:7.0f}")


if __name__ == "__main__":
    planning()
    sweeps()
    sizes()
