"""Stand-in for the host application's main module, Rovanta.

It plays at the simulated table of `table.py` (the one `table.start()` made
last): clicks lay real chips, the betting questions follow the table's spin
cycle and the winning number comes from its wheel. Session data goes into a
SQLite database and reports into an outbox of `.eml` files, both in the
table's output folder; a report is also sent over SMTP when the settings
name a server.

Only light modules are imported here, since the strategy module imports
this one while it loads; storage and mail modules are imported on use.
"""
import json
import os

import table as _tables

DATABASE = "sessions.sqlite"
OUTBOX = "outbox"


def _table():
    return _tables.current()


def get_base_units(casino, table, currency):
    return _table().base_units()


def is_light(casino, table):
    return False


def mute(casino, table):
    pass


def speak_message():
    pass


def max_bets(casino, table):
    return _table().max_bets()


def can_I_bet(casino, table):
    return _table().can_I_bet()


def bet_time_closed(casino, table):
    return _table().bet_time_closed()


def result_check(casino, table, attempts):
    return _table().result_check()


def optimize_bet_placement(casino, table, currency, numbers, stake, version):
    return _table().doubling_plan(numbers, stake)


def find_best_combination(casino, table, currency, per_number, version):
    return _table().chip_counts(per_number)


def click_at_base_unit(casino, table, currency, chip, balance, initial_balance, version):
    _table().select_chip(chip)


def click_on_number(casino, table, number):
    _table().lay_chip(number)


def click_at_double(casino, table, initial_balance, version):
    _table().double()


def format_time(seconds):
    """H:MM:SS, hours not padded."""
    sign = "-" if seconds < 0 else ""
    minutes, secs = divmod(abs(int(seconds)), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{sign}{hours}:{minutes:02d}:{secs:02d}"


# --- storage ------------------------------------------------------------------

SCHEMA = """
CREATE TABLE IF NOT EXISTS saved_lists (
    id INTEGER PRIMARY KEY, session_id INTEGER REFERENCES sessions(id), items TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY, date TEXT, casino TEXT, strategy TEXT, base_unit REAL,
    initial_balance REAL, goal REAL, balance REAL, result TEXT, duration TEXT);
CREATE TABLE IF NOT EXISTS balance_points (
    session_id INTEGER REFERENCES sessions(id), position INTEGER, spin INTEGER, balance REAL,
    PRIMARY KEY (session_id, position));
"""


def _connect():
    import sqlite3

    folder = _table().settings.output
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, DATABASE)
    connection = sqlite3.connect(path)
    connection.executescript(SCHEMA)
    _table().records.database = path
    return connection


def _column(value):
    # Host identifiers may be any object; the database keeps their text.
    return value if value is None or type(value) in (int, float, str) else str(value)


def save_balance(values):
    """Keeps one history list; the session's save_data pairs the last two
    (spins, then balances) into points."""
    items = json.dumps(list(values))
    connection = _connect()
    try:
        with connection:
            connection.execute("INSERT INTO saved_lists (items) VALUES (?)", (items,))
    finally:
        connection.close()


def save_data(row):
    row = list(row)
    if len(row) != 9:
        raise ValueError(f"a session summary has nine items, not {len(row)}")
    connection = _connect()
    try:
        with connection:
            session = connection.execute(
                "INSERT INTO sessions (date, casino, strategy, base_unit, initial_balance, goal,"
                " balance, result, duration) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                [_column(v) for v in row]).lastrowid
            pending = connection.execute(
                "SELECT id, items FROM saved_lists WHERE session_id IS NULL ORDER BY id"
            ).fetchall()
            if len(pending) >= 2:
                spins, balances = (json.loads(items) for _, items in pending[-2:])
                if len(spins) == len(balances):
                    connection.executemany(
                        "INSERT INTO balance_points VALUES (?, ?, ?, ?)",
                        [(session, i, s, b) for i, (s, b) in enumerate(zip(spins, balances))])
            connection.executemany("UPDATE saved_lists SET session_id = ? WHERE id = ?",
                                   [(session, list_id) for list_id, _ in pending])
    finally:
        connection.close()


# --- mail ---------------------------------------------------------------------

def _amount(value):
    try:
        return f"{value:.2f}"
    except (TypeError, ValueError):
        return str(value)


def send_email(casino, table, to_addr, result, currency, base_unit, initial_balance, balance,
               goal, total_time, strategy, from_addr=None):
    """Composes the session report; keeps it as an .eml file in the outbox and,
    when an SMTP server is set, sends it there too."""
    from email.message import EmailMessage
    from email.utils import formatdate, make_msgid

    message = EmailMessage()
    message["Subject"] = f"{strategy} session at {casino} ({table}): {result}"
    message["From"] = str(from_addr)
    message["To"] = str(to_addr)
    message["Date"] = formatdate(localtime=True)
    message["Message-ID"] = make_msgid()
    try:
        change = _amount(round(balance - initial_balance, 2))
    except TypeError:
        change = "?"
    message.set_content("\n".join([
        f"Strategy: {strategy}",
        f"Casino: {casino}",
        f"Table: {table}",
        f"Outcome: {result}",
        f"Base unit: {base_unit} {currency}",
        f"Starting balance: {_amount(initial_balance)} {currency}",
        f"Final balance: {_amount(balance)} {currency}",
        f"Change: {change} {currency}",
        f"Goal: {_amount(goal)} {currency}",
        f"Duration: {total_time}",
    ]) + "\n")

    settings = _table().settings
    outbox = os.path.join(settings.output, OUTBOX)
    os.makedirs(outbox, exist_ok=True)
    path = _free_name(outbox, "report", ".eml")
    with open(path, "xb") as file:
        file.write(bytes(message))
    _table().records.emails.append(path)
    if settings.smtp:
        import smtplib

        host, _, port = settings.smtp.partition(":")
        with smtplib.SMTP(host, int(port or 25), timeout=30) as server:
            server.send_message(message)


def _free_name(folder, stem, suffix):
    n = 1
    while os.path.exists(os.path.join(folder, f"{stem}-{n:03d}{suffix}")):
        n += 1
    return os.path.join(folder, f"{stem}-{n:03d}{suffix}")
