// The exact odds of one session: the strategy as a Markov chain over
// (balance, progression level), walked with the same BettingModel steps as
// the simulator, only with both outcomes of every spin followed instead of a
// drawn number.
#pragma once

#include <cstdint>

#include "solve_support.hpp"

namespace varnel_odds {

// The session lengths whose percentiles are reported.
constexpr int kLengthQuantiles = 3;
constexpr double kLengthQuantile[kLengthQuantiles] = {0.5, 0.9, 0.99};

// Live play's words for the end of a session, in the order of its rules.
enum Outcome { kWon, kLost, kTableLimit, kTied, kOutcomes };

struct Odds {
    double goal = 0.0;         // P(the session ends at or above the goal)
    double loss_limit = 0.0;   // P(it stops because the next stake is not covered)
    double exhausted = 0.0;    // P(it ends by 44 losses in a row)
    double table_limit = 0.0;  // P(it stops before a stake per number above the limit)
    double outcome[kOutcomes] = {0.0, 0.0, 0.0, 0.0};  // P(each of live play's words)
    double spins = 0.0;        // expected number of spins
    double staked = 0.0;       // expected total of the stakes laid
    double final_balance = 0.0;
    double loss = 0.0;         // starting balance (rounded) minus the expected final balance
    // Positions solved: every window test of every run of losses the chain
    // holds, and every end by 44 losses.
    std::uint64_t states = 0;
    // Every final balance with its probability, ascending, equal balances merged.
    EndList ends;
    // The least number of spins within which the session has ended with at
    // least kLengthQuantile[i]; -1 where following it spin by spin would
    // take too long, or where they were not asked for.
    long long length_quantile[kLengthQuantiles] = {-1, -1, -1};
};

using Model = varnel::BettingModel<varnel::NativeNumbers>;

// Solves the session for four amounts that NativeNumbers accepts, each
// within +-2**32, which keeps every amount a session reaches far from where
// rounding calls the interpreter: the work runs without the interpreter's
// lock, taking it back now and then to check for signals. `table_limit`
// (null for none, else accepted as the amounts are) is live play's limit
// per number. With `lengths`, also follows the session spin by spin for the
// percentiles of its length. Raises ValueError (through PyErrOccurred) when
// more than `max_states` states are reachable, or when its cycles span too
// many balances to eliminate in about a second.
Odds solve(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
           PyObject* table_limit, std::uint64_t max_states, bool lengths);

// The solver for sessions whose every win moves the balance up (all but
// tiny base units) at a table without a limit: the chain on a grid of
// cents, without cycles, solved in one forward pass. False, with `odds` as
// it was, when the session does not fit it (or, with `lengths`, when the
// grid is too sparse to follow spin by spin); `solve` then uses the general
// solver.
bool solve_on_grid(const Model& start, std::uint64_t max_states, bool lengths, Lock& lock,
                   Odds& odds);

}  // namespace varnel_odds
