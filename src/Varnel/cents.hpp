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

#include <cmath>
#include <cstdint>
#include <cstdlib>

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
    bool int_base;            // base_unit is an int, so are the stakes: an int
                              // balance stays one until a win
};

// Amounts within +-2**32 and balances within +-2**36: far inside the range
// where the cents of a sum stay exact.
constexpr double kAmountBound = 4294967296.0;
constexpr Cents kBalanceBound = 100 * (Cents{1} << 36);

// A number of the interpreter's, as its exact value and whether it is an
// int (a float otherwise); an Amount is one as the caller passed it.
struct Number {
    double v;
    bool is_int;
};
using Amount = Number;

// Works the plan out for (base_unit, initial_balance, goal, max_loss), all
// four taken by NativeNumbers::accepts; false when an amount or a reachable
// balance is out of the range where cents are exact (today's paths play it).
bool make_plan(PyObject* const* amounts, Plan& plan) noexcept;

// The same from the amounts' values, with prog[k] * 6 for each level: plain
// C++, which the benchmark's bound shares.
inline bool make_plan(const Amount (&amounts)[4], const long long (&factor)[kLevels],
                      Plan& plan) noexcept;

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
    // Whether `amounts` are the very objects the kept plan was made for:
    // amounts accepted by NativeNumbers, as before.
    static bool known(PyObject* const* amounts) noexcept;

private:
    const Plan* plan_ = nullptr;
    bool pinned_ = false;
    Plan own_;
};

// The value the interpreter holds for `c` cents of the given kind.
inline double value(Cents c, bool is_int) noexcept {
    return is_int ? static_cast<double>(c / 100) : static_cast<double>(c) / 100.0;
}

// round(x, 2) of a finite float below 1e13, in cents.
inline Cents rounded(double x) noexcept {
    const Cents n = static_cast<Cents>(round2_hundredths(std::fabs(x)));
    return x < 0 ? -n : n;
}

// round(amount, 2) in cents: an int is its own round.
inline Cents rounded(Amount r) noexcept {
    return r.is_int ? 100 * static_cast<Cents>(r.v) : rounded(r.v);
}

// a + b and a - b as the interpreter computes them: exact for two ints
// (below 2**53 here), a float operation otherwise (an int converts exactly).
inline Number plus(Number a, Number b) noexcept { return {a.v + b.v, a.is_int && b.is_int}; }
inline Number minus(Number a, Number b) noexcept { return {a.v - b.v, a.is_int && b.is_int}; }

// The least int balance, in cents, with balance >= t: the int v passes when
// v >= ceil(t), whatever kind t is.
inline Cents least_int(double t) noexcept { return 100 * static_cast<Cents>(std::ceil(t)); }

// The least float balance, in cents, with balance >= t: c passes when the
// float nearest c / 100 does, which is monotonic in c.
inline Cents least_float(double t) noexcept {
    Cents c = static_cast<Cents>(std::ceil(t * 100.0));
    while (static_cast<double>(c - 1) / 100.0 >= t) --c;
    while (static_cast<double>(c) / 100.0 < t) ++c;
    return c;
}

inline bool make_plan(const Amount (&amounts)[4], const long long (&factor)[kLevels],
                      Plan& plan) noexcept {
    const Amount base = amounts[0], initial = amounts[1], goal = amounts[2],
                 max_loss = amounts[3];
    for (const Amount& a : amounts) {
        if (!(std::fabs(a.v) <= kAmountBound)) return false;  // NaN too
    }
    // The set-up's order of rounding is immaterial here: nothing can fail.
    plan.start = rounded(initial);
    const Cents loss = rounded(max_loss), gain = rounded(goal);
    plan.starts_int = initial.is_int;
    plan.int_base = base.is_int;
    const Number start{value(plan.start, initial.is_int), initial.is_int};
    const Number limit = minus(start, {value(loss, max_loss.is_int), max_loss.is_int});
    const Number target = plus(start, {value(gain, goal.is_int), goal.is_int});
    plan.as_int.target = least_int(target.v);
    plan.as_float.target = least_float(target.v);
    Cents largest_stake = 0;
    for (int k = 0; k < kLevels; ++k) {
        // round(prog[k] * 6 * base_unit, 2): the product is exact for an int
        // base (and an int), one float multiplication for a float one.
        const Cents stake = base.is_int ? 100 * factor[k] * static_cast<Cents>(base.v)
                                        : rounded(static_cast<double>(factor[k]) * base.v);
        const Number bet{value(stake, base.is_int), base.is_int};
        plan.stake[k] = stake;
        // 36 * round(bet_amount / 6, 2); true division of an int is the
        // float quotient too.
        plan.payout[k] = 36 * rounded(bet.v / 6.0);
        // (initial_balance - max_loss) + round(bet_amount, 2)
        const double covers = plus(limit, bet).v;
        plan.as_int.covers[k] = least_int(covers);
        plan.as_float.covers[k] = least_float(covers);
        if (std::llabs(stake) > largest_stake) largest_stake = std::llabs(stake);
    }
    // A balance stays within the starting balance, the loss limit and the
    // goal, give or take a stake and a payout (six stakes at the most).
    const Cents reach =
        std::llabs(plan.start) + std::llabs(loss) + std::llabs(gain) + 7 * largest_stake;
    return reach < kBalanceBound;
}

}  // namespace varnel::cents
