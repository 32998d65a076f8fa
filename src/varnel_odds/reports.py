"""The command line's reports: the text tables, their CSV and the JSON
document, each worked out from the answers before it is printed."""
from __future__ import annotations

import csv
import heapq
import textwrap

from .exact import OUTCOMES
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


def _percentiles(result):
    return ", ".join("-" if n is None else f"{n}" for n in result.spin_percentiles.values())


def _ends(ends):
    return ", ".join(f"{balance:.2f} ({100 * p:.1f} %)" for balance, p in ends)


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
        ("exhausts the progression", f"{100 * result.exhausted_probability:.4f} %"),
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
          + (f", table limit {amount_text(result.table_limit)} per number"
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
    if (row is choice.odds or row is choice.lowest_loss) and _rounded_payouts(row):
        # Its figures come from payouts no table makes: said beside the mark.
        marks.append("by payouts rounded to cents")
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


def print_candidates(choice, by, out, as_csv=False):
    rows = [[amount_text(row.base_unit), *_session_cells(row), _marks(choice, row)]
            for row in choice.table]
    notes = [row.warnings for row in choice.table]
    columns = ["base unit", *SESSION_COLUMNS, "notes"]
    first = choice.table[0]
    if not as_csv:
        print(f"Exact figures per base unit, "
              f"{window_text(first.initial_balance, first.goal, first.max_loss)}:", file=out)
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


def _sweep_fixed(name, first):
    fixed = (f"base unit {amount_text(first.base_unit)}, starting balance "
             f"{amount_text(first.initial_balance)}")
    return fixed + (f", loss limit -{amount_text(first.max_loss)}" if name == "goal"
                    else f", goal +{amount_text(first.goal)}")


def print_sweep(name, values, rows, out, as_csv=False):
    label = "goal" if name == "goal" else "loss limit"
    cells = [[amount_text(value), *_session_cells(row), "" if row.places_bets else "never bets"]
             for value, row in zip(values, rows)]
    if not as_csv:
        print(f"Exact figures by {label}, {_sweep_fixed(name, rows[0])}:", file=out)
    _print_table([label, *SESSION_COLUMNS, "notes"], cells, [row.warnings for row in rows],
                 out, as_csv)


def print_compare(c, out, as_csv=False):
    s, bold = c.strategy, c.bold_play
    first = c.best_first_bet
    opening = (f"opens with {cents_text(first.stake)} on {first.name} ({first.payout} to 1)"
               if first else "never bets")
    if c.best_is_lower_bound:
        opening += f"; a lower bound (chips of {cents_text(c.best_chip)})"
    rows = [
        [f"this strategy (base unit {amount_text(s.base_unit)})", s.percent, s.expected_loss,
         s.expected_spins, s.expected_staked, s.loss_per_spin, ""],
        ["bold play on even money", 100 * bold.chance, bold.expected_loss,
         bold.expected_spins, bold.expected_staked, bold.loss_per_spin,
         "stakes what one win needs, or all above the floor"],
        ["best possible", 100 * c.best_possible, None, None, None, None, opening],
        ["fair ceiling", 100 * c.fair_ceiling, None, None, None, None,
         "loss limit / (goal + loss limit)"],
    ]
    columns = ["scheme", "chance %", "expected loss", "expected spins", "staked",
               "loss per spin", "notes"]
    if as_csv:
        _print_table(columns, rows, [(), c.warnings, c.warnings, ()], out, as_csv)
        return
    limit = ("" if s.table_limit is None
             else f" (the strategy at a table limit of {amount_text(s.table_limit)})")
    print(f"Is it worth playing? {window_text(s.initial_balance, s.goal, s.max_loss)}, "
          f"stakes in chips of {cents_text(c.chip)}{limit}:", file=out)
    for warning in c.warnings:
        print(f"  warning: {warning}", file=out)
    _print_table(columns, rows, [()] * 4, out, as_csv, first_left=True)
    share = s.goal_probability / c.fair_ceiling if c.fair_ceiling else 0.0
    print(f"  The strategy reaches the goal {s.percent:.2f} % of the time: "
          f"{100 * share:.1f} % of the fair ceiling; the best any scheme can do is "
          + ("at least " if c.best_is_lower_bound else "")
          + f"{100 * c.best_possible:.2f} %.", file=out)
    print(textwrap.fill(c.verdict, width=88, initial_indent="  ", subsequent_indent="  "),
          file=out)


def print_sessions(result, sessions, out):
    print(f"{sessions.n} sessions in a row, each from {amount_text(result.initial_balance)}:",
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
        "warnings": list(c.warnings),
        "verdict": c.verdict,
    }


def sessions_json(sessions):
    return {"n": sessions.n, "ahead": sessions.ahead,
            "expected_total": sessions.expected_total,
            "percentiles": {str(q): v for q, v in sessions.percentiles.items()},
            "step": sessions.step, "exact": sessions.exact}
