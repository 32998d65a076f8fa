"""The command line's reports: the text tables, their CSV and the JSON
document, each worked out from the answers before it is printed."""
from __future__ import annotations

import csv
import heapq
import textwrap

from .exact import OUTCOMES, progression
from .payout import rounded_payout


def amount_text(value):
    # An amount as it was given: 1 stays 1, 0.5 stays 0.5.
    return f"{value:g}" if isinstance(value, float) and abs(value) >= 1e15 else f"{value}"


def cents_text(value):
    # A whole number of cents: 20 and 12.50, as a price reads.
    text = f"{value:.2f}"
    return text[:-3] if text.endswith(".00") else text


def window_text(balance, goal, max_loss):
    return (f"starting balance {amount_text(balance)}, goal +{amount_text(goal)}, "
            f"loss limit -{amount_text(max_loss)}")


def limit_text(table_limit):
    # What a header adds for a table with a limit: nothing without one.
    return "" if table_limit is None else f", table limit {amount_text(table_limit)} per number"


def sessions_text(n):
    return f"{n} session" + ("" if n == 1 else "s")


def _percentiles(result):
    return ", ".join("-" if n is None else f"{n}" for n in result.spin_percentiles.values())


def _ends(ends):
    return ", ".join(f"{balance:.2f} ({100 * p:.2f} %)" for balance, p in ends)


def _per_spin(value):
    # A spin's loss is often a few cents: three decimals below one.
    return "-" if value is None else f"{value:.2f}" if abs(value) >= 1 else f"{value:.3f}"


def _rounded_payouts(row):
    return rounded_payout(row.base_unit, row.goal, row.max_loss) is not None


def likely_ends(result, count=3):
    """The `count` most likely final balances at or above the start and
    below it, each list by chance, the most likely first (equal chances by
    balance)."""
    start = round(result.initial_balance, 2)
    order = lambda end: (-end[1], end[0])  # noqa: E731
    sides = ([end for end in result.final_balance if end[0] >= start and end[1] > 0],
             [end for end in result.final_balance if end[0] < start and end[1] > 0])
    return tuple(heapq.nsmallest(count, side, key=order) for side in sides)


def print_figures(result, out):
    # Everything is worked out before the first line is printed: the spin
    # percentiles may still fail (out of memory, interrupted).
    losing = result.losing
    ahead, behind = likely_ends(result)
    rows = [
        ("reaches the goal", f"{result.percent:.2f} %"),
        ("stops at the loss limit", f"{100 * result.loss_limit_probability:.2f} %"),
        ("exhausts the progression", f"{100 * result.exhausted_probability:.2f} %"),
    ]
    if result.table_limit is not None:
        rows.append(("stops at the table limit", f"{100 * result.table_limit_probability:.2f} %"))
    rows += [
        ("expected spins", f"{result.expected_spins:.2f}"),
        ("spins 50/90/99 %", _percentiles(result)),
        ("expected final balance", f"{result.expected_final_balance:.2f}"),
        ("expected loss per session", f"{result.expected_loss:.2f}"),
        ("expected loss per spin", _per_spin(result.loss_per_spin)),
        ("expected total staked", f"{result.expected_staked:.2f}"),
        ("ends below the start", f"{100 * losing.chance:.2f} %"),
        ("states solved", f"{result.states}"),
    ]
    print(f"Base unit {amount_text(result.base_unit)}, "
          f"{window_text(result.initial_balance, result.goal, result.max_loss)}"
          f"{limit_text(result.table_limit)}:", file=out)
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
    if (row is choice.odds or row is choice.lowest_loss) and _rounded_payouts(row):
        # Its figures come from payouts no table makes: said beside the mark.
        marks.append("by payouts rounded to cents")
    return ", ".join(marks)


def _session_cells(row, as_csv):
    # The figures every table row of a session shows: raw numbers, which
    # the text table rounds and the CSV keeps whole. At a table with a
    # limit, its stops too, so that the ends add up to 100 %, and in CSV
    # the limit itself, as every row stands alone there.
    cells = [100 * row.goal_probability, row.expected_loss, row.expected_spins,
             100 * row.loss_limit_probability, 100 * row.exhausted_probability]
    if row.table_limit is not None:
        cells.append(100 * row.table_limit_probability)
        if as_csv:
            cells.append(row.table_limit)
    return cells


def _session_columns(table_limit, as_csv):
    columns = ["goal %", "expected loss", "spins", "stops at loss limit %", "exhausts %"]
    if table_limit is not None:
        columns.append("stops at table limit %")
        if as_csv:
            columns.append("table limit")
    return columns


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


def print_candidates(choice, by, out, as_csv=False):
    rows = [[amount_text(row.base_unit), *_session_cells(row, as_csv), _marks(choice, row)]
            for row in choice.table]
    notes = [row.warnings for row in choice.table]
    first = choice.table[0]
    columns = ["base unit", *_session_columns(first.table_limit, as_csv), "notes"]
    if not as_csv:
        print(f"Exact figures per base unit, "
              f"{window_text(first.initial_balance, first.goal, first.max_loss)}"
              f"{limit_text(first.table_limit)}:", file=out)
    _print_table(columns, rows, notes, out, as_csv)
    if as_csv:
        return
    rule = "highest chance" if by == "chance" else "lowest expected loss"
    if choice.odds is None:
        print("Best base unit: none; no candidate can place a bet", file=out)
    else:
        print(f"Best base unit: {amount_text(choice.base_unit)} ({choice.odds.percent:.2f} %), "
              f"by the {rule}; expected loss {choice.odds.expected_loss:.2f}"
              + ("; only by its stakes per number rounded to cents, which no real table "
                 "pays (see the warning)" if _rounded_payouts(choice.odds) else ""), file=out)


def sweep_fixed(name, first):
    """The amounts a sweep keeps, as its header and its plot's title say them."""
    fixed = (f"base unit {amount_text(first.base_unit)}, starting balance "
             f"{amount_text(first.initial_balance)}")
    return (fixed + (f", loss limit -{amount_text(first.max_loss)}" if name == "goal"
                     else f", goal +{amount_text(first.goal)}")
            + limit_text(first.table_limit))


def print_sweep(name, values, rows, out, as_csv=False):
    label = "goal" if name == "goal" else "loss limit"
    cells = [[amount_text(value), *_session_cells(row, as_csv),
              "" if row.places_bets else "never bets"] for value, row in zip(values, rows)]
    if not as_csv:
        print(f"Exact figures by {label}, {sweep_fixed(name, rows[0])}:", file=out)
    _print_table([label, *_session_columns(rows[0].table_limit, as_csv), "notes"], cells,
                 [row.warnings for row in rows], out, as_csv)


def print_compare(c, out, as_csv=False):
    s, bold = c.strategy, c.bold_play
    first = c.best_first_bet
    opening = (f"opens with {cents_text(first.stake)} on {first.name} ({first.payout} to 1)"
               if first else "never bets")
    if c.best_is_lower_bound:
        opening += f"; a lower bound (chips of {cents_text(c.best_chip)})"
    # The yardsticks know no table limit: at a table with one, every view
    # says which figures ignore it (the fair ceiling bounds any limit too).
    limited = s.table_limit is not None
    unlimited = " (no table limit)" if limited else ""
    rows = [
        [f"this strategy (base unit {amount_text(s.base_unit)})", s.percent, s.expected_loss,
         s.expected_spins, s.expected_staked, s.loss_per_spin,
         f"at a table limit of {amount_text(s.table_limit)} per number" if limited else ""],
        [f"bold play on even money{unlimited}", 100 * bold.chance, bold.expected_loss,
         bold.expected_spins, bold.expected_staked, bold.loss_per_spin,
         "stakes what one win needs, or all above the floor"],
        [f"best possible{unlimited}", 100 * c.best_possible, None, None, None, None, opening],
        ["fair ceiling", 100 * c.fair_ceiling, None, None, None, None,
         "loss limit / (goal + loss limit)" + ("; holds at any table limit" if limited else "")],
    ]
    columns = ["scheme", "chance %", "expected loss", "expected spins", "staked",
               "loss per spin", "notes"]
    if as_csv:
        _print_table(columns, rows, [(), c.warnings, c.warnings, ()], out, as_csv)
        return
    limit = ("" if not limited
             else f" (the strategy at a table limit of {amount_text(s.table_limit)}; "
                  "bold play and the best possible without one)")
    print(f"Is it worth playing? {window_text(s.initial_balance, s.goal, s.max_loss)}, "
          f"stakes in chips of {cents_text(c.chip)}{limit}:", file=out)
    for warning in c.warnings:
        print(f"  warning: {warning}", file=out)
    _print_table(columns, rows, [()] * 4, out, as_csv, first_left=True)
    share = s.goal_probability / c.fair_ceiling if c.fair_ceiling else 0.0
    print(f"  The strategy reaches the goal {s.percent:.2f} % of the time: "
          f"{100 * share:.1f} % of the fair ceiling; the best any scheme can do"
          + (" without a table limit" if limited else "") + " is "
          + ("at least " if c.best_is_lower_bound else "")
          + f"{100 * c.best_possible:.2f} %.", file=out)
    print(textwrap.fill(c.verdict, width=88, initial_indent="  ", subsequent_indent="  "),
          file=out)


def print_sessions(result, sessions, out):
    print(f"{sessions_text(sessions.n)} in a row, each from "
          f"{amount_text(result.initial_balance)}{limit_text(result.table_limit)}:", file=out)
    points = ", ".join(f"{sessions.percentiles[q]:.2f}" for q in sorted(sessions.percentiles))
    rows = [("total ahead", f"{100 * sessions.ahead:.2f} %"),
            ("expected total", f"{sessions.expected_total:.2f}"),
            ("total at 5/50/95 %", points)]
    for label, value in rows:
        print(f"  {label:<27}{value:>14}", file=out)
    if not sessions.exact:
        print(f"  (totals grouped to steps of {sessions.step:g}: too many to hold exactly)",
              file=out)


def _evening_marks(n):
    # The evenings whose ruin is shown: 1, 10, 100, ... and the last.
    marks, k = [], 1
    while k < n:
        marks.append(k)
        k *= 10
    return marks + [n]


def print_evenings(result, carried, bankroll, out):
    n = carried.n
    print(f"{n} evening{'s' if n != 1 else ''} of one session each from a bankroll of "
          f"{amount_text(bankroll)}, no top-up; each evening's loss limit "
          f"{amount_text(result.max_loss)} or the bankroll, whichever is less:", file=out)
    for warning in carried.warnings:
        print(f"  warning: {warning}", file=out)
    if result.table_limit is not None:
        print(f"  (the strategy at a table limit of {amount_text(result.table_limit)} per "
              f"number; bold play knows no limit)", file=out)
    bold = carried.bold_play
    marks = _evening_marks(n)

    def points(e):
        return ", ".join(cents_text(e.final_percentiles[q]) for q in sorted(e.final_percentiles))

    rows = [("", "this strategy", "bold play")]
    rows += [(f"ruined by evening {k}", f"{100 * carried.ruined_by[k - 1]:.2f} %",
              f"{100 * bold.ruined_by[k - 1]:.2f} %") for k in marks]
    rows += [
        (f"ahead after evening {n}", f"{100 * carried.ahead:.2f} %", f"{100 * bold.ahead:.2f} %"),
        ("expected final bankroll", f"{carried.expected_final:.2f}",
         f"{bold.expected_final:.2f}"),
        ("final bankroll 5/50/95 %", points(carried), points(bold)),
        ("expected evenings played", f"{carried.expected_evenings:.2f}",
         f"{bold.expected_evenings:.2f}"),
    ]
    first = max(len(r[0]) for r in rows)
    widths = [max(len(r[i]) for r in rows) for i in (1, 2)]
    for label, mine, theirs in rows:
        print(f"  {label:<{first}}  {mine:>{widths[0]}}  {theirs:>{widths[1]}}", file=out)
    print("  Ruined: the bankroll left cannot lay the next evening's first stake (bold play: "
          "one chip).", file=out)


def _carried_json(e):
    return {"ruined_by": list(e.ruined_by), "ahead": e.ahead,
            "expected_final": e.expected_final,
            "final_percentiles": {str(q): v for q, v in e.final_percentiles.items()},
            "expected_evenings": e.expected_evenings}


def evenings_json(carried, bankroll):
    return {"n": carried.n, "bankroll": bankroll, **_carried_json(carried),
            "bold_play": _carried_json(carried.bold_play), "warnings": list(carried.warnings)}


def _progression_notes(result, levels):
    # Where a losing run from the start stops (the next stake would take the
    # balance below the loss limit) and where the table's limit stops play.
    notes = [""] * len(levels)
    floor = round(result.max_loss, 2)
    run_ends = next((i for i, level in enumerate(levels) if level.staked > floor), None)
    if run_ends is not None:
        notes[run_ends] = "a losing run from the start stops before it (loss limit)"
    limit_ends = next((i for i, level in enumerate(levels) if level.above_table_limit), None)
    if limit_ends is not None:
        notes[limit_ends] = "; ".join(filter(None, [
            notes[limit_ends], "the table limit stops play before it, whatever the balance"]))
    return notes


def print_progression(result, out):
    levels = progression(result.base_unit, result.table_limit)
    print(f"The progression for base unit {amount_text(result.base_unit)}, loss limit "
          f"-{amount_text(result.max_loss)}{limit_text(result.table_limit)}:", file=out)
    rows = [[f"{level.level}", float(level.stake), float(level.stake_per_number),
             float(level.staked), note]
            for level, note in zip(levels, _progression_notes(result, levels))]
    _print_table(["level", "stake", "on each number", "staked so far", "notes"], rows,
                 [()] * len(rows), out, as_csv=False)


def progression_json(result):
    levels = progression(result.base_unit, result.table_limit)
    return [dict(level._asdict(), note=note)
            for level, note in zip(levels, _progression_notes(result, levels))]


def _losing_json(result):
    return dict(result.losing._asdict())


def single_json(result):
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
        "expected_staked": result.expected_staked,
        "loss_per_spin": result.loss_per_spin,
        "losing": _losing_json(result),
        "final_balance": [list(end) for end in result.final_balance],
        "states": result.states,
        "warnings": list(result.warnings),
    }


def row_json(row):
    return {"base_unit": row.base_unit, "chance": row.goal_probability,
            "expected_loss": row.expected_loss, "expected_spins": row.expected_spins,
            "expected_staked": row.expected_staked, "loss_per_spin": row.loss_per_spin,
            "loss_limit": row.loss_limit_probability, "exhausted": row.exhausted_probability,
            "places_bets": row.places_bets, "losing": _losing_json(row),
            "table_limit": row.table_limit, "table_limit_stop": row.table_limit_probability,
            "warnings": list(row.warnings)}


def compare_json(c):
    first = c.best_first_bet
    return {
        "best_possible": {
            "chance": c.best_possible,
            "first_bet": None if first is None else dict(first._asdict()),
            "chip": c.best_chip,
            "lower_bound": c.best_is_lower_bound,
        },
        "bold_play": {**c.bold_play._asdict(), "loss_per_spin": c.bold_play.loss_per_spin},
        "fair_ceiling": c.fair_ceiling,
        "chip": c.chip,
        # The strategy's table limit, and the figures worked out without it.
        "table_limit": c.strategy.table_limit,
        "without_table_limit": ([] if c.strategy.table_limit is None
                                else ["bold_play", "best_possible"]),
        "warnings": list(c.warnings),
        "verdict": c.verdict,
    }


def sessions_json(sessions):
    return {"n": sessions.n, "ahead": sessions.ahead,
            "expected_total": sessions.expected_total,
            "percentiles": {str(q): v for q, v in sessions.percentiles.items()},
            "step": sessions.step, "exact": sessions.exact}
