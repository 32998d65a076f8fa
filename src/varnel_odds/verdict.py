"""The yardstick in plain words: which way of playing reaches the goal more
often and which costs less, per session and per spin, and by how much.

Every comparison is made on the figures as they are printed, so a sentence
never calls two equal-looking numbers different, nor says "more" of the
smaller one.
"""
from __future__ import annotations

from .payout import rounded_payout


def _percent(p):
    return f"{100 * p:.2f} %"


def _money(x):
    return f"{x:.2f}"


def _per_spin(x):
    # A spin's loss is often a few cents: three decimals below one.
    return f"{x:.2f}" if abs(x) >= 1 else f"{x:.3f}"


def _cost(text):
    # An expected loss as printed, read as a loss or a gain.
    return f"a gain of {text.lstrip('-')}" if text.startswith("-") else f"a loss of {text}"


def _signed(text):
    # A loss as printed, or a gain when negative.
    return _cost(text) if text.startswith("-") else text


def _order(mine, theirs, shown):
    """-1, 0 or 1 as `mine` is below, equal to or above `theirs` once both
    are shown with `shown`; with the two texts."""
    a, b = shown(mine), shown(theirs)
    if a == b:
        return 0, a, b
    return (-1 if mine < theirs else 1), a, b


def _difference(mine, theirs, shown):
    return shown(abs(mine - theirs))


def verdict(strategy, bold, fair_ceiling, chip) -> str:
    """One to three sentences on the strategy's `Odds` beside bold play's
    figures (`BoldPlay`) with chips of `chip`."""
    bold_name = "bold play on even money"
    if strategy.table_limit is not None:
        bold_name += " (which knows no table limit)"
    strategy_bets = strategy.places_bets
    bold_bets = bold.expected_spins > 0
    if not strategy_bets and not bold_bets:
        return (f"Neither this strategy nor {bold_name} with chips of {_money(chip)} can place "
                f"a bet with these amounts: the loss limit does not cover a first stake, so "
                f"nothing is won or lost.")
    if not strategy_bets:
        return (f"This strategy never places a bet with these amounts (its first stake is "
                f"more than the loss limit), so it never reaches the goal and costs nothing; "
                f"{bold_name} reaches it in {_percent(bold.chance)} of sessions at "
                f"{_cost(_money(bold.expected_loss))} per session.")
    own = (f"this strategy reaches the goal in {_percent(strategy.goal_probability)} of "
           f"sessions at {_cost(_money(strategy.expected_loss))} per session and "
           f"{_per_spin(strategy.loss_per_spin)} per spin.")
    if not bold_bets:
        sentences = [f"{bold_name.capitalize()} cannot place a bet with chips of "
                     f"{_money(chip)} (the loss limit is below one chip); {own}"]
    else:
        sentences = [_chances(strategy, bold, bold_name), _costs(strategy, bold)]
    sentences.extend(_rounding(strategy, fair_ceiling))
    return " ".join(sentences)


def _chances(strategy, bold, bold_name):
    order, mine, theirs = _order(strategy.goal_probability, bold.chance, _percent)
    if order == 0:
        return f"This strategy and {bold_name} reach the goal equally often: {mine} of sessions."
    points = f"{100 * abs(strategy.goal_probability - bold.chance):.2f} points more"
    if order > 0:
        return (f"This strategy reaches the goal more often than {bold_name}: {mine} of "
                f"sessions against {theirs}, {points}.")
    return (f"{bold_name.capitalize()} reaches the goal more often than this strategy: "
            f"{theirs} of sessions against {mine}, {points}.")


_COMPARED = {-1: "costs less than", 0: "costs the same as", 1: "costs more than"}
_PER_SPIN = {-1: "it costs less", 0: "it costs the same", 1: "it costs more"}


def _costs(strategy, bold):
    order, mine, theirs = _order(strategy.expected_loss, bold.expected_loss, _money)
    by = "" if order == 0 else (f" ({_difference(strategy.expected_loss, bold.expected_loss, _money)}"
                                f" {'more' if order > 0 else 'less'})")
    spin_order, spin_mine, spin_theirs = _order(strategy.loss_per_spin, bold.loss_per_spin,
                                                _per_spin)
    return (f"Per session this strategy {_COMPARED[order]} bold play: {_cost(mine)} against "
            f"{_cost(theirs)}{by}; per spin {_PER_SPIN[spin_order]}: {_signed(spin_mine)} against "
            f"{_signed(spin_theirs)}.")


def _rounding(strategy, fair_ceiling):
    if rounded_payout(strategy.base_unit, strategy.goal, strategy.max_loss) is None:
        return []
    found = ["The strategy's figures follow its rounding of stakes per number to cents, "
             "which no real table pays."]
    if strategy.goal_probability > fair_ceiling + 1e-12:
        found.append(f"Its {_percent(strategy.goal_probability)} is above the fair ceiling of "
                     f"{_percent(fair_ceiling)}, which no way of playing passes at a real "
                     f"table: it comes from that rounding.")
    return found
