"""Varnel_Strategy against a recording host: the full call log of the module
must equal that of the plain-Python oracle, plus named cases of start-up,
spin cycle, placement, outcome, report and failures."""
import contextlib
import gc
import random
import sys
import traceback

import pytest

import oracle
import Varnel
from leakcheck import allocator_counts_blocks, blocks_left_behind
from live_support import (BASE_ARGS, SUPPORT, compare, positional, run_module, run_oracle,
                          session_args)
from recording_host import Host, ROVANTA_OPS, plain


def outcome_word(log):
    (row,), = log.calls("save_data")
    return plain(row)[7]


# --- Seeded random scripts -------------------------------------------------

def random_case(seed):
    """Session arguments and a factory of fresh scripts for one seed."""
    rng = random.Random(seed)
    base_unit = rng.choice([1, 2, 0.1, 0.25, 0.5])
    args = session_args(
        casino=f"casino-{seed}", table=rng.choice(["T1", 7]),
        base_unit=base_unit,
        initial_balance=rng.choice([100, 1000, 250.75, 1000.456, 500]),
        goal=rng.choice([5, 20, 50, 12.345, 0, -1]),
        max_loss=rng.choice([3, 50, 200, 400.5, 5000, 61716]),
        number=rng.randint(0, 36), version=rng.choice([1, "v2"]),
        liveStats=rng.choice([True, False, 1, 0]))
    light = rng.randint(0, 3)
    p_open = rng.choice([1.0, 0.8, 0.5])
    p_closed = rng.choice([1.0, 0.7, 0.4])
    p_win = rng.choice([0.0, 0.16, 0.3, 0.5])
    method = rng.choice(["old", "optimised", "mixed"])
    limit = rng.choice(["high", "fixed", "drop"])
    fixed_limit = rng.choice([2, 5, 10, 36]) * base_unit

    def make_script():
        streams = {op: random.Random(f"{seed}:{op}") for op in ROVANTA_OPS}
        pending = [False]

        def truth_with(op, p):
            return lambda n, a: streams[op].random() < p

        def result_check(n, a):
            r = streams["result_check"]
            if r.random() < p_win:
                # Some group's number; a win when it is the one on the table.
                return r.choice(r.choice(oracle.GROUPS))
            return r.choice([0, r.randint(0, 36)])

        def max_bets(n, a):
            r = streams["max_bets"]
            if limit == "high":
                value = 10 ** 6
            elif limit == "fixed":
                value = fixed_limit
            else:
                value = 0.5 if r.random() < 0.03 else 10 ** 6
            return r.choice([[value, 2 * value], (value,)])

        def pair(r):
            bets = [r.choice([0, 0.0, 0.1, 0.5, 1, 2.5]) for _ in range(r.randint(0, 3))]
            doubles = [r.choice([0, 0, 1, 2]) for _ in range(len(bets) + r.randint(0, 1))]
            return r.choice([(bets, doubles), [tuple(bets), doubles]])

        def optimize(n, a):
            r = streams["optimize_bet_placement"]
            if pending[0]:
                pending[0] = False
                return pair(r)
            if method == "old" or (method == "mixed" and r.random() < 0.5):
                return "Old way"
            pending[0] = True
            return r.choice(["New way", "", None, pair(r)])

        def combination(n, a):
            r = streams["find_best_combination"]
            chips = r.sample([0.1, 0.5, 1, 2, 5], r.randint(0, 3))
            return {chip: r.randint(0, 3) for chip in chips}

        return {
            "is_light": [True] * light + [False],
            "can_I_bet": truth_with("can_I_bet", p_open),
            "bet_time_closed": truth_with("bet_time_closed", p_closed),
            "result_check": result_check,
            "max_bets": max_bets,
            "optimize_bet_placement": optimize,
            "find_best_combination": combination,
        }

    return args, make_script


SEEDS = range(80)


@pytest.mark.parametrize("seed", SEEDS)
def test_random_sessions_match_oracle(monkeypatch, seed):
    args, make_script = random_case(seed)
    outcome, log, _ = compare(monkeypatch, args, make_script)
    assert outcome == ("returned", None)


def test_random_sessions_cover_every_ending_and_method():
    words, names = set(), set()
    for seed in SEEDS:
        args, make_script = random_case(seed)
        outcome, log = run_oracle(args, make_script())
        words.add(outcome_word(log))
        names.update(log.names())
    assert words == {"Won", "Lost", "Table Limit", "Tied"}
    assert {"find_best_combination", "click_at_double", "mute"} <= names


# --- Named cases -----------------------------------------------------------

def after(names, first, count):
    i = names.index(first)
    return names[i:i + count]


def check_goal_zero(log):
    assert outcome_word(log) == "Won"
    assert [plain(c[0]) for c in log.calls("save_balance")] == [[0], [1000]]
    assert "max_bets" not in log.names() and "can_I_bet" not in log.names()


def check_tied_before_first_pass(log):
    assert outcome_word(log) == "Tied"
    assert log.names().count("max_bets") == 1 and "can_I_bet" not in log.names()


def check_limit_before_first_pass(log):
    assert outcome_word(log) == "Table Limit"
    assert "can_I_bet" not in log.names()


def check_limit_mid_session(log):
    # Stake per number 1, ..., prog[11] = 5 played; prog[12] = 6 is over.
    assert outcome_word(log) == "Table Limit"
    assert len(log.calls("result_check")) == 12


def check_limit_equal_is_played(log):
    assert len(log.calls("result_check")) == 13


def check_44_losses_tied(log):
    names = log.names()
    assert len(log.calls("result_check")) == 44
    # No window test after the 44th loss: the only max_bets left is the outcome's.
    last = len(names) - 1 - names[::-1].index("result_check")
    assert names[last + 1:last + 5] == ["update_graph", "keep_alive", "max_bets", "time"]
    assert outcome_word(log) == "Tied"


def check_44_losses_lost(log):
    assert len(log.calls("result_check")) == 44
    assert outcome_word(log) == "Lost"
    assert log.names().count("max_bets") == 44


def check_no_graph(log):
    assert not {"LiveGraph", "update_graph", "keep_alive", "run"} & set(log.names())
    assert log.names()[-1] == "send_email"


def check_is_light_wait(log):
    assert log.names()[:11] == ["time", "is_light", "mute", "speak_message", "sleep",
                                "speak_message", "is_light", "is_light", "is_light",
                                "LiveGraph", "update_graph"]
    assert log.calls("sleep")[0] == (("int", 7),)


def check_rounded_start(log):
    assert plain(log.calls("LiveGraph")[0]) == ("Live Stats", "VNL", "assets/Rovanta_logo.ico",
                                                1000.46)
    assert plain(log.calls("update_graph")[0]) == ("VNL", [0], [1000.46], 0)
    (row,), = log.calls("save_data")
    row = plain(row)
    assert row[0] == "05/03/2026" and row[2:6] == ["VNL", 0.5, 1000.46, 20]
    email = plain(log.calls("send_email")[0])
    assert email[6] == 1000.46 and email[5] == 0.5 and email[10] == "VNL"


def check_session_lists(log):
    # The graph and the store see the session's own two lists; start-up's
    # first point uses two new ones.
    graph_ids = [(c[1][1], c[2][1]) for c in log.calls("update_graph")]
    saved = tuple(c[0][1] for c in log.calls("save_balance"))
    assert len(set(graph_ids[1:])) == 1 and graph_ids[1] == saved
    assert not set(graph_ids[0]) & set(saved)
    (_, kwargs), = [(e[1], e[2]) for e in log.entries if e[0] == "send_email"]
    assert kwargs == (("from_addr", SUPPORT),)


def check_closed_pass(log):
    names = log.names()
    assert after(names, "max_bets", 5) == ["max_bets", "can_I_bet", "sleep", "max_bets",
                                           "can_I_bet"]
    # The open pass after a closed first pass updates the graph, from the
    # undiminished starting balance.
    assert plain(log.calls("update_graph")[1])[1:] == ([0], [1000], 6)
    assert plain(log.calls("save_balance")[1][0]) == [1000, 1030.0]


def check_late_close(log):
    names = log.names()
    i = names.index("click_on_number") + 11
    assert names[i:i + 11] == ["sleep", "sleep", "bet_time_closed", "sleep", "bet_time_closed",
                               "sleep", "bet_time_closed", "can_I_bet", "sleep", "can_I_bet",
                               "result_check"]
    assert plain(log.calls("save_balance")[1][0]) == [1000, 1030.0]


def check_optimised_placement(log):
    placement = [e for e in log.entries
                 if e[0] in ("optimize_bet_placement", "click_at_base_unit", "click_on_number",
                             "click_at_double", "sleep", "find_best_combination")]
    shown = [(n, plain(a)) for n, a, _ in placement]
    stake = ("Casino Royal", "Table 7", "EUR", 6, 6, 3)
    assert shown[:2] == [("optimize_bet_placement", stake)] * 2
    assert shown[2] == ("click_at_base_unit", ("Casino Royal", "Table 7", "EUR", 1, 1000, 1000, 3))
    clicks = shown[3:15]
    assert clicks[0::2] == [("click_on_number", ("Casino Royal", "Table 7", n))
                            for n in [5, 15, 16, 19, 24, 32]]
    assert clicks[1::2] == [("sleep", (0.1,))] * 6
    assert shown[15:21] == [("click_at_double", ("Casino Royal", "Table 7", 1000, 3)),
                            ("sleep", (0.2,))] * 3
    assert shown[21] == ("sleep", (1,))


def check_chip_counts(log):
    shown = [(n, plain(a)) for n, a, _ in log.entries
             if n in ("find_best_combination", "click_at_base_unit", "click_on_number")]
    assert shown[0] == ("find_best_combination", ("Casino Royal", "Table 7", "EUR", 1.0, 3))
    assert [a[3] for n, a in shown if n == "click_at_base_unit"] == [2, 1]
    numbers = [a[2] for n, a in shown if n == "click_on_number"]
    assert numbers == [n for n in [5, 15, 16, 19, 24, 32] for _ in range(2)]


class Amount(int):
    pass


class Money(float):
    pass


def check_amount_types(log):
    # The interpreter's round(x, 2) of an int or float subclass (bool too) is
    # a plain int or float; amounts passed on unrounded keep their own type.
    (_, _, _, start), = log.calls("LiveGraph")
    ((_, _, row),), = log.calls("save_data")
    assert start[0] in ("int", "float") and row[3][0] in ("bool", "Amount")


NAMED = [
    ("goal_zero", dict(goal=0), {}, check_goal_zero),
    ("max_loss_below_first_stake", dict(max_loss=5), {}, check_tied_before_first_pass),
    ("max_loss_below_first_stake_over_limit", dict(max_loss=5), {"max_bets": [[0.5]]},
     check_limit_before_first_pass),
    ("limit_reached_mid_session", dict(max_loss=10 ** 6), {"max_bets": [[5]]},
     check_limit_mid_session),
    ("stake_equal_to_limit_is_played", dict(max_loss=10 ** 6), {"max_bets": [(6, 0)]},
     check_limit_equal_is_played),
    ("44_losses_tied", dict(max_loss=10 ** 6), {"max_bets": [[10 ** 4]]}, check_44_losses_tied),
    ("44_losses_lost", dict(max_loss=61716), {"max_bets": [[10 ** 4]]}, check_44_losses_lost),
    ("no_graph", dict(liveStats=False), {"result_check": [19, 0, 0, 1]}, check_no_graph),
    ("is_light_wait", {}, {"is_light": [True, True, True, False], "result_check": 5},
     check_is_light_wait),
    ("rounded_start", dict(initial_balance=1000.456, base_unit=0.5), {"result_check": 5},
     check_rounded_start),
    ("session_lists", {}, {"result_check": [0, 3, 5]}, check_session_lists),
    ("betting_closed_on_first_pass", {}, {"can_I_bet": [False, True], "result_check": 5},
     check_closed_pass),
    ("betting_closes_late", {},
     {"bet_time_closed": [False, False, True], "can_I_bet": [True, False, True],
      "result_check": 5}, check_late_close),
    ("optimised_placement", {}, {"optimize_bet_placement": ["New", ([1, 0], [0, 3])],
                                 "result_check": 5}, check_optimised_placement),
    ("chip_counts_with_zero_count", {}, {"find_best_combination": {2: 0, 1: 2},
                                         "result_check": 5}, check_chip_counts),
    ("bool_amounts", dict(base_unit=True, initial_balance=True, goal=True, max_loss=True), {},
     check_amount_types),
    ("int_and_float_subclass_amounts",
     dict(base_unit=Amount(1), initial_balance=Amount(1000), goal=Money(20.0),
          max_loss=Money(300.5)), {"result_check": [0, 5]}, check_amount_types),
]


@pytest.mark.parametrize("changes, script, check", [n[1:] for n in NAMED],
                         ids=[n[0] for n in NAMED])
def test_named_sessions(monkeypatch, changes, script, check):
    outcome, log, _ = compare(monkeypatch, session_args(**changes), lambda: dict(script))
    assert outcome == ("returned", None)
    check(log)


# --- Failures --------------------------------------------------------------

def raise_on(call_index, exc):
    return lambda n, a: exc if n == call_index else None


FAILURES = [
    ("placement", {"click_on_number": raise_on(3, RuntimeError("mouse lost"))},
     RuntimeError, "click_on_number"),
    ("result_check", {"result_check": [0, 0, LookupError("no number")]},
     LookupError, "result_check"),
    ("save_data", {"save_data": OSError("disk full"), "result_check": 5}, OSError, "save_data"),
    ("max_bets_not_indexable", {"max_bets": 7}, TypeError, "max_bets"),
    ("max_bets_empty", {"max_bets": [[]]}, IndexError, "max_bets"),
    ("graph_update", {"update_graph": ValueError("no window"), "result_check": 5},
     ValueError, "update_graph"),
]


@pytest.mark.parametrize("script, exc_type, last_call", [f[1:] for f in FAILURES],
                         ids=[f[0] for f in FAILURES])
def test_host_failure_propagates_and_stops_the_session(monkeypatch, script, exc_type,
                                                       last_call):
    outcome, log, exc = compare(monkeypatch, BASE_ARGS, lambda: dict(script))
    assert outcome[:2] == ("raised", exc_type)
    assert log.names()[-1] == last_call
    names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
    assert "Varnel.Varnel_Strategy" in names
    if last_call not in ("max_bets", "update_graph"):  # raised by the interpreter / Graph
        assert names[names.index("Varnel.Varnel_Strategy") + 1] == "operation"


UNPACKING = [
    ("one_value", {"optimize_bet_placement": ["New", (1,)]},
     ValueError, "need more than 1 value to unpack"),
    ("no_value", {"optimize_bet_placement": ["New", []]},
     ValueError, "need more than 0 values to unpack"),
    ("three_values", {"optimize_bet_placement": ["New", ([1], [0], [0])]},
     ValueError, "too many values to unpack (expected 2)"),
    ("old_way_second", {"optimize_bet_placement": ["New", "Old way"]},
     ValueError, "too many values to unpack (expected 2)"),
    ("not_iterable", {"optimize_bet_placement": ["New", 5]},
     TypeError, "cannot unpack non-iterable int object"),
    ("mapping_item", {"find_best_combination": type("M", (), {"items": lambda s: [(1, 2, 3)]})()},
     ValueError, "too many values to unpack (expected 2)"),
    ("float_count", {"find_best_combination": {1: 1.5}},
     TypeError, "'float' object cannot be interpreted as an integer"),
    ("float_doubles", {"optimize_bet_placement": ["New", ([0], [1.0])]},
     TypeError, "'float' object cannot be interpreted as an integer"),
    ("short_doubles", {"optimize_bet_placement": ["New", ([1, 1], [0])]},
     IndexError, None),
]


@pytest.mark.parametrize("script, exc_type, text", [u[1:] for u in UNPACKING],
                         ids=[u[0] for u in UNPACKING])
def test_placement_answers_that_do_not_fit(monkeypatch, script, exc_type, text):
    outcome, log, exc = run_module(monkeypatch, BASE_ARGS, dict(script))
    want_outcome, want_log = run_oracle(BASE_ARGS, dict(script))
    # The module keeps the messages of the interpreter it was written for.
    assert outcome[:2] == want_outcome[:2] == ("raised", exc_type)
    assert log.entries == want_log.entries
    if text is not None:
        assert str(exc) == text
    assert traceback.extract_tb(exc.__traceback__)[-1].name == "Varnel.Varnel_Strategy"


@pytest.mark.parametrize("args, kwargs", [
    (positional(BASE_ARGS)[:10], {}),
    (positional(BASE_ARGS), {"extra": 1}),
])
def test_binding_errors_call_no_host(monkeypatch, args, kwargs):
    host = Host()
    host.install(monkeypatch, Varnel)
    with pytest.raises(TypeError):
        Varnel.Varnel_Strategy(*args, **kwargs)
    assert host.log.entries == []


def test_host_functions_are_looked_up_at_each_call(monkeypatch):
    host = Host({"result_check": 5})
    host.install(monkeypatch, Varnel)
    seen = []

    def save_data(row):
        seen.append(row)
        # Replaced mid-session: the e-mail must go to the new function.
        monkeypatch.setattr(host.Rovanta, "send_email",
                            lambda *a, **k: seen.append(("mail", a[3], k)), raising=False)

    monkeypatch.setattr(host.Rovanta, "save_data", save_data, raising=False)
    Varnel.Varnel_Strategy(*positional(BASE_ARGS))
    assert seen[-1] == ("mail", "Won", {"from_addr": SUPPORT})
    assert "send_email" not in host.log.names()


# --- References ------------------------------------------------------------

@contextlib.contextmanager
def installed(host):
    names = ("Rovanta", "Daro_Zarar", "time", "datetime")
    saved = {n: getattr(Varnel, n) for n in names}
    for n in names:
        setattr(Varnel, n, getattr(host, n))
    try:
        yield
    finally:
        for n in names:
            setattr(Varnel, n, saved[n])


# Seeds whose sessions end in each of the four ways, place chips both ways
# and with and without the graph, in a few hundred host calls each.
LEAK_SEEDS = [1, 8, 9, 10, 12, 18, 24, 26, 30, 31, 33, 38, 39]


def test_no_leak_across_many_sessions():
    if not allocator_counts_blocks():
        # Counted by tracemalloc, the interpreter's own caches take thousands
        # of sessions to settle here; the reference counts below and the
        # valgrind job cover this case without the interpreter's allocator.
        pytest.skip("needs the interpreter's block count")
    cases = [random_case(seed) for seed in LEAK_SEEDS]
    # Failing sessions; what their answers hold is made anew for each, so
    # that a reference kept on any of it keeps memory.
    cases.append((BASE_ARGS, lambda: {"result_check": [0, 0, LookupError("x")]}))
    cases.append((BASE_ARGS, lambda: {"optimize_bet_placement": ["New", (1, 2, [3])]}))
    cases.append((BASE_ARGS, lambda: {"optimize_bet_placement": ["New", ([1.5],)]}))
    cases.append((session_args(liveStats=True),
                  lambda: {"save_data": OSError("x"), "result_check": 5}))

    def play_all():
        for args, make_script in cases:
            host = Host(make_script())
            with installed(host):
                try:
                    Varnel.Varnel_Strategy(*positional(args))
                except Exception:  # noqa: BLE001
                    pass
            del host

    # The interpreter's caches take some fifty rounds to settle here; after
    # that, a single object kept by one session of each round shows as a
    # block or more per round.
    rounds = 100
    assert blocks_left_behind(play_all, warm_up=60, rounds=rounds) < rounds / 2


def test_graph_flag_turning_true_after_start_up(monkeypatch):
    # liveStats is tested at each use; a graph never made cannot be fed.
    class Flag:
        calls = 0

        def __bool__(self):
            Flag.calls += 1
            return Flag.calls > 1

    outcome, log, exc = run_module(monkeypatch, session_args(liveStats=Flag()), {})
    assert outcome[:2] == ("raised", UnboundLocalError)
    assert "daro_zarar" in str(exc)
    assert "LiveGraph" not in log.names() and log.names()[-1] == "can_I_bet"


class Truthy:
    """A host answer that is true without being a shared constant."""

    def __bool__(self):
        return True


def answers_old_way():
    # Every answer a fresh object, so that its reference count is its own.
    limit = 1000.5
    return {"is_light": [Truthy() and False], "can_I_bet": Truthy(), "bet_time_closed": Truthy(),
            "max_bets": [[limit + 0.0]], "result_check": [Amount(0), Amount(5)],
            "optimize_bet_placement": "Old" + " way", "find_best_combination": {1.5 + 0.0: 1},
            "format_time": "12" + " s"}


def answers_optimised():
    answers = answers_old_way()
    answers["optimize_bet_placement"] = ["New", ([2.5 + 0.0, 0], [Amount(1), 0])]
    return answers


def objects_in(value):
    """The answer objects and everything they hold."""
    yield value
    if isinstance(value, (list, tuple)):
        for item in value:
            yield from objects_in(item)
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from objects_in(key)
            yield from objects_in(item)


@pytest.mark.parametrize("make_answers", [answers_old_way, answers_optimised])
def test_host_answers_are_released(make_answers):
    # A reference kept on an answer moves no memory block when the host
    # hands the same object out again (the max_bets list and its item, on
    # every window test), so it is counted here.
    script = make_answers()
    # Shared constants (bools, small ints, identifier-like strings) move
    # with everything else the interpreter does; they are left out.
    watched = [o for v in script.values() for o in objects_in(v)
               if not (isinstance(o, bool) or type(o) is int and -5 <= o <= 256
                       or type(o) is str and o.isidentifier())]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(3):
        host = Host(script)
        with installed(host):
            Varnel.Varnel_Strategy(*positional(session_args(liveStats=False)))
        assert "result_check" in host.log.names()
        del host
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
