"""Argument binding of the exported functions: the accepted forms, the exact
TypeError texts, the traceback entries, and what a binding error leaves
untouched."""
import ctypes
import os
import random
import textwrap
import types

import pytest

import Varnel

# name: (parameter count, line of binding errors)
FUNCTIONS = {
    "ceil_to_nearest_13": (2, 37),
    "Varnel_Strategy": (11, 44),
    "Varnel_Simulator": (4, 218),
    "Varnel_Percentage": (6, 269),
    "Varnel_Optimal_Base_Unit": (7, 293),
}


def entry(excinfo):
    """(file, line, function) of the innermost traceback entry."""
    last = excinfo.traceback[-1]
    return os.path.basename(str(last.path)), last.lineno + 1, last.name


def counted(given, function="Varnel_Simulator", n=4):
    return f"{function}() takes exactly {n} positional arguments ({given} given)"


SIMULATOR_ERRORS = [
    ((1, 100, 10), {}, counted(3)),
    ((1, 100, 10, 6, 7), {}, counted(5)),
    ((), {}, counted(0)),
    ((1, 100, 10, 6, 7), {"goal": 10}, counted(5)),
    # The count is the number of parameters bound before the first missing
    # one, even when later ones came by keyword.
    ((), {"base_unit": 1, "goal": 10, "max_loss": 6}, counted(1)),
    ((1,), {"initial_balance": 100, "max_loss": 6}, counted(2)),
    ((1, 100, 10), {"extra": 0}, counted(3)),
    ((1, 100, 10, 6), {"base_unit": 2},
     "Varnel_Simulator() got multiple values for keyword argument 'base_unit'"),
    ((1, 100, 10, 6), {"extra": 0},
     "Varnel_Simulator() got an unexpected keyword argument 'extra'"),
    # Leftover keywords are examined in the dict's order.
    ((1, 100), {"goal": 10, "max_loss": 6, "zz": 0, "base_unit": 1},
     "Varnel_Simulator() got an unexpected keyword argument 'zz'"),
    ((1, 100), {"goal": 10, "max_loss": 6, "base_unit": 1, "zz": 0},
     "Varnel_Simulator() got multiple values for keyword argument 'base_unit'"),
]


@pytest.mark.parametrize("args, kwargs, message", SIMULATOR_ERRORS)
def test_simulator_binding_errors(args, kwargs, message):
    random.seed(3)
    state = random.getstate()
    with pytest.raises(TypeError) as info:
        Varnel.Varnel_Simulator(*args, **kwargs)
    assert str(info.value) == message
    assert entry(info) == ("Varnel.cpp", 218, "Varnel.Varnel_Simulator")
    assert random.getstate() == state  # the body was not entered


@pytest.mark.parametrize("args, kwargs", [
    ((), {"base_unit": 1, "initial_balance": 1000, "goal": 100, "max_loss": 300}),
    ((1, 1000), {"max_loss": 300, "goal": 100}),
    ((1, 1000, 100, 300), {}),
])
def test_simulator_accepts_positions_and_keywords_alike(args, kwargs):
    for seed in range(5):
        random.seed(seed)
        want = Varnel.Varnel_Simulator(1, 1000, 100, 300)
        state = random.getstate()
        random.seed(seed)
        assert Varnel.Varnel_Simulator(*args, **kwargs) == want
        assert random.getstate() == state


@pytest.mark.parametrize("name", FUNCTIONS)
def test_every_function_counts_its_parameters(name, capsys):
    n, line = FUNCTIONS[name]
    function = getattr(Varnel, name)
    for args in [(0,) * (n - 1), (0,) * (n + 1), ()]:
        with pytest.raises(TypeError) as info:
            function(*args)
        assert str(info.value) == counted(len(args), name, n)
        assert entry(info) == ("Varnel.cpp", line, f"Varnel.{name}")
    with pytest.raises(TypeError) as info:
        function(*(0,) * n, surplus=1)
    assert str(info.value) == f"{name}() got an unexpected keyword argument 'surplus'"
    assert capsys.readouterr().out == ""


class Untouchable(types.ModuleType):
    """Any use of it fails the test."""

    def __getattr__(self, name):
        raise AssertionError(f"{self.__name__}.{name} used")


@pytest.mark.parametrize("args, kwargs", [
    ((0,) * 10, {}),
    ((0,) * 12, {}),
    ((0,) * 10, {"liveStats": False, "extra": 1}),
    ((0,) * 11, {"casino": 0}),
    ((), {"casino": 0, "table": 0, "liveStats": False}),
])
def test_strategy_binding_fails_before_any_host_call(monkeypatch, args, kwargs):
    for name in ("Rovanta", "Daro_Zarar", "time", "datetime"):
        monkeypatch.setattr(Varnel, name, Untouchable(name))
    with pytest.raises(TypeError) as info:
        Varnel.Varnel_Strategy(*args, **kwargs)
    assert entry(info)[1:] == (44, "Varnel.Varnel_Strategy")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_objects_describe_themselves(name):
    function = getattr(Varnel, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "Varnel")
    assert function.__doc__ is None and function.__self__ is None


PyObject_Call = ctypes.pythonapi.PyObject_Call
PyObject_Call.argtypes = [ctypes.py_object] * 3
PyObject_Call.restype = ctypes.py_object


@pytest.mark.parametrize("kwargs, message", [
    ({1: 2}, "Varnel_Simulator() keywords must be strings"),
    ({"extra": 0, 1: 2}, "Varnel_Simulator() got an unexpected keyword argument 'extra'"),
    ({1: 2, "extra": 0}, "Varnel_Simulator() keywords must be strings"),
])
def test_keyword_keys_that_are_not_strings(kwargs, message):
    # Python code cannot pass such a key; C code can.
    with pytest.raises(TypeError) as info:
        PyObject_Call(Varnel.Varnel_Simulator, (1, 100, 10, 6), kwargs)
    assert str(info.value) == message


def test_nested_failure_has_one_entry_per_function_innermost_last(monkeypatch):
    monkeypatch.delattr(Varnel, "random")
    with pytest.raises(NameError) as info:
        Varnel.Varnel_Percentage(1, 100, 10, 6, "u", True)
    entries = [(os.path.basename(str(e.path)), e.name) for e in info.traceback]
    assert entries[-2:] == [("Varnel.cpp", "Varnel.Varnel_Percentage"),
                            ("Varnel.cpp", "Varnel.Varnel_Simulator")]
    # Entries name the failing statement, not the function's first line.
    lines = {e.lineno + 1 for e in info.traceback[-2:]}
    assert not lines & {269, 218}


# Values bound by keyword are the caller's keyword dict's; code the function
# calls can clear that dict. The call must keep its arguments alive: an
# argument held only by the dict must not be freed before the call returns.
KEYWORD_DICT_CLEARED = {
    "Varnel_Percentage": """
        import Varnel
        Varnel.Varnel_Simulator = clearing(lambda *args: "yes" if args[0].alive() else "no")
        result = Varnel.Varnel_Percentage(**dict(
            base_unit=Held(), initial_balance=1000, goal=100, max_loss=300, username="u",
            already_checked=True))
        assert result == 100.0, result
    """,
    "Varnel_Strategy": """
        import types, Varnel
        Varnel.time = types.SimpleNamespace(time=lambda: 0.0, sleep=lambda seconds: None)
        seen = []
        Varnel.Rovanta = types.SimpleNamespace(
            is_light=clearing(lambda casino, table: not casino.alive()),
            format_time=str, save_balance=print, save_data=lambda row: None,
            send_email=lambda casino, *args, **kw: seen.append(casino.alive()))
        Varnel.Varnel_Strategy(**dict(
            casino=Held(), table="t", currency="EUR", base_unit=1, initial_balance=1000, goal=0,
            max_loss=60, number=0, to_addr="a@b.invalid", version="v", liveStats=False))
        assert seen == [True], seen
    """,
}


@pytest.mark.parametrize("code", KEYWORD_DICT_CLEARED.values(), ids=KEYWORD_DICT_CLEARED.keys())
def test_arguments_outlive_a_cleared_keyword_dict(fresh, code):
    fresh(textwrap.dedent("""
        import gc
        freed = []

        class Held:
            def alive(self):
                return not freed
            def __del__(self):
                freed.append(True)

        def clearing(function):
            # On its first call, finds the dict holding the Held argument and clears it.
            def wrapper(*args):
                for holder in gc.get_referrers(*[a for a in args if isinstance(a, Held)]):
                    if isinstance(holder, dict):
                        holder.clear()
                return function(*args)
            return wrapper
    """) + textwrap.dedent(code) + """
assert freed == [True], "the argument was not released after the call"
""")
