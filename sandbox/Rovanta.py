"""Stand-in for the host application's main module, Rovanta.

It answers like a calm table: betting opens, closes and reopens at once, the
winning number comes from `random`, and what would be clicked, stored or
mailed is kept in `log` instead.
"""
import random

log = []
base_units = [0.1, 0.2, 0.5, 1, 2, 5]
table_limit = 500


def _record(name, *args, **kwargs):
    log.append((name, args, kwargs))


def get_base_units(casino, table, currency):
    _record("get_base_units", casino, table, currency)
    return list(base_units)


def is_light(casino, table):
    return False


def mute(casino, table):
    _record("mute", casino, table)


def speak_message():
    _record("speak_message")


def max_bets(casino, table):
    return [table_limit, table_limit * 10]


def can_I_bet(casino, table):
    return True


def bet_time_closed(casino, table):
    return True


def result_check(casino, table, attempts):
    return random.randint(0, 36)


def optimize_bet_placement(casino, table, currency, numbers, stake, version):
    return "Old way"


def find_best_combination(casino, table, currency, per_number, version):
    return {per_number: 1}


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    _record("click_at_base_unit", chip)


def click_on_number(casino, table, number):
    _record("click_on_number", number)


def click_at_double(casino, table, initial_balance, version):
    _record("click_at_double")


def format_time(seconds):
    minutes, seconds = divmod(seconds, 60)
    return f"{minutes:02d}:{seconds:02d}"


def save_balance(values):
    _record("save_balance", list(values))


def save_data(row):
    _record("save_data", list(row))


def send_email(*args, from_addr=None):
    _record("send_email", *args, from_addr=from_addr)
