"""Scriptable stand-ins for the host modules, the clock and the date.

Every call made to them is appended to one shared log, with its arguments.
Host answers come from a per-test script: a mapping from operation name to

- a list: the answers in order, the last one repeated once the list runs out;
- a callable `f(n, args)`: the answer to the n-th call (from 0) of that
  operation with these arguments;
- any other value: the answer to every call.

An answer that is an exception instance is raised instead of returned.
"""
import datetime as _datetime
import math as _math

ROVANTA_OPS = (
    "get_base_units", "is_light", "mute", "speak_message", "max_bets", "can_I_bet",
    "bet_time_closed", "result_check", "optimize_bet_placement", "find_best_combination",
    "click_at_base_unit", "click_on_number", "click_at_double", "format_time",
    "save_balance", "save_data", "send_email",
)

DEFAULTS = {
    "is_light": False,
    "can_I_bet": True,
    "bet_time_closed": True,
    "result_check": 0,
    "max_bets": [[1000, 10000]],
    "optimize_bet_placement": "Old way",
    "find_best_combination": lambda n, args: {args[3]: 1},
    "format_time": lambda n, args: f"{args[0]} s",
}

START_TIME = 1_750_000_000.25
TODAY = _datetime.datetime(2026, 3, 5, 14, 30, 15)


class ScriptTooLong(Exception):
    pass


class Log:
    """The calls in order. List arguments are kept alive, so that their
    identities stay distinct, and snapshotted at the moment of the call."""

    def __init__(self, limit=200_000):
        self.entries = []
        self._lists = []
        self.limit = limit

    def add(self, name, args=(), kwargs=None):
        if len(self.entries) >= self.limit:
            raise ScriptTooLong(name)
        self.entries.append((name, tuple(self._arg(a) for a in args),
                             tuple(sorted((k, self._arg(v)) for k, v in (kwargs or {}).items()))))

    def _list_id(self, obj):
        for i, known in enumerate(self._lists):
            if known is obj:
                return i
        self._lists.append(obj)
        return len(self._lists) - 1

    def _arg(self, value):
        if type(value) is list:
            return ("list", self._list_id(value), tuple(_scalar(v) for v in value))
        return _scalar(value)

    def names(self):
        return [e[0] for e in self.entries]

    def calls(self, name):
        return [e[1] for e in self.entries if e[0] == name]


def _scalar(value):
    # Numbers carry their type, so that 994 and 994.0 are told apart, and so
    # are 1, True and an int subclass's 1.
    if isinstance(value, (int, float)):
        # NaN is not equal to itself; its tag is.
        return (type(value).__name__,
                "nan" if isinstance(value, float) and _math.isnan(value) else value)
    if type(value) is tuple:
        return tuple(_scalar(v) for v in value)
    if type(value) is dict:
        return ("dict", tuple((_scalar(k), _scalar(v)) for k, v in value.items()))
    return value


def plain(value):
    """Undoes the log's tagging of numbers and lists, for assertions."""
    if type(value) is tuple and len(value) == 2 and value[0] in ("int", "float", "bool"):
        return value[1]
    if type(value) is tuple and len(value) == 3 and value[0] == "list":
        return [plain(v) for v in value[2]]
    if type(value) is tuple:
        return tuple(plain(v) for v in value)
    return value


class _Answers:
    def __init__(self, source):
        self.source = source
        self.count = 0

    def next(self, args):
        n = self.count
        self.count += 1
        source = self.source
        if callable(source) and not isinstance(source, type):
            answer = source(n, args)
        elif type(source) is list:
            answer = source[min(n, len(source) - 1)]
        else:
            answer = source
        if isinstance(answer, BaseException):
            raise answer
        return answer


class Rovanta:
    def __init__(self, log, script):
        self._log = log
        merged = dict(DEFAULTS)
        merged.update(script)
        self._answers = {op: _Answers(merged.get(op)) for op in ROVANTA_OPS}

    def __getattr__(self, name):
        if name not in ROVANTA_OPS:
            raise AttributeError(name)
        answers = self._answers[name]
        log = self._log

        def operation(*args, **kwargs):
            log.add(name, args, kwargs)
            return answers.next(args)

        operation.__name__ = name
        return operation


class Graph:
    def __init__(self, log, script):
        self._log = log
        self._script = script

    def _call(self, name, *args):
        self._log.add(name, args)
        answer = self._script.get(name)
        if isinstance(answer, BaseException):
            raise answer

    def update_graph(self, tag, spins, balances, bet):
        self._call("update_graph", tag, spins, balances, bet)

    def keep_alive(self):
        self._call("keep_alive")

    def run(self):
        self._call("run")


class DaroZarar:
    def __init__(self, log, script):
        self._log = log
        self._script = script

    def LiveGraph(self, title, tag, icon_path, initial_balance):
        self._log.add("LiveGraph", (title, tag, icon_path, initial_balance))
        return Graph(self._log, self._script)


class Clock:
    """time.time() and time.sleep() that move a fake clock instantly."""

    def __init__(self, log):
        self._log = log
        self.now = START_TIME

    def time(self):
        self._log.add("time")
        return self.now

    def sleep(self, seconds):
        self._log.add("sleep", (seconds,))
        self.now += seconds


class Today:
    """The `datetime` class as the session uses it: now() only."""

    def __init__(self, log):
        self._log = log

    def now(self):
        self._log.add("now")
        return TODAY


class Host:
    """One set of stand-ins sharing one log, built from a script."""

    def __init__(self, script=None, limit=200_000):
        script = dict(script or {})
        self.log = Log(limit)
        self.Rovanta = Rovanta(self.log, script)
        self.Daro_Zarar = DaroZarar(self.log, script)
        self.time = Clock(self.log)
        self.datetime = Today(self.log)

    def install(self, monkeypatch, module):
        for name in ("Rovanta", "Daro_Zarar", "time", "datetime"):
            monkeypatch.setattr(module, name, getattr(self, name))
