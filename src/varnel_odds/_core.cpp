// varnel_odds._core: the compiled half of the exact-odds package. One
// function, solve(), over the Varnel betting rules; the Python face in
// __init__.py checks the amounts and shapes the answer.
#include "../Varnel/betting_model.hpp"
#include "chain.hpp"

namespace {

using frame::Lines;
using frame::Ref;

const char* const kAmounts[] = {"base_unit", "initial_balance", "goal", "max_loss"};

// solve(base_unit, initial_balance, goal, max_loss, max_states) ->
// (goal, loss_limit, exhausted, spins, final_balance, loss, states)
Ref solve(PyObject* const* a, Lines& at) {
    at(__LINE__);
    for (int i = 0; i < 4; ++i) {
        // The simulator's native path: the only arithmetic the solver walks.
        if (!varnel::NativeNumbers::accepts(a[i])) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be a float or an int within +-2**32 (got %.100R), with the "
                         "built-in round in place",
                         kAmounts[i], a[i]);
            frame::raise_current();
        }
    }
    at(__LINE__);
    const unsigned long long max_states = PyLong_AsUnsignedLongLong(a[4]);
    if (max_states == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        frame::raise_current();
    }
    if (max_states == 0 || max_states > (1ULL << 31)) {
        PyErr_SetString(PyExc_ValueError, "max_states must be from 1 to 2**31");
        frame::raise_current();
    }
    at(__LINE__);
    const varnel_odds::Odds o = varnel_odds::solve(a[0], a[1], a[2], a[3], max_states);
    at(__LINE__);
    return frame::own(Py_BuildValue("(ddddddK)", o.goal, o.loss_limit, o.exhausted, o.spins,
                                    o.final_balance, o.loss,
                                    static_cast<unsigned long long>(o.states)));
}

const frame::FunctionSpec kFunctions[] = {
    {"solve", __LINE__, solve, {"base_unit", "initial_balance", "goal", "max_loss", "max_states"}},
};

void populate(PyObject* m, Lines& at) {
    at(__LINE__); varnel::create_tables(frame::cached_builtin(0));
    frame::bind_functions(m, at);
}

// The betting rules' round(x, 2), fetched at load as Varnel does.
const char* const kCachedBuiltins[] = {"round", nullptr};

}  // namespace

const frame::ModuleSpec frame::this_module = {
    "varnel_odds._core", "_core.cpp", kCachedBuiltins, &populate, frame::table(kFunctions),
};

PyMODINIT_FUNC PyInit__core(void) { return frame::init_module(__LINE__); }
