"""Live sessions played end to end at the simulated table of sandbox/, and the
table itself: chips and decompositions, the spin cycle, the ledger, and what
the host stores, mails and draws for a session."""
import dataclasses
import datetime
import email
import email.policy
import json
import random
import sqlite3
import threading
import time
import types

import pytest
from PIL import Image

import Daro_Zarar
import live_oracle
import oracle
import Rovanta
import table
import Varnel

CASINO, TABLE, CURRENCY = "Casino Royal", "Table 7", "EUR"
TO_ADDR = "player@example.org"
START = 1_750_000_000.0


@pytest.fixture
def play(tmp_path, monkeypatch):
    """Plays one live session on a fresh seeded table; returns the table."""
    def play(seed, base_unit=1, balance=1000, goal=100, max_loss=300, folder="module", **changes):
        settings = table.Settings(seed=seed, output=str(tmp_path / folder), **changes)
        played = table.start(settings)
        played.clock.now = START
        monkeypatch.setattr(Varnel, "time", played.clock)
        Varnel.Varnel_Strategy(CASINO, TABLE, CURRENCY, base_unit, balance, goal, max_loss, 0,
                               TO_ADDR, "v1", True)
        return played
    yield play
    table.start()


def stored(played):
    connection = sqlite3.connect(played.records.database)
    try:
        [row] = connection.execute(
            "SELECT date, casino, strategy, base_unit, initial_balance, goal, balance, result,"
            " duration, id FROM sessions").fetchall()
        points = connection.execute(
            "SELECT spin, balance FROM balance_points WHERE session_id = ? ORDER BY position",
            (row[-1],)).fetchall()
        lists = [json.loads(items) for (items,) in connection.execute(
            "SELECT items FROM saved_lists WHERE session_id = ? ORDER BY id", (row[-1],))]
    finally:
        connection.close()
    return row[:-1], points, lists


def read_mail(path):
    with open(path, "rb") as file:
        return email.message_from_binary_file(file, policy=email.policy.default)


SESSIONS = [
    # seed, base unit, goal, max_loss, the table's settings, how it ends: won,
    # lost and stopped by the table's limit
    pytest.param(3, 1, 100, 300, {}, "Won", id="base-1"),
    pytest.param(11, 0.5, 60, 400, {}, "Won", id="base-0.5"),
    pytest.param(2, 1, 100, 300, {}, "Lost", id="lost"),
    pytest.param(5, 0.2, 40, 10000, {}, "Won", id="long"),
    # 5 on a number at the most: the 13th loss in a row would stake 6.
    pytest.param(1, 1, 1000, 10000, {"number_limit": 5}, "Table Limit", id="limit"),
]


@pytest.mark.parametrize("seed, base_unit, goal, max_loss, settings, word", SESSIONS)
def test_seeded_session_with_closed_answers_adds_up_everywhere(play, seed, base_unit, goal,
                                                               max_loss, settings, word):
    played = play(seed, base_unit, goal=goal, max_loss=max_loss, closed_chance=0.3, **settings)
    row, points, lists = stored(played)
    date, casino, tag, unit, initial, goal_kept, balance, result, duration = row

    # The dealer was slow at times, and some spins went by without a bet.
    assert played.closed_answers > 0
    bet_spins = [s for s in played.ledger if s.laid]
    assert any(not s.laid for s in played.ledger)
    # Every spin that carried chips had the stake on each number of one group
    # (the table raises otherwise; checked here from its ledger too).
    for spin in bet_spins:
        assert sorted(spin.chips) in oracle.GROUPS
        assert set(spin.chips.values()) == {spin.stake_per_number}
        assert spin.laid == 6 * spin.stake_per_number
        assert spin.paid == (36 * spin.stake_per_number if spin.number in spin.chips else 0)
    assert played.plans["doubling"] and played.plans["chips"]

    # The table's money and the strategy's final balance agree to the cent.
    assert balance == round(1000 + played.net(), 2)
    assert result == word
    assert (result == "Won") == (balance >= 1000 + goal)

    # The stored summary, history, e-mail and graph describe this session.
    assert (date, casino, tag, unit, initial, goal_kept) == (
        datetime.datetime.now().strftime("%d/%m/%Y"), CASINO, "VNL", base_unit, 1000, goal)
    assert duration == Rovanta.format_time(int(played.clock.now - START))
    assert [s for s, _ in points] == list(range(len(bet_spins) + 1))
    assert points[0][1] == 1000 and points[-1][1] == balance
    assert lists == [[s for s, _ in points], [b for _, b in points]]
    running = 1000
    for spin, (_, recorded) in zip(bet_spins, points[1:]):
        running = round(running - spin.laid / 100 + spin.paid / 100, 2)
        assert recorded == running

    [path] = played.records.emails
    mail = read_mail(path)
    assert mail["To"] == TO_ADDR
    assert mail["Subject"] == f"VNL session at {CASINO} ({TABLE}): {result}"
    body = mail.get_content()
    assert f"Final balance: {balance:.2f} EUR" in body
    assert f"Starting balance: 1000.00 EUR" in body
    assert f"Duration: {duration}" in body

    [graph] = played.records.graphs
    with Image.open(graph) as picture:
        picture.load()
        assert picture.format == "PNG"
        assert picture.size == Daro_Zarar.SIZE
        assert len(picture.convert("RGB").getcolors(1 << 16)) > 2   # not a blank canvas


@pytest.mark.parametrize("seed", [3, 2])
def test_module_and_oracle_play_the_same_session_at_the_same_table(play, tmp_path, seed):
    played = play(seed, closed_chance=0.3)
    module_row = stored(played)
    from_addr = read_mail(played.records.emails[0])["From"]

    replay = table.start(dataclasses.replace(played.settings, output=str(tmp_path / "oracle")))
    replay.clock.now = START
    live_oracle.live_session(Rovanta, Daro_Zarar, replay.clock, datetime.datetime, from_addr,
                             CASINO, TABLE, CURRENCY, 1, 1000, 100, 300, 0, TO_ADDR, "v1", True)
    assert replay.ledger == played.ledger
    assert stored(replay) == module_row
    assert replay.closed_answers == played.closed_answers


def test_table_limit_ends_a_long_losing_run(play):
    # A limit of 2 per number stops the progression before its stake of 3.
    played = play(2, goal=100, max_loss=5000, number_limit=2, closed_chance=0)
    row, _, _ = stored(played)
    assert row[7] == "Table Limit"
    assert max(s.stake_per_number for s in played.ledger) == 200


@pytest.mark.parametrize("closed_chance", [0, 0.3])
def test_stop_from_another_thread_ends_the_session_saved_and_mailed(tmp_path, monkeypatch,
                                                                     closed_chance):
    # A host plays on a thread of its own while its window's Stop button
    # answers max_bets with a limit below the stake. The goal and the loss
    # limit are far out of reach: only the stop ends this session.
    played = table.start(table.Settings(seed=7, output=str(tmp_path),
                                        closed_chance=closed_chance))
    played.clock.now = START
    monkeypatch.setattr(Varnel, "time", played.clock)
    failed = []

    def session():
        try:
            Varnel.Varnel_Strategy(CASINO, TABLE, CURRENCY, 0.1, 100_000, 100_000, 100_000, 0,
                                   TO_ADDR, "v1", True)
        except BaseException as exc:  # noqa: BLE001 - reported by the test's thread
            failed.append(exc)

    player = threading.Thread(target=session, daemon=True)
    player.start()
    deadline = time.monotonic() + 60
    while len(played.ledger) < 20 and player.is_alive() and time.monotonic() < deadline:
        time.sleep(0.001)
    spins_at_stop = len(played.ledger)
    played.stop()
    player.join(60)
    assert not player.is_alive(), "the session went on after the stop"
    assert not failed and spins_at_stop >= 20

    # At most the stake already laid was played after the stop, and it was
    # settled: no chip is left on the table and the balance is the table's.
    assert sum(1 for s in played.ledger[spins_at_stop:] if s.laid) <= 1
    assert played.layout == {}
    row, points, _ = stored(played)
    assert row[7] == "Table Limit"
    assert row[6] == round(100_000 + played.net(), 2) == points[-1][1]
    [mail] = played.records.emails
    assert read_mail(mail)["Subject"].endswith(": Table Limit")
    assert len(played.records.graphs) == 1
    table.start()


# --- placement faults are caught at the spin -----------------------------------

def _fault_in_chip_counts(monkeypatch):
    real = Rovanta.find_best_combination
    monkeypatch.setattr(Rovanta, "find_best_combination",
                        lambda *a: {chip: n + 1 for chip, n in real(*a).items()})


def _fault_in_doubling(monkeypatch):
    real = Rovanta.optimize_bet_placement

    def plan(*args):
        answer = real(*args)
        return answer if answer == "Old way" else (answer[0], [answer[1][0] + 1])
    monkeypatch.setattr(Rovanta, "optimize_bet_placement", plan)


def _fault_in_clicks(monkeypatch):
    real = Rovanta.click_on_number

    def click(casino, tbl, number):
        real(casino, tbl, number)
        if number == 24:
            real(casino, tbl, 0)        # a stray chip on zero
    monkeypatch.setattr(Rovanta, "click_on_number", click)


def _fault_chip_skipped(monkeypatch):
    real = Rovanta.click_on_number
    monkeypatch.setattr(Rovanta, "click_on_number",
                        lambda casino, tbl, number: None if number == 19 else real(casino, tbl, number))


@pytest.mark.parametrize("fault, message", [
    (_fault_in_chip_counts, r"spin 1: the stake is 1\.00 on each of six numbers, but the table "
                            r"holds \{5: 2\.00, 15: 2\.00"),
    (_fault_in_doubling, r"the stake is 1\.00 on each of six numbers, but the table holds "
                         r"\{5: 2\.00"),
    (_fault_in_clicks, r"spin 1: .* holds \{0: 1\.00, 5: 1\.00"),
    (_fault_chip_skipped, r"spin 1: .*\{5: 1\.00, 15: 1\.00, 16: 1\.00, 24: 1\.00, 32: 1\.00\}"),
])
def test_chips_that_do_not_make_the_stake_stop_the_session(play, monkeypatch, fault, message):
    fault(monkeypatch)
    if fault is _fault_in_chip_counts:
        monkeypatch.setattr(Rovanta, "optimize_bet_placement", lambda *a: "Old way")
    with pytest.raises(table.PlacementError, match=message):
        play(4, closed_chance=0)


# --- the table ----------------------------------------------------------------

@pytest.fixture
def tbl():
    return table.Table(table.Settings(seed=1, closed_chance=0))


@pytest.mark.parametrize("amount, chips, expected", [
    (1, None, {1: 1}),
    (3, None, {2: 1, 1: 1}),
    (173.2, None, {100: 1, 25: 2, 10: 2, 2: 1, 1: 1, 0.1: 2}),
    (0.3, None, {0.1: 3}),
    (0.6, (0.2, 0.5), {0.2: 3}),                 # largest-first would be stuck at 0.1
    (1.6, (0.2, 0.5, 1), {1: 1, 0.2: 3}),
])
def test_chip_counts_make_the_amount(amount, chips, expected):
    settings = table.Settings(chips=chips) if chips else table.Settings()
    counts = table.Table(settings).chip_counts(amount)
    assert counts == expected
    assert sum(table.cents(c) * n for c, n in counts.items()) == table.cents(amount)


@pytest.mark.parametrize("stake, expected", [
    (6, ([1], [0])),
    (12, ([2], [0])),
    (24, ([2], [1])),
    (48, ([2], [2])),
    (3, ([0.5], [0])),
    (1.2, ([0.1], [1])),
    (18, "Old way"),          # 3 per number: no chip times a power of two
    (7, "Old way"),           # not six equal stakes in cents
    (0.06, "Old way"),        # one cent per number: below every chip
])
def test_doubling_plan_makes_the_stake_or_answers_old_way(tbl, stake, expected):
    answer = tbl.doubling_plan(6, stake)
    assert answer == expected
    if answer != "Old way":
        [chip], [presses] = answer
        assert 6 * table.cents(chip) * 2 ** presses == table.cents(stake)


def test_amounts_finer_than_a_cent_and_unknown_chips_are_refused(tbl):
    with pytest.raises(table.TableError, match="not a whole number of cents"):
        tbl.chip_counts(1.005)
    with pytest.raises(table.TableError, match="no chip of 0.2"):
        tbl.select_chip(0.2)
    with pytest.raises(table.TableError, match="cannot be made"):
        table.Table(table.Settings(chips=(0.5, 1))).chip_counts(0.3)


def test_spin_cycle_and_ledger(tbl):
    with pytest.raises(table.TableError, match="not been spun"):
        tbl.result_check()
    with pytest.raises(table.TableError, match="before any chip was selected"):
        tbl.lay_chip(5)
    tbl.chip_counts(1)
    tbl.select_chip(0.5)
    for number in oracle.GROUPS[0]:
        tbl.lay_chip(number)
    tbl.double()
    assert tbl.can_I_bet() is True
    assert tbl.bet_time_closed() is True          # closes, checks, spins, settles
    assert tbl.bet_time_closed() is True
    with pytest.raises(table.TableError, match="closed"):
        tbl.lay_chip(5)
    with pytest.raises(table.TableError, match="closed"):
        tbl.double()
    assert tbl.can_I_bet() is True                # reopened
    [spin] = tbl.ledger
    assert tbl.result_check() == spin.number
    assert spin.chips == {n: 100 for n in oracle.GROUPS[0]} and spin.laid == 600
    assert tbl.net() == (30.0 if spin.number in oracle.GROUPS[0] else -6.0)
    assert tbl.layout == {}
    # A spin with nothing asked and nothing laid is fine; chips with no stake
    # asked for are not.
    tbl.bet_time_closed()
    tbl.can_I_bet()
    tbl.select_chip(1)
    tbl.lay_chip(7)
    with pytest.raises(table.PlacementError, match="no stake was asked for"):
        tbl.bet_time_closed()


def test_over_the_number_limit_is_a_placement_fault():
    tbl = table.Table(table.Settings(number_limit=5, closed_chance=0))
    tbl.chip_counts(10)
    tbl.select_chip(10)
    for number in oracle.GROUPS[1]:
        tbl.lay_chip(number)
    with pytest.raises(table.PlacementError, match="over the table's limit of 5"):
        tbl.bet_time_closed()


def test_same_seed_same_wheel_whatever_the_global_random():
    def numbers(seed, chance):
        tbl = table.Table(table.Settings(seed=seed, closed_chance=chance))
        random.seed(99)
        while len(tbl.ledger) < 30:
            tbl.bet_time_closed()
            tbl.can_I_bet()
        return [s.number for s in tbl.ledger]

    state = random.getstate()
    assert numbers(8, 0) == numbers(8, 0) != numbers(9, 0)
    assert numbers(8, 0.5) == numbers(8, 0)    # dealer delays do not move the wheel
    random.setstate(state)


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"), (59, "0:00:59"), (61, "0:01:01"), (3600, "1:00:00"),
    (36_000 + 59 * 60 + 9, "10:59:09"), (-5, "-0:00:05"),
])
def test_format_time(seconds, text):
    assert Rovanta.format_time(seconds) == text


def test_report_goes_over_smtp_when_a_server_is_set(tmp_path, monkeypatch):
    import smtplib

    sent = []

    class Server:
        def __init__(self, host, port, timeout):
            sent.append((host, port))

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            return False

        def send_message(self, message):
            sent.append(message["Subject"])

    monkeypatch.setattr(smtplib, "SMTP", Server)
    table.start(table.Settings(output=str(tmp_path), smtp="mail.example.invalid:2525"))
    try:
        Rovanta.send_email("C", "T", "p@example.org", "Won", "EUR", 1, 1000, 1100, 100,
                           "0:01:00", "VNL", from_addr="s@example.org")
        [path] = table.current().records.emails
    finally:
        table.start()
    assert sent == [("mail.example.invalid", 2525), "VNL session at C (T): Won"]
    assert read_mail(path)["From"] == "s@example.org"


def test_virtual_clock_by_default_real_time_on_request(tmp_path):
    module = types.SimpleNamespace(time="real")
    attached = table.attach(module, table.Settings(output=str(tmp_path)))
    assert module.time is attached.clock
    before = attached.clock.time()
    attached.clock.sleep(7)
    assert attached.clock.time() == before + 7 and attached.clock.slept == 7
    module.time = "real"
    table.attach(module, table.Settings(output=str(tmp_path), real_time=True))
    assert module.time == "real"
    table.start()


def test_graph_window_only_when_asked_and_shown(tmp_path, monkeypatch):
    opened = []
    monkeypatch.setattr(Daro_Zarar.LiveGraph, "_open_window", lambda self: opened.append(self))
    for show, display, expected in [(False, True, 0), (True, False, 0), (True, True, 1)]:
        monkeypatch.setattr(Daro_Zarar, "has_display", lambda: display)
        table.start(table.Settings(output=str(tmp_path), show_graph=show))
        Daro_Zarar.LiveGraph("Live Stats", "VNL", "icon", 1000)
        assert len(opened) == expected
    table.start()
