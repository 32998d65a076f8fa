#include "cents.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace varnel::cents {
namespace {

// Amounts within +-2**32 and balances within +-2**36: far inside the range
// where the cents of a sum stay exact (see the header).
constexpr double kAmountBound = 4294967296.0;
constexpr Cents kBalanceBound = 100 * (Cents{1} << 36);

// An amount as the caller passed it.
struct Raw {
    double v;  // exact, ints included
    bool is_int;
};

bool read(PyObject* x, Raw& out) noexcept {
    if (PyFloat_CheckExact(x)) {
        out = {PyFloat_AS_DOUBLE(x), false};
        return std::fabs(out.v) <= kAmountBound;  // false for NaN too
    }
    // An exact int within +-2**32, as NativeNumbers::accepts found it.
    out = {static_cast<double>(PyLong_AsLongLong(x)), true};
    return true;
}

// round(x, 2) of a finite float below 1e13, in cents.
Cents rounded(double x) noexcept {
    const Cents n = static_cast<Cents>(round2_hundredths(std::fabs(x)));
    return x < 0 ? -n : n;
}

// round(amount, 2) in cents: an int is its own round.
Cents rounded(Raw r) noexcept {
    return r.is_int ? 100 * static_cast<Cents>(r.v) : rounded(r.v);
}

// A number of the interpreter's, as its exact value and its kind.
struct Number {
    double v;
    bool is_int;
};

// a + b and a - b as the interpreter computes them: exact for two ints
// (below 2**53 here), a float operation otherwise (an int converts exactly).
Number plus(Number a, Number b) noexcept { return {a.v + b.v, a.is_int && b.is_int}; }
Number minus(Number a, Number b) noexcept { return {a.v - b.v, a.is_int && b.is_int}; }

// The least int balance, in cents, with balance >= t: the int v passes when
// v >= ceil(t), whatever kind t is.
Cents least_int(double t) noexcept { return 100 * static_cast<Cents>(std::ceil(t)); }

// The least float balance, in cents, with balance >= t: c passes when the
// float nearest c / 100 does, which is monotonic in c.
Cents least_float(double t) noexcept {
    Cents c = static_cast<Cents>(std::ceil(t * 100.0));
    while (static_cast<double>(c - 1) / 100.0 >= t) --c;
    while (static_cast<double>(c) / 100.0 < t) ++c;
    return c;
}

// Compared field by field: the kept plan answers for exactly these amounts.
struct Key {
    std::uint64_t bits[4];
    bool is_int[4];
    bool operator==(const Key& o) const noexcept {
        return std::memcmp(bits, o.bits, sizeof bits) == 0 &&
               std::memcmp(is_int, o.is_int, sizeof is_int) == 0;
    }
};

Key key_of(PyObject* const* amounts) noexcept {
    Key key{};
    for (int i = 0; i < 4; ++i) {
        PyObject* x = amounts[i];
        key.is_int[i] = !PyFloat_CheckExact(x);
        if (key.is_int[i]) {
            key.bits[i] = static_cast<std::uint64_t>(PyLong_AsLongLong(x));
        } else {
            const double d = PyFloat_AS_DOUBLE(x);
            std::memcpy(&key.bits[i], &d, sizeof d);
        }
    }
    return key;
}

#ifndef Py_GIL_DISABLED
// The last plan worked out, and whether a session is using it: only a call
// made while one runs (from a signal handler or another thread at a pause)
// works its own out instead of replacing it.
struct Kept {
    Key key;
    bool valid = false;  // key and plan filled in
    bool playable = false;
    int users = 0;
    Plan plan;
};
Kept g_kept;
#endif

}  // namespace

bool make_plan(PyObject* const* amounts, Plan& plan) noexcept {
    Raw base, initial, goal, max_loss;
    if (!read(amounts[0], base) || !read(amounts[1], initial) || !read(amounts[2], goal) ||
        !read(amounts[3], max_loss)) {
        return false;
    }
    // The set-up's order of rounding is immaterial here: nothing can fail.
    plan.start = rounded(initial);
    const Cents loss = rounded(max_loss), gain = rounded(goal);
    plan.starts_int = initial.is_int;
    plan.int_base = base.is_int;
    plan.int_stakes = base.is_int;
    const Number start{value(plan.start, initial.is_int), initial.is_int};
    const Number limit = minus(start, {value(loss, max_loss.is_int), max_loss.is_int});
    const Number target = plus(start, {value(gain, goal.is_int), goal.is_int});
    plan.as_int.target = least_int(target.v);
    plan.as_float.target = least_float(target.v);
    Cents largest_stake = 0;
    for (int k = 0; k < kLevels; ++k) {
        // round(prog[k] * 6 * base_unit, 2): the product is exact for an int
        // base (and an int), one float multiplication for a float one.
        const long long factor = tables().level_factor[k].value;
        const Cents stake = base.is_int ? 100 * factor * static_cast<Cents>(base.v)
                                        : rounded(static_cast<double>(factor) * base.v);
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

PlanFor::PlanFor(PyObject* const* amounts) noexcept {
#ifndef Py_GIL_DISABLED
    if (g_kept.users == 0) {
        const Key key = key_of(amounts);
        if (!g_kept.valid || !(g_kept.key == key)) {
            g_kept.valid = false;
            g_kept.playable = make_plan(amounts, g_kept.plan);
            g_kept.key = key;
            g_kept.valid = true;
        }
        if (g_kept.playable) {
            plan_ = &g_kept.plan;
            pinned_ = true;
            ++g_kept.users;
        }
        return;
    }
#endif
    if (make_plan(amounts, own_)) plan_ = &own_;
}

PlanFor::~PlanFor() {
#ifndef Py_GIL_DISABLED
    if (pinned_) --g_kept.users;
#endif
}

}  // namespace varnel::cents
