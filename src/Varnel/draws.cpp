#include "draws.hpp"

#include "varnel.hpp"

#include <atomic>
#include <chrono>

namespace varnel::draws {
namespace {

using frame::check;
using frame::own;

frame::Str k_random{"random"}, k_Random{"Random"}, k_randint{"randint"},
    k_randrange{"randrange"}, k_randbelow{"_randbelow"}, k_getrandbits{"getrandbits"},
    k_getstate{"getstate"}, k_environ{"environ"}, k_get{"get"},
    k_test_env{"VARNEL_TEST_DRAWS"}, k_gauss_next{"gauss_next"}, k_qualname{"__qualname__"};
const char* const kQualnames[3] = {"Random.randint", "Random.randrange",
                                   "Random._randbelow_with_getrandbits"};
frame::Int k_zero{0}, k_thirty_six{36}, k_six_bits{6}, k_word_bits{32}, k_seed{20240917};

// The stock objects, recorded at load. A draw goes randint -> randrange ->
// _randbelow -> getrandbits; the first three are Python functions of the
// class (compared with their code and defaults, which can be reassigned),
// the last a method of the C base type.
frame::Global g_module, g_type, g_mro, g_getrandbits;
struct StockMethod {
    PyObject* name;
    frame::Global function, code, defaults;
};
StockMethod g_methods[3] = {{nullptr, {}, {}, {}}, {nullptr, {}, {}, {}}, {nullptr, {}, {}, {}}};
Source g_best = Source::Interpreter;

constexpr int kProofDraws = 1500;  // more than the 624 words: crosses a refill

PyTypeObject* as_type(PyObject* t) noexcept { return reinterpret_cast<PyTypeObject*>(t); }

// A dict entry; null when missing or when the lookup failed (the error is
// cleared: the interpreter's path meets it again if it matters).
PyObject* find(PyObject* dict, PyObject* key) noexcept {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred()) PyErr_Clear();
    return value;
}

bool methods_unchanged() noexcept {
    for (const StockMethod& m : g_methods) {
        PyObject* f = m.function.get();
        if (PyFunction_GET_CODE(f) != m.code.get() ||
            PyFunction_GET_DEFAULTS(f) != m.defaults.get()) {
            return false;
        }
    }
    return true;
}

// The class's version tag, when valid, after the class last passed the
// check: any change to the class or its bases (setattr, __bases__) resets
// the tag, and tags are never reused.
unsigned int g_checked_tag = 0;

bool class_unchanged(PyTypeObject* type) noexcept {
    if (type->tp_version_tag != 0 && type->tp_version_tag == g_checked_tag) return true;
    if (type->tp_mro != g_mro.get() || type->tp_getattro != PyObject_GenericGetAttr) return false;
    for (const StockMethod& m : g_methods) {
        if (find(type->tp_dict, m.name) != m.function.get()) return false;
    }
    // getrandbits comes from the C base type, which is not immutable either.
    if (find(type->tp_dict, k_getrandbits) ||
        find(type->tp_base->tp_dict, k_getrandbits) != g_getrandbits.get()) {
        return false;
    }
    g_checked_tag = type->tp_version_tag;
    return true;
}

// No instance attribute shadows a method a draw goes through. The stock
// generator's own dict holds gauss_next alone; that is recognised without
// hashing.
bool shadows_nothing(PyObject* generator) noexcept {
    PyObject* dict = PyObject_GenericGetDict(generator, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    Ref owned = Ref::steal(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    if (PyDict_GET_SIZE(dict) == 1 && PyDict_Next(dict, &pos, &key, &value) &&
        key == k_gauss_next.get()) {
        return true;
    }
    for (PyObject* name : {g_methods[0].name, g_methods[1].name, g_methods[2].name,
                           k_getrandbits.get()}) {
        if (find(dict, name)) return false;
    }
    return true;
}

Choice checked() noexcept {
    PyObject* random = find(frame::module_dict(), k_random);
    if (!random || random != g_module.get() || !PyModule_CheckExact(random)) return {};
    PyObject* bound = find(PyModule_GetDict(random), k_randint);
    if (!bound || !PyMethod_Check(bound) ||
        PyMethod_GET_FUNCTION(bound) != g_methods[0].function.get()) {
        return {};
    }
    PyObject* generator = PyMethod_GET_SELF(bound);
    PyTypeObject* type = Py_TYPE(generator);
    if (reinterpret_cast<PyObject*>(type) != g_type.get() || !methods_unchanged() ||
        !class_unchanged(type) || !shadows_nothing(generator)) {
        return {};
    }
    return {g_best, generator};
}

// Records the stock objects; false when the class is not as expected.
bool record_stock(PyObject* random_module) {
    Ref type = own(PyObject_GetAttr(random_module, k_Random));
    if (!PyType_Check(type.get())) return false;
    PyTypeObject* t = as_type(type.get());
    PyTypeObject* base = t->tp_base;
    if (!base || !t->tp_dict || !base->tp_dict) return false;
    PyObject* names[3] = {k_randint, k_randrange, k_randbelow};
    for (int i = 0; i < 3; ++i) {
        PyObject* f = PyDict_GetItemWithError(t->tp_dict, names[i]);
        if (!f) {
            if (PyErr_Occurred()) frame::raise_current();
            return false;
        }
        // The random module's own functions, not stand-ins put there before
        // this module loaded.
        if (!PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != PyModule_GetDict(random_module))
            return false;
        Ref qualname = own(PyObject_GetAttr(f, k_qualname));
        if (!PyUnicode_Check(qualname.get()) ||
            PyUnicode_CompareWithASCIIString(qualname.get(), kQualnames[i]) != 0) {
            return false;
        }
        g_methods[i].name = names[i];
        g_methods[i].function.set(Ref::borrow(f));
        g_methods[i].code.set(Ref::borrow(PyFunction_GET_CODE(f)));
        g_methods[i].defaults.set(Ref::borrow(PyFunction_GET_DEFAULTS(f)));
    }
    PyObject* getrandbits = PyDict_GetItemWithError(base->tp_dict, k_getrandbits);
    if (!getrandbits) {
        if (PyErr_Occurred()) frame::raise_current();
        return false;
    }
    if (!Py_IS_TYPE(getrandbits, &PyMethodDescr_Type)) return false;
    g_getrandbits.set(Ref::borrow(getrandbits));
    g_mro.set(Ref::borrow(t->tp_mro));
    g_type.set(std::move(type));
    g_module.set(Ref::borrow(random_module));
    g_checked_tag = 0;
    return methods_unchanged() && class_unchanged(t);
}

long bits_draw(PyObject* generator) {
    for (;;) {
        PyObject* argv[] = {generator, k_six_bits.get()};
        Ref bits = own(PyObject_Vectorcall(g_getrandbits.get(), argv, 2, nullptr));
        long n = PyLong_AsLong(bits.get());
        if (n == -1 && PyErr_Occurred()) frame::raise_current();
        if (n < 37) return n;
    }
}

bool same_state(PyObject* a, PyObject* b) {
    Ref sa = frame::call_method(a, k_getstate);
    Ref sb = frame::call_method(b, k_getstate);
    return check(PyObject_RichCompareBool(sa.get(), sb.get(), Py_EQ)) == 1;
}

// Two private generators on one seed: `mine` drawn by `draw`, `theirs` by
// its own randint; the same numbers and the same state afterwards.
template <class Draw>
bool draws_agree(PyObject* mine, PyObject* theirs, Draw draw) {
    for (int i = 0; i < kProofDraws; ++i) {
        Ref want = frame::call_method(theirs, k_randint, k_zero.get(), k_thirty_six.get());
        long n = PyLong_AsLong(want.get());
        if (n == -1 && PyErr_Occurred()) frame::raise_current();
        if (draw(mine) != n) return false;
    }
    return same_state(mine, theirs);
}

bool twister_agrees(PyObject* type) {
    if (as_type(type)->tp_base->tp_basicsize != static_cast<Py_ssize_t>(sizeof(TwisterObject)) ||
        as_type(type)->tp_base->tp_itemsize != 0) {
        return false;
    }
    Ref mine = frame::call(type, k_seed.get());
    Ref theirs = frame::call(type, k_seed.get());
    auto* mt = reinterpret_cast<TwisterObject*>(mine.get());
    // The words and index in memory are the ones getstate() reports.
    Ref state = frame::call_method(mine.get(), k_getstate);
    if (!PyTuple_Check(state.get()) || PyTuple_GET_SIZE(state.get()) < 2) return false;
    PyObject* words = PyTuple_GET_ITEM(state.get(), 1);
    if (!PyTuple_Check(words) || PyTuple_GET_SIZE(words) != 625) return false;
    for (Py_ssize_t i = 0; i < 625; ++i) {
        unsigned long w = PyLong_AsUnsignedLong(PyTuple_GET_ITEM(words, i));
        if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) frame::raise_current();
        if (w != (i < 624 ? mt->state[i] : static_cast<std::uint32_t>(mt->index))) return false;
    }
    // Native 32-bit outputs equal getrandbits(32), across a refill.
    for (int i = 0; i < kProofDraws; ++i) {
        Ref want = frame::call_method(theirs.get(), k_getrandbits, k_word_bits.get());
        unsigned long w = PyLong_AsUnsignedLong(want.get());
        if (w == static_cast<unsigned long>(-1) && PyErr_Occurred()) frame::raise_current();
        if (next_word(mt) != w) return false;
    }
    if (!same_state(mine.get(), theirs.get())) return false;
    return draws_agree(mine.get(), theirs.get(), [](PyObject* g) {
        return TwisterDraws(g).next();
    });
}

bool bits_agree(PyObject* type) {
    Ref mine = frame::call(type, k_seed.get());
    Ref theirs = frame::call(type, k_seed.get());
    return draws_agree(mine.get(), theirs.get(), bits_draw);
}

// Tests may cap the source with VARNEL_TEST_DRAWS=interpreter|bits|twister;
// when it is set, the source in force is reported on stderr at load. Hosts
// never set it.
Ref test_setting() {
    Ref os = own(PyImport_ImportModule("os"));
    Ref variables = own(PyObject_GetAttr(os.get(), k_environ));
    return frame::call_method(variables.get(), k_get, k_test_env.get());
}

Source capped(Source best, PyObject* setting) {
    if (setting == Py_None || !PyUnicode_Check(setting)) return best;
    Source cap = Source::Twister;
    if (PyUnicode_CompareWithASCIIString(setting, "interpreter") == 0) cap = Source::Interpreter;
    if (PyUnicode_CompareWithASCIIString(setting, "bits") == 0) cap = Source::Bits;
    return best < cap ? best : cap;
}

const char* source_name(Source s) {
    switch (s) {
        case Source::Twister: return "twister";
        case Source::Bits: return "bits";
        default: return "interpreter";
    }
}

Source prove_sources(PyObject* random_module) {
    if (!record_stock(random_module)) return Source::Interpreter;
    PyObject* type = g_type.get();
    if (!bits_agree(type)) return Source::Interpreter;
#ifdef Py_GIL_DISABLED
    // Other threads may draw from the same generator under its own lock.
    return Source::Bits;
#else
    return twister_agrees(type) ? Source::Twister : Source::Bits;
#endif
}

}  // namespace

void prove(PyObject* random_module) {
    g_best = Source::Interpreter;
    Source best = Source::Interpreter;
    try {
        best = prove_sources(random_module);
    } catch (const frame::PyErrOccurred&) {
        // An interrupt is not a refusal: it ends the load like any other.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        best = Source::Interpreter;
    }
    Ref setting = test_setting();
    g_best = capped(best, setting.get());
    if (setting.get() != Py_None) PySys_FormatStderr("Varnel draws: %s\n", source_name(g_best));
}

Choice choose() noexcept {
    if (g_best == Source::Interpreter) return {};
    return checked();
}

Ref InterpreterDraws::next() {
    Ref random = frame::lookup_global(k_random);
    return frame::call_method(random.get(), k_randint, k_zero.get(), k_thirty_six.get());
}

long BitsDraws::next() { return bits_draw(generator_.get()); }

namespace {

using Clock = std::chrono::steady_clock;

// sys.getswitchinterval, the built-in (it runs no Python code), taken on
// first use.
frame::Global g_getswitchinterval;

// How long a native loop keeps the lock between two pauses: a quarter more
// than the switch interval, so that a waiting thread's wait runs out between
// two of them (each pause takes the lock back, which counts as a switch and
// starts that wait again).
Clock::rep pause_period() {
    double seconds = 0.005;  // the interpreter's default, when it cannot be read
    if (!g_getswitchinterval.get()) {
        PyObject* fn = PySys_GetObject("getswitchinterval");
        if (fn && PyCFunction_Check(fn)) g_getswitchinterval.set(Ref::borrow(fn));
    }
    if (PyObject* fn = g_getswitchinterval.get()) {
        Ref value = Ref::steal(PyObject_CallNoArgs(fn));
        const double read = value ? PyFloat_AsDouble(value.get()) : -1.0;
        if (read > 0) {
            seconds = read;
        } else {
            PyErr_Clear();
        }
    }
    const double period = seconds * 1.25;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period))
        .count();
}

}  // namespace

void let_other_threads_run_now_and_then() {
    static std::atomic<Clock::rep> last{0}, period{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep every = period.load(std::memory_order_relaxed);
    if (every == 0) {
        every = pause_period();
        period.store(every, std::memory_order_relaxed);
    }
    if (now - last.load(std::memory_order_relaxed) < every) return;
    PyThreadState* self = PyEval_SaveThread();
    PyEval_RestoreThread(self);
    // Read again each time: the interval may be changed at any moment.
    period.store(pause_period(), std::memory_order_relaxed);
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool NativeDraws::still_holds() {
    let_other_threads_run_now_and_then();
    check(PyErr_CheckSignals());
    Choice again = choose();
    return again.source != Source::Interpreter && again.generator == generator_.get();
}

}  // namespace varnel::draws
