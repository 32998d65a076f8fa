#include "betting_model.hpp"

#include <cmath>
#include <cstring>


namespace varnel {
namespace {

// The round fetched at load, and whether it is the interpreter's own
// built-in: only then may its result be computed natively. A round replaced
// in builtins before the load is called as it is.
frame::Global g_round;
bool g_native_round = false;

frame::Int k_two{2};

}  // namespace

bool is_builtin_round(PyObject* f) {
    if (!PyCFunction_Check(f)) return false;
    PyObject* self = PyCFunction_GET_SELF(f);
    if (!self || !PyModule_Check(self)) return false;
    const char* module = PyModule_GetName(self);
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    return module && std::strcmp(module, "builtins") == 0 && std::strcmp(def->ml_name, "round") == 0;
}

frame::Int k_six{6};
frame::Int k_thirty_six{36};

Tables g_tables;

void create_tables(PyObject* round) {
    g_round.set(Ref::borrow(round));
    g_native_round = is_builtin_round(round);
    if (PyErr_Occurred()) frame::raise_current();
    if (g_tables.groups[0]) return;  // kept from an earlier, failed load
    Ref groups[kGroups];
    Ref factors[kLevels];
    Tables t{};
    for (int g = 0; g < kGroups; ++g) {
        groups[g] = frame::own(PyList_New(kGroupSize));
        for (int i = 0; i < kGroupSize; ++i) {
            PyList_SET_ITEM(groups[g].get(), i,
                            frame::own(PyLong_FromLong(kGroupNumbers[g][i])).release());
        }
    }
    for (int k = 0; k < kLevels; ++k) factors[k] = frame::own(PyLong_FromLongLong(kLevelFactor[k]));
    for (int g = 0; g < kGroups; ++g) t.groups[g] = groups[g].release();
    for (int k = 0; k < kLevels; ++k) t.level_factor[k] = factors[k].release();
    g_tables = t;
}

Ref round2_object(PyObject* x) {
    if (g_native_round && PyLong_CheckExact(x)) return Ref::borrow(x);
    if (g_native_round && PyFloat_CheckExact(x)) {
        double rounded;
        if (round2_double(PyFloat_AS_DOUBLE(x), rounded)) {
            return frame::own(PyFloat_FromDouble(rounded));
        }
    }
    return frame::call(g_round.get(), x, k_two.get());
}

bool NativeNumbers::accepts(PyObject* x) noexcept {
    if (!g_native_round) return false;
    if (PyFloat_CheckExact(x)) return true;
    return accepts_number(x);
}

bool NativeNumbers::accepts_number(PyObject* x) noexcept {
    if (PyFloat_CheckExact(x)) return true;
    if (!PyLong_CheckExact(x)) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    return !overflow && v >= -kAmountBound && v <= kAmountBound;
}

NativeNumbers::Num NativeNumbers::take(PyObject* x) noexcept {
    return PyFloat_CheckExact(x) ? of_float(PyFloat_AS_DOUBLE(x)) : of_int(PyLong_AsLongLong(x));
}

NativeNumbers::Num NativeNumbers::round2_huge(double x) {
    // The built-in itself, which may raise OverflowError. A module that
    // never fetched it (the exact-odds core keeps amounts far below this)
    // must not get here.
    if (!g_round.get()) {
        PyErr_SetString(PyExc_SystemError, "round(x, 2) needs the built-in round");
        frame::raise_current();
    }
    Ref boxed = frame::own(PyFloat_FromDouble(x));
    Ref result = frame::call(g_round.get(), boxed.get(), k_two.get());
    return of_float(PyFloat_AsDouble(result.get()));
}

}  // namespace varnel
