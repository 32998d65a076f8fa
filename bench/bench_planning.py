"""Times the module's planning functions against the plain-Python oracle.

Each row runs the same work on the same seeds through both, in turn, round
after round in one process, checks that the answers and the generator's
state agree, and prints the best round of each and the ratio
oracle / module of the best rounds (above 1: the module is faster), with
the lowest and highest per-round ratio in brackets. Not a test: nothing
fails on speed.
"""
import os
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (os.path.join(ROOT, "tests"), os.path.join(ROOT, "sandbox")):
    sys.path.insert(0, path)

import oracle  # noqa: E402
import Varnel  # noqa: E402
from timing import ROUNDS, SEED, alternate, per_spin, ratio, show, spins_of  # noqa: E402

SESSIONS = 2000
CANDIDATES = [0.1, 0.5, 1, 2, 5, 50]



def sessions(simulate, args):
    return lambda: [simulate(*args) for _ in range(SESSIONS)]


# Amounts the module plays in C numbers, then ones that take its generic
# path through the interpreter's number protocol (an int beyond 2**32).
NATIVE = [(1, 1000, 100, 300), (0.1, 50, 5, 20), (0.25, 120.5, 30, 60), (2, 100, 10, 11)]
GENERIC = [(1, 10**10, 100, 300), (0.25, 2**33, 30, 60)]


def label(args):
    return f"{args} generic" if args in GENERIC else f"{args}"


def rows():
    # The two rows of the speed goals: one estimate, and single sessions.
    yield ("Varnel_Percentage(1, 1000, 100, 500, 'u', True)",
           lambda: Varnel.Varnel_Percentage(1, 1000, 100, 500, "u", True),
           lambda: oracle.percentage(1, 1000, 100, 500, "u", True))
    yield ("Varnel_Simulator(1, 1000, 100, 500) x300 calls",
           lambda: [Varnel.Varnel_Simulator(1, 1000, 100, 500) for _ in range(300)],
           lambda: [oracle.simulator(1, 1000, 100, 500) for _ in range(300)])
    for args in NATIVE + GENERIC:
        yield (f"Varnel_Simulator x{SESSIONS} {label(args)}",
               sessions(Varnel.Varnel_Simulator, args), sessions(oracle.simulator, args))
    for args in NATIVE[:3] + GENERIC[:1]:
        yield (f"Varnel_Percentage {label(args)}",
               lambda args=args: Varnel.Varnel_Percentage(*args, "bench", True),
               lambda args=args: oracle.percentage(*args, "bench", True))
    limits = (100, 20, 60)
    yield (f"Varnel_Optimal_Base_Unit {CANDIDATES} {limits}",
           lambda: Varnel.Varnel_Optimal_Base_Unit("casino", "table", "EUR", *limits, "bench"),
           lambda: oracle.optimal_base_unit(CANDIDATES, *limits, "bench"))


def main():
    # The search asks the host for its candidates: a stand-in answers at once.
    Varnel.Rovanta = types.SimpleNamespace(get_base_units=lambda *args: list(CANDIDATES))
    print(f"CPython {sys.version.split()[0]}; best of {ROUNDS} rounds in turn, seed {SEED}")
    print(f"{'work':<74} {'module ms':>10} {'oracle ms':>10} {'oracle/module':>24} "
          f"{'module ns/spin':>15}")
    ratios = []
    for name, module_fn, oracle_fn in rows():
        runs = alternate({"module": module_fn, "oracle": oracle_fn})
        module, plain = runs["module"], runs["oracle"]
        if (module.answer, module.state) != (plain.answer, plain.state):
            raise SystemExit(f"{name}: the module and the oracle disagree")
        r = ratio(plain, module)
        ratios.append(r[0])
        cell = per_spin(module.best, spins_of(oracle_fn))
        print(f"{name:<74} {module.best * 1e3:>10.3f} {plain.best * 1e3:>10.2f} {show(r):>24} "
              f"{cell:>15}")
    print(f"ratio oracle/module: lowest {min(ratios):.2f}x, highest {max(ratios):.2f}x")


if __name__ == "__main__":
    main()
