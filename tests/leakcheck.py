"""Measures what repeated calls leave behind in the interpreter's allocator."""
import gc
import sys


def blocks_left_behind(run, *, warm_up=5, rounds=200):
    """Blocks still allocated after `rounds` calls of `run`, counted from a
    state reached by `warm_up` calls (caches and interned objects settle)."""
    for _ in range(warm_up):
        run()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(rounds):
        run()
    gc.collect()
    return sys.getallocatedblocks() - before
