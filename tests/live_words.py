"""Live play's ends by exact enumeration: every win/loss sequence of a short
session, followed with live play's window test (the table's limit per
number as its third condition) and its outcome rules, each weighted by its
exact probability.

Written from the behaviour live play must have, not from the solver; the
amounts follow the same float statements as live play."""
from fractions import Fraction

from oracle import PROG

WIN, LOSE = Fraction(6, 37), Fraction(31, 37)
WORDS = ("Won", "Lost", "Table Limit", "Tied")


def live_ends(base_unit, initial_balance, goal, max_loss, table_limit=None):
    """({word: chance}, {final balance: chance}) of one live session at a
    table that is always ready."""
    initial_balance = round(initial_balance, 2)
    max_loss = round(max_loss, 2)
    goal = round(goal, 2)
    words = dict.fromkeys(WORDS, Fraction(0))
    finals = {}

    def within_limit(bet_amount):
        return table_limit is None or round(bet_amount / 6, 2) <= table_limit

    def end(balance, bet_amount, weight):
        if balance >= initial_balance + goal:
            word = "Won"
        elif (balance < initial_balance - max_loss + round(bet_amount, 2)
              and balance != initial_balance):
            word = "Lost"
        elif not within_limit(bet_amount):
            word = "Table Limit"
        else:
            word = "Tied"
        words[word] += weight
        finals[balance] = finals.get(balance, 0) + weight

    pending = [(initial_balance, round(6 * base_unit, 2), 0, Fraction(1))]
    while pending:
        balance, bet_amount, counter, weight = pending.pop()
        if not (balance >= initial_balance - max_loss + round(bet_amount, 2)
                and balance < initial_balance + goal and within_limit(bet_amount)):
            end(balance, bet_amount, weight)
            continue
        balance = round(balance - round(bet_amount, 2), 2)
        won = round(balance + 36 * round(bet_amount / 6, 2), 2)
        pending.append((won, round(6 * base_unit, 2), 0, weight * WIN))
        if counter + 1 >= len(PROG):
            end(balance, bet_amount, weight * LOSE)  # the stake of level 43 stays
        else:
            pending.append((balance, round(PROG[counter + 1] * 6 * base_unit, 2), counter + 1,
                            weight * LOSE))
    return words, finals
