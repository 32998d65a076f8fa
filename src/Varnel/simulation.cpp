// Simulation and planning: one simulated session, the success estimate over
// 1000 sessions, the base-unit search and step rounding.
#include "betting_model.hpp"
#include "block_draws.hpp"
#include "cents.hpp"
#include "draws.hpp"
#include "host.hpp"
#include "pacing.hpp"
#include "varnel.hpp"

#include <type_traits>
#include <utility>

namespace varnel {
namespace {

frame::Str k_ceil{"ceil"},
    k_yes{"yes"}, k_no{"no"}, k_Varnel_Simulator{"Varnel_Simulator"},
    k_Varnel_Percentage{"Varnel_Percentage"},
    k_index{"index"}, k_wait_probability{"Please wait while calculating the probability ..."},
    k_wait_base_unit{"Please wait while calculating the optimal base unit ..."},
    k_precision_zero{"Precision must be non-zero."};
frame::Int k_hundred{100}, k_repetition{1000};
frame::Float k_zero_float{0.0};

}  // namespace

// --- ceil_to_nearest_13(value, precision) ---------------------------------
Ref ceil_to_nearest_13(PyObject* const* a, Lines& at) {
    PyObject* value = a[0];
    PyObject* precision = a[1];
    at(__LINE__);
    Ref is_zero = own(PyObject_RichCompare(precision, k_zero, Py_EQ));
    if (truth(is_zero.get())) {
        at(__LINE__);
        PyErr_SetObject(builtin(kValueError), k_precision_zero);
        frame::raise_current();
    }
    at(__LINE__);
    Ref math = frame::lookup_global(k_math);
    Ref ceil = own(PyObject_GetAttr(math.get(), k_ceil));
    Ref quotient = own(PyNumber_TrueDivide(value, precision));
    Ref steps = frame::call(ceil.get(), quotient.get());
    Ref product = own(PyNumber_Multiply(steps.get(), precision));
    return round2_object(product.get());
}

// --- Varnel_Simulator(base_unit, initial_balance, goal, max_loss) --------
namespace {

// Spins until the session is over (true), or until the draw source D no
// longer holds (false: the model is left between two spins, for the session
// to go on with another source).
template <class P, class D>
bool spin(BettingModel<P>& model, D& draws, Lines& at) {
    for (;;) {
        at(__LINE__);
        if (!draws.fresh()) return false;
        if (!model.covers_stake() || !model.below_goal()) return true;
        at(__LINE__);
        model.take_stake();
        at(__LINE__);
        auto result = draws.next();
        at(__LINE__);
        if (!model.settle(draws::value(result))) return true;
    }
}

PyObject* yes_or_no(bool yes) noexcept { return yes ? k_yes.get() : k_no.get(); }

// One session on the model with number policy P. Native numbers run no
// Python code between two draws, so the draw source the guards chose at the
// start holds until the next signal check; generic numbers may run any code
// between draws and always draw through the interpreter.
template <class P>
Ref play_session(PyObject* const* a, Lines& at, draws::Choice choice) {
    BettingModel<P> model;
    at(__LINE__);
    model.set_up(a[0], a[1], a[2], a[3]);
    bool over = false;
    if constexpr (std::is_same_v<P, NativeNumbers>) {
        if (choice.source == draws::Source::Twister) {
            draws::TwisterDraws twister(std::move(choice.generator));
            over = spin(model, twister, at);
        } else if (choice.source == draws::Source::Bits) {
            draws::BitsDraws bits(std::move(choice.generator));
            over = spin(model, bits, at);
        }
    }
    if (!over) {
        draws::InterpreterDraws interpreter;
        spin(model, interpreter, at);
    }
    at(__LINE__);
    return Ref::borrow(yes_or_no(model.reached_goal()));
}

// The rest of a session begun in cents, once the guards no longer hold: on
// native numbers, from the state reached, through the interpreter's draws.
bool finish_through_interpreter(const cents::Plan& p, cents::Cents balance, bool int_balance,
                                long counter, long group, PyObject* const* a, Lines& at) {
    BettingModel<NativeNumbers> model;
    model.set_up(a[0], a[1], a[2], a[3]);
    model.balance = {cents::value(balance, int_balance), int_balance, true};
    model.bet_amount = {cents::value(p.stake[counter], p.int_base), p.int_base, true};
    model.counter = counter;
    model.group_index = group;
    draws::InterpreterDraws interpreter;
    spin(model, interpreter, at);
    return model.reached_goal();
}

// One session in cents (see cents.hpp) on the stock generator read in
// blocks, finished through the interpreter if the guards stop holding.
// Whether it reached the goal.
template <class Draws>
bool play_cents(const cents::Plan& p, Draws& draws, PyObject* const* a, Lines& at) {
    cents::Position position(p);
    at(__LINE__);
    if (cents::play(p, draws, position)) return position.reached_goal(p);
    return finish_through_interpreter(p, position.balance, position.int_balance,
                                      position.counter, position.group, a, at);
}

bool accepted(PyObject* const* a) noexcept {
    return NativeNumbers::accepts(a[0]) && NativeNumbers::accepts(a[1]) &&
           NativeNumbers::accepts(a[2]) && NativeNumbers::accepts(a[3]);
}

}  // namespace

Ref Varnel_Simulator(PyObject* const* a, Lines& at) {
    // Plain ints and floats, the usual amounts, are played in C numbers with
    // the same results, in cents where they are exact; anything else goes
    // through the interpreter.
    const bool known = cents::PlanFor::known(a);
    if (!known && !accepted(a)) return play_session<GenericNumbers>(a, at, {});
    cents::PlanFor plan(a, known);
    draws::drop_lone_verdict();
    draws::Choice choice = draws::choose();
    if (!plan.get() || choice.source != draws::Source::Twister) {
        return play_session<NativeNumbers>(a, at, std::move(choice));
    }
    draws::BlockDraws<draws::SessionBlock> blocks(std::move(choice.generator));
    const bool yes = play_cents(*plan.get(), blocks, a, at);
    if (blocks.held()) blocks.settle();
    return Ref::borrow(yes_or_no(yes));
}

namespace {

// `result += (answer == "yes")`: a plain int count is kept in C while the
// outcomes are bools, and anything else is added as the interpreter would.
class Tally {
public:
    void add(PyObject* answer) {
        // The module's own answers are the interned "yes" and "no".
        PyObject* outcome = answer == k_yes.get() ? Py_True
                            : answer == k_no.get() ? Py_False
                                                   : nullptr;
        Ref compared;
        if (!outcome) {
            compared = own(PyObject_RichCompare(answer, k_yes, Py_EQ));
            outcome = compared.get();
        }
        if (PyLong_CheckExact(value_.get()) && (outcome == Py_True || outcome == Py_False)) {
            pending_ += outcome == Py_True ? 1 : 0;
            return;
        }
        flush();
        value_ = own(PyNumber_InPlaceAdd(value_.get(), outcome));
    }
    Ref total() {
        flush();
        return std::move(value_);
    }

private:
    void flush() {
        if (!pending_) return;
        Ref count = own(PyLong_FromLongLong(pending_));
        value_ = own(PyNumber_Add(value_.get(), count.get()));
        pending_ = 0;
    }
    Ref value_ = Ref::borrow(k_zero);
    long long pending_ = 0;
};

}  // namespace

namespace {

// Asked right after the guards held, which showed the namespace to hold
// exact str keys only: looking the name up there runs no code. A simulator
// found only in builtins (whose keys nobody vouches for) is not taken: the
// sessions are then played one by one, each looking it up as written, so
// code a lookup runs never runs between a block's read and its use.
bool simulator_is_own() {
    PyObject* globals = frame::module_dict();
    if (!globals) return false;
    PyObject* simulator = PyDict_GetItemWithError(globals, k_Varnel_Simulator);  // borrowed
    if (!simulator) {
        if (PyErr_Occurred()) frame::raise_current();
        return false;
    }
    return frame::is_own_function(simulator, Varnel_Simulator);
}

// Plays up to `sessions` sessions of Varnel_Simulator in one native loop,
// while the global is the module's own and the amounts and draws allow
// cents on the stock generator; returns how many it played. Every 32
// sessions, as every 2**14 spins, the generator is settled, other threads
// and signal handlers get their turn, and the guards are looked at again;
// the global is looked at before the session after any such pause. When
// anything changed, the caller plays the rest one by one.
Py_ssize_t play_batch(PyObject* const* a, Lines& at, Tally& result, Py_ssize_t sessions,
                      unsigned& played) {
    if (sessions <= 0 || !accepted(a)) return 0;
    at(__LINE__);
    check(PyErr_CheckSignals());
    cents::PlanFor plan(a);
    if (!plan.get()) return 0;
    draws::drop_lone_verdict();
    // The guards first: when they hold, the namespace has only str keys, so
    // looking the simulator up runs no code (the sessions played one by one
    // look it up once each, as written).
    draws::Choice choice = draws::choose();
    if (choice.source != draws::Source::Twister || !simulator_is_own()) return 0;
    draws::BlockDraws<draws::BatchBlock> blocks(std::move(choice.generator));
    Py_ssize_t done = 0;
    for (;;) {
        at(__LINE__);
        Lines session_at{0};
        bool yes;
        try {
            yes = play_cents(*plan.get(), blocks, a, session_at);
        } catch (...) {
            // What escapes a session carries the simulator's entry, as from
            // a call of it.
            frame::exception_from_cpp();
            frame::add_traceback_of(Varnel_Simulator, session_at.current);
            frame::raise_current();
        }
        result.add(yes_or_no(yes));
        ++done;
        ++played;
        if (!blocks.held()) return done;
        if (done == sessions) break;
        at(__LINE__);
        if (played % 32 == 0 && !blocks.checkpoint()) return done;
        // After any look for signals or other threads, inside the session
        // just played or here, the global is looked at again before the next.
        if (blocks.looked() && !simulator_is_own()) break;
    }
    blocks.settle();
    return done;
}

}  // namespace

// --- Varnel_Percentage(base_unit, initial_balance, goal, max_loss, username, already_checked)
// While the global Varnel_Simulator is still the module's own, its body is
// run without building a call (and likewise Varnel_Percentage below).
Ref Varnel_Percentage(PyObject* const* a, Lines& at) {
    at(__LINE__);
    if (!truth(a[5])) {
        at(__LINE__);
        frame::print(k_wait_probability);
    }
    at(__LINE__);
    Tally result;
    Ref repetition = Ref::borrow(k_repetition);
    at(__LINE__);
    Ref counter = frame::call(builtin(kRange), repetition.get());
    // Sessions played natively run no Python code: now and then other
    // threads get their turn, as they would during the stock draws.
    unsigned sessions_played = 0;
    auto session = [&] {
        if (++sessions_played % 32 == 0) let_other_threads_run_now_and_then();
        at(__LINE__);
        check(PyErr_CheckSignals());
        Ref simulator = frame::lookup_global(k_Varnel_Simulator);
        Ref answer = frame::is_own_function(simulator.get(), Varnel_Simulator)
                         ? frame::run_inline(Varnel_Simulator, a)
                         : frame::call(simulator.get(), a[0], a[1], a[2], a[3]);
        at(__LINE__);
        result.add(answer.get());
    };
    if (Py_IS_TYPE(counter.get(), &PyRange_Type)) {
        // A range's ints are never read and making them has no effect:
        // count them here.
        const Py_ssize_t sessions = PyObject_Size(counter.get());
        if (sessions < 0) frame::raise_current();
        Py_ssize_t i = play_batch(a, at, result, sessions, sessions_played);
#ifdef VARNEL_TEST_HOOKS
        // Tests hear how many sessions the native batch played, of how many.
        check(PySys_Audit("Varnel.batch", "nn", i, sessions));
#endif
        for (; i < sessions; ++i) session();
    } else {
        frame::for_each(counter.get(), at, at.current, [&](PyObject*) { session(); });
    }
    at(__LINE__);
    Ref total = result.total();
    Ref scaled = own(PyNumber_Multiply(total.get(), k_hundred));
    Ref share = own(PyNumber_TrueDivide(scaled.get(), repetition.get()));
    return round2_object(share.get());
}

// --- Varnel_Optimal_Base_Unit(casino, table, currency, initial_balance, goal, max_loss, username)
Ref Varnel_Optimal_Base_Unit(PyObject* const* a, Lines& at) {
    PyObject* initial_balance = a[3];
    PyObject* goal = a[4];
    PyObject* max_loss = a[5];
    at(__LINE__);
    frame::print(k_wait_base_unit);
    at(__LINE__);
    PyObject* already_checked = Py_True;
    Ref percentages = own(PyList_New(0));
    at(__LINE__);
    Ref base_units = host::rovanta(host::get_base_units, a[0], a[1], a[2]);
    frame::for_each(base_units.get(), at, __LINE__, [&](PyObject* base_unit) {
        at(__LINE__);
        check(PyErr_CheckSignals());
        bool within = check(PyObject_RichCompareBool(base_unit, goal, Py_LE)) &&
                      check(PyObject_RichCompareBool(base_unit, initial_balance, Py_LE)) &&
                      check(PyObject_RichCompareBool(base_unit, max_loss, Py_LE));
        if (within) {
            at(__LINE__);
            Ref percentage_fn = frame::lookup_global(k_Varnel_Percentage);
            PyObject* args[] = {base_unit, initial_balance, goal, max_loss, a[6],
                                already_checked};
            Ref percentage =
                frame::is_own_function(percentage_fn.get(), Varnel_Percentage)
                    ? frame::run_inline(Varnel_Percentage, args)
                    : frame::call(percentage_fn.get(), args[0], args[1], args[2], args[3],
                                  args[4], args[5]);
            check(PyList_Append(percentages.get(), percentage.get()));
        } else {
            at(__LINE__);
            check(PyList_Append(percentages.get(), k_zero_float));
        }
    });
    at(__LINE__);
    Ref max_percentage = frame::call(builtin(kMax), percentages.get());
    at(__LINE__);
    Ref index = frame::call_method(percentages.get(), k_index, max_percentage.get());
    at(__LINE__);
    Ref chosen = own(PyObject_GetItem(base_units.get(), index.get()));
    Ref pair = own(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, chosen.release());
    PyTuple_SET_ITEM(pair.get(), 1, max_percentage.release());
    return pair;
}

}  // namespace varnel
