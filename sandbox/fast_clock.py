"""A `time` stand-in whose sleep moves a virtual clock instead of waiting.

Install it as the strategy module's global for an instant live session:
`Varnel.time = fast_clock`.
"""
import time as _time

_now = _time.time()
slept = 0.0


def time():
    return _now


def sleep(seconds):
    global _now, slept
    _now += seconds
    slept += seconds
