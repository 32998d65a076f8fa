// varnel_odds._core: the compiled half of the exact-odds package:
// solve() and spin_lengths() over the Varnel betting rules, and best(), the
// yardstick of the best scheme; the Python face (amounts.py, exact.py,
// yardstick.py) checks the amounts and shapes the answer.
//
// Unlike the host modules it keeps no objects between calls and no state
// per process beyond constant C tables, so it declares a module definition
// of its own that any interpreter of the process may load, each with its
// own lock.
#include <cstdint>
#include <cstring>

#include "../Varnel/betting_model.hpp"
#include "../Varnel/rules.hpp"
#include "best.hpp"
#include "solve.hpp"

namespace {

using frame::Ref;

const char* const kAmounts[] = {"base_unit", "initial_balance", "goal", "max_loss",
                                "table_limit"};

// Whether `round` of the calling code's built-ins is the interpreter's own:
// the solver computes its results natively.
bool builtin_round_in_place() {
    PyObject* builtins = frame::require(PyEval_GetBuiltins());
    Ref name = frame::own(PyUnicode_InternFromString("round"));
    PyObject* found = PyDict_GetItemWithError(builtins, name.get());
    if (!found) {
        if (PyErr_Occurred()) frame::raise_current();
        return false;
    }
    Ref round = Ref::borrow(found);
    const bool same = varnel::is_builtin_round(round.get());
    if (PyErr_Occurred()) frame::raise_current();
    return same;
}

// The simulator's native path: the only arithmetic the solver walks, here
// with floats bounded as ints are.
void check_amount(const char* name, PyObject* x, bool native_round) {
    const bool bounded =
        !PyFloat_CheckExact(x) || (PyFloat_AS_DOUBLE(x) >= -varnel::kAmountBoundValue &&
                                   PyFloat_AS_DOUBLE(x) <= varnel::kAmountBoundValue);
    if (!native_round || !varnel::NativeNumbers::accepts_number(x) || !bounded) {
        PyErr_Format(PyExc_ValueError,
                     "%s must be a float or an int within +-2**32 (got %.100R), with the "
                     "built-in round in place",
                     name, x);
        frame::raise_current();
    }
}

// The four amounts, the bound and the table's limit (null for none),
// checked as the solver needs them.
struct Arguments {
    PyObject* amounts[4];
    std::uint64_t max_states;
    PyObject* table_limit;
};

Arguments arguments(const char* name, PyObject* const* a, Py_ssize_t n) {
    if (n != 5 && n != 6) {
        PyErr_Format(PyExc_TypeError, "%s() takes 5 or 6 arguments (%zd given)", name, n);
        frame::raise_current();
    }
    const bool native_round = builtin_round_in_place();
    PyObject* limit = n == 6 && a[5] != Py_None ? a[5] : nullptr;
    for (int i = 0; i < 5; ++i) {
        PyObject* x = i < 4 ? a[i] : limit;
        if (x) check_amount(kAmounts[i], x, native_round);
    }
    // The one check of the bound: any whole number but a bool.
    if (PyBool_Check(a[4]) || !PyIndex_Check(a[4])) {
        PyErr_SetString(PyExc_TypeError, "max_states must be an int");
        frame::raise_current();
    }
    Ref bound = frame::own(PyNumber_Index(a[4]));
    const unsigned long long max_states = PyLong_AsUnsignedLongLong(bound.get());
    if (max_states == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) frame::raise_current();
        PyErr_Clear();
    }
    if (max_states == 0 || max_states > (1ULL << 31)) {
        PyErr_SetString(PyExc_ValueError, "max_states must be from 1 to 2**31");
        frame::raise_current();
    }
    return Arguments{{a[0], a[1], a[2], a[3]}, max_states, limit};
}

varnel_odds::Odds solved(const Arguments& in, bool lengths) {
    return varnel_odds::solve(in.amounts[0], in.amounts[1], in.amounts[2], in.amounts[3],
                              in.table_limit, in.max_states, lengths);
}

// solve(base_unit, initial_balance, goal, max_loss, max_states[, table_limit]) ->
// (goal, loss_limit, exhausted, spins, final_balance, loss, states,
//  final balances, their probabilities, table_limit stops,
//  (Won, Lost, Table Limit, Tied), staked)
// The final balances and their probabilities come as bytes of C doubles;
// table_limit is None, or left out, for a table without one.
Ref solve(PyObject* const* a, Py_ssize_t n) {
    varnel_odds::Odds o = solved(arguments("solve", a, n), false);
    const auto size = static_cast<Py_ssize_t>(o.ends.size() * sizeof(double));
    Ref balances = frame::own(PyBytes_FromStringAndSize(nullptr, size));
    Ref probabilities = frame::own(PyBytes_FromStringAndSize(nullptr, size));
    // Not yet shared, so still writable; the chunks are freed as they go,
    // millions of ends without the lock.
    char* b = PyBytes_AS_STRING(balances.get());
    char* p = PyBytes_AS_STRING(probabilities.get());
    varnel_odds::Lock lock;
    o.ends.drain([&](const double* balance, const double* probability, std::size_t count) {
        std::memcpy(b, balance, count * sizeof(double));
        std::memcpy(p, probability, count * sizeof(double));
        b += count * sizeof(double);
        p += count * sizeof(double);
        lock.worked(4 * count);
    });
    lock.hold();
    using varnel::Outcome;
    return frame::own(Py_BuildValue("(ddddddKOOd(dddd)d)", o.goal, o.loss_limit, o.exhausted,
                                    o.spins, o.final_balance, o.loss,
                                    static_cast<unsigned long long>(o.states), balances.get(),
                                    probabilities.get(), o.table_limit, o.word(Outcome::Won),
                                    o.word(Outcome::Lost), o.word(Outcome::TableLimit),
                                    o.word(Outcome::Tied), o.staked));
}

// spin_lengths(base_unit, initial_balance, goal, max_loss, max_states[, table_limit])
// -> the least numbers of spins within which 50, 90 and 99 % of sessions
// have ended, each None where following the session would take too long.
Ref spin_lengths(PyObject* const* a, Py_ssize_t n) {
    const varnel_odds::Odds o = solved(arguments("spin_lengths", a, n), true);
    Ref lengths = frame::own(PyTuple_New(varnel_odds::kLengthQuantiles));
    for (int i = 0; i < varnel_odds::kLengthQuantiles; ++i) {
        PyObject* value = o.length_quantile[i] < 0
                              ? Ref::borrow(Py_None).release()
                              : frame::own(PyLong_FromLongLong(o.length_quantile[i])).release();
        PyTuple_SET_ITEM(lengths.get(), i, value);
    }
    return lengths;
}

// levels(base_unit, room) -> ((stake, stake per number), ...): the bet of
// each level of the progression and what a win pays per number of it, by
// the model's steps, up to the first level whose stakes so far pass `room`
// (no run lays more; the bets beyond may be too large to round natively).
Ref levels(PyObject* const* a, Py_ssize_t n) {
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "levels() takes exactly 2 arguments (%zd given)", n);
        frame::raise_current();
    }
    check_amount("base_unit", a[0], builtin_round_in_place());
    const double room = PyFloat_AsDouble(a[1]);
    if (room == -1.0 && PyErr_Occurred()) frame::raise_current();
    varnel_odds::Model m;
    m.set_up(a[0], a[0], a[0], a[0]);  // only the bets are read
    Ref table = frame::own(PyList_New(0));
    double laid = 0.0;
    for (int k = 0; k < varnel::kLevels; ++k) {
        const double stake = varnel::NativeNumbers::round2(m.bet_amount).as_double();
        Ref row = frame::own(Py_BuildValue("(dd)", stake, m.stake_per_number().as_double()));
        frame::check(PyList_Append(table.get(), row.get()));
        laid += stake;
        if (!(laid <= room)) break;
        if (k + 1 < varnel::kLevels) m.settle_outcome(false);
    }
    return table;
}

// best(window, start) -> (chance, payout, numbers, stake, bound): the best
// scheme over `window` chips above the floor from `start` chips; payout 0
// when it places no bet. `bound`: how far the chance may be from the exact one.
Ref best(PyObject* const* a, Py_ssize_t n) {
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "best() takes exactly 2 arguments (%zd given)", n);
        frame::raise_current();
    }
    long long chips[2];
    for (int i = 0; i < 2; ++i) {
        chips[i] = PyLong_AsLongLong(a[i]);
        if (chips[i] == -1 && PyErr_Occurred()) frame::raise_current();
    }
    // The Python face's widest window (yardstick.MAX_WINDOW_CHIPS): the
    // work grows as the window squared.
    if (chips[0] < 1 || chips[0] > 5000 || chips[1] < 0) {
        PyErr_SetString(PyExc_ValueError, "best(): window must be from 1 to 5000 chips, "
                                          "start at least 0");
        frame::raise_current();
    }
    const varnel_odds::Best b = varnel_odds::best_scheme(chips[0], chips[1]);
    return frame::own(Py_BuildValue("(diiLd)", b.chance, b.first.payout, b.first.numbers,
                                    static_cast<long long>(b.stake), b.bound));
}

// Not noexcept: a thread ended at exit while it takes the lock back unwinds
// through it.
template <Ref (*f)(PyObject* const*, Py_ssize_t)>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t n) {
    try {
        return f(args, n).release();
    } catch (...) {
        frame::exception_from_cpp();
    }
    return nullptr;
}

PyMethodDef g_methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<solve>)),
     METH_FASTCALL,
     "solve(base_unit, initial_balance, goal, max_loss, max_states, table_limit=None)\n--\n\n"
     "The exact figures of one session; see varnel_odds.odds()."},
    {"spin_lengths",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<spin_lengths>)),
     METH_FASTCALL,
     "spin_lengths(base_unit, initial_balance, goal, max_loss, max_states, "
     "table_limit=None)\n--\n\n"
     "The session lengths of varnel_odds.Odds.spin_percentiles."},
    {"levels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<levels>)),
     METH_FASTCALL,
     "levels(base_unit, room)\n--\n\n"
     "The stake and the stake per number of each level a run laying at most room reaches."},
    {"best", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<best>)),
     METH_FASTCALL,
     "best(window, start)\n--\n\n"
     "The best scheme's chance in chips; see varnel_odds.compare()."},
    {nullptr, nullptr, 0, nullptr},
};

// The version of the build, the same as Varnel's and Kestrin's; the
// progression the rules play (the stake per number of each level, in base
// units) and the bound on the amounts, so that the Python side reads the
// rules rather than restating them. Not noexcept, as the entries: what it
// allocates may run a collection, and so Python code that gives up the lock.
int exec(PyObject* module) {
    try {
        Ref levels = frame::own(PyTuple_New(varnel::kLevels));
        for (int k = 0; k < varnel::kLevels; ++k) {
            PyTuple_SET_ITEM(levels.get(), k,
                             frame::own(PyLong_FromLong(varnel::kProgression[k])).release());
        }
        frame::check(PyModule_AddObjectRef(module, "PROGRESSION", levels.get()));
        Ref bound = frame::own(PyLong_FromLongLong(varnel::kAmountBound));
        frame::check(PyModule_AddObjectRef(module, "MAX_AMOUNT", bound.get()));
        return PyModule_AddStringConstant(module, "__version__", FRAME_MODULE_VERSION);
    } catch (...) {
        frame::exception_from_cpp();
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "varnel_odds._core",
    "The compiled core of varnel_odds: solve() and spin_lengths() over the Varnel betting "
    "rules, best() for the best scheme.",
    0,  // no state: nothing is kept between calls
    g_methods,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The host modules' frame, which this module links for the betting rules'
// helpers, asks each module for a description; this one never loads
// through the frame, so it names only itself.
const frame::ModuleSpec frame::this_module = {
    "varnel_odds._core", "_core.cpp", nullptr, nullptr, {nullptr, 0},
};

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&g_def); }
