// Sessions in whole cents. After set-up every amount a session holds is
// round(x, 2) of something, or a sum of such amounts rounded again: a whole
// number of cents, which the interpreter holds as an exact int or as the
// float nearest to it. While every amount a session can reach stays below
// 2**36, the float the interpreter gets for a stake taken or a payout added,
// rounded to two places, is the float nearest the exact sum of the cents
// (the errors stay below a hundredth of a cent), so a spin is an integer add.
// The window's sums are the one place the interpreter does not round: each
// comparison is worked out once, from the interpreter's own float sum, as the
// least count of cents that passes it.
#pragma once

#include "betting_model.hpp"

#include <cstdint>

namespace varnel::cents {

using Cents = std::int64_t;

// The window seen by a balance of one kind (an int or a float): the least
// balance that covers the stake of each level, and the least that reaches
// the goal (the loop plays while below it; at or above it is a "yes").
struct Window {
    Cents covers[kLevels];
    Cents target;
};

// Everything a session needs that does not depend on the draws.
struct Plan {
    Cents start;              // round(initial_balance, 2)
    Cents stake[kLevels];     // round(bet_amount, 2) at each level
    Cents payout[kLevels];    // 36 * round(bet_amount / 6, 2) at each level
    Window as_float, as_int;  // for a float balance; for an int balance
    bool starts_int;          // the starting balance is an int
    bool int_stakes;          // stakes are ints: an int balance stays one until a win
    bool int_base;            // base_unit is an int
};

// Works the plan out for (base_unit, initial_balance, goal, max_loss), all
// four taken by NativeNumbers::accepts; false when an amount or a reachable
// balance is out of the range where cents are exact (today's paths play it).
bool make_plan(PyObject* const* amounts, Plan& plan) noexcept;

// The plan for one call: the one kept from the last call with the same
// amounts when no session is using it, else worked out anew. Null when the
// amounts cannot be played in cents.
class PlanFor {
public:
    explicit PlanFor(PyObject* const* amounts) noexcept;
    ~PlanFor();
    PlanFor(const PlanFor&) = delete;
    PlanFor& operator=(const PlanFor&) = delete;
    const Plan* get() const noexcept { return plan_; }

private:
    const Plan* plan_ = nullptr;
    bool pinned_ = false;
    Plan own_;
};

// The value the interpreter holds for `c` cents of the given kind.
inline double value(Cents c, bool is_int) noexcept {
    return is_int ? static_cast<double>(c / 100) : static_cast<double>(c) / 100.0;
}

}  // namespace varnel::cents
