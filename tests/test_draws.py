"""Where the spins come from: the stock generator driven natively only while
every object a draw goes through is provably the stock one; the interpreter's
random.randint otherwise. Either way the answers and the generator state are
the oracle's."""
import _random
import builtins
import json
import operator
import os
import random
import signal
import sys
import sysconfig
import textwrap
import threading
import time
import traceback
import types

import pytest

import oracle
import Varnel
from draw_paths import TEST_HOOKS, batches, interpreter_draws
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


def module_copy_over_patched_random(mp):
    # A module of its own holding random's names, taken before random._index
    # is patched: its randint is the stock bound method, which reads
    # random's globals, not the copy's.
    copy = types.ModuleType("random")
    vars(copy).update(vars(random))
    mp.setattr(Varnel, "random", copy)
    return patched_random_global(mp)


def counting_simulator(mp):
    recorder = Recorder(Varnel.Varnel_Simulator)
    mp.setattr(Varnel, "Varnel_Simulator", recorder)
    return {"batch": True, "sessions": recorder}


def foreign_bound_randint(mp):
    # The stock generator, bound to a function that is not the stock randint.
    recorder = Recorder(random.Random.randint)
    mp.setattr(random, "randint", types.MethodType(recorder, random._inst))
    return {"recorder": recorder}


def changed_randrange_defaults(mp):
    # A step of 2 by default: even numbers only.
    mp.setattr(random.Random.randrange, "__defaults__", (None, 2))
    return {}


def patched_random_global(mp):
    # randrange(0, 37) reads the module's _index: draws now stop at 18.
    mp.setattr(random, "_index", lambda v: min(operator.index(v), 19))
    return {}


def swapped_random_globals(mp):
    # A global the stock methods read goes and one they read that was absent
    # comes, as the empty tuple: as many of them as before, not the same.
    mp.delattr(random, "_ONE")
    mp.setattr(random, "TypeError", (), raising=False)
    return {}


class Alias:
    """A dict key that is not a str but stands for `name`: same hash, equal."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        return other == self.name


def aliased_instance_attribute(mp):
    recorder = Recorder(random._inst.randrange)
    mp.setitem(vars(random._inst), Alias("randrange"), recorder)
    return {"recorder": recorder}


def generator_class_reassigned(mp):
    # __class__ assignment changes no dict: the guards must see the type.
    mp.setattr(random._inst, "__class__", Sub)
    return {}


def instance_dict_replaced(mp):
    recorder = Recorder(random._inst.randrange)
    mp.setattr(random._inst, "__dict__", dict(vars(random._inst), randrange=recorder))
    return {"recorder": recorder}


class CountingModule(types.ModuleType):
    def __getattribute__(self, name):
        CountingModule.hits += 1
        return super().__getattribute__(name)


def random_module_class_reassigned(mp):
    CountingModule.hits = 0
    mp.setattr(random, "__class__", CountingModule)
    return {"module hits": CountingModule}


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
    "Random.getrandbits set": (patched_class_method("getrandbits"), "interpreter"),
    "C base getrandbits patched": (patched_base_getrandbits, "interpreter"),
    "random.randint another function on the stock generator": (foreign_bound_randint,
                                                               "interpreter"),
    "Random.randrange defaults changed": (changed_randrange_defaults, "interpreter"),
    "random._index patched": (patched_random_global, "interpreter"),
    "random globals swapped": (swapped_random_globals, "interpreter"),
    "instance randrange under a non-str key": (aliased_instance_attribute, "interpreter"),
    "instance getrandbits": (shadowing_instance_attribute("getrandbits"), "interpreter"),
    "instance _randbelow": (shadowing_instance_attribute("_randbelow"), "interpreter"),
    "instance randrange": (shadowing_instance_attribute("randrange"), "interpreter"),
    "random replaced in namespace": (replaced_module_global, "interpreter"),
    "another module over a patched random": (module_copy_over_patched_random, "interpreter"),
    "Varnel_Simulator wrapped": (counting_simulator, "native"),
    "int subclass amount": (lambda mp: {"args": (Units(1), 1000, 100, 300)}, "interpreter"),
    "float subclass amount": (lambda mp: {"args": (1, Cents(1000.5), 100, 300)},
                              "interpreter"),
    "other Random instance": (other_stock_instance, "native"),
    "generator's class reassigned": (generator_class_reassigned, "interpreter"),
    "instance dict replaced": (instance_dict_replaced, "interpreter"),
    "random's class reassigned": (random_module_class_reassigned, "interpreter"),
}


@pytest.mark.parametrize("name", GUARD_CASES)
def test_guards_choose_the_path_and_answers_stay_the_oracles(monkeypatch, name):
    setup, path = GUARD_CASES[name]
    # A native call first: the guards keep their look at the stock objects,
    # and each change below must end it. The generators are seeded by the C
    # base's seed, which leaves their dicts alone (random.seed() sets
    # gauss_next, a change the guards would see anyway).
    _random.Random.seed(random._inst, 0)
    assert interpreter_draws(lambda: Varnel.Varnel_Simulator(1, 1000, 100, 300))[1] == 0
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
    # A batch is played natively while the simulator is the module's own.
    native_sessions = 1000 if path == "native" and "sessions" not in case else 0
    for seed in (0, 1, 2):
        if recorder:
            recorder.calls = 0
        if "module hits" in case:
            case["module hits"].hits = 0
        _random.Random.seed(gen, seed)
        with batches() as reports:
            got, seen = interpreter_draws(module_fn)
        state = gen.getstate()
        if case.get("batch") and TEST_HOOKS:
            assert reports == [(native_sessions, 1000)]
        seen += recorder.calls if recorder else 0
        if "module hits" in case:
            seen += case["module hits"].hits
        _random.Random.seed(gen, seed)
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
    # The guards' kept look holds the generator and its dict once, from the
    # first native call on: none per call.
    run()
    refs = sys.getrefcount(gen), sys.getrefcount(vars(gen))
    assert blocks_left_behind(run, rounds=100) < 25
    assert (sys.getrefcount(gen), sys.getrefcount(vars(gen))) == refs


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


def test_each_session_looks_the_simulator_up_once_as_written(monkeypatch):
    # A key of the module's namespace that collides with "Varnel_Simulator"
    # runs its __eq__ at every lookup of that name: once per session.
    # One lookup may compare with it more than once (the probe sequence of
    # some hash seeds passes its slot twice), so the count is in lookups.
    class Colliding:
        calls = 0

        def __hash__(self):
            return hash("Varnel_Simulator")

        def __eq__(self, other):
            Colliding.calls += 1
            return False

    # The key takes the name's place, and the name comes back after it: it
    # is found only past the colliding key.
    simulator = Varnel.Varnel_Simulator
    monkeypatch.delattr(Varnel, "Varnel_Simulator")
    monkeypatch.setitem(vars(Varnel), Colliding(), None)
    monkeypatch.setattr(Varnel, "Varnel_Simulator", simulator, raising=False)
    Colliding.calls = 0
    vars(Varnel)["Varnel_Simulator"]
    per_lookup, Colliding.calls = Colliding.calls, 0
    assert per_lookup > 0
    random.seed(4)
    got = Varnel.Varnel_Percentage(1, 1000, 100, 300, "u", True)
    state = random.getstate()
    random.seed(4)
    assert (got, state) == (oracle.percentage(1, 1000, 100, 300, "u", True), random.getstate())
    assert Colliding.calls == 1000 * per_lookup, (Colliding.calls, per_lookup)


def test_a_simulator_found_past_a_key_of_builtins_is_looked_up_per_session(monkeypatch):
    # Found only in builtins, behind a colliding key whose __eq__ draws: every
    # session's lookup runs it, as written (as often as the dict compares with
    # it in one lookup), and no block of draws read before a lookup is used
    # after it.
    class Drawing:
        def __hash__(self):
            return hash("Varnel_Simulator")

        def __eq__(self, other):
            random.random()
            return False

    monkeypatch.setitem(vars(builtins), Drawing(), None)
    monkeypatch.setattr(builtins, "Varnel_Simulator", Varnel.Varnel_Simulator, raising=False)
    monkeypatch.delattr(Varnel, "Varnel_Simulator")
    args = (0.5, 100.0, 20.0, 60.0)
    random.seed(2)
    got = Varnel.Varnel_Percentage(*args, "u", True)
    state = random.getstate()
    random.seed(2)
    yes = 0
    for _ in range(1000):
        vars(builtins)["Varnel_Simulator"]
        yes += oracle.simulator(*args) == "yes"
    assert (got, state) == (round(yes * 100 / 1000, 2), random.getstate())


def test_a_key_running_code_in_the_generators_dict_cannot_free_it(fresh):
    # Looking the generator's methods up calls this key's __eq__, which
    # rebinds random.randint and drops the last reference to the generator.
    # Plain Python finishes; so must the module, with the same answer.
    proc = fresh("""
        import random, oracle, Varnel

        class Key:
            def __init__(self, log):
                self.log = log
            def __hash__(self):
                return hash("randrange")
            def __eq__(self, other):
                if not self.log:
                    self.log.append(random.Random(7))
                    random.randint = self.log[0].randint
                    self.log.append(bytes(2515))  # reuses the freed memory
                return False

        def play(session):
            log = []
            gen = random.Random(5)
            gen.__dict__[Key(log)] = None
            random.randint = gen.randint
            del gen
            return session(1, 1000, 100, 300), log[0].getstate()

        assert play(Varnel.Varnel_Simulator) == play(oracle.simulator)
        print("ok")
    """)
    assert proc.stdout.split() == ["ok"]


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
    Varnel.Varnel_Simulator(1, 1000, 100, 300)  # the guards' kept look holds it once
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


def once_drawing(alarm, action, period):
    """Arms `alarm` to run `action` at the first signal after the generator
    has moved: inside the call that draws, never in the test's own code
    before it."""
    start = random.getstate()

    def check():
        if random.getstate() == start:
            alarm(check, period)
        else:
            action()

    alarm(check, period)


@pytest.mark.parametrize("amounts", [
    # Sessions of up to millions of spins (a tenth of a second or more in
    # all): the batch looks for signals every 2**14 spins.
    (0.01, 10**6, 10**6, 10**6),
    # Sessions of several thousand spins: the batch also looks between two,
    # every 32 sessions (a tenth of a second or more in all).
    (0.05, 10**4, 2 * 10**3, 10**4),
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


def test_an_interrupt_inside_a_batchs_session_reports_as_a_called_simulator(alarm):
    # From seed 261 the batch's first session is about 80,000 spins; the
    # interrupt comes at its first look for signals, 2**14 spins in.
    random.seed(261)
    once_drawing(alarm, interrupt, period=0.00005)
    with pytest.raises(KeyboardInterrupt) as e:
        Varnel.Varnel_Percentage(0.01, 10**6, 10**6, 10**6, "u", True)
    assert [name for name, _ in varnel_entries(e.value)] == ["Varnel.Varnel_Percentage",
                                                             "Varnel.Varnel_Simulator"]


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


def draws_to(seed, state):
    """How many draws of randint(0, 36) lead from random.seed(seed) to `state`."""
    stop = oracle_draws_to(seed, words_consumed(seed, state))
    assert stop is not None and stop[1] == state
    return stop[0]


def calls_per_draw(mp, name):
    """Calls of random.`name` that one stock randint(0, 36) makes."""
    recorder = Recorder(getattr(random, name))
    with mp.context() as m:
        m.setattr(random, name, recorder)
        random.Random(0).randint(0, 36)
    return recorder.calls


def replaced_random(mp):
    recorder = Recorder(random.randint)
    return {"action": lambda: mp.setattr(Varnel, "random",
                                         types.SimpleNamespace(randint=recorder)),
            "through": recorder, "per_draw": 1}


def patched_index(mp):
    # Behaves as the stock _index: only the count of its calls shows it.
    recorder = Recorder(operator.index)
    return {"action": lambda: mp.setattr(random, "_index", recorder),
            "through": recorder, "per_draw": calls_per_draw(mp, "_index")}


def randint_of_another_generator(mp):
    other = random.Random(99)
    return {"action": lambda: mp.setattr(random, "randint", other.randint),
            "other": other, "replay": random.Random(99)}


def drawing_handler(mp):
    # The handler's own draw lands between two of the call's.
    return {"action": random.random, "replayed": random.random}


def rewriting_handler(mp):
    # Other words in place, the index left as it was: what the call read
    # ahead no longer holds. Words all zero draw 0 for ever, which no group
    # holds, so sessions end by losses at a draw fixed by the words read
    # before (where a draw out of place would rejoin the oracle's, an end at
    # the goal or a run of losses could hide it).
    def rewrite():
        version, words, gauss = random.getstate()
        random.setstate((version, (0,) * (len(words) - 1) + words[-1:], gauss))
    return {"action": rewrite, "replayed": rewrite}


def rewinding_handler(mp):
    # The index moved back over words rewritten to zero, the words from where
    # it stood left alone: what the call read ahead from there is still in
    # place, and only the index says that it no longer comes next. (Sessions
    # fed shifted draws soon fall back into step; a hundred zeros, a hundred
    # losses in a row, move every later session.)
    def rewind():
        version, words, gauss = random.getstate()
        index = words[-1]
        back = max(index - 100, 0)
        zeros = (0,) * (index - back)
        random.setstate((version, words[:back] + zeros + words[index:-1] + (back,), gauss))
    return {"action": rewind, "replayed": rewind}


# What a signal handler does once the call has begun drawing; whatever the
# native draws had read ahead, every draw after the handler's must be the
# one plain Python makes there.
HANDLER_CHANGES = {
    "random replaced in the namespace": replaced_random,
    "random._index patched": patched_index,
    "random.randint rebound to another generator": randint_of_another_generator,
    "the handler draws from random": drawing_handler,
    "the handler rewrites the words at the same index": rewriting_handler,
    "the handler moves the index back, the words ahead unchanged": rewinding_handler,
}

# (call, its plain-Python rules, amounts, seed, timer period)
MID_CALL = {
    # Seed 49 gives a session of about 46,000 spins (a few tenths of a
    # millisecond natively, with a look for signals every 2**14 spins) that
    # ends at its goal: any draw out of place moves where it ends. (A session
    # ended by 44 losses in a row ends at the same run of the generator's
    # words, drawn a few words early or late.)
    "one long session": (Varnel.Varnel_Simulator, oracle.simulator,
                         (0.01, 10**4, 1500, 10**4), 49, 0.00005),
    # Sessions of a few hundred spins: the batch takes milliseconds and
    # looks between two sessions every 32.
    "a batch": (lambda *a: Varnel.Varnel_Percentage(*a, "u", True),
                lambda *a: oracle.percentage(*a, "u", True), (0.1, 1000, 100, 300), 6, 0.0002),
}


@pytest.mark.parametrize("call", MID_CALL)
@pytest.mark.parametrize("change", HANDLER_CHANGES)
def test_a_handler_changing_the_draws_mid_call_holds_from_its_draw_on(monkeypatch, alarm,
                                                                      change, call):
    play, rules, args, seed, period = MID_CALL[call]
    case = HANDLER_CHANGES[change](monkeypatch)
    calling, seen = [False], []

    def act():
        # Where the generator stands when the handler runs: plain Python
        # makes exactly as many draws before it.
        seen.append((calling[0], random.getstate()))
        case["action"]()

    random.seed(seed)
    once_drawing(alarm, act, period)
    try:
        calling[0] = True
        got = play(*args)
        calling[0] = False
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    state = random.getstate()
    monkeypatch.undo()
    assert [inside for inside, _ in seen] == [True]
    before = draws_to(seed, seen[0][1])
    if call == "one long session":
        # Within a session, handlers run at its looks for signals only: one
        # before every 2**14th spin.
        assert (before + 1) % 2**14 == 0, before

    # Plain Python, with the handler's change made after as many draws.
    after = case["replay"].randint if "replay" in case else random.randint
    draws = 0

    def randint(a, b):
        nonlocal draws
        if draws == before:
            case.get("replayed", lambda: None)()
        draws += 1
        return (random.randint if draws <= before else after)(a, b)

    monkeypatch.setattr(oracle, "random", types.SimpleNamespace(randint=randint))
    random.seed(seed)
    assert got == rules(*args)
    assert 0 < before < draws
    assert state == random.getstate()
    if "other" in case:
        assert case["other"].getstate() == case["replay"].getstate()
    if "through" in case:
        assert case["through"].calls == case["per_draw"] * (draws - before)


def rewrite_word(at):
    """Rewrites the word at `at` (a function of the generator's index) alone,
    every bit flipped."""
    def rewrite():
        version, words, gauss = random.getstate()
        i = at(words[-1])
        random.setstate((version, words[:i] + (words[i] ^ 0xFFFFFFFF,) + words[i + 1:], gauss))
    return rewrite


# What a batch's pause may meet; the reader must draw on as plain Python does.
PAUSES = {
    "nothing": lambda: None,
    "a draw": random.random,
    "the index moved back, the words ahead unchanged": rewinding_handler(None)["action"],
    "other words at the same index": rewriting_handler(None)["action"],
    # Where a batch's read-ahead begins and ends: every other word matches.
    "only the next word rewritten": rewrite_word(lambda index: index),
    "only the block's last word rewritten": rewrite_word(lambda index: 623),
}


@pytest.mark.parametrize("before", [1, 300])
@pytest.mark.parametrize("pause", PAUSES)
def test_a_batchs_reader_keeps_its_read_ahead_only_where_it_still_holds(pause, before):
    # A change a whole batch might not show (shifted draws soon fall back
    # into step), drawn number by number.
    probe = pytest.importorskip("_draws_probe", reason="built without the test hooks")
    action = PAUSES[pause]
    random.seed(7)
    start = random.getstate()
    got = probe.draw(random._inst, before, action, 400)
    state = random.getstate()
    random.setstate(start)
    want = [random.randint(0, 36) for _ in range(before)]
    action()
    want += [random.randint(0, 36) for _ in range(400)]
    assert got == want
    assert state == random.getstate()


@pytest.mark.parametrize("generator, before, after, error", [
    # Anything but a twister would be read as one.
    (object(), 1, 1, TypeError),
    ("random", 1, 1, TypeError),
    (None, -1, 1, ValueError),
    (None, 1, -1, ValueError),
])
def test_the_reader_probe_refuses_what_it_cannot_drive(generator, before, after, error):
    probe = pytest.importorskip("_draws_probe", reason="built without the test hooks")
    state = random.getstate()
    with pytest.raises(error):
        probe.draw(random._inst if generator is None else generator, before, lambda: None, after)
    assert random.getstate() == state


def thread_drawing(action):
    """Starts a thread that runs `action` at its first turn after the
    generator has moved: at a pause of the call that draws. Returns a
    function that stops and joins it."""
    start = random.getstate()
    stop = threading.Event()

    def run():
        while not stop.is_set():
            if random.getstate() != start:
                action()
                return
            time.sleep(0.0005)

    thread = threading.Thread(target=run)
    thread.start()

    def join():
        stop.set()
        thread.join()
    return join


def coin_session(calls):
    """A stand-in simulator: one draw of the generator per call, counted."""
    def session(*args):
        calls.append(args)
        return "yes" if random.random() < 0.5 else "no"
    return session


def missing_simulator(*args):
    raise NameError("name 'Varnel_Simulator' is not defined")


def percentage_outcome(run):
    """(answer or the exception's type and text, the generator's state)."""
    try:
        answer = run()
    except NameError as e:
        answer = (type(e).__name__, str(e))
    return answer, random.getstate()


def word_counter(seed):
    """words_consumed for states met in order: counts on from the last."""
    probe = random.Random(seed)
    blocks = 0

    def at(state):
        nonlocal blocks
        while probe.getstate()[1][:624] != state[1][:624]:
            probe.getrandbits(32 * 624)
            blocks += 1
        return 624 * (blocks - 1) + state[1][624]
    return at


def switched_mid_batch(seed, args, words, stand_in, strict=False):
    """Plain Python from `seed`: the oracle's sessions while they begin
    before the switch, `words` words into the generator, then `stand_in`'s.
    (outcome, whether the switch fell exactly between two sessions: the
    session that begins there may then be on either side of it, `strict`
    putting it before)."""
    words_at = word_counter(seed)
    switched = boundary = False

    def session(*amounts):
        nonlocal switched, boundary
        if not switched:
            at = words_at(random.getstate())
            boundary = at == words
            switched = at > words if strict else at >= words
        return (stand_in if switched else oracle.simulator)(*amounts)

    random.seed(seed)
    outcome = percentage_outcome(lambda: oracle.percentage(*args, "u", True, session=session))
    return outcome, boundary


# Who acts, and what: a stand-in simulator, or none. Sessions of several
# thousand spins, with the batch's looks every 2**14 spins mostly inside a
# session: each session after the one in which the global changed is a call
# of what the global then is, as in plain Python.
SIMULATOR_CHANGES = {
    "rebound by a handler": ("handler", True),
    "rebound by a thread": ("thread", True),
    "deleted by a handler": ("handler", False),
}


@pytest.mark.parametrize("who, rebind", SIMULATOR_CHANGES.values(),
                         ids=SIMULATOR_CHANGES.keys())
def test_a_simulator_changed_mid_batch_is_heard_before_the_next_session(monkeypatch, alarm,
                                                                          who, rebind):
    seed, args = 5, (0.05, 10**4, 2 * 10**3, 10**4)
    calls, seen = [], []
    stand_in = coin_session(calls) if rebind else missing_simulator

    def change():
        before = random.getstate()
        if rebind:
            monkeypatch.setattr(Varnel, "Varnel_Simulator", stand_in)
        else:
            monkeypatch.delattr(Varnel, "Varnel_Simulator")
        seen.append((before, random.getstate()))

    random.seed(seed)
    if who == "handler":
        once_drawing(alarm, change, period=0.00005)
        stop = lambda: signal.setitimer(signal.ITIMER_REAL, 0)  # noqa: E731
    else:
        previous = sys.getswitchinterval()
        sys.setswitchinterval(0.0005)
        join = thread_drawing(change)
        stop = lambda: (join(), sys.setswitchinterval(previous))  # noqa: E731
    try:
        got = percentage_outcome(lambda: Varnel.Varnel_Percentage(*args, "u", True))
    finally:
        stop()
    monkeypatch.undo()
    # The change came while the call was drawing, and nothing drew during it.
    [(before, after)] = seen
    assert before == after
    words = words_consumed(seed, before)
    assert 0 < words < words_consumed(seed, got[1])
    got_calls, want = len(calls), []
    for strict in (False, True):
        del calls[:]
        outcome, boundary = switched_mid_batch(seed, args, words, stand_in, strict)
        want.append((outcome, len(calls)))
        if not boundary:
            break
    assert (got, got_calls) in want


# A module dict emptied and refilled between two calls: the call between
# fails as plain Python does, and the one after is native again.
CLEARED_DICTS = {
    "random": ("random", "AttributeError"),
    "Varnel": ("Varnel", "NameError: name 'random' is not defined"),
}


@pytest.mark.parametrize("name", CLEARED_DICTS)
def test_a_module_dict_cleared_and_refilled_is_seen_each_time(fresh, name):
    module, error = CLEARED_DICTS[name]
    proc = fresh(f"""
        import random, Varnel
        from draw_paths import checked_path
        simulator = Varnel.Varnel_Simulator
        paths = [checked_path(simulator, 1)]
        namespace = vars({module})
        saved = dict(namespace)
        namespace.clear()
        try:
            simulator(1, 1000, 100, 300)
        except Exception as e:
            failure = f"{{type(e).__name__}}: {{e}}"
        else:
            failure = None
        namespace.update(saved)
        print(failure)
        paths.append(checked_path(simulator, 2))
        print(*paths)
    """)
    failure, paths = proc.stdout.splitlines()
    assert failure.startswith(error)
    assert paths.split() == ["native", "native"]


def test_with_every_dict_watcher_taken_the_guards_still_see_changes(fresh):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("no dict watchers on this version")
    proc = fresh("""
        import operator, random, _testcapi
        taken = 0
        while True:
            try:
                _testcapi.add_dict_watcher(0)
            except RuntimeError:
                break
            taken += 1
        assert taken > 0
        import Varnel
        from draw_paths import checked_path

        def path(seed):
            return checked_path(Varnel.Varnel_Simulator, seed)

        first = path(1)
        random._index = lambda v: operator.index(v)
        patched = path(2)
        random._index = operator.index
        print(first, patched, path(3))
    """, env={"VARNEL_TEST_DRAWS": "twister"})
    assert proc.stdout.split() == ["native", "interpreter", "native"]
    assert proc.stderr.splitlines() == ["Varnel draws: twister"]


# A change of random's namespace, and the change that puts it back. The
# patched _index stops draws at 18; the rebinding frees the old bound method.
CHANGES_IN_FLIGHT = {
    "random._index patched": ("random._index = lambda v: min(operator.index(v), 19)",
                              "random._index = operator.index"),
    "random.randint rebound": ("random.randint = other.randint",
                               "random.randint = random._inst.randint"),
}


@pytest.mark.parametrize("change, undo", CHANGES_IN_FLIGHT.values(),
                         ids=CHANGES_IN_FLIGHT.keys())
def test_sessions_played_by_another_watcher_mid_change_leave_no_stale_verdict(fresh, change,
                                                                               undo):
    # Another extension's dict watcher runs before each change of random's
    # dict lands and plays a session there: that session sees the dict as it
    # was, and whatever the guards make of it must not outlive the change.
    # Every session, those played inside the watcher included, and both
    # generators' states end as in plain Python.
    pytest.importorskip("_watch_probe", reason="built without the test hooks")
    if sys.version_info < (3, 12):
        pytest.skip("no dict watchers before 3.12")
    proc = fresh(f"""
        import json, operator, random
        # Varnel first: a watcher taken after any of the module's runs last,
        # when the module has heard of the change.
        import Varnel
        import _watch_probe, oracle

        session = None
        played = []

        def on_change(event, dictionary, key, value):
            if session and key in ("_index", "randint"):
                played.append(session(1, 1000, 100, 300))

        _watch_probe.watch(vars(random), on_change)

        def scenario(simulator):
            global session
            session = simulator
            del played[:]
            random.seed(11)
            other = random.Random(5)
            results = [simulator(1, 1000, 100, 300)]
            {change}
            results += [simulator(1, 1000, 100, 300) for _ in range(3)]
            {undo}
            results.append(simulator(1, 1000, 100, 300))
            session = None
            return [results, list(played), random.getstate(), other.getstate()]

        got = scenario(Varnel.Varnel_Simulator)
        want = scenario(oracle.simulator)
        print(json.dumps([got[:2], want[:2], got[2:] == want[2:]]))
    """, env={"VARNEL_TEST_DRAWS": "twister"})
    got, want, same_states = json.loads(proc.stdout)
    assert got == want
    assert same_states
    assert len(got[1]) == 2


def test_a_call_made_mid_session_by_a_handler_leaves_the_sessions_stakes_alone(alarm):
    # The handler's calls, with other amounts and no draw (goal 0), work out
    # stakes of their own while the long session from seed 261 is under way.
    args = (0.01, 10**6, 10**6, 10**6)
    answers = []
    random.seed(261)
    once_drawing(alarm, lambda: answers.extend(Varnel.Varnel_Simulator(b, 500, 0, 300)
                                               for b in (2, 0.5)),
                 period=0.00005)
    try:
        got = Varnel.Varnel_Simulator(*args)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    state = random.getstate()
    assert answers == ["yes", "yes"]
    random.seed(261)
    assert got == oracle.simulator(*args)
    assert state == random.getstate()


# switch interval, the host's base units, amounts, and the longest the other
# thread may wait (but for a tenth of its waits), in switch intervals
BUSY_SEARCHES = {
    # Many batches of short sessions (a few dozen spins each), a quarter of
    # a second or more in all, with no session long enough to pause in and
    # no Python code after the host's answer.
    "short sessions": (0.005, [1] * 1500, (1000, 100, 500), 8),
    # Batches of long sessions, a second or more, under a switch interval
    # longer than the pauses used to be: plain Python lets a waiting thread
    # in after about one interval.
    "long sessions, long switch interval": (0.1, [0.01] * 12, (10**6, 10**6, 10**6), 3),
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


@pytest.mark.skipif(not hasattr(time, "pthread_getcpuclockid"),
                    reason="needs another thread's processor clock")
@pytest.mark.parametrize("interval, base_units, amounts, intervals", BUSY_SEARCHES.values(),
                         ids=BUSY_SEARCHES.keys())
def test_other_threads_run_during_long_batches(monkeypatch, apart, interval, base_units,
                                               amounts, intervals):
    # With the stock draws written in Python the interpreter lets other
    # threads run once per switch interval; the native batch does too. The
    # other thread asks for the lock all the time and reads this thread's
    # processor clock whenever it has it: the work done between two of its
    # readings is what it waited for. Other jobs of a loaded machine stretch
    # the waits, not that work.
    clock = time.pthread_getcpuclockid(threading.get_ident())
    previous = sys.getswitchinterval()
    sys.setswitchinterval(interval)
    waits, started, stop = [], threading.Event(), threading.Event()

    def tick():
        apart()
        last = time.clock_gettime(clock)
        started.set()
        while not stop.is_set():
            now = time.clock_gettime(clock)
            if now - last > interval / 4:
                waits.append((last, now))
            last = now

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        started.wait()
        monkeypatch.setattr(Varnel, "Rovanta",
                            types.SimpleNamespace(get_base_units=lambda *args: base_units))
        random.seed(0)
        start = time.clock_gettime(clock)
        Varnel.Varnel_Optimal_Base_Unit("c", "t", "$", *amounts, "u")
        end = time.clock_gettime(clock)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(previous)
    # The other thread got in after about a switch interval of work, time
    # after time. A loaded machine may hold that thread back now and then
    # (the work goes on meanwhile): the longest few waits are left out.
    waited = sorted(min(b, end) - max(a, start) for a, b in waits if b > start and a < end)
    assert end - start > 2 * intervals * interval  # long enough to show
    if waited:
        assert waited[len(waited) // 2] < 2 * interval, waited
        assert waited[len(waited) * 9 // 10] < intervals * interval, waited


def test_a_huge_switch_interval_still_lets_batches_end():
    # The pause period is read again after each pause; 1e13 seconds in the
    # clock's nanoseconds would overflow it, so it is capped. Only the
    # sanitizer lane (make test-sanitize) catches a missing cap: it stops on
    # the overflow, while a plain build carries on and passes.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e13)
    try:
        random.seed(3)
        got = [Varnel.Varnel_Percentage(0.1, 1000, 100, 300, "u", True) for _ in range(5)]
    finally:
        sys.setswitchinterval(previous)
    random.seed(3)
    assert got == [oracle.percentage(0.1, 1000, 100, 300, "u", True) for _ in range(5)]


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
        from draw_paths import checked_path, interpreter_draws

        paths = {checked_path(Varnel.Varnel_Simulator, seed, args)
                 for args in [(1, 1000, 100, 300), (0.125, 80.555, 12.345, 40.004),
                              (0.01, 50, 20, 50)]
                 for seed in range(30)}
        random.seed(5)
        got, calls = interpreter_draws(
            lambda: Varnel.Varnel_Percentage(1, 1000, 100, 300, "u", True))
        state = random.getstate()
        random.seed(5)
        assert got == oracle.percentage(1, 1000, 100, 300, "u", True)
        assert state == random.getstate()
        paths.add("interpreter" if calls else "native")
        assert len(paths) == 1, paths
        print("ok", *paths)
    """, env={"VARNEL_TEST_DRAWS": cap})
    # Python-level randint calls only on the interpreter's path.
    assert proc.stdout.split() == ["ok", "interpreter" if cap == "interpreter" else "native"]
    assert proc.stderr.splitlines() == [f"Varnel draws: {expected}"]


# What stands in for `random` or its class at load. Whatever is not provably
# stock is refused (every draw through the interpreter, the same answers);
# an interrupt during the proof ends the import.
LOAD_CASES = {
    "class changed before load": ("""
        stock = random.Random._randbelow
        random.Random._randbelow = lambda self, n: stock(self, n)
    """, "refused"),
    "sys.modules holds no module": ("""
        import sys, types
        sys.modules["random"] = types.SimpleNamespace(randint=random.randint,
                                                      Random=random.Random)
    """, "refused"),
    "an error in the proof": ("""
        def getstate(self):
            raise RuntimeError("no state")
        random.Random.getstate = getstate
    """, "refused"),
    "an interrupt in the proof": ("""
        def getstate(self):
            raise KeyboardInterrupt
        random.Random.getstate = getstate
    """, "interrupted"),
}


@pytest.mark.parametrize("name", LOAD_CASES)
def test_what_stands_in_at_load_is_refused_or_interrupts(fresh, name):
    setup, outcome = LOAD_CASES[name]
    proc = fresh("import random\n" + textwrap.dedent(setup) + textwrap.dedent("""
        import oracle
        try:
            import Varnel
        except KeyboardInterrupt:
            print("interrupted")
        else:
            random.seed(4)
            got = Varnel.Varnel_Simulator(1, 1000, 100, 300)
            state = random.getstate()
            random.seed(4)
            assert got == oracle.simulator(1, 1000, 100, 300)
            assert state == random.getstate()
            print("refused")
    """), env={"VARNEL_TEST_DRAWS": "twister"})
    assert proc.stdout.split() == [outcome]
    expected = [] if outcome == "interrupted" else ["Varnel draws: interpreter"]
    assert proc.stderr.splitlines() == expected


# The generator changed in other ways than its method entries, before the
# module loads or after: (code run before `import Varnel`, code run after).
# Either may define `vary(i)`, run before session i, to change the answers
# of what it installed without changing any dict. The user's code records
# what it is asked in `hits`.
GENERATOR_CHANGES = {
    "class-level __getattribute__": ("", """
        def __getattribute__(self, name):
            hits.append(name)
            return object.__getattribute__(self, name)
        random.Random.__getattribute__ = __getattribute__
    """),
    "__bases__ put a mixin's getrandbits first": ("", """
        class Mixin:
            def getrandbits(self, k):
                hits.append(k)
                return _random.Random.getrandbits(self, k)
        random.Random.__bases__ = (Mixin, _random.Random)
    """),
    # Plain Python raises NameError at the first draw.
    "a global randrange reads deleted": ("", "del random._index"),
    "instance randrange under an equal str that is not interned": ("", """
        stock = random._inst.randrange
        def randrange(*args):
            hits.append(args)
            return stock(*args)
        key = "".join(["rand", "range"])
        vars(random._inst)[key] = randrange
        assert next(k for k in vars(random._inst) if k == key) is not sys.intern(key)
    """),
    "functools.wraps wrapper on _randbelow": ("""
        stock = random.Random._randbelow
        @functools.wraps(stock)
        def wrapper(self, n):
            hits.append(n)
            return stock(self, n)
        random.Random._randbelow = wrapper
    """, ""),
    # Stand-ins that answer as the stock objects while the module loads
    # (and proves its draws), then differently: draws stop at 18.
    "random._index a wrapper of operator.index": ("""
        cap = [None]
        def _index(v):
            hits.append(v)
            v = operator.index(v)
            return v if cap[0] is None else min(v, cap[0])
        random._index = _index
        def vary(i):
            cap[0] = 19 if i >= 2 else None
    """, ""),
    "operator.index and random._index one wrapper": ("""
        stock = operator.index
        cap = [None]
        def index(v):
            v = stock(v)
            return v if cap[0] is None else min(v, cap[0])
        operator.index = random._index = index
        def vary(i):
            cap[0] = 19 if i >= 2 else None
    """, ""),
    "randrange's step default an object of its own": ("""
        class Step:
            value = 1
            def __index__(self):
                return self.value
        step = Step()
        random.Random.randrange.__defaults__ = (None, step)
        def vary(i):
            step.value = 2 if i >= 2 else 1
    """, ""),
}


@pytest.mark.parametrize("name", GENERATOR_CHANGES)
def test_a_generator_changed_otherwise_draws_as_plain_python(fresh, name):
    before, after = GENERATOR_CHANGES[name]
    runs = []
    for simulator in ("Varnel.Varnel_Simulator", "oracle.simulator"):
        proc = fresh("import functools, operator, random, sys, _random\nhits = []\n"
                     "vary = lambda i: None\n" + textwrap.dedent(before)
                     + "import json, oracle, Varnel\n" + textwrap.dedent(after)
                     + textwrap.dedent(f"""
            random.seed(7)
            outcomes = []
            for i in range(4):
                vary(i)
                try:
                    outcomes.append(repr({simulator}(1, 1000, 100, 300)))
                except Exception as e:
                    outcomes.append(f"{{type(e).__name__}}: {{e}}")
                outcomes.append(len(hits))
            print(json.dumps([outcomes, repr(random.getstate())]))
        """), env={"VARNEL_TEST_DRAWS": "twister"})
        runs.append(json.loads(proc.stdout))
    assert runs[0] == runs[1]


@pytest.mark.skipif(sys.version_info >= (3, 13), reason="3.13 no longer keeps the flag")
def test_a_class_tag_without_its_valid_flag_is_not_trusted(fresh):
    # The class changed behind the interpreter's back (its raw dict), and its
    # tag marked no longer valid by the flag alone: the tag must not vouch
    # for the class.
    proc = fresh("""
        import ctypes, gc, random, sys, Varnel

        P, N = ctypes.c_void_p, ctypes.c_ssize_t
        class TypeHead(ctypes.Structure):
            _fields_ = ([("ob_refcnt", N), ("ob_type", P), ("ob_size", N), ("tp_name", P),
                         ("tp_basicsize", N), ("tp_itemsize", N)]
                        + [(f"p{i}", P) for i in range(15)] + [("tp_flags", ctypes.c_ulong)]
                        + [(f"q{i}", P) for i in range(26)]
                        + [("tp_version_tag", ctypes.c_uint)])

        head = TypeHead.from_address(id(random.Random))
        calls = 0

        def profile(frame, event, arg):
            global calls
            if event == "call" and frame.f_code.co_name == "randint":
                calls += 1

        Varnel.Varnel_Simulator(1, 1000, 100, 300)  # the class checked, its tag kept
        assert head.tp_flags == random.Random.__flags__ and head.tp_version_tag
        raw = gc.get_referents(random.Random.__dict__)[0]
        stock = raw["_randbelow"]
        raw["_randbelow"] = lambda self, n: stock(self, n)
        head.tp_flags &= ~(1 << 19)
        sys.setprofile(profile)
        Varnel.Varnel_Simulator(1, 1000, 100, 300)
        sys.setprofile(None)
        raw["_randbelow"] = stock
        random.Random.x = 1
        del random.Random.x
        print("interpreter" if calls else "native")
    """)
    assert proc.stdout.split() == ["interpreter"]


@pytest.mark.parametrize("names", ["()", "code.co_names[:1]"], ids=["none", "one"])
def test_method_code_naming_globals_it_lacks_is_refused_at_load(fresh, names):
    # Code whose global reads index past its own names (no compiler makes it,
    # and running it would crash): the load reads none of those slots and
    # declines the native draws. Nothing draws here.
    proc = fresh(f"""
        import random
        code = random.Random.randrange.__code__
        random.Random.randrange.__code__ = code.replace(co_names={names})
        import Varnel
        print("loaded")
    """, env={"VARNEL_TEST_DRAWS": "twister"})
    assert proc.stdout.split() == ["loaded"]
    assert proc.stderr.splitlines() == ["Varnel draws: interpreter"]


def test_nothing_is_reported_without_the_test_setting(fresh):
    proc = fresh("import os; os.environ.pop('VARNEL_TEST_DRAWS', None); import Varnel")
    assert proc.stderr == ""
