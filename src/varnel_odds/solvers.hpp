// What the two solvers of the exact odds share: the figures they fill in,
// the model they walk, and how each is called. The dispatcher (solve.cpp)
// chooses between them; neither calls the other.
#pragma once

#include <cstdint>

#include "solve_support.hpp"

namespace varnel_odds {

// The session lengths whose percentiles are reported.
constexpr int kLengthQuantiles = 3;
constexpr double kLengthQuantile[kLengthQuantiles] = {0.5, 0.9, 0.99};

using varnel::Outcome;

struct Odds {
    double goal = 0.0;         // P(the session ends at or above the goal)
    double loss_limit = 0.0;   // P(it stops because the next stake is not covered)
    double exhausted = 0.0;    // P(it ends by 44 losses in a row)
    double table_limit = 0.0;  // P(it stops before a stake per number above the limit)
    double outcome[varnel::kOutcomes] = {0.0, 0.0, 0.0, 0.0};  // P(each of live play's words)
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

    double& word(Outcome o) noexcept { return outcome[static_cast<int>(o)]; }
    double word(Outcome o) const noexcept { return outcome[static_cast<int>(o)]; }
};

using Model = varnel::BettingModel<varnel::NativeNumbers>;

// Live play's limit per number, when the table has one.
struct Limit {
    bool given = false;
    varnel::NativeNumbers::Num per_number;
    // Live play's third window condition fails: the next stake per number,
    // rounded to cents, is above the limit.
    bool passed_by(const Model& m) const {
        return given && varnel::NativeNumbers::lt(per_number, m.stake_per_number());
    }
};

// Both solvers run without the interpreter's lock (`lock` given up), take
// it back now and then to check for signals, and throw TooManyStates when
// more than `max_states` states are reachable. With `lengths`, they also
// follow the session spin by spin for the percentiles of its length.

// The solver for sessions whose every win moves the balance up (all but
// tiny base units) at a table without a limit: the chain on a grid of
// cents, without cycles, solved in one forward pass. False, with `odds` as
// it was, when the session does not fit it (or, with `lengths`, when the
// grid is too sparse to follow spin by spin).
bool solve_on_grid(const Model& start, std::uint64_t max_states, bool lengths, Lock& lock,
                   Odds& odds);

// The general solver: every reachable level-0 balance found with the
// model's own steps, the cycles among them eliminated. Raises ValueError
// (through PyErrOccurred, the lock taken back) when its cycles span too
// many balances to eliminate in about a second.
void solve_on_chain(const Model& start, const Limit& limit, std::uint64_t max_states,
                    bool lengths, Lock& lock, Odds& odds);

}  // namespace varnel_odds
