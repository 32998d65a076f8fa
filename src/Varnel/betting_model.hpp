// The betting rules, written once for simulated and live play: six groups of
// six numbers, a 44-level progression, and the stake, window, win and loss
// steps. The rules are a template over a number policy so that a native-number
// policy can sit beside the generic one without restating them.
#pragma once

#include "../frame/call.hpp"
#include "rules.hpp"

#include <cmath>
#include <utility>

namespace varnel {

using frame::Ref;

// A small int of the rules, as an object for the interpreter's arithmetic
// and as a C value for native numbers.
struct Factor {
    PyObject* object;
    long long value;
};

// The rules' objects for generic numbers, built once at load and never
// changed (native numbers read rules.hpp's constants alone).
struct Tables {
    PyObject* groups[kGroups];        // lists of six ints, ascending
    PyObject* level_factor[kLevels];  // prog[k] * 6
};
extern Tables g_tables;
inline const Tables& tables() noexcept { return g_tables; }
// Builds the tables; `round` is the built-in the module fetched at load,
// which the rules call for round(x, 2).
void create_tables(PyObject* round);

// Whether `f` is the interpreter's own built-in round.
bool is_builtin_round(PyObject* f);

// 100 * ax - p exactly, for p the float product of 100 and a finite
// 1e-3 <= ax < 1e13. Not std::fma: where the processor has no fused
// multiply-add, some libraries' fallback is not correctly rounded. ax is
// split into two halves of at most 27 bits (Veltkamp), whose products with
// 100 are exact; high * 100 is within a factor 2 of p, so its difference
// with p is exact, and the sum, a product's rounding error, is a double.
inline double product_error_100(double ax, double p) noexcept {
    const double c = ax * 134217729.0;  // 2**27 + 1
    const double high = c - (c - ax);
    const double low = ax - high;
    return (high * 100.0 - p) + low * 100.0;
}

// The exact 100 * ax rounded half-even to a whole number, for a finite
// 0 <= ax < 1e13: the count of hundredths round(ax, 2) stands for.
inline double round2_hundredths(double ax) noexcept {
    if (ax < 1e-3) return 0.0;
    // 100 * ax == p + err exactly; p < 2**50, so p - floor(p) and the
    // distance d to the half are exact, and |err| < ulp(p) decides only
    // when d is 0 (so err is worked out only then).
    const double p = ax * 100.0;
    const double whole = std::floor(p);
    const double d = (p - whole) - 0.5;
    bool up = d > 0;
    if (d == 0) {
        const double err = product_error_100(ax, p);
        up = err > 0 || (err == 0 && std::fmod(whole, 2.0) != 0);
    }
    return up ? whole + 1.0 : whole;
}

// round(x, 2) of a float, computed natively with the interpreter's result to
// the last bit: the exact binary value rounded half-even to two decimals,
// then the nearest double. False when |x| is too large for the shortcut.
// Inline: sessions in C numbers spend much of their time here.
inline bool round2_double(double x, double& out) noexcept {
    if (!std::isfinite(x)) {  // infinities and NaN round to themselves
        out = x;
        return true;
    }
    // Rounding half-even is symmetric: work on |x| and put the sign back,
    // which also gives -0.0 for small negative values, as the built-in does.
    const double ax = std::fabs(x);
    if (ax >= 1e13) return false;
    // n < 2**50 is exact, so one division gives the double nearest n / 100.
    out = std::copysign(round2_hundredths(ax) / 100.0, x);
    return true;
}

// round(x, 2) through the cached built-in, with exact ints (returned as they
// are) and floats of moderate size done natively.
Ref round2_object(PyObject* x);

// Generic numbers: the interpreter's number protocol and the built-in round
// fetched at load, so types, rounding and errors are the interpreter's own.
extern frame::Int k_six;
extern frame::Int k_thirty_six;

struct GenericNumbers {
    using Num = Ref;
    static Factor level(int k) noexcept { return {tables().level_factor[k], kLevelFactor[k]}; }
    static Factor six() noexcept { return {k_six.get(), 6}; }
    static Factor thirty_six() noexcept { return {k_thirty_six.get(), 36}; }
    static Num take(PyObject* x) { return Ref::borrow(x); }
    static Num copy(const Num& x) { return Ref::borrow(x.get()); }
    static Num round2(const Num& x) { return round2_object(x.get()); }
    static Num add(const Num& a, const Num& b) { return frame::own(PyNumber_Add(a.get(), b.get())); }
    static Num sub(const Num& a, const Num& b) {
        return frame::own(PyNumber_Subtract(a.get(), b.get()));
    }
    static Num iadd(const Num& a, const Num& b) {
        return frame::own(PyNumber_InPlaceAdd(a.get(), b.get()));
    }
    static Num isub(const Num& a, const Num& b) {
        return frame::own(PyNumber_InPlaceSubtract(a.get(), b.get()));
    }
    // k * x and x / k with k a small int constant on the stated side.
    static Num times(Factor k, const Num& x) {
        return frame::own(PyNumber_Multiply(k.object, x.get()));
    }
    static Num divided(const Num& x, Factor k) {
        return frame::own(PyNumber_TrueDivide(x.get(), k.object));
    }
    static bool ge(const Num& a, const Num& b) { return compare(a, b, Py_GE); }
    static bool lt(const Num& a, const Num& b) { return compare(a, b, Py_LT); }
    static bool ne(const Num& a, const Num& b) { return compare(a, b, Py_NE); }
    // Not PyObject_RichCompareBool: its identity shortcut would make a NaN
    // balance equal to itself.
    static bool compare(const Num& a, const Num& b, int op) {
        Ref answer = frame::own(PyObject_RichCompare(a.get(), b.get(), op));
        return frame::truth(answer.get());
    }
};

// Native numbers: exact ints of moderate size and floats held in C, under
// the interpreter's rules (int op int stays an int, anything with a float is
// a float, true division gives a float, round(int, 2) is the int itself).
// Only used when every input `accepts`: with ints bounded by 2**32 no int
// reached in a session nears 2**53, so an int is held exactly in a double,
// int arithmetic on such doubles is exact, and int-to-float conversions and
// mixed comparisons are exact, as the interpreter's are; float operations
// are the same IEEE operations the interpreter performs, and cannot raise.
// Without a branch on the kinds, a spin is a handful of float operations.
struct NativeNumbers {
    struct Num {
        double v = 0.0;
        bool is_int = false;
        // Already the result of round(x, 2), which gives it back unchanged:
        // the nearest double to a whole number of hundredths is nowhere near
        // a tie between two of them.
        bool rounded = false;
        double as_double() const noexcept { return v; }
    };
    static Factor level(int k) noexcept { return {nullptr, kLevelFactor[k]}; }
    static Factor six() noexcept { return {nullptr, 6}; }
    static Factor thirty_six() noexcept { return {nullptr, 36}; }
    static bool accepts(PyObject* x) noexcept;
    // The number alone, whatever round is in place: an exact float, or an
    // exact int within +-2**32.
    static bool accepts_number(PyObject* x) noexcept;
    static Num take(PyObject* x) noexcept;
    static Num copy(const Num& x) noexcept { return x; }
    static Num round2(const Num& x) {
        if (x.is_int || x.rounded) return x;
        double rounded;
        Num out = round2_double(x.v, rounded) ? of_float(rounded) : round2_huge(x.v);
        out.rounded = true;
        return out;
    }
    static Num round2_huge(double x);
    static Num add(const Num& a, const Num& b) noexcept {
        return Num{a.v + b.v, a.is_int && b.is_int, false};
    }
    static Num sub(const Num& a, const Num& b) noexcept {
        return Num{a.v - b.v, a.is_int && b.is_int, false};
    }
    static Num iadd(const Num& a, const Num& b) noexcept { return add(a, b); }
    static Num isub(const Num& a, const Num& b) noexcept { return sub(a, b); }
    static Num times(Factor k, const Num& x) noexcept {
        return Num{static_cast<double>(k.value) * x.v, x.is_int, false};
    }
    static Num divided(const Num& x, Factor k) noexcept {
        return of_float(x.v / static_cast<double>(k.value));
    }
    static bool ge(const Num& a, const Num& b) noexcept { return a.v >= b.v; }
    static bool lt(const Num& a, const Num& b) noexcept { return a.v < b.v; }
    static bool ne(const Num& a, const Num& b) noexcept { return a.v != b.v; }
    static Num of_int(long long i) noexcept { return Num{static_cast<double>(i), true, false}; }
    static Num of_float(double f) noexcept { return Num{f, false, false}; }
};

template <class P>
class BettingModel {
public:
    using Num = typename P::Num;

    Num base_unit, initial_balance, goal, max_loss, balance, bet_amount;
    long group_index = 0;
    long counter = 0;

    // Set-up before the first spin, in the rules' order.
    void set_up(PyObject* base, PyObject* initial, PyObject* goal_in, PyObject* max_loss_in) {
        set_up(P::take(base), P::take(initial), P::take(goal_in), P::take(max_loss_in));
    }
    void set_up(Num base, const Num& initial, const Num& goal_in, const Num& max_loss_in) {
        base_unit = std::move(base);
        initial_balance = P::round2(initial);
        balance = P::copy(initial_balance);
        max_loss = P::round2(max_loss_in);
        goal = P::round2(goal_in);
        group_index = 0;
        counter = 0;
        bet_amount = level_zero_stake();
    }

    // Window, first condition: the balance covers the next stake.
    bool covers_stake() const { return P::ge(balance, loss_bound()); }
    // Window, second condition: the goal has not been reached.
    bool below_goal() const { return P::lt(balance, target()); }
    // The final answer: the balance is at or above the target. Its own
    // comparison, not the negated window test: they differ for NaN and for
    // types with their own ordering.
    bool reached_goal() const { return P::ge(balance, target()); }
    // The balance has fallen under what the next stake needs.
    bool below_loss_bound() const { return P::lt(balance, loss_bound()); }
    // The balance differs from the starting balance.
    bool moved_from_start() const { return P::ne(balance, initial_balance); }
    // (initial_balance - max_loss) + round(bet_amount, 2), left to right.
    // initial_balance + goal: the balance the session plays for.
    Num target() const { return P::add(initial_balance, goal); }
    Num loss_bound() const {
        Num limit = P::sub(initial_balance, max_loss);
        return P::add(limit, P::round2(bet_amount));
    }

    Num stake_per_number() const { return P::round2(P::divided(bet_amount, P::six())); }
    // What a win adds: 36 times the stake per number.
    Num payout() const { return P::times(P::thirty_six(), stake_per_number()); }

    // The whole stake leaves the balance before the outcome is known.
    void take_stake() { balance = P::round2(P::isub(balance, P::round2(bet_amount))); }

    PyObject* group() const noexcept { return tables().groups[group_index]; }

    bool wins(long number) const noexcept {
        return number >= 0 && number < kPockets &&
               kGroupOf[static_cast<int>(number)] == group_index;
    }
    bool wins(PyObject* number) const {
        if (PyLong_CheckExact(number)) {
            int overflow = 0;
            long n = PyLong_AsLongAndOverflow(number, &overflow);
            if (n == -1 && PyErr_Occurred()) frame::raise_current();
            return !overflow && wins(n);
        }
        return frame::check(PySequence_Contains(group(), number)) != 0;
    }

    // Settles one outcome (a number object, or a number drawn natively);
    // false when a loss exhausts the progression.
    template <class Number>
    bool settle(Number number) {
        return settle_outcome(wins(number));
    }

    // Settles a known win or loss: the odds solver follows both branches of
    // a spin without drawing a number.
    bool settle_outcome(bool won) {
        if (won) {
            balance = P::iadd(balance, payout());
            balance = P::round2(balance);
            bet_amount = level_zero_stake();
            group_index = (group_index + 1) % kGroups;
            counter = 0;
            return true;
        }
        counter += 1;
        if (counter >= kLevels) return false;
        bet_amount = P::round2(P::times(P::level(static_cast<int>(counter)), base_unit));
        return true;
    }

private:
    Num level_zero_stake() const { return P::round2(P::times(P::six(), base_unit)); }
};

}  // namespace varnel
