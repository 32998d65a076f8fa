"""The command line's plots: the only module that draws, and so the only one
that imports matplotlib (when a plot is asked for: the rest of the command
line runs without it)."""
from __future__ import annotations

import os
import shlex
import sys

from .payout import rounded_payout
from .reports import amount_text, cents_text, limit_text, sessions_text, sweep_fixed, window_text

# The package comes from this project, not from a public index: matplotlib
# itself is what the plots need, installed into this very interpreter.
PLOT_EXTRA = f"{shlex.quote(sys.executable or 'python')} -m pip install matplotlib"


def file_name(path):
    """The file a plot goes to: without an extension matplotlib writes PNG
    and adds ".png", so the name said is the one written."""
    extension = os.path.splitext(path)[1]
    if os.path.isdir(path):
        return path  # refused as it is
    if extension == ".":
        return path + "png"
    return path if extension else path + ".png"


def need_matplotlib(parser):
    try:
        import matplotlib
    except ImportError:
        parser.error(f"--plot needs matplotlib: {PLOT_EXTRA}")
    matplotlib.use("Agg")  # files only: no display needed


def check_writable(parser, path):
    folder = os.path.dirname(os.path.abspath(path)) or "."
    if not os.path.isdir(folder):
        parser.error(f"--plot: no folder {folder}")
    if not os.access(folder, os.W_OK) or os.path.isdir(path):
        parser.error(f"--plot: cannot write {path}")


def check_format(parser, path):
    # Before any figure is computed: a name matplotlib cannot write fails now.
    from matplotlib.figure import Figure

    extension = os.path.splitext(path)[1][1:].lower()
    supported = Figure().canvas.get_supported_filetypes()
    if extension and extension not in supported:
        parser.error(f"--plot: cannot draw .{extension[:20]} files; use one of "
                     + ", ".join(f".{e}" for e in sorted(supported)))


def _save(parser, fig, path):
    import matplotlib.pyplot as plt

    fig.tight_layout()
    try:
        fig.savefig(path)
    except (OSError, ValueError) as exc:
        parser.error(f"--plot: cannot write {path}: {exc}")
    finally:
        plt.close(fig)


def plot_candidates(choice, by, path, parser):
    import matplotlib.pyplot as plt

    units = [row.base_unit for row in choice.table]
    first = choice.table[0]
    # Lines join the candidates that bet; one that never bets is a grey cross.
    rows = [row for row in choice.table if row.places_bets] or choice.table[:1]
    fig, (chance, loss) = plt.subplots(2, 1, sharex=True, figsize=(8, 6.5))
    chance.plot([row.base_unit for row in rows], [row.percent for row in rows], "o-",
                color="tab:blue", label="reaches the goal")
    chance.set_ylim(0, 100)
    chance.set_ylabel("chance of reaching the goal (%)")
    chance.set_title(window_text(first.initial_balance, first.goal, first.max_loss)
                     + limit_text(first.table_limit), fontsize=10)
    if first.table_limit is not None:
        chance.plot([row.base_unit for row in rows],
                    [100 * row.table_limit_probability for row in rows], "s--",
                    color="tab:orange", markersize=4, label="stops at the table limit")
        chance.legend(loc="lower left", fontsize=8)
        chance.set_ylabel("chance (%)")
    loss.plot([row.base_unit for row in rows], [row.expected_loss for row in rows], "o-",
              color="tab:red")
    # A gain (payouts rounded in the player's favour) shows below zero.
    loss.set_ylim(min(0.0, min(row.expected_loss for row in rows) * 1.15),
                  max(1.0, max(row.expected_loss for row in rows)) * 1.15)
    loss.set_ylabel("expected loss per session")
    loss.set_xlabel("base unit")
    if min(units) > 0 and max(units) >= 10 * min(units):
        loss.set_xscale("log")
    for axes in (chance, loss):
        axes.set_xticks(units)
        axes.set_xticklabels([amount_text(u) for u in units])
        axes.minorticks_off()
        axes.grid(True, alpha=0.3)
    for row in choice.table:
        if not row.places_bets:
            chance.plot([row.base_unit], [0], "x", color="grey")
            chance.annotate("never bets", (row.base_unit, 0), textcoords="offset points",
                            xytext=(0, 8), ha="right", fontsize=8, color="grey")
    def rounded(row):
        # Beside a mark: the figures come from payouts no table makes.
        return ("\n(by payouts rounded to cents: no real table pays them)"
                if rounded_payout(row.base_unit, row.goal, row.max_loss) else "")

    def beside(row):
        # A label on the left of a point in the right half, so it stays
        # inside the axes; on white, so the lines do not cross the words.
        right = sorted(units).index(row.base_unit) >= len(units) / 2
        return dict(textcoords="offset points", xytext=(-6 if right else 6, -8), va="top",
                    ha="right" if right else "left",
                    bbox=dict(facecolor="white", edgecolor="none", alpha=0.85, pad=1))

    picked = choice.odds
    if picked is not None:
        rule = "best (highest chance)" if by == "chance" else "best (lowest loss)"
        for axes in (chance, loss):
            axes.axvline(picked.base_unit, color="tab:green", linestyle="--", linewidth=1)
        chance.annotate(f"{rule}: {amount_text(picked.base_unit)}, {picked.percent:.2f} %"
                        + rounded(picked), (picked.base_unit, picked.percent),
                        color="tab:green", **beside(picked))
    cheapest = choice.lowest_loss
    if cheapest is not None and cheapest is not picked:
        loss.annotate(f"lowest loss: {amount_text(cheapest.base_unit)}, "
                      f"{cheapest.expected_loss:.2f}" + rounded(cheapest),
                      (cheapest.base_unit, cheapest.expected_loss), color="tab:red",
                      **beside(cheapest))
    _save(parser, fig, path)


def _finish_chances(parser, fig, axes, path, result, xlabel, what):
    # The labels, title and grid of a plot of chances over amounts of one session.
    axes.set_xlabel(xlabel)
    axes.set_ylabel("chance (%)")
    axes.set_title(f"{what}, base unit {amount_text(result.base_unit)}, "
                   f"{window_text(result.initial_balance, result.goal, result.max_loss)}"
                   f"{limit_text(result.table_limit)}", fontsize=10)
    axes.grid(True, axis="y", alpha=0.3)
    _save(parser, fig, path)


def _lattice_bars(values, step, most):
    """Bars of equal width over values that lie on a lattice of `step`:
    each bar holds the same number of lattice points, so that the heights
    compare like with like (bars of unequal counts would alternate in
    height and make an exact answer look like noise). The bar of each
    value, the bars' width and their centres."""
    import numpy as np

    points = np.rint((values - values[0]) / step).astype(np.int64)
    per_bar = max(1, -(-(int(points[-1]) + 1) // most))
    which = points // per_bar
    width = per_bar * step
    centres = values[0] - step / 2 + (np.arange(int(which[-1]) + 1) + 0.5) * width
    return which, width, centres


def _lattice_step(values):
    # The spacing of amounts in cents: the largest that divides every gap.
    import numpy as np

    cents = np.rint(np.asarray(values) * 100).astype(np.int64)
    return max(1, int(np.gcd.reduce(cents - cents[0]))) / 100


def _label_line(axes, x, label, colour):
    # A label beside a vertical line, kept inside the axes: on the line's
    # left when the line stands in the right half.
    low, high = axes.get_xlim()
    right = x > (low + high) / 2
    axes.annotate(label, (x, 1), xycoords=("data", "axes fraction"),
                  xytext=(-3 if right else 3, -12), textcoords="offset points",
                  ha="right" if right else "left", color=colour)


def plot_distribution(result, path, parser):
    import matplotlib.pyplot as plt

    import numpy as np

    ends = result.final_balance
    balances = np.asarray(ends.balances, dtype=float)
    chances = 100 * np.asarray(ends.probabilities, dtype=float)
    # Ends spread over many cents: grouped into at most 60 bars.
    step = _lattice_step(balances)
    which, width, centres = _lattice_bars(balances, step, 60)
    heights = np.bincount(which, weights=chances, minlength=len(centres))
    fig, axes = plt.subplots(figsize=(8, 4.5))
    axes.bar(centres, heights, width=width * 0.9 if width > step else width * 0.6,
             color="tab:blue")
    start = round(result.initial_balance, 2)
    lines = ((start, "start", "grey"), (start + round(result.goal, 2), "goal", "tab:green"),
             (start - round(result.max_loss, 2), "loss limit", "tab:red"))
    for x, _, colour in lines:
        axes.axvline(x, color=colour, linestyle="--", linewidth=1)
    for x, label, colour in lines:
        _label_line(axes, x, label, colour)
    axes.set_ylim(0, 100)
    _finish_chances(parser, fig, axes, path, result,
                    "final balance" + (f" (bars of {width:.2f})" if width > step else ""),
                    "Final balance")


def plot_sweep(name, values, rows, path, parser):
    import matplotlib.pyplot as plt

    label = "goal" if name == "goal" else "loss limit"
    # Every point solved is marked; many points make small marks.
    style = dict(marker="o", markersize=4 if len(values) <= 40 else 2)
    fig, (chance, loss) = plt.subplots(2, 1, sharex=True, figsize=(8, 6.5))
    chance.plot(values, [row.percent for row in rows], "-", color="tab:blue",
                label="this strategy", **style)
    # No scheme on a wheel that is fair or worse passes loss / (goal + loss).
    ceiling = [100 * round(row.max_loss, 2) / (round(row.goal, 2) + round(row.max_loss, 2))
               for row in rows]
    chance.plot(values, ceiling, "--", color="tab:grey", linewidth=1, label="fair ceiling")
    first = rows[0]
    if first.table_limit is not None:
        chance.plot(values, [100 * row.table_limit_probability for row in rows], "--",
                    color="tab:orange", label="stops at the table limit", **style)
    chance.set_ylim(0, 105)
    chance.set_ylabel("chance of reaching the goal (%)" if first.table_limit is None
                      else "chance (%)")
    chance.legend(loc="best", fontsize=8)
    chance.set_title(sweep_fixed(name, first), fontsize=10)
    loss.plot(values, [row.expected_loss for row in rows], "-", color="tab:red", **style)
    loss.set_ylim(0, max(1.0, max(row.expected_loss for row in rows)) * 1.15)
    loss.set_ylabel("expected loss per session")
    loss.set_xlabel(label)
    for axes in (chance, loss):
        axes.grid(True, alpha=0.3)
    _save(parser, fig, path)


def plot_compare(c, path, parser):
    import matplotlib.pyplot as plt

    s, bold = c.strategy, c.bold_play
    # The yardsticks know no table limit: their bars say so.
    unlimited = "\n(no table limit)" if s.table_limit is not None else ""
    names = ["this strategy", f"bold play{unlimited}", f"best possible{unlimited}",
             "fair ceiling"]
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
    heights = [v if v is not None else 0.0 for v in losses]
    bars = right.bar(names, heights, color=colours)
    top = max(1.0, max(heights)) * 1.2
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
    fig.suptitle(f"Base unit {amount_text(s.base_unit)}, "
                 f"{window_text(s.initial_balance, s.goal, s.max_loss)}"
                 + ("" if s.table_limit is None else
                    f", the strategy at a table limit of {amount_text(s.table_limit)}")
                 + "; chips of "
                 f"{cents_text(c.chip)}"
                 + (f"; best opens with {cents_text(first.stake)} on {first.name}"
                    if first else ""),
                 fontsize=10)
    _save(parser, fig, path)


def plot_sessions(result, sessions, path, parser):
    import matplotlib.pyplot as plt
    import numpy as np

    values, chances = sessions.totals, sessions.chances
    # The far tails (a hundredth of a percent each side) hold no visible bar.
    cumulative = np.cumsum(chances)
    first = int(np.searchsorted(cumulative, 1e-4))
    last = min(len(values) - 1, int(np.searchsorted(cumulative, 1 - 1e-4)))
    values, chances = values[first:last + 1], chances[first:last + 1]
    # Many totals: grouped into at most 80 bars, each over the same number
    # of points of the totals' lattice, the part ahead (above 0) and the
    # rest stacked in their own colours.
    which, width, centres = _lattice_bars(values, sessions.step, 80)
    ahead = 100 * np.bincount(which, weights=np.where(values > 0, chances, 0.0),
                              minlength=len(centres))
    behind = 100 * np.bincount(which, weights=np.where(values > 0, 0.0, chances),
                               minlength=len(centres))
    fig, axes = plt.subplots(figsize=(8, 4.5))
    bar = width * 0.9 if width > sessions.step else width * 0.6
    axes.bar(centres, behind, width=bar, color="tab:red")
    axes.bar(centres, ahead, width=bar, bottom=behind, color="tab:green")
    heights = ahead + behind
    axes.axvline(0, color="black", linewidth=1)
    axes.axvline(sessions.expected_total, color="tab:purple", linestyle="--", linewidth=1)
    _label_line(axes, sessions.expected_total, f"expected {sessions.expected_total:.2f}",
                "tab:purple")
    axes.annotate(f"ahead {100 * sessions.ahead:.2f} %", (0.98, 0.9), xycoords="axes fraction",
                  ha="right", color="tab:green", fontsize=12)
    axes.annotate(f"behind or even {100 * (1 - sessions.ahead):.2f} %", (0.02, 0.9),
                  xycoords="axes fraction", ha="left", color="tab:red", fontsize=12)
    axes.set_ylim(0, max(heights) * 1.3)
    over = sessions_text(sessions.n)
    _finish_chances(parser, fig, axes, path, result,
                    f"total of final - starting balance over {over} "
                    + (f"(bars of {width:.2f})" if width > sessions.step
                       else f"(every {sessions.step:.2f})"),
                    f"{over} in a row")


def plot_evenings(result, carried, bankroll, path, parser):
    import matplotlib.pyplot as plt

    n = carried.n
    days = range(1, n + 1)
    fig, axes = plt.subplots(figsize=(8, 4.5))
    for e, name, colour in ((carried, "this strategy", "tab:blue"),
                            (carried.bold_play, "bold play on even money", "tab:orange")):
        ruined = [100 * r for r in e.ruined_by]
        axes.plot(days, ruined, "-" if n > 30 else "o-", color=colour, markersize=3,
                  label=f"{name}: {ruined[-1]:.1f} % by evening {n}, "
                        f"{e.expected_evenings:.1f} evenings played on average")
    highest = 100 * max(max(carried.ruined_by), max(carried.bold_play.ruined_by))
    axes.set_ylim(0, min(100, max(10, 1.25 * highest)))
    axes.set_xlim(0.5, n + 0.5)
    axes.set_xlabel("evening")
    if n >= 100:
        axes.set_xscale("log")
        axes.set_xlim(1, n)
        axes.set_xlabel("evening (log scale)")
    axes.set_ylabel("chance of ruin by the end of the evening (%)")
    axes.legend(loc="best", fontsize=9)
    axes.set_title(f"Bankroll {amount_text(bankroll)} carried over {n} evenings, no top-up\n"
                   f"base unit {amount_text(result.base_unit)}, goal +{amount_text(result.goal)}"
                   f", loss limit -{amount_text(result.max_loss)} (or the bankroll, if less)",
                   fontsize=10)
    axes.grid(True, alpha=0.3)
    _save(parser, fig, path)
