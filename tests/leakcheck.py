"""Measures what repeated calls leave behind in the interpreter's allocator."""
import gc
import sys
import tracemalloc


def allocator_counts_blocks():
    """False when the interpreter's own allocator is bypassed (for instance
    PYTHONMALLOC=malloc under the sanitizers and valgrind): it then reports
    no blocks at all, and a count of them would hide every leak."""
    return sys.getallocatedblocks() > 0


def blocks_left_behind(run, *, warm_up=5, rounds=200):
    """Blocks still allocated after `rounds` calls of `run`, counted from a
    state reached by `warm_up` calls (caches and interned objects settle).

    Without the interpreter's block count the blocks are those that
    tracemalloc sees allocated and not freed (it hooks every allocator)."""
    tracing = not allocator_counts_blocks() and not tracemalloc.is_tracing()
    if tracing:
        tracemalloc.start()
        count = lambda: len(tracemalloc.take_snapshot().traces)  # noqa: E731
    else:
        count = sys.getallocatedblocks
    try:
        for _ in range(warm_up):
            run()
        # The interpreter's free lists (tuples, floats, lists, dicts) may go
        # on filling for a while after the warm-up; that growth stops, while
        # a leak goes on in every half of the rounds alike. So the rounds are
        # counted in two halves and the smaller growth stands for both.
        halves = []
        for size in (rounds // 2, rounds - rounds // 2):
            gc.collect()
            before = count()
            for _ in range(size):
                run()
            gc.collect()
            halves.append((count() - before) / max(size, 1))
        return min(halves) * rounds
    finally:
        if tracing:
            tracemalloc.stop()
