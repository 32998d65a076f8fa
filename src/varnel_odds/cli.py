"""The command line: its help, its parser and the checks of what was given,
and the run that solves, then reports and draws.

    python -m varnel_odds 1 1000 100 500
    python -m varnel_odds 1000 100 500 --candidates 0.1 0.5 1 2 5 --plot odds.png
    python -m varnel_odds 1 1000 100 500 --sweep goal 10 500 10 --plot goal.png
    python -m varnel_odds 1 1000 100 300 --compare --sessions 10
"""
from __future__ import annotations

import argparse
import json
import os
import sys
from decimal import Decimal, InvalidOperation

from . import __version__, plots
from .amounts import amount
from .bankroll import MAX_EVENINGS, evenings
from .exact import DEFAULT_MAX_STATES, best_base_unit, odds, sweep
from .reports import (compare_json, evenings_json, print_candidates, print_compare,
                      print_evenings, print_figures, print_progression, print_sessions,
                      print_sweep, progression_json, row_json, sessions_json, single_json)
from .yardstick import compare

MAX_SWEEP_POINTS = 10_000
MAX_SESSIONS = 100_000
#: The amounts by the names the screen gives them, in the order they are typed.
AMOUNT_NAMES = ("base unit", "starting balance", "goal", "loss limit")
AMOUNTS = "BASE_UNIT STARTING_BALANCE GOAL LOSS_LIMIT"


EXAMPLES = """\
examples:
  python -m varnel_odds 1 1000 100 300                  the whole outcome of one session
  python -m varnel_odds 1 1000 100 300 --compare        beside bold play, the best possible
                                                        and the fair ceiling
  python -m varnel_odds 1 1000 100 300 --table-limit 5  live play at a table with a limit
  python -m varnel_odds 1 1000 100 300 --sessions 10    ten sessions, each from 1000
  python -m varnel_odds 1 1000 100 500 --evenings 1000 --bankroll 1000
                                                        a bankroll carried over 1000
                                                        evenings, no top-up
  python -m varnel_odds 1 1000 100 300 --progression    the stakes level by level
  python -m varnel_odds --candidates 0.1 0.5 1 1000 100 300
  python -m varnel_odds 1 1000 100 500 --sweep max_loss 100 1000 100 --csv
  python -m varnel_odds 1 1000 100 300 --compare --plot compare.png

"""


WORTH_PLAYING = """\
is it worth playing?
  A chance alone does not say whether a strategy is good; --compare sets it
  beside three yardsticks of the same session. For base unit 1, starting
  balance 1000, goal +100 and loss limit -300 (the first example):
    this strategy    68.80 %  expected loss 8.51 over about 28 spins
    bold play        73.63 %  expected loss 5.48 over 1.51 spins: stake on an
                              even-money chance what one win needs to reach
                              the goal, or all that is left above the floor
    best possible    73.97 %  no scheme of one bet a spin, in whole chips,
                              does better; it opens with 20 on a six line
    fair ceiling     75.00 %  300 / (100 + 300): no scheme on a wheel that is
                              fair or worse can pass it
  The strategy gives up about 5 points of chance against plain bold play,
  and its many spins cost more: every stake loses 1/37 of itself on average,
  whatever the scheme. At a table with a limit of 5 per number
  (--table-limit 5) live play ends "Table Limit" 50.8 % of the time and
  "Won" only 49.2 %, although the simulator, which knows no limit, says
  68.8 %. And evenings add up: 10 in a row from 1000 each (--sessions 10)
  are ahead in total only 37.9 % of the time, and behind by 85.09 on
  average. No scheme turns the wheel in the player's favour; the yardstick
  shows how much of the ceiling a strategy gives away, and at what cost.

"""


GLOSSARY = """\
what the rows mean:
  reaches the goal          the chance that the session ends with the balance at
                            or above starting balance + goal: the chance that
                            Varnel_Simulator answers "yes"
  stops at the loss limit   the chance that it stops because the balance no
                            longer covers the next stake without going below
                            starting balance - loss limit
  exhausts the progression  the chance that it ends by 44 losses in a row: the
                            progression has no 45th level, whatever the balance
  stops at the table limit  with --table-limit: the chance that live play stops
                            before a stake per number above the table's limit
  expected spins            the mean number of spins of a session
  spins 50/90/99 %          within that many spins, 50, 90 and 99 % of the
                            sessions have ended ("-" when too long to follow)
  expected final balance    the mean balance at the end
  expected loss per session starting balance - expected final balance. Six of
                            the 37 numbers of the single-zero wheel win and pay
                            36 times the stake on the winning number, so every
                            stake returns 36/37 of itself on average: a session
                            loses about 1/37 of all it stakes
  expected loss per spin    expected loss per session / expected spins
  expected total staked     the mean of all the stakes a session lays
  ends below the start      the chance that the session ends below the starting
                            balance, the mean and the lowest final balance of those
  most likely ends          the final balances with the highest chances, on the
                            winning side and on the losing side
  outcomes (live play)      with --table-limit: how live play names the end of the
                            session: "Won", "Lost", "Table Limit" (the stake per
                            number would pass the table's limit) or "Tied"
  states solved             the (balance, level) positions the answer was
                            solved over: each one that stakes a spin and each
                            one where the session ends (what --max-states bounds)

With --candidates, each base unit's chance, expected loss and expected spins
side by side. "best" follows the strategy's own rule, the highest chance (ties
to the earlier); "lowest loss" marks the cheapest session; --by loss picks by
it instead. "never bets": the first stake (6 x base unit) is larger than the
loss limit, so the session stops before its first spin. A number in brackets
points to a warning below the table.
"""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, no usage block: the message says what to change.
        self.exit(2, f"{self.prog}: error: {message}\n")


def _number(text):
    # "1" stays an int, as the simulator would be given it; "0.5" is a float.
    try:
        return int(text)
    except ValueError:
        if text.strip().lstrip("+-").isdigit():
            raise argparse.ArgumentTypeError(f"number too large: {text[:20]}...") from None
    try:
        return float(text)
    except ValueError:
        pass
    hint = ""
    if "," in text:
        try:
            float(text.replace(",", "."))
            hint = "; write decimals with a point (1.5), and no thousands separators"
        except ValueError:
            pass
    raise argparse.ArgumentTypeError(f"not a number: {text[:40]!r}{hint}")


def _count(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text[:20]}") from None


def _sweep_values(parser, name, start, stop, step):
    # NaN and the infinities parse as floats but make no range.
    try:
        first, last, by = (Decimal(str(v)) for v in (start, stop, step))
    except InvalidOperation:  # pragma: no cover - the numbers parsed already
        parser.error("--sweep needs numbers")
    if not all(v.is_finite() for v in (first, last, by)):
        parser.error(f"--sweep {name}: FROM, TO and STEP must be finite numbers")
    if by <= 0:
        parser.error(f"--sweep {name}: STEP must be positive")
    if last < first:
        parser.error(f"--sweep {name}: TO must not be below FROM")
    if (last - first) / by >= MAX_SWEEP_POINTS:
        parser.error(f"--sweep {name}: more than {MAX_SWEEP_POINTS} points")
    values, value = [], first
    while value <= last:
        values.append(int(value) if value == value.to_integral_value() else float(value))
        value += by
    return values


def make_parser():
    parser = Parser(
        prog="python -m varnel_odds",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Exact chance of reaching the goal, and the whole outcome of a\n"
                    "session (final balances, length, expected loss), for the Varnel\n"
                    "strategy, beside what any scheme could do with the same money.\n"
                    f"Give {AMOUNTS}, or only the last\n"
                    "three with --candidates (before or after the candidates).",
        epilog=EXAMPLES + WORTH_PLAYING + GLOSSARY)
    parser.add_argument("amounts", nargs="*", type=_number, metavar="AMOUNT",
                        help="[BASE_UNIT] STARTING_BALANCE GOAL LOSS_LIMIT: the loss limit and "
                             "the goal as amounts, 300 for -300")
    parser.add_argument("--candidates", nargs="+", type=_number, metavar="BASE_UNIT",
                        help="compare these base units and name the best")
    parser.add_argument("--by", choices=("chance", "loss"),
                        help="with --candidates: pick the highest chance (the strategy's "
                             "rule, default) or the lowest expected loss")
    parser.add_argument("--sweep", nargs=4, metavar=("NAME", "FROM", "TO", "STEP"),
                        help="answer for every goal or loss limit (NAME: goal or max_loss) "
                             "from FROM to TO")
    parser.add_argument("--compare", action="store_true",
                        help="set the strategy beside bold play, the best possible scheme "
                             "and the fair ceiling")
    parser.add_argument("--chip", type=_number, metavar="AMOUNT",
                        help="with --compare: the smallest stake of the other schemes "
                             "(default: the base unit)")
    parser.add_argument("--table-limit", type=_number, metavar="AMOUNT",
                        help="the table's limit per number: live play stops before a stake "
                             "per number above it (\"Table Limit\")")
    parser.add_argument("--sessions", type=_count, metavar="N",
                        help="N sessions in a row, each from the starting balance: the "
                             "chance the total is ahead, its expectation and spread")
    parser.add_argument("--evenings", type=_count, metavar="N",
                        help="N evenings of one session each, carrying the bankroll from "
                             "one to the next with no top-up: the chance of ruin by each "
                             "evening, of ending ahead, and the final bankroll")
    parser.add_argument("--bankroll", type=_number, metavar="AMOUNT",
                        help="with --evenings: the bankroll of the first evening (default: "
                             "INITIAL_BALANCE); each evening's loss limit is MAX_LOSS or the "
                             "bankroll, whichever is less")
    parser.add_argument("--progression", action="store_true",
                        help="the stakes level by level: stake, stake per number, stake "
                             "laid in all, and where a limit stops a losing run")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw into FILE (PNG unless it ends in another type's "
                             "extension): the candidates' chance and expected loss, "
                             "the sweep, --compare, --sessions, --evenings, or the "
                             "final-balance distribution")
    parser.add_argument("--json", action="store_true", help="print one JSON document")
    parser.add_argument("--csv", action="store_true",
                        help="print the table of --candidates, --sweep or --compare as CSV")
    parser.add_argument("--max-states", type=_count, default=DEFAULT_MAX_STATES,
                        help=f"refuse larger problems (default {DEFAULT_MAX_STATES})")
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {__version__}")
    return parser


def _check(parser, args):
    """The combinations of options that mean something; the amounts, in the
    order a person gives them."""
    amounts, candidates = list(args.amounts), args.candidates
    if not amounts and not candidates:
        parser.error(f"give {AMOUNTS} (for example 1 1000 100 300); "
                     "--help explains them and the options")
    # "--candidates 0.1 0.5 1 1000 100 300": the candidates took the amounts.
    if not amounts and candidates and len(candidates) >= 4:
        amounts, candidates = candidates[-3:], candidates[:-3]
    if len(amounts) not in (3, 4) or (len(amounts) == 3 and not candidates):
        parser.error(f"give {AMOUNTS}, "
                     "or STARTING_BALANCE GOAL LOSS_LIMIT with --candidates")
    args.candidates = candidates
    single = len(amounts) == 4
    if args.by is not None and not candidates:
        parser.error("--by picks among --candidates; give some")
    for option, given in (("--compare", args.compare), ("--sessions", args.sessions),
                          ("--evenings", args.evenings), ("--sweep", args.sweep),
                          ("--progression", args.progression)):
        if given is not None and given is not False and not single:
            parser.error(f"{option} needs {AMOUNTS}")
    if args.chip is not None and not args.compare:
        parser.error("--chip sets the stakes of --compare; give --compare")
    if args.sessions is not None and not 1 <= args.sessions <= MAX_SESSIONS:
        parser.error(f"--sessions must be from 1 to {MAX_SESSIONS}")
    if args.evenings is not None and not 1 <= args.evenings <= MAX_EVENINGS:
        parser.error(f"--evenings must be from 1 to {MAX_EVENINGS}")
    if args.bankroll is not None and args.evenings is None:
        parser.error("--bankroll is the first evening's of --evenings; give --evenings N")
    tables = [name for name, given in (("--candidates", candidates), ("--sweep", args.sweep),
                                       ("--compare", args.compare)) if given]
    if args.sweep and candidates:
        parser.error(f"--sweep needs {AMOUNTS} and no --candidates")
    # A sweep answers the session alone, one row per value.
    for option, given in (("--compare", args.compare), ("--sessions", args.sessions),
                          ("--evenings", args.evenings), ("--progression", args.progression)):
        if args.sweep and given is not None and given is not False:
            parser.error(f"--sweep and {option} do not combine: give them in separate runs")
    if args.csv and not tables:
        parser.error("--csv prints the table of --candidates, --sweep or --compare; "
                     "give one of them")
    if args.csv and len(tables) > 1:
        parser.error(f"--csv prints one table: {' and '.join(tables)} do not combine with it")
    for option, given in (("--sessions", args.sessions), ("--evenings", args.evenings),
                          ("--progression", args.progression)):
        if args.csv and given is not None and given is not False:
            parser.error(f"--csv and {option} do not combine: {option} has no CSV table; "
                         "give --json for every figure")
    if args.csv and args.json:
        parser.error("give --csv or --json, not both")
    drawn = tables + [name for name, given in (("--sessions", args.sessions),
                                               ("--evenings", args.evenings))
                      if given is not None]
    if args.plot is not None and len(drawn) > 1:
        parser.error(f"--plot draws one figure: give only one of {', '.join(drawn)}")
    return amounts


def _check_amount(parser, name, value):
    # The library's checks, worded with the names the screen uses.
    try:
        amount(name, value)
    except (TypeError, ValueError) as exc:
        hint = ""
        if name in ("goal", "loss limit") and value < 0:
            hint = (f": give it as an amount, {-value} for -{-value}" if name == "loss limit"
                    else f": give it as an amount, {-value} for +{-value}")
        parser.error(f"{exc}{hint}")


def _check_amounts(parser, args, amounts, sweep_values):
    for name, value in zip(AMOUNT_NAMES[4 - len(amounts):], amounts):
        _check_amount(parser, name, value)
    for value in args.candidates or ():
        _check_amount(parser, "base unit", value)
    if sweep_values:
        # The values are ascending: the ends stand for the rest.
        label = "goal" if args.sweep[0] == "goal" else "loss limit"
        for value in (sweep_values[0], sweep_values[-1]):
            _check_amount(parser, label, value)
    for name, value in (("table limit", args.table_limit), ("chip", args.chip),
                        ("bankroll", args.bankroll)):
        if value is not None:
            _check_amount(parser, name, value)


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = make_parser()
    # Options may stand between the amounts: "1 --compare 1000 100 300".
    args = parser.parse_intermixed_args(argv)
    amounts = _check(parser, args)
    *base_unit, initial_balance, goal, max_loss = amounts
    sweep_values = None
    if args.sweep:
        name = args.sweep[0]
        if name not in ("goal", "max_loss"):
            parser.error(f"--sweep: NAME must be goal or max_loss, not {name!r}")
        try:
            bounds = [_number(text) for text in args.sweep[1:]]
        except argparse.ArgumentTypeError as exc:
            parser.error(f"--sweep: {exc}")
        sweep_values = _sweep_values(parser, name, *bounds)
    _check_amounts(parser, args, amounts, sweep_values)
    if args.plot is not None:
        if not args.plot:
            parser.error("--plot: no file name")
        args.plot = plots.file_name(args.plot)
        plots.need_matplotlib(parser)
        plots.check_writable(parser, args.plot)
        plots.check_format(parser, args.plot)

    document = {}
    text = not (args.json or args.csv)
    limit = dict(table_limit=args.table_limit, max_states=args.max_states)
    by = args.by or "chance"
    try:
        if sweep_values is not None:
            rows = sweep(name, sweep_values, base_unit[0], initial_balance, goal, max_loss,
                         **limit)
            fixed = {"base_unit": base_unit[0], "initial_balance": initial_balance,
                     "goal": goal, "max_loss": max_loss}
            del fixed[name]
            document = {"sweep": name, **fixed, "table_limit": args.table_limit, "points": [
                {name: value, **{k: v for k, v in row_json(row).items() if k != "base_unit"}}
                for value, row in zip(sweep_values, rows)]}
            if not args.json:
                print_sweep(name, sweep_values, rows, out, as_csv=args.csv)
            if args.plot:
                plots.plot_sweep(name, sweep_values, rows, args.plot, parser)
        elif base_unit:
            # Everything is computed before anything is printed: a refusal
            # leaves no half-written answer.
            result = odds(base_unit[0], initial_balance, goal, max_loss, **limit)
            comparison = (compare(base_unit[0], initial_balance, goal, max_loss,
                                  chip=args.chip, strategy=result) if args.compare else None)
            in_row = result.in_a_row(args.sessions) if args.sessions is not None else None
            bankroll = initial_balance if args.bankroll is None else args.bankroll
            carried = (evenings(base_unit[0], bankroll, goal, max_loss, args.evenings,
                                table_limit=args.table_limit)
                       if args.evenings is not None else None)
            document = single_json(result)
            if text:
                print_figures(result, out)
            if comparison is not None:
                document["compare"] = compare_json(comparison)
                if not args.json:
                    if text:
                        print(file=out)
                    print_compare(comparison, out, as_csv=args.csv)
            if in_row is not None:
                document["sessions"] = sessions_json(in_row)
                if text:
                    print(file=out)
                    print_sessions(result, in_row, out)
            if carried is not None:
                document["evenings"] = evenings_json(carried, bankroll)
                if text:
                    print(file=out)
                    print_evenings(result, carried, bankroll, out)
            if args.progression:
                document["progression"] = progression_json(result)
                if text:
                    print(file=out)
                    print_progression(result, out)
            if args.plot and comparison is not None:
                plots.plot_compare(comparison, args.plot, parser)
            elif args.plot and in_row is not None:
                plots.plot_sessions(result, in_row, args.plot, parser)
            elif args.plot and carried is not None:
                plots.plot_evenings(result, carried, bankroll, args.plot, parser)
            elif args.plot and not args.candidates:
                plots.plot_distribution(result, args.plot, parser)
        if args.candidates:
            choice = best_base_unit(args.candidates, initial_balance, goal, max_loss,
                                    by=by, **limit)
            document.update(initial_balance=initial_balance, goal=goal, max_loss=max_loss,
                            table_limit=args.table_limit,
                            candidates=[row_json(row) for row in choice.table],
                            by=by, best=choice.base_unit,
                            lowest_loss=getattr(choice.lowest_loss, "base_unit", None))
            if not args.json:
                if base_unit and text:
                    print(file=out)
                print_candidates(choice, by, out, as_csv=args.csv)
            if args.plot:
                plots.plot_candidates(choice, by, args.plot, parser)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        parser.error(str(exc) or type(exc).__name__)
    if args.json:
        json.dump(document, out, indent=1)
        print(file=out)
    elif args.plot and not args.csv:
        print(f"Plot written to {args.plot}", file=out)
    return 0


def run():
    """main() as a program: a reader that stops early (``| head``) ends it
    quietly, as it ends other tools."""
    try:
        code = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # Nothing more can reach the reader; the interpreter's own flush at
        # exit must not complain either.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        code = 1
    return code
