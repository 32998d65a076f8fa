"""Short import-and-simulate check, run on every interpreter version built."""
import random
import sys
import traceback

import oracle


def entries(exc):
    return [(f.filename, f.lineno, f.name) for f in traceback.extract_tb(exc.__traceback__)]


def raised(kind, function, *args):
    try:
        function(*args)
    except kind as exc:
        return exc
    raise AssertionError(f"{function.__name__}{args} raised no {kind.__name__}")


# A failed load names its step in an "init Varnel" entry and is retried.
sys.modules["Daro_Zarar"] = None
try:
    import Varnel
except ImportError as exc:
    assert [e[2] for e in entries(exc) if e[0] == "Varnel.cpp"] == ["init Varnel"], entries(exc)
else:
    raise AssertionError("load went on without Daro_Zarar")
assert "Varnel" not in sys.modules
del sys.modules["Daro_Zarar"]
import Varnel  # noqa: E402

for seed in range(20):
    random.seed(seed)
    got = Varnel.Varnel_Simulator(1, 1000, 100, 300)
    state = random.getstate()
    random.seed(seed)
    assert got == oracle.simulator(1, 1000, 100, 300), seed
    assert state == random.getstate(), seed
assert Varnel.ceil_to_nearest_13(7, 5) == 10

# Traceback entries: file, line and name of each function, on every version.
binding = raised(TypeError, Varnel.Varnel_Simulator, 1, 100, 10)
assert entries(binding)[-1] == ("Varnel.cpp", 218, "Varnel.Varnel_Simulator"), entries(binding)
saved = Varnel.random
del Varnel.random
inner = entries(raised(NameError, Varnel.Varnel_Percentage, 1, 100, 10, 6, "u", True))[-2:]
Varnel.random = saved
assert [(e[0], e[2]) for e in inner] == [("Varnel.cpp", "Varnel.Varnel_Percentage"),
                                         ("Varnel.cpp", "Varnel.Varnel_Simulator")], inner
assert not {e[1] for e in inner} & {269, 218}, inner
# The exact-odds package builds and solves on every version too.
import varnel_odds  # noqa: E402

assert round(varnel_odds.odds(1, 1000, 100, 500).percent, 2) == 78.64

print("smoke ok on", sys.version.split()[0])
