"""python -m varnel_odds: the exact odds of a session on the command line.

    python -m varnel_odds 1 1000 100 500
    python -m varnel_odds 1000 100 500 --candidates 0.1 0.5 1 2 5 --plot odds.png
"""
from __future__ import annotations

import argparse
import sys

from varnel_odds import DEFAULT_MAX_STATES, best_base_unit, odds


def _number(text):
    # "1" stays an int, as the simulator would be given it; "0.5" is a float.
    try:
        return int(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _window(balance, goal, max_loss):
    return f"starting balance {balance}, goal +{goal}, loss limit -{max_loss}"


def _figures(result, out):
    print(f"Base unit {result.base_unit}, "
          f"{_window(result.initial_balance, result.goal, result.max_loss)}:", file=out)
    rows = [
        ("reaches the goal", f"{100 * result.goal_probability:.2f} %"),
        ("stops at the loss limit", f"{100 * result.loss_limit_probability:.2f} %"),
        ("exhausts the progression", f"{100 * result.exhausted_probability:.4f} %"),
        ("expected spins", f"{result.expected_spins:.2f}"),
        ("expected final balance", f"{result.expected_final_balance:.2f}"),
        ("expected loss per session", f"{result.expected_loss:.2f}"),
        ("states solved", f"{result.states}"),
    ]
    for label, value in rows:
        print(f"  {label:<27}{value:>14}", file=out)


def _table(choice, out):
    first = choice.table[0]
    print(f"Exact chances, {_window(first.initial_balance, first.goal, first.max_loss)}:",
          file=out)
    print(f"  {'base unit':>10} {'goal %':>8} {'loss limit %':>13} {'spins':>10} "
          f"{'expected loss':>14}", file=out)
    for row in choice.table:
        print(f"  {row.base_unit!s:>10} {row.percent:8.2f} "
              f"{100 * row.loss_limit_probability:13.2f} {row.expected_spins:10.2f} "
              f"{row.expected_loss:14.2f}", file=out)
    print(f"Best base unit: {choice.base_unit} ({choice.odds.percent:.2f} %)", file=out)


def _plot(choice, path):
    import matplotlib

    matplotlib.use("Agg")  # files only: no display needed
    import matplotlib.pyplot as plt

    units = [row.base_unit for row in choice.table]
    first = choice.table[0]
    fig, (chance, loss) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    chance.plot(units, [row.percent for row in choice.table], "o-")
    chance.set_ylabel("chance of reaching the goal (%)")
    chance.set_title(_window(first.initial_balance, first.goal, first.max_loss))
    loss.plot(units, [row.expected_loss for row in choice.table], "o-", color="tab:red")
    loss.set_ylabel("expected loss per session")
    loss.set_xlabel("base unit")
    if min(units) > 0 and max(units) >= 10 * min(units):
        loss.set_xscale("log")
    for axes in (chance, loss):
        axes.grid(True, alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = argparse.ArgumentParser(
        prog="python -m varnel_odds",
        description="Exact chance of reaching the goal, and the session's expectations, "
                    "for the Varnel strategy.",
        epilog="Give BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS, or only the last three "
               "with --candidates.")
    parser.add_argument("amounts", nargs="+", type=_number, metavar="AMOUNT",
                        help="[BASE_UNIT] INITIAL_BALANCE GOAL MAX_LOSS")
    parser.add_argument("--candidates", nargs="+", type=_number, metavar="BASE_UNIT",
                        help="compare these base units and name the best")
    parser.add_argument("--plot", metavar="FILE",
                        help="draw the chance and the expected loss per candidate into FILE")
    parser.add_argument("--max-states", type=int, default=DEFAULT_MAX_STATES,
                        help=f"refuse larger problems (default {DEFAULT_MAX_STATES})")
    args = parser.parse_args(argv)

    if len(args.amounts) not in (3, 4) or (len(args.amounts) == 3 and not args.candidates):
        parser.error("give BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS, "
                     "or INITIAL_BALANCE GOAL MAX_LOSS with --candidates")
    if args.plot and not args.candidates:
        parser.error("--plot needs --candidates")
    *base_unit, initial_balance, goal, max_loss = args.amounts
    try:
        if base_unit:
            _figures(odds(base_unit[0], initial_balance, goal, max_loss,
                          max_states=args.max_states), out)
        if args.candidates:
            if base_unit:
                print(file=out)
            choice = best_base_unit(args.candidates, initial_balance, goal, max_loss,
                                    max_states=args.max_states)
            _table(choice, out)
    except ValueError as exc:
        parser.error(str(exc))
    if args.plot:
        _plot(choice, args.plot)
        print(f"Plot written to {args.plot}", file=out)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
