"""Simulated sessions side by side: the plain-Python oracle, the module on a
forced generic draw path, the module as it runs, and a native lower bound.

The generic path is forced by putting a wrapper object in place of `random`
in the module's namespace: every spin then draws through the interpreter's
`random.randint`, as written. The native bound (bench/native_bound.cpp, built
by `make bench`) plays the same sessions on the same draws with no
interpreter. Each row checks that the answers, their types and
random.getstate() afterwards are the oracle's, and that the bound drew the
same numbers; then prints the best of several runs as ns per spin and as
ratios. Not a test: nothing fails on speed.

Usage: bench_sessions.py PATH_TO_NATIVE_BOUND
"""
import contextlib
import io
import os
import random
import subprocess
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
for path in (os.path.join(ROOT, "tests"), os.path.join(ROOT, "sandbox")):
    sys.path.insert(0, path)

import oracle  # noqa: E402
import Varnel  # noqa: E402
from timing import REPEATS, SEED, best_of  # noqa: E402

CALLS = 2000  # single Varnel_Simulator calls per run of the first row
SESSION = (1, 1000, 100, 500)
CANDIDATES = [1, 1.5, 2, 2.5, 3, 4, 5, 10]
LIMITS = (1000, 100, 500)  # initial_balance, goal, max_loss



def spins_of(fn):
    """Spins `fn()` plays from SEED: the oracle's calls of random.randint."""
    count = 0
    stock = random.randint

    def counting(a, b):
        nonlocal count
        count += 1
        return stock(a, b)

    random.randint = counting
    try:
        random.seed(SEED)
        with contextlib.redirect_stdout(io.StringIO()):
            fn()
    finally:
        random.randint = stock
    return count



def amount(x):
    return f"i{x}" if type(x) is int else f"f{x!r}"


def native_bound(program, jobs):
    """Runs the bound on `jobs` [(sessions, args)]: yes counts, ns per spin, state after."""
    random.seed(SEED)
    words = random.getstate()[1]
    lines = [" ".join(map(str, words)), str(len(jobs))]
    lines += [" ".join([str(n)] + [amount(x) for x in args]) for n, args in jobs]
    out = subprocess.run([program, str(REPEATS)], input="\n".join(lines) + "\n",
                         capture_output=True, text=True, check=True).stdout
    fields = dict(line.split(" ", 1) for line in out.splitlines())
    yes = [int(v) for v in fields["yes"].split()]
    state = tuple(int(v) for v in fields["state"].split())
    return yes, float(fields["ns_per_spin"]), int(fields["spins"]), state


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


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "native_bound")
    # The search asks the host for its candidates: a stand-in answers at once.
    Varnel.Rovanta = types.SimpleNamespace(get_base_units=lambda *args: list(CANDIDATES))
    print(f"CPython {sys.version.split()[0]}; best of {REPEATS} runs from seed {SEED}; "
          f"ns per spin, and the oracle's time over each")
    header = (f"{'work':<58} {'spins':>7} {'oracle':>8} {'generic':>14} {'fast':>14} "
              f"{'bound':>7} {'fast/bound':>10}")
    print(header)
    all_same = True
    for name, module_fn, oracle_fn, jobs in rows():
        spins = spins_of(oracle_fn)
        oracle_time, want, want_state = best_of(oracle_fn, repeats=3)
        with oracle.interpreter_draws(Varnel):
            generic_time, generic, generic_state = best_of(module_fn)
        fast_time, fast, fast_state = best_of(module_fn)
        yes, bound_ns, bound_spins, bound_state = native_bound(program, jobs)
        same = (generic == want and fast == want
                and repr(generic) == repr(want) and repr(fast) == repr(want)
                and generic_state == want_state and fast_state == want_state
                and bound_spins == spins and bound_state == want_state[1]
                and bound_agrees(name, want, yes))
        all_same &= same
        ns = lambda t: t * 1e9 / spins  # noqa: E731
        print(f"{name:<58} {spins:>7} {ns(oracle_time):>8.1f} "
              f"{ns(generic_time):>7.1f} {oracle_time / generic_time:>5.1f}x "
              f"{ns(fast_time):>7.1f} {oracle_time / fast_time:>5.1f}x "
              f"{bound_ns:>7.1f} {ns(fast_time) / bound_ns:>9.2f}x"
              + ("" if same else "  DIFFERS"))
    print("answers, result types and random.getstate() equal to the oracle's in every row:",
          "yes" if all_same else "NO")
    if not all_same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
