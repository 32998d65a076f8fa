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
#include "noinline.hpp"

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

// Balances within +-2**36 (amounts within kAmountBound): far inside the
// range where the cents of a sum stay exact.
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

// The same from the amounts' values: plain C++, which the benchmark's bound
// shares.
inline bool make_plan(const Amount (&amounts)[4], Plan& plan) noexcept;

// The plan for one call: the one kept from the last call with the same
// amounts when no session is using it, else worked out anew. Null when the
// amounts cannot be played in cents.
class PlanFor {
public:
    // `known`: known(amounts) was just asked and said yes.
    explicit PlanFor(PyObject* const* amounts, bool known = false) noexcept;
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

// Native numbers for working a plan out: round(x, 2) of a value too large
// for the native shortcut has no plan (cents would not be exact there
// anyway), so the interpreter's round is never needed.
struct PlanNumbers : NativeNumbers {
    static Num round2(const Num& x) noexcept {
        if (x.is_int || x.rounded) return x;
        double r;
        if (!round2_double(x.v, r)) r = std::nan("");
        return Num{r, false, true};
    }
};

// The count of cents of an amount the model has rounded; false when it is
// not finite or too large for the plan.
inline bool cents_of(const NativeNumbers::Num& x, Cents& out) noexcept {
    if (!(std::fabs(x.v) < 1e13)) return false;
    out = x.is_int ? 100 * static_cast<Cents>(x.v) : rounded(x.v);
    return true;
}

inline bool make_plan(const Amount (&amounts)[4], Plan& plan) noexcept {
    for (const Amount& a : amounts) {
        if (!(std::fabs(a.v) <= kAmountBoundValue)) return false;  // NaN too
    }
    auto num = [](Amount a) { return PlanNumbers::Num{a.v, a.is_int, false}; };
    // The model's own set-up and losing steps, read level by level.
    BettingModel<PlanNumbers> model;
    model.set_up(num(amounts[0]), num(amounts[1]), num(amounts[2]), num(amounts[3]));
    Cents loss = 0, gain = 0;
    if (!cents_of(model.initial_balance, plan.start) || !cents_of(model.max_loss, loss) ||
        !cents_of(model.goal, gain)) {
        return false;
    }
    plan.starts_int = model.initial_balance.is_int;
    plan.int_base = model.base_unit.is_int;
    const double target = model.target().v;
    plan.as_int.target = least_int(target);
    plan.as_float.target = least_float(target);
    Cents largest_stake = 0;
    for (int k = 0; k < kLevels; ++k) {
        if (!cents_of(model.bet_amount, plan.stake[k]) ||
            !cents_of(model.payout(), plan.payout[k])) {
            return false;
        }
        const double covers = model.loss_bound().v;
        plan.as_int.covers[k] = least_int(covers);
        plan.as_float.covers[k] = least_float(covers);
        if (std::llabs(plan.stake[k]) > largest_stake) largest_stake = std::llabs(plan.stake[k]);
        model.settle_outcome(false);
    }
    // A balance stays within the starting balance, the loss limit and the
    // goal, give or take a stake and a payout (six stakes at the most).
    const Cents reach =
        std::llabs(plan.start) + std::llabs(loss) + std::llabs(gain) + 7 * largest_stake;
    return reach < kBalanceBound;
}

// Where a session in cents stands between two spins.
struct Position {
    Cents balance;
    long counter = 0;  // the level of the next stake
    long group = 0;
    bool int_balance;  // the interpreter would hold the balance as an int

    explicit Position(const Plan& p) noexcept : balance(p.start), int_balance(p.starts_int) {}
    bool reached_goal(const Plan& p) const noexcept {
        return balance >= (int_balance ? p.as_int : p.as_float).target;
    }
};

// The one loop of a session in cents: BettingModel's steps on the plan's
// integers. D gives the pockets, 0 to 36, a run at a time: `run()` the
// numbers it can hand out before its next event (a refill, a look at the
// guards; possibly none), `took(next)` where the loop stopped in them, and
// at the event `tick()`, one spin's count (false: stop between two spins,
// for the session to go on some other way), then `pull()`, one number
// however it comes. A spin taken from a run counts as a tick; `kEndless`
// says a run never ends (and tick() is always true). True when the session
// is over (then `reached_goal` answers it), false when the source stopped
// holding; `where` is where it stopped either way.
template <class D>
VARNEL_NOINLINE bool play(const Plan& p, D& draws, Position& where) {
    Cents balance = where.balance;
    long counter = where.counter, group = where.group;
    const Window* window = where.int_balance ? &p.as_int : &p.as_float;
    auto outside = [&] { return balance < window->covers[counter] || balance >= window->target; };
    // A spin takes the stake; a loss moves one level up (false after the
    // last level), a win adds the payout (a float) and moves to the next
    // group and back to the first level.
    auto staked = [&] { balance -= p.stake[counter]; };
    auto lost = [&] { return ++counter < kLevels; };
    auto won = [&] {
        balance += p.payout[counter];
        window = &p.as_float;
        group = group == kGroups - 1 ? 0 : group + 1;
        counter = 0;
    };
    auto run = draws.run();
    const std::uint8_t* next = run.first;
    const std::uint8_t* stop = run.last;
    // The source's event, and any spin that may turn an int balance into a
    // float one on a loss (the first on float stakes), as one spin on its
    // own: the count, the window, then the number.
    enum class Then { spin, over, stopped };
    auto event = [&] {
        draws.took(next);
        if (!draws.tick()) return Then::stopped;
        if (outside()) return Then::over;
        const unsigned number = draws.pull();
        run = draws.run();
        next = run.first;
        stop = run.last;
        staked();
        if (kGroupOf[static_cast<int>(number)] == group) {
            won();
            return Then::spin;
        }
        if (!p.int_base) window = &p.as_float;
        if (lost()) return Then::spin;
        draws.took(next);
        return Then::over;
    };
    Then then = Then::spin;
    if (!p.int_base && window == &p.as_int) then = event();
    while (then == Then::spin) {
        if (!D::kEndless && next == stop) {
            then = event();
            continue;
        }
        if (outside()) {
            // The last look counts as a spin too.
            draws.took(next);
            then = draws.tick() ? Then::over : Then::stopped;
            break;
        }
        staked();
        if (kGroupOf[static_cast<int>(*next++)] == group) {
            won();
        } else if (!lost()) {
            draws.took(next);
            break;
        }
    }
    where.balance = balance;
    where.counter = counter;
    where.group = group;
    where.int_balance = window == &p.as_int;
    return then != Then::stopped;
}

}  // namespace varnel::cents
