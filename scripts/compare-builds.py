"""Plays the same random planning cases on two builds of Varnel and compares
every answer, its type and the generator's state afterwards.

Usage: compare-builds.py OTHER_BUILD_DIR [CASES] [SEED]

OTHER_BUILD_DIR holds another build's Varnel extension (for instance one made
from an earlier commit); this worktree's installed build is the other side.
Each build runs in a child interpreter of its own, since a process loads
Varnel once. Exit status 1 when any case differs.
"""
import json
import math
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Amounts of every kind the planning functions take: ints and floats of a
# few cents, halves of a cent, ties of round(x, 2), negatives, zero, and
# amounts beyond the native ranges (huge ints, infinities, NaN).
BASES = [1, 2, 5, 0, 0.1, 0.01, 0.015, 0.005, 0.123, 0.25, 2.5, 1.005, 0.125, -1, -0.5,
         10**-4, 3.3333, 12, 2**20, 1e6 + 0.5, 2**31]
SPECIAL = [2**32, 2**32 + 1, -2**32, 2**33, 10**10, 4294967296.0, 4294967296.5, 1e13,
           math.inf, -math.inf, math.nan]


def amount(rng, scale):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.randint(-scale // 10, scale)
    if kind == 1:
        return round(rng.uniform(-scale / 10, scale), 2)
    if kind == 2:
        return rng.uniform(-scale / 10, scale)
    if kind == 3:
        return rng.randint(0, scale * 100) / 100 + rng.choice([0.005, -0.005, 0.0051, 0.0049])
    if kind == 4:
        return rng.randint(0, scale * 8) / 8  # exact halves and eighths: ties of round
    if kind == 5:
        return rng.choice(SPECIAL) if rng.random() < 0.3 else rng.randint(0, scale)
    if kind == 6:
        return float(rng.randint(0, scale))
    return round(rng.uniform(0, scale), rng.randint(0, 4))


def cases(count, seed):
    rng = random.Random(seed)
    out = []
    for i in range(count):
        base = rng.choice(BASES) if rng.random() < 0.7 else amount(rng, 20)
        unit = abs(base) if isinstance(base, (int, float)) and math.isfinite(base) else 1
        scale = max(10, int(min(unit, 1e6) * rng.choice([20, 100, 500, 2000])))
        initial, goal, max_loss = (amount(rng, scale * 4), amount(rng, scale),
                                   amount(rng, scale * 2))
        if rng.random() < 0.4 and isinstance(base, (int, float)) and math.isfinite(base):
            # Limits that balances reach exactly: sums of stakes and wins.
            stake = round(6 * base, 2)
            max_loss = round(stake * rng.randint(1, 60) + rng.choice([0, 0.01, -0.01]), 2)
            goal = round(rng.randint(1, 12) * (36 * round(base, 2) - stake), 2)
            if rng.random() < 0.5:
                initial = round(rng.uniform(0, 1000), 2)
        fn = rng.choice(["sim", "sim", "pct"])
        out.append({"fn": fn, "args": [base, initial, goal, max_loss],
                    "seed": rng.randrange(2**32), "skip": rng.randrange(700),
                    "calls": rng.choice([1, 3, 20])})
    return out


CHILD = r"""
import hashlib, json, math, random, sys
import Varnel

def decode(x):
    return {"inf": math.inf, "-inf": -math.inf, "nan": math.nan}.get(x, x) if isinstance(x, str) else x

results = [Varnel.__file__]
for case in json.load(sys.stdin):
    args = [decode(a) for a in case["args"]]
    random.seed(case["seed"])
    for _ in range(case["skip"]):
        random.getrandbits(32)
    try:
        if case["fn"] == "sim":
            got = [Varnel.Varnel_Simulator(*args) for _ in range(case["calls"])]
        else:
            got = Varnel.Varnel_Percentage(*args, "u", True)
        answer = repr(got) + " " + type(got).__name__
    except Exception as e:
        answer = f"{type(e).__name__}: {e}"
    state = hashlib.sha1(repr(random.getstate()).encode()).hexdigest()
    results.append([answer, state])
json.dump(results, sys.stdout)
"""


def encode(x):
    if isinstance(x, float) and not math.isfinite(x):
        return "nan" if math.isnan(x) else ("inf" if x > 0 else "-inf")
    return x


def run(build_dir, payload):
    env = dict(os.environ)
    paths = [os.path.join(ROOT, "sandbox")]
    if build_dir:
        paths.insert(0, build_dir)
    env["PYTHONPATH"] = os.pathsep.join(paths)
    proc = subprocess.run([sys.executable, "-c", CHILD], input=payload, env=env, cwd=ROOT,
                          capture_output=True, text=True)
    if proc.returncode:
        raise SystemExit(proc.stderr)
    return json.loads(proc.stdout)


def main():
    other = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    todo = cases(count, seed)
    payload = json.dumps([dict(c, args=[encode(a) for a in c["args"]]) for c in todo])
    mine, theirs = run(None, payload), run(other, payload)
    print("this build:", mine.pop(0))
    print("other build:", theirs.pop(0))
    differ = [(c, m, t) for c, m, t in zip(todo, mine, theirs) if m != t]
    for case, m, t in differ[:20]:
        print("DIFFERS", case, m, t)
    kinds = {}
    for m in mine:
        key = m[0].split(":")[0] if ":" in m[0] else m[0].split(" ")[-1]
        kinds[key] = kinds.get(key, 0) + 1
    moderate = sum(all(isinstance(a, (int, float)) and abs(a) <= 2**32 for a in c["args"])
                   for c in todo)
    print(f"{len(todo)} cases ({moderate} with every amount within 2**32), "
          f"{len(differ)} differ; outcomes by type: {kinds}")
    raise SystemExit(1 if differ else 0)


if __name__ == "__main__":
    main()
