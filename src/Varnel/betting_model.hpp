// The betting rules, written once for simulated and live play: six groups of
// six numbers, a 44-level progression, and the stake, window, win and loss
// steps. The rules are a template over a number policy so that a native-number
// policy can sit beside the generic one without restating them.
#pragma once

#include "../frame/call.hpp"

namespace varnel {

using frame::Ref;

constexpr int kLevels = 44;
constexpr int kGroups = 6;

// Process-wide tables, built once at load and never changed.
struct Tables {
    PyObject* groups[kGroups];  // lists of six ints, ascending
    PyObject* level_factor[kLevels];  // prog[k] * 6, as int objects
    signed char group_of[37];         // group holding each number; -1 for 0
};
const Tables& tables() noexcept;
void create_tables();

// Generic numbers: the interpreter's number protocol and the built-in round
// fetched at load, so types, rounding and errors are the interpreter's own.
struct GenericNumbers {
    using Num = Ref;
    static Num take(PyObject* x) { return Ref::borrow(x); }
    static Num copy(const Num& x) { return Ref::borrow(x.get()); }
    static Num round2(const Num& x);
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
    static Num times(PyObject* k, const Num& x) { return frame::own(PyNumber_Multiply(k, x.get())); }
    static Num divided(const Num& x, PyObject* k) {
        return frame::own(PyNumber_TrueDivide(x.get(), k));
    }
    static bool ge(const Num& a, const Num& b) { return compare(a, b, Py_GE); }
    static bool lt(const Num& a, const Num& b) { return compare(a, b, Py_LT); }
    static bool ne(const Num& a, const Num& b) { return compare(a, b, Py_NE); }
    static bool compare(const Num& a, const Num& b, int op) {
        return frame::check(PyObject_RichCompareBool(a.get(), b.get(), op)) != 0;
    }
};

extern frame::Int k_six;
extern frame::Int k_thirty_six;

template <class P>
class BettingModel {
public:
    using Num = typename P::Num;

    Num base_unit, initial_balance, goal, max_loss, balance, bet_amount;
    long group_index = 0;
    long counter = 0;

    // Set-up before the first spin, in the rules' order.
    void set_up(PyObject* base, PyObject* initial, PyObject* goal_in, PyObject* max_loss_in) {
        base_unit = P::take(base);
        initial_balance = P::round2(P::take(initial));
        balance = P::copy(initial_balance);
        max_loss = P::round2(P::take(max_loss_in));
        goal = P::round2(P::take(goal_in));
        group_index = 0;
        counter = 0;
        bet_amount = level_zero_stake();
    }

    // Window, first condition: the balance covers the next stake.
    bool covers_stake() const { return P::ge(balance, loss_bound()); }
    // Window, second condition: the goal has not been reached.
    bool below_goal() const { return P::lt(balance, P::add(initial_balance, goal)); }
    // The final answer: the balance is at or above the target. Its own
    // comparison, not the negated window test: they differ for NaN and for
    // types with their own ordering.
    bool reached_goal() const { return P::ge(balance, P::add(initial_balance, goal)); }
    // (initial_balance - max_loss) + round(bet_amount, 2), left to right.
    Num loss_bound() const {
        Num floor = P::sub(initial_balance, max_loss);
        return P::add(floor, P::round2(bet_amount));
    }

    Num stake_per_number() const { return P::round2(P::divided(bet_amount, k_six)); }

    // The whole stake leaves the balance before the outcome is known.
    void take_stake() { balance = P::round2(P::isub(balance, P::round2(bet_amount))); }

    PyObject* group() const noexcept { return tables().groups[group_index]; }

    bool wins(PyObject* number) const {
        if (PyLong_CheckExact(number)) {
            int overflow = 0;
            long n = PyLong_AsLongAndOverflow(number, &overflow);
            if (n == -1 && PyErr_Occurred()) frame::raise_current();
            return !overflow && n >= 0 && n <= 36 && tables().group_of[n] == group_index;
        }
        return frame::check(PySequence_Contains(group(), number)) != 0;
    }

    // Settles one outcome; false when a loss exhausts the progression.
    bool settle(PyObject* number) {
        if (wins(number)) {
            balance = P::iadd(balance, P::times(k_thirty_six, stake_per_number()));
            balance = P::round2(balance);
            bet_amount = level_zero_stake();
            group_index = (group_index + 1) % kGroups;
            counter = 0;
            return true;
        }
        counter += 1;
        if (counter >= kLevels) return false;
        bet_amount = P::round2(P::times(tables().level_factor[counter], base_unit));
        return true;
    }

private:
    Num level_zero_stake() const { return P::round2(P::times(k_six, base_unit)); }
};

}  // namespace varnel
