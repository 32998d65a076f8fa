"""python -m varnel_odds: the exact odds of a session on the command line.

    python -m varnel_odds 1 1000 100 500
    python -m varnel_odds 1000 100 500 --candidates 0.1 0.5 1 2 5 --plot odds.png
    python -m varnel_odds 1 1000 100 500 --sweep goal 10 500 10 --plot goal.png
"""
from __future__ import annotations

import argparse
import heapq
import json
import os
import sys
from decimal import Decimal, InvalidOperation

import varnel_odds
from varnel_odds import DEFAULT_MAX_STATES, best_base_unit, odds, sweep

PLOT_EXTRA = "pip install 'varnel-modules[plot]'"
MAX_SWEEP_POINTS = 10_000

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
  expected spins            the mean number of spins of a session
  spins 50/90/99 %          within that many spins, 50, 90 and 99 % of the
                            sessions have ended ("-" when too long to follow)
  expected final balance    the mean balance at the end
  expected loss per session starting balance - expected final balance. Six of
                            the 37 numbers of the single-zero wheel win and pay
                            36 times the stake on the winning number, so every
                            stake returns 36/37 of itself on average: a session
                            loses about 1/37 of all it stakes
  most likely ends          the final balances with the highest chances
  states solved             the (balance, level) positions the answer was
                            solved over: each one that stakes a spin and each
                            one where the session ends (what --max-states bounds)

With --candidates, each base unit's chance, expected loss and expected spins
side by side. "best" follows the strategy's own rule, the highest chance (ties
to the earlier); "lowest loss" marks the cheapest session; --by loss picks by
it instead. "never bets": the first stake (6 x base unit) is larger than the
loss limit, so the session stops before its first spin.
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
        raise argparse.ArgumentTypeError(f"not a number: {text[:40]!r}") from None


def _count(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text[:20]}") from None


def _shown(value):
    # An amount as it was given: 1 stays 1, 0.5 stays 0.5.
    return f"{value:g}" if isinstance(value, float) and abs(value) >= 1e15 else f"{value}"


def _window(balance, goal, max_loss):
    return (f"starting balance {_shown(balance)}, goal +{_shown(goal)}, "
            f"loss limit -{_shown(max_loss)}")


def _percentiles(result):
    return ", ".join("-" if n is None else f"{n}" for n in result.spin_percentiles.values())


def _figures(result, out):
    # Everything is worked out before the first line is printed: the spin
    # percentiles may still fail (out of memory, interrupted).
    likely = sorted(heapq.nlargest(4, result.final_balance, key=lambda end: end[1]))
    rows = [
        ("reaches the goal", f"{result.percent:.2f} %"),
        ("stops at the loss limit", f"{100 * result.loss_limit_probability:.2f} %"),
        ("exhausts the progression", f"{100 * result.exhausted_probability:.4f} %"),
        ("expected spins", f"{result.expected_spins:.2f}"),
        ("spins 50/90/99 %", _percentiles(result)),
        ("expected final balance", f"{result.expected_final_balance:.2f}"),
        ("expected loss per session", f"{result.expected_loss:.2f}"),
        ("states solved", f"{result.states}"),
    ]
    print(f"Base unit {_shown(result.base_unit)}, "
          f"{_window(result.initial_balance, result.goal, result.max_loss)}:", file=out)
    for warning in result.warnings:
        print(f"  warning: {warning}", file=out)
    for label, value in rows:
        print(f"  {label:<27}{value:>14}", file=out)
    print("  most likely ends           " +
          ", ".join(f"{balance:.2f} ({100 * p:.1f} %)" for balance, p in likely), file=out)


def _marks(choice, row):
    marks = []
    if not row.places_bets:
        marks.append("never bets")
    if row is choice.odds:
        marks.append("best")
    if row is choice.lowest_loss:
        marks.append("lowest loss")
    return ", ".join(marks)


def _table(choice, by, out):
    first = choice.table[0]
    print(f"Exact figures per base unit, "
          f"{_window(first.initial_balance, first.goal, first.max_loss)}:", file=out)
    print(f"  {'base unit':>10} {'goal %':>8} {'expected loss':>14} {'spins':>9} "
          f"{'loss limit %':>13}", file=out)
    for row in choice.table:
        print(f"  {_shown(row.base_unit):>10} {row.percent:8.2f} {row.expected_loss:14.2f} "
              f"{row.expected_spins:9.2f} {100 * row.loss_limit_probability:13.2f}  "
              f"{_marks(choice, row)}".rstrip(), file=out)
    rule = "highest chance" if by == "chance" else "lowest expected loss"
    if choice.odds is None:
        print("Best base unit: none; no candidate can place a bet", file=out)
    else:
        print(f"Best base unit: {_shown(choice.base_unit)} ({choice.odds.percent:.2f} %), "
              f"by the {rule}; expected loss {choice.odds.expected_loss:.2f}", file=out)


def _sweep_values(parser, name, start, stop, step):
    try:
        first, last, by = (Decimal(str(v)) for v in (start, stop, step))
    except InvalidOperation:  # pragma: no cover - the numbers parsed already
        parser.error("--sweep needs numbers")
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


def _sweep_table(name, values, rows, out):
    first = rows[0]
    label = "goal" if name == "goal" else "loss limit"
    fixed = (f"base unit {_shown(first.base_unit)}, starting balance "
             f"{_shown(first.initial_balance)}")
    fixed += (f", loss limit -{_shown(first.max_loss)}" if name == "goal"
              else f", goal +{_shown(first.goal)}")
    print(f"Exact figures by {label}, {fixed}:", file=out)
    print(f"  {label:>10} {'goal %':>8} {'expected loss':>14} {'spins':>9}", file=out)
    for value, row in zip(values, rows):
        print(f"  {_shown(value):>10} {row.percent:8.2f} {row.expected_loss:14.2f} "
              f"{row.expected_spins:9.2f}", file=out)


def _single_json(result):
    return {
        "base_unit": result.base_unit,
        "initial_balance": result.initial_balance,
        "goal": result.goal,
        "max_loss": result.max_loss,
        "chance": result.goal_probability,
        "loss_limit": result.loss_limit_probability,
        "exhausted": result.exhausted_probability,
        "expected_spins": result.expected_spins,
        "spin_percentiles": {str(k): v for k, v in result.spin_percentiles.items()},
        "expected_final_balance": result.expected_final_balance,
        "expected_loss": result.expected_loss,
        "final_balance": [list(end) for end in result.final_balance],
        "states": result.states,
        "warnings": list(result.warnings),
    }


def _row_json(row):
    return {"base_unit": row.base_unit, "chance": row.goal_probability,
            "expected_loss": row.expected_loss, "expected_spins": row.expected_spins,
            "loss_limit": row.loss_limit_probability, "exhausted": row.exhausted_probability,
            "places_bets": row.places_bets, "warnings": list(row.warnings)}


def _need_matplotlib(parser):
    try:
        import matplotlib
    except ImportError:
        parser.error(f"--plot needs matplotlib: {PLOT_EXTRA}")
    matplotlib.use("Agg")  # files only: no display needed


def _check_writable(parser, path):
    folder = os.path.dirname(os.path.abspath(path)) or "."
    if not os.path.isdir(folder):
        parser.error(f"--plot: no folder {folder}")
    if not os.access(folder, os.W_OK) or os.path.isdir(path):
        parser.error(f"--plot: cannot write {path}")


def _save(parser, fig, path):
    import matplotlib.pyplot as plt

    fig.tight_layout()
    try:
        fig.savefig(path)
    except (OSError, ValueError) as exc:
        parser.error(f"--plot: cannot write {path}: {exc}")
    finally:
        plt.close(fig)


def _plot_candidates(choice, by, path, parser):
    import matplotlib.pyplot as plt

    units = [row.base_unit for row in choice.table]
    first = choice.table[0]
    # Lines join the candidates that bet; one that never bets is a grey cross.
    rows = [row for row in choice.table if row.places_bets] or choice.table[:1]
    fig, (chance, loss) = plt.subplots(2, 1, sharex=True, figsize=(8, 6.5))
    chance.plot([row.base_unit for row in rows], [row.percent for row in rows], "o-",
                color="tab:blue")
    chance.set_ylim(0, 100)
    chance.set_ylabel("chance of reaching the goal (%)")
    chance.set_title(_window(first.initial_balance, first.goal, first.max_loss))
    loss.plot([row.base_unit for row in rows], [row.expected_loss for row in rows], "o-",
              color="tab:red")
    loss.set_ylim(0, max(1.0, max(row.expected_loss for row in rows)) * 1.15)
    loss.set_ylabel("expected loss per session")
    loss.set_xlabel("base unit")
    if min(units) > 0 and max(units) >= 10 * min(units):
        loss.set_xscale("log")
    for axes in (chance, loss):
        axes.set_xticks(units)
        axes.set_xticklabels([_shown(u) for u in units])
        axes.minorticks_off()
        axes.grid(True, alpha=0.3)
    for row in choice.table:
        if not row.places_bets:
            chance.plot([row.base_unit], [0], "x", color="grey")
            chance.annotate("never bets", (row.base_unit, 0), textcoords="offset points",
                            xytext=(0, 8), ha="right", fontsize=8, color="grey")
    picked = choice.odds
    if picked is not None:
        rule = "best (highest chance)" if by == "chance" else "best (lowest loss)"
        for axes in (chance, loss):
            axes.axvline(picked.base_unit, color="tab:green", linestyle="--", linewidth=1)
        chance.annotate(f"{rule}: {_shown(picked.base_unit)}, {picked.percent:.2f} %",
                        (picked.base_unit, picked.percent), textcoords="offset points",
                        xytext=(6, -16), color="tab:green")
    cheapest = choice.lowest_loss
    if cheapest is not None and cheapest is not picked:
        loss.annotate(f"lowest loss: {_shown(cheapest.base_unit)}, "
                      f"{cheapest.expected_loss:.2f}",
                      (cheapest.base_unit, cheapest.expected_loss), textcoords="offset points",
                      xytext=(6, 10), color="tab:red")
    _save(parser, fig, path)


def _plot_distribution(result, path, parser):
    import matplotlib.pyplot as plt

    ends = result.final_balance
    balances = [b for b, _ in ends]
    low, high = min(balances), max(balances)
    # Ends spread over many cents: grouped into at most 60 bars.
    bins = min(60, len(ends))
    width = (high - low) / bins if high > low else 1.0
    heights = [0.0] * bins
    for balance, p in ends:
        heights[min(bins - 1, int((balance - low) / width))] += 100 * p
    centres = [low + (i + 0.5) * width for i in range(bins)]
    fig, axes = plt.subplots(figsize=(8, 4.5))
    axes.bar(centres, heights, width=width * 0.9, color="tab:blue")
    start = round(result.initial_balance, 2)
    for x, label, colour in ((start, "start", "grey"),
                             (start + result.goal, "goal", "tab:green"),
                             (start - result.max_loss, "loss limit", "tab:red")):
        axes.axvline(x, color=colour, linestyle="--", linewidth=1)
        axes.annotate(label, (x, 1), xycoords=("data", "axes fraction"), xytext=(3, -12),
                      textcoords="offset points", color=colour)
    axes.set_ylim(0, 100)
    axes.set_xlabel("final balance")
    axes.set_ylabel("chance (%)")
    axes.set_title(f"Final balance, base unit {_shown(result.base_unit)}, "
                   f"{_window(result.initial_balance, result.goal, result.max_loss)}",
                   fontsize=10)
    axes.grid(True, axis="y", alpha=0.3)
    _save(parser, fig, path)


def _plot_sweep(name, values, rows, path, parser):
    import matplotlib.pyplot as plt

    label = "goal" if name == "goal" else "loss limit"
    fig, (chance, loss) = plt.subplots(2, 1, sharex=True, figsize=(8, 6.5))
    chance.plot(values, [row.percent for row in rows], "-", color="tab:blue")
    chance.set_ylim(0, 100)
    chance.set_ylabel("chance of reaching the goal (%)")
    first = rows[0]
    chance.set_title(f"base unit {_shown(first.base_unit)}, starting balance "
                     f"{_shown(first.initial_balance)}, "
                     + (f"loss limit -{_shown(first.max_loss)}" if name == "goal"
                        else f"goal +{_shown(first.goal)}"))
    loss.plot(values, [row.expected_loss for row in rows], "-", color="tab:red")
    loss.set_ylim(0, max(1.0, max(row.expected_loss for row in rows)) * 1.15)
    loss.set_ylabel("expected loss per session")
    loss.set_xlabel(label)
    for axes in (chance, loss):
        axes.grid(True, alpha=0.3)
    _save(parser, fig, path)


def make_parser():
    parser = Parser(
        prog="python -m varnel_odds",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Exact chance of reaching the goal, and the whole outcome of a\n"
                    "session (final balances, length, expected loss), for the Varnel\n"
                    "strategy. Give BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS, or only the\n"
                    "last three with --candidates.",
        epilog=GLOSSARY)
    parser.add_argument("amounts", nargs="+", type=_number, metavar="AMOUNT",
                        help="[BASE_UNIT] INITIAL_BALANCE GOAL MAX_LOSS")
    parser.add_argument("--candidates", nargs="+", type=_number, metavar="BASE_UNIT",
                        help="compare these base units and name the best")
    parser.add_argument("--by", choices=("chance", "loss"), default="chance",
                        help="pick the candidate with the highest chance (the strategy's "
                             "rule, default) or the lowest expected loss")
    parser.add_argument("--sweep", nargs=4, metavar=("NAME", "FROM", "TO", "STEP"),
                        help="answer for every goal or max_loss (NAME) from FROM to TO")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw into FILE (PNG): the candidates' chance and expected loss, "
                             "the sweep, or the final-balance distribution")
    parser.add_argument("--json", action="store_true", help="print one JSON document")
    parser.add_argument("--max-states", type=_count, default=DEFAULT_MAX_STATES,
                        help=f"refuse larger problems (default {DEFAULT_MAX_STATES})")
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {varnel_odds.__version__}")
    return parser


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = make_parser()
    args = parser.parse_args(argv)

    if len(args.amounts) not in (3, 4) or (len(args.amounts) == 3 and not args.candidates):
        parser.error("give BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS, "
                     "or INITIAL_BALANCE GOAL MAX_LOSS with --candidates")
    *base_unit, initial_balance, goal, max_loss = args.amounts
    sweep_values = None
    if args.sweep:
        name = args.sweep[0]
        if name not in ("goal", "max_loss"):
            parser.error(f"--sweep: NAME must be goal or max_loss, not {name!r}")
        if not base_unit or args.candidates:
            parser.error("--sweep needs BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS "
                         "and no --candidates")
        try:
            bounds = [_number(text) for text in args.sweep[1:]]
        except argparse.ArgumentTypeError as exc:
            parser.error(f"--sweep: {exc}")
        sweep_values = _sweep_values(parser, name, *bounds)
    if args.plot is not None:
        if not args.plot:
            parser.error("--plot: no file name")
        _need_matplotlib(parser)
        _check_writable(parser, args.plot)

    document = {}
    try:
        if sweep_values is not None:
            rows = sweep(name, sweep_values, base_unit[0], initial_balance, goal, max_loss,
                         max_states=args.max_states)
            document = {"sweep": name, "points": [
                {name: value, **{k: v for k, v in _row_json(row).items() if k != "base_unit"}}
                for value, row in zip(sweep_values, rows)]}
            if not args.json:
                _sweep_table(name, sweep_values, rows, out)
            if args.plot:
                _plot_sweep(name, sweep_values, rows, args.plot, parser)
        elif base_unit:
            result = odds(base_unit[0], initial_balance, goal, max_loss,
                          max_states=args.max_states)
            document = _single_json(result)
            if not args.json:
                _figures(result, out)
            if args.plot and not args.candidates:
                _plot_distribution(result, args.plot, parser)
        if args.candidates:
            choice = best_base_unit(args.candidates, initial_balance, goal, max_loss,
                                    by=args.by, max_states=args.max_states)
            document.update(candidates=[_row_json(row) for row in choice.table],
                            by=args.by, best=choice.base_unit,
                            lowest_loss=getattr(choice.lowest_loss, "base_unit", None))
            if not args.json:
                if base_unit:
                    print(file=out)
                _table(choice, args.by, out)
            if args.plot:
                _plot_candidates(choice, args.by, args.plot, parser)
    except (ValueError, TypeError, OverflowError, MemoryError) as exc:
        parser.error(str(exc) or type(exc).__name__)
    if args.json:
        json.dump(document, out, indent=1)
        print(file=out)
    elif args.plot:
        print(f"Plot written to {args.plot}", file=out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
