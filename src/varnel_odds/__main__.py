"""python -m varnel_odds: the exact odds of a session on the command line.

    python -m varnel_odds 1 1000 100 500
    python -m varnel_odds 1000 100 500 --candidates 0.1 0.5 1 2 5 --plot odds.png
    python -m varnel_odds 1 1000 100 500 --sweep goal 10 500 10 --plot goal.png
    python -m varnel_odds 1 1000 100 300 --compare --sessions 10
"""
from __future__ import annotations

import argparse
import csv
import heapq
import json
import os
import shlex
import sys
from decimal import Decimal, InvalidOperation

import varnel_odds
from varnel_odds import DEFAULT_MAX_STATES, OUTCOMES, best_base_unit, compare, odds, sweep

# The package comes from this project, not from a public index: matplotlib
# itself is what the plots need, installed into this very interpreter.
PLOT_EXTRA = f"{shlex.quote(sys.executable or 'python')} -m pip install matplotlib"
MAX_SWEEP_POINTS = 10_000
MAX_SESSIONS = 100_000

EXAMPLES = """\
examples:
  python -m varnel_odds 1 1000 100 300                  the whole outcome of one session
  python -m varnel_odds 1 1000 100 300 --compare        beside bold play, the best possible
                                                        and the fair ceiling
  python -m varnel_odds 1 1000 100 300 --table-limit 5  live play at a table with a limit
  python -m varnel_odds 1 1000 100 300 --sessions 10    ten evenings in a row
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
    best possible    73.97 %  no scheme of one bet a spin, in whole euros,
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
        raise argparse.ArgumentTypeError(f"not a number: {text[:40]!r}") from None


def _count(text):
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text[:20]}") from None


def _shown(value):
    # An amount as it was given: 1 stays 1, 0.5 stays 0.5.
    return f"{value:g}" if isinstance(value, float) and abs(value) >= 1e15 else f"{value}"


def _cents_text(value):
    # A whole number of cents: 20 and 12.50, as a price reads.
    text = f"{value:.2f}"
    return text[:-3] if text.endswith(".00") else text


def _window(balance, goal, max_loss):
    return (f"starting balance {_shown(balance)}, goal +{_shown(goal)}, "
            f"loss limit -{_shown(max_loss)}")


def _percentiles(result):
    return ", ".join("-" if n is None else f"{n}" for n in result.spin_percentiles.values())


def _ends(ends):
    return ", ".join(f"{balance:.2f} ({100 * p:.1f} %)" for balance, p in ends)


def likely_ends(result, count=3):
    """The `count` most likely final balances at or above the start and
    below it, each list by chance, the most likely first (equal chances by
    balance)."""
    start = round(result.initial_balance, 2)
    order = lambda end: (-end[1], end[0])  # noqa: E731
    sides = ([end for end in result.final_balance if end[0] >= start and end[1] > 0],
             [end for end in result.final_balance if end[0] < start and end[1] > 0])
    return tuple(heapq.nsmallest(count, side, key=order) for side in sides)


def _figures(result, out):
    # Everything is worked out before the first line is printed: the spin
    # percentiles may still fail (out of memory, interrupted).
    losing = result.losing
    ahead, behind = likely_ends(result)
    rows = [
        ("reaches the goal", f"{result.percent:.2f} %"),
        ("stops at the loss limit", f"{100 * result.loss_limit_probability:.2f} %"),
        ("exhausts the progression", f"{100 * result.exhausted_probability:.4f} %"),
    ]
    if result.table_limit is not None:
        rows.append(("stops at the table limit", f"{100 * result.table_limit_probability:.2f} %"))
    rows += [
        ("expected spins", f"{result.expected_spins:.2f}"),
        ("spins 50/90/99 %", _percentiles(result)),
        ("expected final balance", f"{result.expected_final_balance:.2f}"),
        ("expected loss per session", f"{result.expected_loss:.2f}"),
        ("ends below the start", f"{100 * losing.chance:.2f} %"),
        ("states solved", f"{result.states}"),
    ]
    print(f"Base unit {_shown(result.base_unit)}, "
          f"{_window(result.initial_balance, result.goal, result.max_loss)}"
          + (f", table limit {_shown(result.table_limit)} per number"
             if result.table_limit is not None else "") + ":", file=out)
    for warning in result.warnings:
        print(f"  warning: {warning}", file=out)
    for label, value in rows:
        print(f"  {label:<27}{value:>14}", file=out)
        # The losing side's mean and lowest stand right under its chance.
        if label == "ends below the start" and losing.lowest_final is not None:
            print(f"  {'':<27}mean final {losing.mean_final:.2f}, "
                  f"lowest {losing.lowest_final:.2f}", file=out)
    print(f"  {'most likely ends, ahead':<27}{_ends(ahead) or '-'}", file=out)
    print(f"  {'most likely ends, behind':<27}{_ends(behind) or '-'}", file=out)
    if result.table_limit is not None:
        print(f"  {'outcomes (live play)':<27}" + ", ".join(
            f"{word} {100 * result.outcomes[word]:.2f} %" for word in OUTCOMES), file=out)


def _marks(choice, row):
    marks = []
    if not row.places_bets:
        marks.append("never bets")
    if row is choice.odds:
        marks.append("best")
    if row is choice.lowest_loss:
        marks.append("lowest loss")
    return ", ".join(marks)


def _session_cells(row):
    # The figures every table row of a session shows: raw numbers, which
    # the text table rounds and the CSV keeps whole.
    return [100 * row.goal_probability, row.expected_loss, row.expected_spins,
            100 * row.loss_limit_probability, 100 * row.exhausted_probability]


SESSION_COLUMNS = ["goal %", "expected loss", "spins", "stops at loss limit %", "exhausts %"]


def _print_table(columns, rows, notes, out, as_csv, first_left=False):
    """Rows of cells: numbers (two decimals in text, whole in CSV), None
    ("-"), or text; the last cell is a mark and the rows' warnings (a
    tuple), pointed to by number under a text table and written out in CSV."""
    if as_csv:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(columns)
        for row, warnings in zip(rows, notes):
            cells = ["" if v is None else repr(v) if isinstance(v, float) else v
                     for v in row]
            cells[-1] = "; ".join(filter(None, [cells[-1], *warnings]))
            writer.writerow(cells)
        return
    texts = []
    marks = []
    for row, warnings in zip(rows, notes):
        for warning in warnings:
            if warning not in texts:
                texts.append(warning)
        pointers = " ".join(f"[{texts.index(w) + 1}]" for w in warnings)
        marks.append(" ".join(filter(None, [row[-1], pointers])))
    cells = [["-" if v is None else f"{v:.2f}" if isinstance(v, float) else f"{v}"
              for v in row[:-1]] for row in rows]
    widths = [max(len(columns[i]), *(len(r[i]) for r in cells)) for i in range(len(columns) - 1)]

    def line(values, mark):
        first = values[0].ljust(widths[0]) if first_left else values[0].rjust(widths[0])
        rest = " ".join(v.rjust(w) for v, w in zip(values[1:], widths[1:]))
        return f"  {first} {rest}  {mark}".rstrip()

    print(line(columns[:-1], columns[-1]), file=out)
    for values, mark in zip(cells, marks):
        print(line(values, mark), file=out)
    for i, text in enumerate(texts, 1):
        print(f"  [{i}] warning: {text}", file=out)


def _table(choice, by, out, as_csv=False):
    rows = [[_shown(row.base_unit), *_session_cells(row), _marks(choice, row)]
            for row in choice.table]
    notes = [row.warnings for row in choice.table]
    columns = ["base unit", *SESSION_COLUMNS, "notes"]
    first = choice.table[0]
    if not as_csv:
        print(f"Exact figures per base unit, "
              f"{_window(first.initial_balance, first.goal, first.max_loss)}:", file=out)
    _print_table(columns, rows, notes, out, as_csv)
    if as_csv:
        return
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


def _sweep_fixed(name, first):
    fixed = (f"base unit {_shown(first.base_unit)}, starting balance "
             f"{_shown(first.initial_balance)}")
    return fixed + (f", loss limit -{_shown(first.max_loss)}" if name == "goal"
                    else f", goal +{_shown(first.goal)}")


def _sweep_table(name, values, rows, out, as_csv=False):
    label = "goal" if name == "goal" else "loss limit"
    cells = [[_shown(value), *_session_cells(row), "" if row.places_bets else "never bets"]
             for value, row in zip(values, rows)]
    if not as_csv:
        print(f"Exact figures by {label}, {_sweep_fixed(name, rows[0])}:", file=out)
    _print_table([label, *SESSION_COLUMNS, "notes"], cells, [row.warnings for row in rows],
                 out, as_csv)


def _compare_table(c, out, as_csv=False):
    s, bold = c.strategy, c.bold_play
    first = c.best_first_bet
    opening = (f"opens with {_cents_text(first.stake)} on {first.name} ({first.payout} to 1)"
               if first else "never bets")
    if c.best_is_lower_bound:
        opening += f"; a lower bound (chips of {_cents_text(c.best_chip)})"
    rows = [
        [f"this strategy (base unit {_shown(s.base_unit)})", s.percent, s.expected_loss,
         s.expected_spins, ""],
        ["bold play on even money", 100 * bold.chance, bold.expected_loss,
         bold.expected_spins, "stakes what one win needs, or all above the floor"],
        ["best possible", 100 * c.best_possible, None, None, opening],
        ["fair ceiling", 100 * c.fair_ceiling, None, None, "loss limit / (goal + loss limit)"],
    ]
    columns = ["scheme", "chance %", "expected loss", "expected spins", "notes"]
    if as_csv:
        _print_table(columns, rows, [(), c.warnings, c.warnings, ()], out, as_csv)
        return
    limit = ("" if s.table_limit is None
             else f" (the strategy at a table limit of {_shown(s.table_limit)})")
    print(f"Is it worth playing? {_window(s.initial_balance, s.goal, s.max_loss)}, "
          f"stakes in chips of {_cents_text(c.chip)}{limit}:", file=out)
    for warning in c.warnings:
        print(f"  warning: {warning}", file=out)
    _print_table(columns, rows, [()] * 4, out, as_csv, first_left=True)
    share = s.goal_probability / c.fair_ceiling if c.fair_ceiling else 0.0
    print(f"  The strategy reaches the goal {s.percent:.2f} % of the time: "
          f"{100 * share:.1f} % of the fair ceiling; the best any scheme can do is "
          + ("at least " if c.best_is_lower_bound else "")
          + f"{100 * c.best_possible:.2f} %.", file=out)


def _sessions_table(result, sessions, out):
    print(f"{sessions.n} sessions in a row, each from {_shown(result.initial_balance)}:",
          file=out)
    points = ", ".join(f"{sessions.percentiles[q]:.2f}" for q in sorted(sessions.percentiles))
    rows = [("total ahead", f"{100 * sessions.ahead:.2f} %"),
            ("expected total", f"{sessions.expected_total:.2f}"),
            ("total at 5/50/95 %", points)]
    for label, value in rows:
        print(f"  {label:<27}{value:>14}", file=out)
    if not sessions.exact:
        print(f"  (totals grouped to steps of {sessions.step:g}: too many to hold exactly)",
              file=out)


def _losing_json(result):
    return dict(result.losing._asdict())


def _single_json(result):
    return {
        "base_unit": result.base_unit,
        "initial_balance": result.initial_balance,
        "goal": result.goal,
        "max_loss": result.max_loss,
        "table_limit": result.table_limit,
        "chance": result.goal_probability,
        "loss_limit": result.loss_limit_probability,
        "exhausted": result.exhausted_probability,
        "table_limit_stop": result.table_limit_probability,
        "outcomes": dict(result.outcomes),
        "expected_spins": result.expected_spins,
        "spin_percentiles": {str(k): v for k, v in result.spin_percentiles.items()},
        "expected_final_balance": result.expected_final_balance,
        "expected_loss": result.expected_loss,
        "losing": _losing_json(result),
        "final_balance": [list(end) for end in result.final_balance],
        "states": result.states,
        "warnings": list(result.warnings),
    }


def _row_json(row):
    return {"base_unit": row.base_unit, "chance": row.goal_probability,
            "expected_loss": row.expected_loss, "expected_spins": row.expected_spins,
            "loss_limit": row.loss_limit_probability, "exhausted": row.exhausted_probability,
            "places_bets": row.places_bets, "losing": _losing_json(row),
            "warnings": list(row.warnings)}


def _compare_json(c):
    first = c.best_first_bet
    return {
        "best_possible": {
            "chance": c.best_possible,
            "first_bet": None if first is None else dict(first._asdict()),
            "chip": c.best_chip,
            "lower_bound": c.best_is_lower_bound,
        },
        "bold_play": dict(c.bold_play._asdict()),
        "fair_ceiling": c.fair_ceiling,
        "chip": c.chip,
        "warnings": list(c.warnings),
    }


def _sessions_json(sessions):
    return {"n": sessions.n, "ahead": sessions.ahead,
            "expected_total": sessions.expected_total,
            "percentiles": {str(q): v for q, v in sessions.percentiles.items()},
            "step": sessions.step, "exact": sessions.exact}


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


def _finish_chances(parser, fig, axes, path, result, xlabel, what):
    # The labels, title and grid of a plot of chances over amounts of one session.
    axes.set_xlabel(xlabel)
    axes.set_ylabel("chance (%)")
    axes.set_title(f"{what}, base unit {_shown(result.base_unit)}, "
                   f"{_window(result.initial_balance, result.goal, result.max_loss)}",
                   fontsize=10)
    axes.grid(True, axis="y", alpha=0.3)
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
    _finish_chances(parser, fig, axes, path, result, "final balance", "Final balance")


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




def _plot_compare(c, path, parser):
    import matplotlib.pyplot as plt

    s, bold = c.strategy, c.bold_play
    names = ["this strategy", "bold play", "best possible", "fair ceiling"]
    chances = [s.percent, 100 * bold.chance, 100 * c.best_possible, 100 * c.fair_ceiling]
    losses = [s.expected_loss, bold.expected_loss, None, None]
    colours = ["tab:blue", "tab:orange", "tab:green", "tab:grey"]
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.8))
    bars = left.bar(names, chances, color=colours)
    for bar, value in zip(bars, chances):
        left.annotate(f"{value:.2f} %", (bar.get_x() + bar.get_width() / 2, value),
                      xytext=(0, 3), textcoords="offset points", ha="center")
    left.set_ylim(0, 105)
    left.set_ylabel("chance of reaching the goal (%)")
    left.set_title("chance")
    shown = [v if v is not None else 0.0 for v in losses]
    bars = right.bar(names, shown, color=colours)
    top = max(1.0, max(shown)) * 1.2
    for bar, value in zip(bars, losses):
        x = bar.get_x() + bar.get_width() / 2
        text = (f"{value:.2f}" if value is not None
                else "not defined\n(a chance only)" if bar is bars[2] else "no loss\n(fair wheel)")
        right.annotate(text, (x, value or 0.0), xytext=(0, 3), textcoords="offset points",
                       ha="center", color="black" if value is not None else "grey")
    right.set_ylim(0, top)
    right.set_ylabel("expected loss per session")
    right.set_title("expected loss")
    for axes in (left, right):
        axes.tick_params(axis="x", labelsize=9)
        axes.grid(True, axis="y", alpha=0.3)
    first = c.best_first_bet
    fig.suptitle(f"Base unit {_shown(s.base_unit)}, "
                 f"{_window(s.initial_balance, s.goal, s.max_loss)}; chips of "
                 f"{_cents_text(c.chip)}"
                 + (f"; best opens with {_cents_text(first.stake)} on {first.name}"
                    if first else ""),
                 fontsize=10)
    _save(parser, fig, path)


def _plot_sessions(result, sessions, path, parser):
    import matplotlib.pyplot as plt
    import numpy as np

    values, chances = sessions.totals, sessions.chances
    # The far tails (a hundredth of a percent each side) hold no visible bar.
    cumulative = np.cumsum(chances)
    first = int(np.searchsorted(cumulative, 1e-4))
    last = min(len(values) - 1, int(np.searchsorted(cumulative, 1 - 1e-4)))
    values, chances = values[first:last + 1], chances[first:last + 1]
    # Many totals: grouped into at most 80 bars of equal width, the part
    # ahead (above 0) and the rest stacked in their own colours.
    bins = min(80, len(values))
    low, high = float(values[0]), float(values[-1])
    width = (high - low) / bins if high > low else 1.0
    which = (np.minimum(bins - 1, ((values - low) / width).astype(int)) if high > low
             else np.zeros(len(values), dtype=int))
    ahead = 100 * np.bincount(which, weights=np.where(values > 0, chances, 0.0), minlength=bins)
    behind = 100 * np.bincount(which, weights=np.where(values > 0, 0.0, chances), minlength=bins)
    centres = low + (np.arange(bins) + 0.5) * width
    fig, axes = plt.subplots(figsize=(8, 4.5))
    axes.bar(centres, behind, width=width * 0.9, color="tab:red")
    axes.bar(centres, ahead, width=width * 0.9, bottom=behind, color="tab:green")
    heights = ahead + behind
    axes.axvline(0, color="black", linewidth=1)
    axes.axvline(sessions.expected_total, color="tab:purple", linestyle="--", linewidth=1)
    axes.annotate(f"expected {sessions.expected_total:.2f}", (sessions.expected_total, 1),
                  xycoords=("data", "axes fraction"), xytext=(3, -12),
                  textcoords="offset points", color="tab:purple")
    axes.annotate(f"ahead {100 * sessions.ahead:.1f} %", (0.98, 0.9), xycoords="axes fraction",
                  ha="right", color="tab:green", fontsize=12)
    axes.annotate(f"behind or even {100 * (1 - sessions.ahead):.1f} %", (0.02, 0.9),
                  xycoords="axes fraction", ha="left", color="tab:red", fontsize=12)
    axes.set_ylim(0, max(heights) * 1.3)
    _finish_chances(parser, fig, axes, path, result,
                    f"total of final - starting balance over {sessions.n} sessions",
                    f"{sessions.n} sessions in a row")


def _check_format(parser, path):
    # Before any figure is computed: a name matplotlib cannot write fails now.
    from matplotlib.figure import Figure

    extension = os.path.splitext(path)[1][1:].lower()
    supported = Figure().canvas.get_supported_filetypes()
    if extension and extension not in supported:
        parser.error(f"--plot: cannot draw .{extension[:20]} files; use one of "
                     + ", ".join(f".{e}" for e in sorted(supported)))


def make_parser():
    parser = Parser(
        prog="python -m varnel_odds",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Exact chance of reaching the goal, and the whole outcome of a\n"
                    "session (final balances, length, expected loss), for the Varnel\n"
                    "strategy, beside what any scheme could do with the same money.\n"
                    "Give BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS, or only the last\n"
                    "three with --candidates (before or after the candidates).",
        epilog=EXAMPLES + WORTH_PLAYING + GLOSSARY)
    parser.add_argument("amounts", nargs="*", type=_number, metavar="AMOUNT",
                        help="[BASE_UNIT] INITIAL_BALANCE GOAL MAX_LOSS")
    parser.add_argument("--candidates", nargs="+", type=_number, metavar="BASE_UNIT",
                        help="compare these base units and name the best")
    parser.add_argument("--by", choices=("chance", "loss"),
                        help="with --candidates: pick the highest chance (the strategy's "
                             "rule, default) or the lowest expected loss")
    parser.add_argument("--sweep", nargs=4, metavar=("NAME", "FROM", "TO", "STEP"),
                        help="answer for every goal or max_loss (NAME) from FROM to TO")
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
    parser.add_argument("--plot", metavar="FILE",
                        help="draw into FILE (PNG): the candidates' chance and expected loss, "
                             "the sweep, --compare, --sessions, or the final-balance "
                             "distribution")
    parser.add_argument("--json", action="store_true", help="print one JSON document")
    parser.add_argument("--csv", action="store_true",
                        help="print the table of --candidates, --sweep or --compare as CSV")
    parser.add_argument("--max-states", type=_count, default=DEFAULT_MAX_STATES,
                        help=f"refuse larger problems (default {DEFAULT_MAX_STATES})")
    parser.add_argument("--version", action="version",
                        version=f"%(prog)s {varnel_odds.__version__}")
    return parser


def _check(parser, args):
    """The combinations of options that mean something; the amounts, in the
    order a person gives them."""
    amounts, candidates = list(args.amounts), args.candidates
    # "--candidates 0.1 0.5 1 1000 100 300": the candidates took the amounts.
    if not amounts and candidates and len(candidates) >= 4:
        amounts, candidates = candidates[-3:], candidates[:-3]
    if len(amounts) not in (3, 4) or (len(amounts) == 3 and not candidates):
        parser.error("give BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS, "
                     "or INITIAL_BALANCE GOAL MAX_LOSS with --candidates")
    args.candidates = candidates
    single = len(amounts) == 4
    if args.by is not None and not candidates:
        parser.error("--by picks among --candidates; give some")
    for option, given in (("--compare", args.compare), ("--sessions", args.sessions),
                          ("--sweep", args.sweep)):
        if given is not None and given is not False and not single:
            parser.error(f"{option} needs BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS")
    if args.chip is not None and not args.compare:
        parser.error("--chip sets the stakes of --compare; give --compare")
    if args.sessions is not None and not 1 <= args.sessions <= MAX_SESSIONS:
        parser.error(f"--sessions must be from 1 to {MAX_SESSIONS}")
    tables = [name for name, given in (("--candidates", candidates), ("--sweep", args.sweep),
                                       ("--compare", args.compare)) if given]
    if args.sweep and candidates:
        parser.error("--sweep needs BASE_UNIT INITIAL_BALANCE GOAL MAX_LOSS "
                     "and no --candidates")
    if args.csv and not tables:
        parser.error("--csv prints the table of --candidates, --sweep or --compare; "
                     "give one of them")
    if args.csv and args.json:
        parser.error("give --csv or --json, not both")
    drawn = tables + (["--sessions"] if args.sessions is not None else [])
    if args.plot is not None and len(drawn) > 1:
        parser.error(f"--plot draws one figure: give only one of {', '.join(drawn)}")
    return amounts


def main(argv=None, out=None):
    out = out or sys.stdout
    parser = make_parser()
    args = parser.parse_args(argv)
    *base_unit, initial_balance, goal, max_loss = _check(parser, args)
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
    if args.plot is not None:
        if not args.plot:
            parser.error("--plot: no file name")
        _need_matplotlib(parser)
        _check_writable(parser, args.plot)
        _check_format(parser, args.plot)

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
                {name: value, **{k: v for k, v in _row_json(row).items() if k != "base_unit"}}
                for value, row in zip(sweep_values, rows)]}
            if not args.json:
                _sweep_table(name, sweep_values, rows, out, as_csv=args.csv)
            if args.plot:
                _plot_sweep(name, sweep_values, rows, args.plot, parser)
        elif base_unit:
            # Everything is computed before anything is printed: a refusal
            # leaves no half-written answer.
            result = odds(base_unit[0], initial_balance, goal, max_loss, **limit)
            comparison = (compare(base_unit[0], initial_balance, goal, max_loss,
                                  chip=args.chip, strategy=result) if args.compare else None)
            evenings = result.in_a_row(args.sessions) if args.sessions is not None else None
            document = _single_json(result)
            if text:
                _figures(result, out)
            if comparison is not None:
                document["compare"] = _compare_json(comparison)
                if not args.json:
                    if text:
                        print(file=out)
                    _compare_table(comparison, out, as_csv=args.csv)
            if evenings is not None:
                document["sessions"] = _sessions_json(evenings)
                if text:
                    print(file=out)
                    _sessions_table(result, evenings, out)
            if args.plot and comparison is not None:
                _plot_compare(comparison, args.plot, parser)
            elif args.plot and evenings is not None:
                _plot_sessions(result, evenings, args.plot, parser)
            elif args.plot and not args.candidates:
                _plot_distribution(result, args.plot, parser)
        if args.candidates:
            choice = best_base_unit(args.candidates, initial_balance, goal, max_loss,
                                    by=by, **limit)
            document.update(initial_balance=initial_balance, goal=goal, max_loss=max_loss,
                            table_limit=args.table_limit,
                            candidates=[_row_json(row) for row in choice.table],
                            by=by, best=choice.base_unit,
                            lowest_loss=getattr(choice.lowest_loss, "base_unit", None))
            if not args.json:
                if base_unit and text:
                    print(file=out)
                _table(choice, by, out, as_csv=args.csv)
            if args.plot:
                _plot_candidates(choice, by, args.plot, parser)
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


if __name__ == "__main__":
    raise SystemExit(run())
