"""The amounts a session is given: what is accepted, stated once for the
odds and the yardstick."""
from __future__ import annotations

import math
import numbers

from . import _core

#: The largest amount accepted, int or float: the bound within which the
#: compiled rules compute every amount a session reaches exactly as the
#: interpreter does (2**32), as the rules state it.
MAX_AMOUNT: int = _core.MAX_AMOUNT


def amount(name, value):
    """`value` as the session takes it: ints stay ints (the simulator keeps
    them so until the first win) and floats stay floats. TypeError for other
    number types, which have arithmetic of their own; ValueError for an
    amount that is not positive, not finite or beyond MAX_AMOUNT."""
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, float)):
        raise TypeError(f"{name} must be an int or a float, not {type(value).__name__}")
    if isinstance(value, numbers.Integral):
        value = int(value)
        if abs(value) > MAX_AMOUNT:
            digits = len(str(abs(value))) if value.bit_length() < 10000 else "thousands of"
            raise ValueError(f"{name} must be at most 2**32 ({MAX_AMOUNT}), "
                             f"got an int of {digits} digits")
    else:
        value = float(value)
        if not math.isfinite(value):
            raise ValueError(f"{name} must be finite, got {value!r}")
        if abs(value) > MAX_AMOUNT:
            raise ValueError(f"{name} must be at most 2**32 ({MAX_AMOUNT}), got {value:.6g}")
    if value <= 0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return value
