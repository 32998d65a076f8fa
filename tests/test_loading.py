"""Loading Varnel: the module definition, the create and exec steps, the
namespace, the built-ins cached at load, global lookups, failed and repeated
loads, and the version warning.

What happens at load time is observed in a fresh interpreter each time
(`run_fresh`), since a process loads the module only once.
"""
import builtins
import ctypes
import glob
import json
import os
import shutil
import subprocess
import sys
import types

import pytest

import Varnel
from conftest import ROOT, run_fresh

# Attributes that the interpreter and the create step put in the module dict
# before the exec step binds anything.
INTERPRETER_ATTRS = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]

# The namespace after a load, in binding order: (name, module, attribute).
NAMESPACE = [
    ("__builtins__", "builtins", None),
    ("Rovanta", "Rovanta", None),
    ("time", "time", None),
    ("datetime", "datetime", "datetime"),
    ("os", "os", None),
    ("Vavuduruvir", "Vavuduruvir", None),
    ("tk", "tkinter", None),
    ("messagebox", "tkinter.messagebox", None),
    ("iio", "imageio.v3", None),
    ("pyautogui", "pyautogui", None),
    ("json", "json", None),
    ("Button", "pynput.mouse", "Button"),
    ("Controller", "pynput.mouse", "Controller"),
    ("Listener", "pynput.mouse", "Listener"),
    ("Image", "PIL.Image", None),
    ("ImageTk", "PIL.ImageTk", None),
    ("np", "numpy", None),
    ("Daro_Zarar", "Daro_Zarar", None),
    ("re", "re", None),
    ("math", "math", None),
    ("random", "random", None),
    ("Decimal", "decimal", "Decimal"),
    ("Counter", "collections", "Counter"),
    ("threading", "threading", None),
    ("simpledialog", "tkinter.simpledialog", None),
]
FUNCTIONS = ["ceil_to_nearest_13", "Varnel_Strategy", "Varnel_Simulator", "Varnel_Percentage",
             "Varnel_Optimal_Base_Unit"]
NAMES = [name for name, _, _ in NAMESPACE] + FUNCTIONS + ["__test__", "__version__"]

RUNTIME_VERSION = ("%d.%d" % sys.version_info[:2])[:4]


def child_json(code, **kwargs):
    """Runs `code` fresh; its last output line is JSON."""
    return json.loads(run_fresh(code, **kwargs).stdout.strip().splitlines()[-1])


# --- the definition and the two steps --------------------------------------

class PyModuleDef_Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class PyModuleDef(ctypes.Structure):
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(PyModuleDef_Slot)),
                ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
                ("m_free", ctypes.c_void_p)]


def test_definition_is_multi_phase_with_exactly_create_and_exec():
    init = ctypes.PyDLL(Varnel.__file__).PyInit_Varnel
    init.restype = ctypes.POINTER(PyModuleDef)
    definition = init().contents
    assert definition.m_name == b"Varnel"
    assert definition.m_doc is None and definition.m_size == 0 and definition.m_methods is None
    assert (definition.m_traverse, definition.m_clear, definition.m_free) == (None, None, None)
    slots = []
    for slot in definition.m_slots:
        if slot.slot == 0:
            break
        slots.append(slot.slot)
    assert slots == [1, 2]  # Py_mod_create, Py_mod_exec
    assert all(definition.m_slots[i].value for i in range(2))


@pytest.mark.skipif(not (shutil.which("nm") and Varnel.__file__.endswith(".so")),
                    reason="needs nm and an ELF module")
def test_init_function_is_the_only_export():
    listing = subprocess.run(["nm", "-D", "--defined-only", Varnel.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_Varnel"]


def test_create_step_copies_the_spec_until_a_module_is_recorded():
    run_fresh("""
        import _imp, importlib.util, sys

        origin = importlib.util.find_spec("Varnel").origin

        class Spec:
            def __init__(self, **attrs):
                self.__dict__.update(attrs)

        class Unreadable(Spec):
            @property
            def parent(self):
                raise ValueError("no parent")

        loader = object()
        bare = _imp.create_dynamic(Spec(name="Varnel", origin=origin))
        assert vars(bare) == dict(__name__="Varnel", __doc__=None, __package__=None,
                                  __loader__=None, __spec__=None, __file__=origin), vars(bare)
        full = _imp.create_dynamic(Spec(name="host.Varnel", origin=origin, loader=loader,
                                        parent="host", submodule_search_locations=["d"]))
        assert full.__name__ == "host.Varnel" and full.__loader__ is loader
        assert (full.__package__, full.__path__, full.__file__) == ("host", ["d"], origin)
        unset = _imp.create_dynamic(Spec(name="Varnel", origin=origin,
                                         submodule_search_locations=None))
        assert "__path__" not in vars(unset)
        assert len({id(bare), id(full), id(unset)}) == 3
        try:
            _imp.create_dynamic(Unreadable(name="Varnel", origin=origin))
        except ValueError as exc:
            assert str(exc) == "no parent"
        else:
            raise AssertionError("creation went on")
        assert not hasattr(bare, "Varnel_Simulator") and "Varnel" not in sys.modules

        import Varnel
        again = _imp.create_dynamic(Spec(name="host.Varnel", origin=origin, parent="host"))
        assert again is Varnel and Varnel.__name__ == "Varnel" and Varnel.__package__ == ""
    """)


def test_exec_step_runs_once_for_one_module_object():
    run_fresh("""
        import importlib.util, sys

        spec = importlib.util.find_spec("Varnel")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second and "Varnel" not in sys.modules
        spec.loader.exec_module(first)
        assert sys.modules["Varnel"] is first  # entered by the exec step itself
        assert callable(first.Varnel_Simulator)

        first.random = sentinel = object()
        spec.loader.exec_module(first)  # the same object: nothing happens
        assert first.random is sentinel

        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            assert str(exc) == ("Module 'Varnel' has already been imported. "
                                "Re-initialisation is not supported."), exc
        else:
            raise AssertionError("second module executed")
        assert not hasattr(second, "Varnel_Simulator")
        assert importlib.util.module_from_spec(spec) is first
    """)


def test_reimport_and_reload_give_back_the_same_module():
    run_fresh("""
        import importlib, sys
        import Varnel

        first = Varnel
        functions = [getattr(first, name) for name in %r]
        first.random = sentinel = object()
        del sys.modules["Varnel"]
        import Varnel
        assert Varnel is first and sys.modules["Varnel"] is first
        assert all(getattr(Varnel, n) is f for n, f in zip(%r, functions))
        assert importlib.reload(Varnel) is first
        assert first.random is sentinel  # reload re-imports nothing
    """ % (FUNCTIONS, FUNCTIONS))


SUBINTERPRETER_IMPORT = """\
try:
    import Varnel
except ImportError as exc:
    print("sub:", type(exc).__name__, exc, flush=True)
else:
    print("sub: loaded", flush=True)
"""


def test_second_interpreter_is_refused():
    # A legacy (shared-GIL) subinterpreter reaches the module's own create
    # step; an isolated one is turned away by the interpreter before it.
    proc = run_fresh("""
        import Varnel
        try:
            import _interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
            interpreters.run_string(interpreters.create(isolated=False), %r)
        else:
            _interpreters.exec(_interpreters.create("legacy"), %r)
        print("main:", Varnel.ceil_to_nearest_13(7, 5))
    """ % (SUBINTERPRETER_IMPORT, SUBINTERPRETER_IMPORT))
    assert proc.stdout.splitlines() == [
        "sub: ImportError Interpreter change detected - this module can only be loaded into one "
        "interpreter per process.",
        "main: 10",
    ]


# --- the namespace ----------------------------------------------------------

def test_namespace_holds_the_imports_functions_and_test_dict_in_order():
    got = child_json("""
        import importlib, json, types, warnings

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import Varnel

        wrong = []
        for name, module, attr in %r:
            value = importlib.import_module(module)
            if attr:
                value = getattr(value, attr)
            if getattr(Varnel, name) is not value:
                wrong.append(name)
        for name in %r:
            if not isinstance(getattr(Varnel, name), types.BuiltinFunctionType):
                wrong.append(name)
        spec = Varnel.__spec__
        print(json.dumps(dict(
            names=list(vars(Varnel)), wrong=wrong, test=repr(Varnel.__test__),
            copied=[Varnel.__file__ == spec.origin, Varnel.__loader__ is spec.loader,
                    Varnel.__package__, Varnel.__doc__, hasattr(Varnel, "__path__")],
            version_warnings=[str(w.message) for w in caught if "compiletime" in str(w.message)])))
    """ % (NAMESPACE, FUNCTIONS))
    k = len(INTERPRETER_ATTRS)
    assert sorted(got["names"][:k]) == sorted(INTERPRETER_ATTRS)
    assert got["names"][k:] == NAMES
    assert got["wrong"] == []
    assert got["test"] == "{}"
    assert got["copied"] == [True, True, "", None, False]
    assert got["version_warnings"] == []


# --- built-ins taken at load, globals looked up at each use -----------------

PRELOAD = "import " + ", ".join(sorted({module for _, module, _ in NAMESPACE}))

CACHED_BUILTINS = {
    # name: (stand-in taken at load, call that must use it)
    "round": ("def stand_in(*args):\n    used.append(args)\n    return original(*args)",
              "assert Varnel.ceil_to_nearest_13(7, 5) == 10"),
    "ValueError": ("class stand_in(ValueError):\n    def __init__(self, *args):\n"
                   "        used.append(args)\n        super().__init__(*args)",
                   "try:\n    Varnel.ceil_to_nearest_13(7, 0)\nexcept stand_in as exc:\n"
                   "    assert str(exc) == 'Precision must be non-zero.'\n"
                   "else:\n    raise AssertionError('no error')"),
    "range": ("def stand_in(*args):\n    used.append(args)\n    return original(*args)",
              "Varnel.Varnel_Simulator = lambda *args: 'yes'\n"
              "assert Varnel.Varnel_Percentage(1, 100, 10, 6, 'u', True) == 100.0"),
    "max": ("def stand_in(*args):\n    used.append(args)\n    return original(*args)",
            "Varnel.Varnel_Percentage = lambda base_unit, *rest: base_unit * 10\n"
            "assert Varnel.Varnel_Optimal_Base_Unit('c', 't', 'EUR', 100, 10, 6, 'u') == (5, 50)"),
}


@pytest.mark.parametrize("name", list(CACHED_BUILTINS))
def test_builtin_is_taken_at_load_and_later_replacements_are_ignored(name):
    stand_in, use = CACHED_BUILTINS[name]
    # The libraries are imported first so that only Varnel's load sees the
    # stand-in; afterwards the name in builtins is poisoned.
    run_fresh(f"""
import builtins
{PRELOAD}
used = []
original = builtins.{name}
{stand_in}
builtins.{name} = stand_in
import Varnel
builtins.{name} = original
del used[:]

class Poison(Exception):
    def __init__(self, *args):
        raise AssertionError("{name} looked up again")

builtins.{name} = Poison
{use}
builtins.{name} = original
assert used, "the built-in of the load was not used"
""")


def test_sessions_counted_by_a_range_of_the_load_that_fails_part_way():
    # A stand-in for range taken at load may answer any iterable: its items
    # are counted one by one, and its error ends the estimate.
    got = child_json(f"""
        import builtins, json, sys
        {PRELOAD}
        original = builtins.range
        def stand_in(n):
            yield from original(3)
            raise ValueError("no more sessions")
        builtins.range = stand_in
        import Varnel
        builtins.range = original
        played = []
        Varnel.Varnel_Simulator = lambda *args: played.append(args) or "yes"
        try:
            Varnel.Varnel_Percentage(1, 100, 10, 6, "u", True)
        except Exception as exc:
            result = [type(exc).__name__, str(exc), len(played)]
        sys.stdout.write(json.dumps(result) + "\\n")
    """)
    assert got == ["ValueError", "no more sessions", 3]


def test_print_is_taken_on_first_use_and_kept():
    got = child_json("""
        import builtins, json, sys
        import Varnel

        first, second = [], []
        Varnel.Varnel_Simulator = lambda *args: "no"
        builtins.print = first.append  # replaced after the load, before the first print
        Varnel.Varnel_Percentage(1, 100, 10, 6, "u", False)
        builtins.print = second.append
        Varnel.Varnel_Percentage(1, 100, 10, 6, "u", False)
        sys.stdout.write(json.dumps([first, second]) + "\\n")
    """)
    wait = "Please wait while calculating the probability ..."
    assert got == [[wait, wait], []]


# (global, function, arguments, stand-in, answer with the stand-in)
GLOBALS = [
    ("random", "Varnel_Simulator", (1, 100, 10, 6),
     types.SimpleNamespace(randint=lambda low, high: 5), "yes"),
    ("math", "ceil_to_nearest_13", (7, 5), types.SimpleNamespace(ceil=lambda x: 3), 15),
    ("Varnel_Simulator", "Varnel_Percentage", (1, 100, 10, 6, "u", True),
     lambda *args: "yes", 100.0),
    ("Varnel_Percentage", "Varnel_Optimal_Base_Unit", ("c", "t", "EUR", 100, 10, 6, "u"),
     lambda base_unit, *rest: base_unit * 10, (5, 50)),
    ("Rovanta", "Varnel_Optimal_Base_Unit", ("c", "t", "EUR", 100, 10, 6, "u"),
     types.SimpleNamespace(get_base_units=lambda *args: [7]), (7, 0.0)),
]
GLOBAL_IDS = [f"{g[0]}-in-{g[1]}" for g in GLOBALS]


@pytest.mark.parametrize("where", ["module", "builtins"])
@pytest.mark.parametrize("name, function, args, stand_in, answer", GLOBALS, ids=GLOBAL_IDS)
def test_global_is_looked_up_at_each_use(monkeypatch, where, name, function, args, stand_in,
                                         answer):
    if where == "builtins":
        monkeypatch.delattr(Varnel, name)
        monkeypatch.setattr(builtins, name, stand_in, raising=False)
    else:
        monkeypatch.setattr(Varnel, name, stand_in)
    assert getattr(Varnel, function)(*args) == answer


@pytest.mark.parametrize("name, function, args", [g[:3] for g in GLOBALS], ids=GLOBAL_IDS)
def test_missing_global_raises_name_error(monkeypatch, name, function, args):
    monkeypatch.delattr(Varnel, name)
    with pytest.raises(NameError) as info:
        getattr(Varnel, function)(*args)
    assert str(info.value) == f"name '{name}' is not defined"
    last = info.traceback[-1]
    assert (os.path.basename(str(last.path)), last.name) == ("Varnel.cpp", f"Varnel.{function}")


def test_builtins_standing_in_as_no_module_are_searched_by_attribute():
    # Any object may stand under "builtins" in sys.modules at load: the names
    # missing from the module are then its attributes.
    run_fresh(f"""
import builtins, sys, types
{PRELOAD}
stand_in = types.SimpleNamespace(**vars(builtins))
sys.modules["builtins"] = stand_in
import Varnel
sys.modules["builtins"] = builtins
del Varnel.math
stand_in.math = types.SimpleNamespace(ceil=lambda x: 3)
assert Varnel.ceil_to_nearest_13(7, 5) == 15
del stand_in.math
try:
    Varnel.ceil_to_nearest_13(7, 5)
except NameError as exc:
    assert str(exc) == "name 'math' is not defined"
else:
    raise AssertionError("no error")
""")


# --- failed loads -------------------------------------------------------------

FAILED_LOAD = """
import builtins, importlib.abc, json, sys, traceback

attempted = []
partial = []  # the module object as the failing step found it


class Recorder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        attempted.append(name)


sys.meta_path.insert(0, Recorder())
%s
try:
    import Varnel
except Exception as exc:
    error = exc
else:
    raise AssertionError("the load succeeded")
first = dict(
    type=type(error).__name__, message=str(error),
    init=[(f.filename, f.lineno) for f in traceback.extract_tb(error.__traceback__)
          if f.name == "init Varnel"],
    left=[name for name in ("Varnel",) if name in sys.modules],
    partial=[list(vars(m)) for m in partial], attempted=list(attempted))
undo()
del attempted[:]
import Varnel
print(json.dumps(dict(first=first, names=list(vars(Varnel)), attempted=attempted)))
"""

BLOCK_PYNPUT = """
class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "pynput":
            partial.append(sys.modules["Varnel"])
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)


blocker = Blocker()
sys.meta_path.insert(0, blocker)


def undo():
    sys.meta_path.remove(blocker)
"""

DECIMAL_WITHOUT_NAME = """
import decimal, types

fake = types.ModuleType("decimal")


def lookup(name):
    if name == "Decimal":
        partial.append(sys.modules["Varnel"])
        raise AttributeError(name)
    return getattr(decimal, name)


fake.__getattr__ = lookup
sys.modules["decimal"] = fake


def undo():
    sys.modules["decimal"] = decimal
"""

HOST_MODULE_RAISES = """
import os, tempfile

folder = tempfile.mkdtemp()
with open(os.path.join(folder, "Daro_Zarar.py"), "w") as f:
    f.write("import sys\\n"
            "sys.modules['__main__'].partial.append(sys.modules['Varnel'])\\n"
            "raise OSError('no graph today')\\n")
sys.path.insert(0, folder)


def undo():
    sys.path.remove(folder)
"""

NO_MAX = """
saved = builtins.max
del builtins.max


def undo():
    builtins.max = saved
"""

# Modules that only the load imports, in its order.
LATE = ["Rovanta", "PIL.ImageTk", "Daro_Zarar", "decimal", "tkinter.simpledialog"]

FAILURES = [
    # setup, error, its text, the line the entry names (the failing import's
    # line in the module's source text; 1 for the frame's own steps), first
    # name left unbound, modules not reached
    pytest.param(BLOCK_PYNPUT, "ModuleNotFoundError", "No module named 'pynput'",
                 11, "Button", LATE[1:], id="package-missing"),
    pytest.param(DECIMAL_WITHOUT_NAME, "ImportError", "cannot import name Decimal",
                 18, "Decimal", LATE[4:], id="from-import-name-missing"),
    pytest.param(HOST_MODULE_RAISES, "OSError", "no graph today",
                 14, "Daro_Zarar", LATE[3:], id="host-module-raises"),
    pytest.param(NO_MAX, "NameError", "name 'max' is not defined",
                 1, None, LATE, id="cached-builtin-missing"),
]


@pytest.mark.parametrize("setup, kind, message, line, first_unbound, not_reached", FAILURES)
def test_failed_load_stops_at_its_step_leaves_nothing_and_is_retried(
        setup, kind, message, line, first_unbound, not_reached):
    got = child_json(FAILED_LOAD % setup)
    first = got["first"]
    assert (first["type"], first["message"]) == (kind, message)
    assert first["init"] == [["Varnel.cpp", line]]
    assert first["left"] == []
    if first_unbound:
        # The failing module object holds the names bound before the failing
        # step and nothing after it, no function either.
        [partial] = first["partial"]
        assert partial[len(INTERPRETER_ATTRS):] == NAMES[:NAMES.index(first_unbound)]
    assert not set(not_reached) & set(first["attempted"])
    # The retry starts over and makes every import.
    assert set(not_reached) <= set(got["attempted"])
    assert got["names"][len(INTERPRETER_ATTRS):] == NAMES


# --- the version warning ----------------------------------------------------

def build_claiming(version, folder):
    """Builds the Varnel target alone, claiming to be compiled for `version`."""
    tools = os.path.dirname(sys.executable)
    cmake = shutil.which("cmake", path=tools) or shutil.which("cmake")
    if not cmake:
        pytest.skip("cmake is not available")
    configure = [cmake, "-S", ROOT, "-B", str(folder), f"-DPython_EXECUTABLE={sys.executable}",
                 f"-DFRAME_COMPILETIME_VERSION={version}"]
    ninja = shutil.which("ninja", path=tools) or shutil.which("ninja")
    if ninja:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    for command in (configure, [cmake, "--build", str(folder), "--target", "Varnel"]):
        proc = subprocess.run(command, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    [library] = [p for p in glob.glob(os.path.join(str(folder), "**", "Varnel*"), recursive=True)
                 if p.endswith((".so", ".pyd"))]
    return os.path.dirname(library)


@pytest.fixture(scope="module", params=["3.1", "2.7"])
def claimed(request, tmp_path_factory):
    """(claimed version, folder holding a Varnel built to claim it)"""
    return request.param, build_claiming(request.param, tmp_path_factory.mktemp("claim"))


def test_version_mismatch_warns_and_the_load_goes_on(claimed):
    version, folder = claimed
    got = child_json(f"""
        import json, sys, warnings
        sys.path.insert(0, {folder!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import Varnel
        assert Varnel.__file__.startswith({folder!r})
        print(json.dumps(dict(
            warnings=[(w.category.__name__, str(w.message)) for w in caught
                      if issubclass(w.category, RuntimeWarning)],
            answer=Varnel.ceil_to_nearest_13(7, 5))))
    """)
    text = (f"compiletime version {version} of module 'Varnel' does not match runtime "
            f"version {RUNTIME_VERSION}")
    assert got == dict(warnings=[["RuntimeWarning", text]], answer=10)


def test_version_warning_turned_error_fails_the_load_without_init_entry(claimed):
    version, folder = claimed
    got = child_json(f"""
        import json, sys, traceback, warnings
        sys.path.insert(0, {folder!r})
        try:
            import Varnel
        except RuntimeWarning as exc:
            error = exc
        names = [f.name for f in traceback.extract_tb(error.__traceback__)]
        left = "Varnel" in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        import Varnel
        print(json.dumps([type(error).__name__, str(error), names, left,
                          callable(Varnel.Varnel_Simulator)]))
    """, env={"PYTHONWARNINGS": "error::RuntimeWarning"})
    kind, message, names, left, retried = got
    assert kind == "RuntimeWarning"
    assert message == (f"compiletime version {version} of module 'Varnel' does not match "
                       f"runtime version {RUNTIME_VERSION}")
    assert "init Varnel" not in names
    assert not left and retried
