// The exact odds of one session: the strategy as a Markov chain over
// (balance, progression level), walked with the same BettingModel steps as
// the simulator, only with both outcomes of every spin followed instead of a
// drawn number.
#pragma once

#include <cstdint>

#include "../frame/ref.hpp"

namespace varnel_odds {

struct Odds {
    double goal = 0.0;         // P(the session ends at or above the goal)
    double loss_limit = 0.0;   // P(it stops because the next stake is not covered)
    double exhausted = 0.0;    // P(it ends by 44 losses in a row)
    double spins = 0.0;        // expected number of spins
    double final_balance = 0.0;
    double loss = 0.0;         // starting balance (rounded) minus the expected final balance
    std::uint64_t states = 0;  // (balance, level) states solved
};

// Solves the session for four amounts that NativeNumbers accepts. Raises
// ValueError (through PyErrOccurred) when more than `max_states` states are
// reachable, or when the chain's cycles do not settle.
Odds solve(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
           std::uint64_t max_states);

}  // namespace varnel_odds
