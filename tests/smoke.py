"""Short import-and-simulate check, run on every interpreter version built."""
import random
import sys

import oracle
import Varnel

for seed in range(20):
    random.seed(seed)
    got = Varnel.Varnel_Simulator(1, 1000, 100, 300)
    state = random.getstate()
    random.seed(seed)
    assert got == oracle.simulator(1, 1000, 100, 300), seed
    assert state == random.getstate(), seed
assert Varnel.ceil_to_nearest_13(7, 5) == 10
print("smoke ok on", sys.version.split()[0])
