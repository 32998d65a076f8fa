"""Where the spins come from: the stock generator driven natively only while
every object a draw goes through is provably the stock one; the interpreter's
random.randint otherwise. Either way the answers and the generator state are
the oracle's."""
import _random
import os
import random
import signal
import sys
import sysconfig
import threading
import time
import traceback
import types

import pytest

import oracle
import Varnel
from conftest import interrupt
from leakcheck import blocks_left_behind


class Recorder:
    """Calls `target`, counting the calls."""

    def __init__(self, target):
        self.target = target
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1
        return self.target(*args)


def interpreter_draws(fn):
    """(result, calls of any Python-level `randint` made while `fn()` runs)."""
    count = 0

    def profile(frame, event, arg):
        nonlocal count
        if event == "call" and frame.f_code.co_name == "randint":
            count += 1

    sys.setprofile(profile)
    try:
        result = fn()
    finally:
        sys.setprofile(None)
    return result, count


def varnel_entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__)
            if f.filename.startswith("Varnel.")]


class Sub(random.Random):
    pass


class Cents(float):
    pass


class Units(int):
    pass


def same_randint(self, a, b):
    return self.randrange(a, b + 1)


# The same function under the stock name, for a swapped __code__.
SAME_RANDINT_CODE = same_randint.__code__.replace(co_name="randint")


def stock(mp):
    return {}


def subclass_generator(mp):
    gen = Sub(0)
    mp.setattr(random, "randint", gen.randint)
    return {"gen": gen}


def patched_module_randint(mp):
    recorder = Recorder(random.randint)
    mp.setattr(random, "randint", recorder)
    return {"recorder": recorder}


def patched_class_method(name):
    def setup(mp):
        recorder = Recorder(getattr(random.Random, name))
        mp.setattr(random.Random, name, lambda self, *args: recorder(self, *args))
        return {"recorder": recorder}
    return setup


def patched_randint_code(mp):
    mp.setattr(random.Random.randint, "__code__", SAME_RANDINT_CODE)
    return {}


def patched_base_getrandbits(mp):
    stock_bits = _random.Random.getrandbits
    recorder = Recorder(lambda self, k: stock_bits(self, k))
    mp.setattr(_random.Random, "getrandbits", lambda self, k: recorder(self, k))
    return {"recorder": recorder}


def shadowing_instance_attribute(name):
    def setup(mp):
        recorder = Recorder(getattr(random._inst, name))
        mp.setattr(random._inst, name, recorder, raising=False)
        return {"recorder": recorder}
    return setup


def replaced_module_global(mp):
    recorder = Recorder(random.randint)
    mp.setattr(Varnel, "random", types.SimpleNamespace(randint=recorder))
    return {"recorder": recorder}


def counting_simulator(mp):
    recorder = Recorder(Varnel.Varnel_Simulator)
    mp.setattr(Varnel, "Varnel_Simulator", recorder)
    return {"batch": True, "sessions": recorder}


def other_stock_instance(mp):
    gen = random.Random(5)
    mp.setattr(random, "randint", gen.randint)
    return {"gen": gen}


# (setup, path): "native" means no Python-level draw at all.
GUARD_CASES = {
    "stock generator": (stock, "native"),
    "stock generator, batch": (lambda mp: {"batch": True}, "native"),
    "random.Random subclass": (subclass_generator, "interpreter"),
    "random.randint patched": (patched_module_randint, "interpreter"),
    "Random.randint patched": (patched_class_method("randint"), "interpreter"),
    "Random.randrange patched": (patched_class_method("randrange"), "interpreter"),
    "Random._randbelow patched": (patched_class_method("_randbelow"), "interpreter"),
    "Random.randint code replaced": (patched_randint_code, "interpreter"),
    "C base getrandbits patched": (patched_base_getrandbits, "interpreter"),
    "instance getrandbits": (shadowing_instance_attribute("getrandbits"), "interpreter"),
    "instance _randbelow": (shadowing_instance_attribute("_randbelow"), "interpreter"),
    "instance randrange": (shadowing_instance_attribute("randrange"), "interpreter"),
    "random replaced in namespace": (replaced_module_global, "interpreter"),
    "Varnel_Simulator wrapped": (counting_simulator, "native"),
    "int subclass amount": (lambda mp: {"args": (Units(1), 1000, 100, 300)}, "interpreter"),
    "float subclass amount": (lambda mp: {"args": (1, Cents(1000.5), 100, 300)},
                              "interpreter"),
    "other Random instance": (other_stock_instance, "native"),
}


@pytest.mark.parametrize("name", GUARD_CASES)
def test_guards_choose_the_path_and_answers_stay_the_oracles(monkeypatch, name):
    setup, path = GUARD_CASES[name]
    case = setup(monkeypatch)
    gen = case.get("gen", random._inst)
    args = case.get("args", (1, 1000, 100, 300))
    if case.get("batch"):
        module_fn = lambda: Varnel.Varnel_Percentage(*args, "u", True)  # noqa: E731
        oracle_fn = lambda: oracle.percentage(*args, "u", True)  # noqa: E731
    else:
        module_fn = lambda: Varnel.Varnel_Simulator(*args)  # noqa: E731
        oracle_fn = lambda: oracle.simulator(*args)  # noqa: E731
    recorder = case.get("recorder")
    for seed in (0, 1, 2):
        if recorder:
            recorder.calls = 0
        gen.seed(seed)
        got, seen = interpreter_draws(module_fn)
        state = gen.getstate()
        seen += recorder.calls if recorder else 0
        gen.seed(seed)
        want = oracle_fn()
        assert (got, type(got)) == (want, type(want))
        assert state == gen.getstate()
        assert (seen == 0) == (path == "native"), seen
    if "sessions" in case:
        assert case["sessions"].calls == 3000


@pytest.mark.parametrize("name", ["stock generator", "stock generator, batch",
                                  "random.Random subclass", "instance getrandbits",
                                  "random replaced in namespace", "Varnel_Simulator wrapped",
                                  "other Random instance"])
def test_no_blocks_left_behind_on_either_path(monkeypatch, name):
    case = GUARD_CASES[name][0](monkeypatch)
    if case.get("batch"):
        run = lambda: Varnel.Varnel_Percentage(1, 100, 10, 30, "u", True)  # noqa: E731
    else:
        run = lambda: Varnel.Varnel_Simulator(0.5, 1000, 100, 300)  # noqa: E731
    gen = case.get("gen", random._inst)
    refs = sys.getrefcount(gen)
    assert blocks_left_behind(run, rounds=100) < 25
    assert sys.getrefcount(gen) == refs


def test_the_generator_in_use_is_read_at_every_call(monkeypatch):
    # Another stock instance: reseeded between calls, drawn where it stands.
    gen = random.Random()
    monkeypatch.setattr(random, "randint", gen.randint)
    global_state = random.getstate()
    for seed in (3, 4, 3):
        gen.seed(seed)
        got = [Varnel.Varnel_Simulator(0.5, 200, 20.5, 80) for _ in range(5)]
        after = gen.getstate()
        gen.seed(seed)
        assert got == [oracle.simulator(0.5, 200, 20.5, 80) for _ in range(5)]
        assert after == gen.getstate()
    assert random.getstate() == global_state


def test_a_batch_notices_the_global_changing_between_sessions(monkeypatch):
    # The third session replaces `random`: from then on every draw goes
    # through the replacement, with the same generator underneath.
    recorder = Recorder(random.randint)
    sessions = 0
    real = Varnel.Varnel_Simulator

    def simulator(*args):
        nonlocal sessions
        sessions += 1
        if sessions == 3:
            monkeypatch.setattr(Varnel, "Varnel_Simulator", real)
            monkeypatch.setattr(Varnel, "random", types.SimpleNamespace(randint=recorder))
        return real(*args)

    monkeypatch.setattr(Varnel, "Varnel_Simulator", simulator)
    random.seed(8)
    got = Varnel.Varnel_Percentage(1, 1000, 100, 300, "u", True)
    state = random.getstate()
    random.seed(8)
    assert got == oracle.percentage(1, 1000, 100, 300, "u", True)
    assert state == random.getstate()
    assert recorder.calls > 0


def failing_draw(fail_at):
    """random.randint, raising on draw number `fail_at`."""
    count = 0

    def randint(a, b):
        nonlocal count
        count += 1
        if count == fail_at:
            raise ArithmeticError("draw failed")
        return random.randint(a, b)
    return randint


@pytest.mark.parametrize("fail_at", [1, 500])
def test_a_session_failing_inside_a_batch_reports_as_a_called_simulator(monkeypatch, fail_at):
    results = []
    real = Varnel.Varnel_Simulator
    for simulator in (real, lambda *a: real(*a)):
        monkeypatch.setattr(Varnel, "Varnel_Simulator", simulator)
        monkeypatch.setattr(Varnel, "random", types.SimpleNamespace(randint=failing_draw(fail_at)))
        random.seed(1)
        with pytest.raises(ArithmeticError, match="^draw failed$") as e:
            Varnel.Varnel_Percentage(1, 1000, 100, 300, "u", True)
        results.append((varnel_entries(e.value), random.getstate()))
    # Run inline or called through a Python wrapper: the same entries
    # (Varnel_Percentage, then Varnel_Simulator at its draw) and the same
    # generator state.
    assert results[0] == results[1]
    assert [name for name, _ in results[0][0]] == ["Varnel.Varnel_Percentage",
                                                    "Varnel.Varnel_Simulator"]


def test_sessions_hold_no_reference_to_the_generator():
    gen = random._inst
    before = sys.getrefcount(gen)
    for _ in range(200):
        Varnel.Varnel_Simulator(1, 1000, 100, 300)
    Varnel.Varnel_Percentage(1, 1000, 100, 300, "u", True)
    assert sys.getrefcount(gen) == before


# --- Signals -----------------------------------------------------------------

def words_consumed(seed, state):
    """32-bit words drawn from random.seed(seed) to reach `state`."""
    probe = random.Random()
    probe.seed(seed)
    words = state[1]
    blocks = 0
    while probe.getstate()[1][:624] != words[:624]:
        probe.getrandbits(32 * 624)
        blocks += 1
        assert blocks < 100_000
    return 624 * (blocks - 1) + words[624]


def oracle_draws_to(seed, words):
    """Draws of randint(0, 36) as the stock generator makes them (its top 6
    bits, redrawn while 37 or more) that use exactly `words` words, and the
    state after them; None when no draw ends there."""
    probe = random.Random()
    probe.seed(seed)
    draws = used = 0
    while used < words:
        while True:
            used += 1
            if probe.getrandbits(6) < 37:
                break
        draws += 1
    return (draws, probe.getstate()) if used == words else None


@pytest.mark.parametrize("amounts", [
    # About 15 million spins: seconds, if nothing stopped it.
    (0.01, 10**6, 10**6, 10**6),
    # Sessions of about 3,000 spins, too short to look for signals
    # themselves: the batch looks between two (a fifth of a second in all).
    (0.1, 10**4, 10**3, 10**4),
], ids=["long sessions", "short sessions"])
def test_a_signal_ends_a_batch_at_a_draw_of_the_oracle(alarm, amounts):
    seed = 12
    random.seed(seed)
    alarm(interrupt, period=0.02)
    with pytest.raises(KeyboardInterrupt) as e:
        Varnel.Varnel_Percentage(*amounts, "u", True)
    state = random.getstate()
    # Raised inside the batch, not after it returned.
    assert varnel_entries(e.value)[0][0] == "Varnel.Varnel_Percentage"
    words = words_consumed(seed, state)
    stop = oracle_draws_to(seed, words)
    assert stop is not None and stop[0] > 0
    assert stop[1] == state


def test_a_signal_reaches_a_single_session_drawing_from_c(monkeypatch, alarm):
    # A generator written in C runs no bytecode between spins: the session
    # itself must look for signals. numpy's draws from 0 to 35 keep this
    # session going for about 100 ms.
    np = pytest.importorskip("numpy")
    generator = np.random.default_rng(1)
    monkeypatch.setattr(Varnel, "random", types.SimpleNamespace(randint=generator.integers))
    alarm(interrupt)
    with pytest.raises(KeyboardInterrupt) as e:
        Varnel.Varnel_Simulator(0.01, 10**4, 10**3, 10**4)
    assert [name for name, _ in varnel_entries(e.value)] == ["Varnel.Varnel_Simulator"]


def test_a_signal_handler_replacing_random_mid_session_is_honoured(monkeypatch, alarm):
    # Seed 261 gives a session of about 80,000 spins; the handler replaces
    # `random` while it runs, and the rest of its draws go through the
    # replacement.
    recorder = Recorder(random.randint)
    args = (0.01, 10**6, 10**6, 10**6)
    random.seed(261)
    alarm(lambda: setattr(Varnel, "random", types.SimpleNamespace(randint=recorder)),
          period=0.0002)
    try:
        got = Varnel.Varnel_Simulator(*args)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        Varnel.random = random
    state = random.getstate()
    random.seed(261)
    assert got == oracle.simulator(*args)
    assert state == random.getstate()
    assert recorder.calls > 0


# switch interval, the host's base units, amounts -> the longest the other
# thread may wait, from the time the search took
BUSY_SEARCHES = {
    # A hundred batches of short sessions (a few dozen spins each), a tenth
    # of a second or more in all, with no session long enough to pause in
    # and no Python code after the host's answer.
    "short sessions": (0.001, [1] * 100, (1000, 100, 500), lambda took: took / 2),
    # Three batches of long sessions, a second or more, under a switch
    # interval longer than the pauses used to be: plain Python lets a waiting
    # thread in after about one interval.
    "long sessions, long switch interval": (
        0.1, [0.01] * 3, (10**6, 10**6, 10**6), lambda took: 3 * 0.1),
}


@pytest.fixture
def apart():
    """Runs the test's thread and the one it starts on different processors
    where it can: the other thread then never takes the lock in the moment
    a pause leaves it free (as it may when both share one processor), only
    by asking for it."""
    pin = getattr(os, "sched_setaffinity", None)
    cpus = sorted(os.sched_getaffinity(0)) if pin else []
    if len(cpus) < 2:
        yield lambda: None
        return
    pin(0, {cpus[0]})
    try:
        yield lambda: pin(0, {cpus[1]})
    finally:
        pin(0, cpus)


@pytest.mark.parametrize("interval, base_units, amounts, longest", BUSY_SEARCHES.values(),
                         ids=BUSY_SEARCHES.keys())
def test_other_threads_run_during_long_batches(monkeypatch, apart, interval, base_units,
                                               amounts, longest):
    # With the stock draws written in Python the interpreter lets other
    # threads run once per switch interval; the native batch does too.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    ticks = []
    stop = threading.Event()

    def tick():
        apart()
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        while not ticks:
            time.sleep(0.001)
        monkeypatch.setattr(Varnel, "Rovanta",
                            types.SimpleNamespace(get_base_units=lambda *args: base_units))
        random.seed(0)
        start = time.perf_counter()
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", *amounts, "u")
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(previous)
    # The other thread kept ticking all along, not only before and after.
    points = [start] + [t for t in ticks if start < t < end] + [end]
    assert max(b - a for a, b in zip(points, points[1:])) < longest(end - start)


# --- The source proven at load ------------------------------------------------

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


@pytest.mark.parametrize("cap, expected", [
    ("twister", "bits" if FREE_THREADED else "twister"),
    ("bits", "bits"),
    ("interpreter", "interpreter"),
])
def test_each_source_is_proven_at_load_and_exact(fresh, cap, expected):
    proc = fresh("""
        import random, oracle, Varnel
        for args in [(1, 1000, 100, 300), (0.125, 80.555, 12.345, 40.004), (0.01, 50, 20, 50)]:
            for seed in range(30):
                random.seed(seed)
                got = Varnel.Varnel_Simulator(*args)
                state = random.getstate()
                random.seed(seed)
                assert got == oracle.simulator(*args) and state == random.getstate(), (args, seed)
        random.seed(5)
        got = Varnel.Varnel_Percentage(1, 1000, 100, 300, "u", True)
        state = random.getstate()
        random.seed(5)
        assert got == oracle.percentage(1, 1000, 100, 300, "u", True)
        assert state == random.getstate()
        print("ok")
    """, env={"VARNEL_TEST_DRAWS": cap})
    assert proc.stdout.split() == ["ok"]
    assert proc.stderr.splitlines() == [f"Varnel draws: {expected}"]


def test_a_generator_class_changed_before_load_is_refused(fresh):
    # The class is not stock at load: nothing is proven, every draw goes
    # through the interpreter.
    proc = fresh("""
        import random
        stock = random.Random._randbelow
        random.Random._randbelow = lambda self, n: stock(self, n)
        import Varnel
        print("loaded")
    """, env={"VARNEL_TEST_DRAWS": "twister"})
    assert proc.stderr.splitlines() == ["Varnel draws: interpreter"]


def test_nothing_is_reported_without_the_test_setting(fresh):
    proc = fresh("import os; os.environ.pop('VARNEL_TEST_DRAWS', None); import Varnel")
    assert proc.stderr == ""
