"""A `time` stand-in whose sleep moves a virtual clock instead of waiting.

Put one in place of the strategy module's global for an instant live
session: `Varnel.time = VirtualClock()` (table.attach does it).
"""
import time as _time


class VirtualClock:
    """time() and sleep() of the `time` module, on a clock that only the
    pauses move; it starts at the real time of its creation."""

    def __init__(self, now=None):
        self.now = _time.time() if now is None else now
        self.slept = 0.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self.now += seconds
        self.slept += seconds
