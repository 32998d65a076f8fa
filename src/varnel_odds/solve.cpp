// The dispatcher: the grid of cents where the session fits it, else the
// general solver; the refusals raised with the lock taken back.
#include "solve.hpp"

#include <exception>

namespace varnel_odds {

Odds solve(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
           PyObject* table_limit, std::uint64_t max_states, bool lengths) {
    Model start;
    start.set_up(base_unit, initial_balance, goal, max_loss);
    Limit limit;
    if (table_limit) {
        limit.given = true;
        limit.per_number = varnel::NativeNumbers::take(table_limit);
    }
    Odds odds;
    Lock lock;
    try {
        try {
            // The grid knows no table limit.
            if (limit.given || !solve_on_grid(start, max_states, lengths, lock, odds)) {
                solve_on_chain(start, limit, max_states, lengths, lock, odds);
            }
        } catch (const TooManyStates& refused) {
            odds.ends = EndList();  // freed before the lock is taken back
            lock.value_error(
                "the session has more than %llu reachable (balance, level) states; choose a "
                "larger base unit or a narrower window between the loss limit and the goal",
                static_cast<unsigned long long>(refused.max_states));
        }
    } catch (const std::exception&) {  // out of memory while the lock was given up
        lock.hold();
        throw;
    }
    lock.hold();
    odds.loss = start.initial_balance.as_double() - odds.final_balance;
    return odds;
}

}  // namespace varnel_odds
