// The exact odds of one session: the strategy as a Markov chain over
// (balance, progression level), walked with the same BettingModel steps as
// the simulator, only with both outcomes of every spin followed instead of a
// drawn number.
#pragma once

#include <cstdint>

#include "solvers.hpp"

namespace varnel_odds {

// Solves the session for four amounts that NativeNumbers accepts, each
// within the rules' amount bound, which keeps every amount a session
// reaches far from where rounding calls the interpreter: the work runs
// without the interpreter's lock, taking it back now and then to check for
// signals. `table_limit` (null for none, else accepted as the amounts are)
// is live play's limit per number. With `lengths`, also follows the session
// spin by spin for the percentiles of its length. Raises ValueError
// (through PyErrOccurred) when more than `max_states` states are reachable,
// or when its cycles span too many balances to eliminate in about a second.
Odds solve(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
           PyObject* table_limit, std::uint64_t max_states, bool lengths);

}  // namespace varnel_odds
