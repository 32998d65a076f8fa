"""Simulated sessions side by side in one process: the plain-Python oracle,
the module on a forced generic draw path, the module as it runs, two native
bounds and the floor.

The generic path is forced by putting a wrapper object in place of `random`
in the module's namespace: every spin then draws through the interpreter's
`random.randint`, as written. The bounds (bench/native_bound.cpp, a shared
library built by `make bench` and loaded here) play the same sessions on the
same draws with no interpreter: "scalar" is the plain loop in C numbers,
one word at a time; "blocks" is the best plain C++ of the same rules
(integer cents, the generator read in blocks); "floor" is what no reader can
beat: the words the sessions use, made in whole vectorised blocks, plus the
rules on numbers drawn before the timer starts. Every contender runs once per
round, in turn; each row checks that the answers, their types and
random.getstate() afterwards are the oracle's, and that the bounds drew the
same numbers; then prints the best round as ns per spin and the ratios of
the best rounds, with the lowest and highest per-round ratio in brackets.
Not a test: nothing fails on speed.

Usage: bench_sessions.py [PATH_TO_NATIVE_BOUND_LIBRARY]
"""
import ctypes
import os
import random
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (os.path.join(ROOT, "tests"), os.path.join(ROOT, "sandbox")):
    sys.path.insert(0, path)

import oracle  # noqa: E402
import Varnel  # noqa: E402
from timing import ROUNDS, SEED, Staged, alternate, ratio, show, spins_of  # noqa: E402

CALLS = 300  # single Varnel_Simulator calls per run of the first row
SESSION = (1, 1000, 100, 500)
CANDIDATES = [1, 1.5, 2, 2.5, 3, 4, 5, 10]
LIMITS = (1000, 100, 500)  # initial_balance, goal, max_loss


class Floor:
    """The floor, staged: the numbers are drawn and the words counted before
    the timer starts (bound_floor_draw); the timed run makes as many words
    and plays the rules on those numbers (bound_floor)."""

    def __init__(self, library, jobs, spins):
        self.draw, self.fn = library.bound_floor_draw, library.bound_floor
        self.draw.restype = self.fn.restype = ctypes.c_longlong
        n = len(jobs)
        self.args = [n, (ctypes.c_double * (4 * n))(*[float(x) for _, a in jobs for x in a]),
                     (ctypes.c_int * (4 * n))(*[int(type(x) is int) for _, a in jobs for x in a]),
                     (ctypes.c_long * n)(*[s for s, _ in jobs])]
        self.capacity = spins
        self.spins = None

    def staged(self):
        def prepare():
            words = random.getstate()[1]
            start = (ctypes.c_uint32 * 625)(*words)
            end = (ctypes.c_uint32 * 625)(*words)
            numbers = (ctypes.c_ubyte * self.capacity)()
            used = ctypes.c_longlong()
            if self.draw(end, *self.args, numbers, ctypes.c_longlong(self.capacity),
                         ctypes.byref(used)) < 0:
                raise SystemExit("the floor's draws differ from the sessions'")
            return start, ctypes.c_longlong(used.value), numbers, end, (ctypes.c_long * self.args[0])()

        def run(prepared):
            start, used, numbers, end, yes = prepared
            spins = self.fn(start, used, *self.args, numbers, yes)
            return end, yes, spins

        def finish(result):
            end, yes, spins = result
            if spins < 0:
                raise SystemExit("an amount is outside what the floor plays")
            random.setstate((3, tuple(end), None))
            self.spins = spins
            return list(yes)

        return Staged(prepare, run, finish)


class Bound:
    """One of the library's bounds, staged: the generator's state and the
    jobs [(sessions, amounts)] are made into C arrays before the timer
    starts, and the state is handed back to `random` after it stops."""

    def __init__(self, library, name, jobs):
        self.fn = getattr(library, name)
        self.fn.restype = ctypes.c_longlong
        n = len(jobs)
        self.args = [(ctypes.c_double * (4 * n))(*[float(x) for _, a in jobs for x in a]),
                     (ctypes.c_int * (4 * n))(*[int(type(x) is int) for _, a in jobs for x in a]),
                     (ctypes.c_long * n)(*[s for s, _ in jobs])]
        self.njobs = n
        self.spins = None

    def staged(self):
        def prepare():
            words = random.getstate()[1]
            return (ctypes.c_uint32 * 625)(*words), (ctypes.c_long * self.njobs)()

        def run(prepared):
            state, yes = prepared
            spins = self.fn(state, self.njobs, *self.args, yes)
            return state, yes, spins

        def finish(result):
            state, yes, spins = result
            if spins < 0:
                raise SystemExit("an amount is outside what the bound plays")
            random.setstate((3, tuple(state), None))
            self.spins = spins
            return list(yes)

        return Staged(prepare, run, finish)


def rows():
    yield (f"Varnel_Simulator{SESSION} x{CALLS} calls",
           lambda: [Varnel.Varnel_Simulator(*SESSION) for _ in range(CALLS)],
           lambda: [oracle.simulator(*SESSION) for _ in range(CALLS)],
           [(CALLS, SESSION)])
    yield (f'Varnel_Percentage{SESSION + ("u", True)}',
           lambda: Varnel.Varnel_Percentage(*SESSION, "u", True),
           lambda: oracle.percentage(*SESSION, "u", True),
           [(1000, SESSION)])
    within = [u for u in CANDIDATES if u <= LIMITS[1] and u <= LIMITS[0] and u <= LIMITS[2]]
    yield (f"Varnel_Optimal_Base_Unit {len(CANDIDATES)} candidates {LIMITS}",
           lambda: Varnel.Varnel_Optimal_Base_Unit("casino", "table", "EUR", *LIMITS, "u"),
           lambda: oracle.optimal_base_unit(CANDIDATES, *LIMITS, "u"),
           [(1000, (u,) + LIMITS) for u in within])


def bound_agrees(name, answer, yes):
    """The bound's yes counts give the oracle's answer."""
    if name.startswith("Varnel_Simulator"):
        return yes == [answer.count("yes")]
    if name.startswith("Varnel_Percentage"):
        return yes == [round(answer * 10)]
    percentages = [round(y * 100 / 1000, 2) for y in yes]
    return max(percentages) == answer[1]


def generic(module_fn):
    def run():
        with oracle.interpreter_draws(Varnel):
            return module_fn()
    return run


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "native_bound.so")
    library = ctypes.CDLL(os.path.abspath(path))
    # The search asks the host for its candidates: a stand-in answers at once.
    Varnel.Rovanta = types.SimpleNamespace(get_base_units=lambda *args: list(CANDIDATES))
    print(f"CPython {sys.version.split()[0]}; {ROUNDS} rounds from seed {SEED}, every "
          f"contender once per round in turn; ns per spin of the best round")
    print(f"{'work':<50} {'spins':>7} {'oracle':>8} {'generic':>8} {'module':>7} "
          f"{'scalar':>7} {'blocks':>7} {'floor':>7}")
    all_same = True
    ratios = []
    for name, module_fn, oracle_fn, jobs in rows():
        spins = spins_of(oracle_fn)
        scalar, blocks = (Bound(library, b, jobs) for b in ("bound_scalar", "bound_blocks"))
        floor = Floor(library, jobs, spins)
        runs = alternate({"oracle": oracle_fn, "generic": generic(module_fn),
                          "module": module_fn, "scalar": scalar.staged(),
                          "blocks": blocks.staged(), "floor": floor.staged()})
        want = runs["oracle"]
        same = all(r.answer == want.answer and repr(r.answer) == repr(want.answer)
                   and r.state == want.state for r in (runs["generic"], runs["module"]))
        same &= all(b.spins == spins and runs[n].state == want.state
                    and bound_agrees(name, want.answer, runs[n].answer)
                    for n, b in (("scalar", scalar), ("blocks", blocks), ("floor", floor)))
        all_same &= same
        ns = {n: r.best * 1e9 / spins for n, r in runs.items()}
        print(f"{name:<50} {spins:>7} {ns['oracle']:>8.1f} {ns['generic']:>8.1f} "
              f"{ns['module']:>7.1f} {ns['scalar']:>7.1f} {ns['blocks']:>7.1f} "
              f"{ns['floor']:>7.1f}" + ("" if same else "  DIFFERS"))
        ratios.append((name, ns, ratio(runs["oracle"], runs["module"]),
                       ratio(runs["module"], runs["scalar"]),
                       ratio(runs["module"], runs["blocks"]),
                       ratio(runs["module"], runs["floor"])))
    print()
    print("Ratios of the best rounds (lowest and highest per-round ratio), each beside the")
    print("ns per spin of the module and of the other contender")
    print(f"{'work':<50} {'oracle/module':>30} {'module/scalar':>30} {'module/blocks':>30} "
          f"{'module/floor':>30}")
    for name, ns, *four in ratios:
        cells = [f"{show(r)} {ns[a]:.1f}/{ns[b]:.1f}" for r, (a, b) in zip(
            four, [("oracle", "module"), ("module", "scalar"), ("module", "blocks"),
                   ("module", "floor")])]
        print(f"{name:<50} " + " ".join(f"{c:>30}" for c in cells))
    print("answers, result types and random.getstate() equal to the oracle's in every row:",
          "yes" if all_same else "NO")
    if not all_same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
