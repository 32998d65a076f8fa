#include "draws.hpp"

#include "betting_model.hpp"
#include "varnel.hpp"

#include <atomic>
#include <chrono>

namespace varnel::draws {
namespace {

using frame::check;
using frame::own;
using frame::require;

frame::Str k_Random{"Random"}, k_randint{"randint"},
    k_randrange{"randrange"}, k_randbelow{"_randbelow"}, k_getrandbits{"getrandbits"},
    k_getstate{"getstate"}, k_environ{"environ"}, k_get{"get"},
    k_test_env{"VARNEL_TEST_DRAWS"}, k_qualname{"__qualname__"},
    k_co_names{"co_names"};
const char* const kQualnames[3] = {"Random.randint", "Random.randrange",
                                   "Random._randbelow_with_getrandbits"};
frame::Int k_six_bits{6}, k_word_bits{32}, k_seed{20240917};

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

bool same_name(PyObject* key, PyObject* name) noexcept {
    if (key == name) return true;
    // Equal interned strs are one object; most keys and all names are.
    if (PyUnicode_CHECK_INTERNED(key) && PyUnicode_CHECK_INTERNED(name)) return false;
    return PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
           PyUnicode_Compare(key, name) == 0;
}

// Walks `dict`, calling `visit(key, value)` on each entry until it returns
// false. Keys are matched by the callers with same_name, which runs no code;
// a key that is not an exact str could run code in the interpreter's own
// lookups, so such a dict is never provably stock (false).
template <class Visit>
bool walk(PyObject* dict, Visit visit) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !visit(key, value)) return false;
    }
    return true;
}

// The entry for `name` (null when there is none), or false as walk() says.
bool find(PyObject* dict, PyObject* name, PyObject*& found) noexcept {
    found = nullptr;
    return walk(dict, [&](PyObject* key, PyObject* value) {
        if (same_name(key, name)) found = value;
        return true;
    });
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

// The module globals the stock methods read (every name of their code that
// is not a local), with the values they had at load; a name that was not a
// global then holds g_absent, and must not become one.
frame::Global g_global_names, g_global_values, g_absent;

Py_ssize_t g_globals_present = 0;

// Whether every global the stock methods read is the one recorded at load;
// `randint` is set to the dict's randint (null when there is none).
bool globals_unchanged(PyObject* module_dict, PyObject*& randint) noexcept {
    PyObject* names = g_global_names.get();
    PyObject* values = g_global_values.get();
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    Py_ssize_t matched = 0;
    randint = nullptr;
    bool same = walk(module_dict, [&](PyObject* key, PyObject* value) {
        if (same_name(key, k_randint)) randint = value;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!same_name(key, PyTuple_GET_ITEM(names, i))) continue;
            if (value != PyTuple_GET_ITEM(values, i)) return false;
            ++matched;
        }
        return true;
    });
    return same && matched == g_globals_present;
}

// The class's version tag after the class last passed the check: any change
// to the class or its bases (setattr, __bases__) invalidates the tag, and
// tags are never reused. Up to 3.12 a flag says whether the tag is valid;
// from 3.13 the flag is no longer kept and a valid tag is one that is not 0.
unsigned int g_checked_tag = 0;

bool tag_valid(PyTypeObject* type) noexcept {
    if (type->tp_version_tag == 0) return false;
    return Py_Version >= 0x030D0000 || PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

bool class_unchanged(PyTypeObject* type) noexcept {
    if (tag_valid(type) && type->tp_version_tag == g_checked_tag) return true;
    if (type->tp_mro != g_mro.get() || type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* found;
    for (const StockMethod& m : g_methods) {
        if (!find(type->tp_dict, m.name, found) || found != m.function.get()) return false;
    }
    // getrandbits comes from the C base type, which is not immutable either.
    if (!find(type->tp_dict, k_getrandbits, found) || found ||
        !find(type->tp_base->tp_dict, k_getrandbits, found) || found != g_getrandbits.get()) {
        return false;
    }
    g_checked_tag = tag_valid(type) ? type->tp_version_tag : 0;
    return true;
}

// No instance attribute shadows a method a draw goes through.
bool shadows_nothing(PyObject* generator) noexcept {
    // The first look may make the instance dict; on 3.11 that allocation can
    // start a garbage collection, whose finalizers are Python code: none
    // may run here.
    const int collecting = PyGC_Disable();
    PyObject* dict = PyObject_GenericGetDict(generator, nullptr);
    if (collecting) PyGC_Enable();
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    Ref owned = Ref::steal(dict);
    return walk(dict, [](PyObject* key, PyObject*) {
        for (PyObject* name : {g_methods[0].name, g_methods[1].name, g_methods[2].name,
                               k_getrandbits.get()}) {
            if (same_name(key, name)) return false;
        }
        return true;
    });
}

// The outcome of a walk over a module dict, kept while that dict provably has
// not changed: the two module walks cost far more than the rest of the
// guards, and module dicts almost never change. From 3.12 a dict watcher
// forgets the outcome at any event of the dict, before the change is made
// (its deallocation too, so a later dict at the same address is walked
// afresh); in 3.11 the dict's version, which every change and every new
// dict takes from one counter, says whether it is the same dict unchanged.
// Without a watcher id (all taken) or on a free-threaded build, where a
// watcher could fire on another thread mid-check, every check walks. The
// generator's own dict is still walked at every check: it holds one entry or
// so, and any stock instance may be the one bound.
#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define VARNEL_WATCH_DICTS 1
#elif PY_VERSION_HEX < 0x030C0000
#define VARNEL_DICT_VERSIONS 1
#endif

struct KeptWalk {
    PyObject* dict = nullptr;   // compared by identity only; null: nothing kept
    bool stock = false;         // what the walk found
    PyObject* found = nullptr;  // the entry it looked for: held by the unchanged dict
#ifdef VARNEL_DICT_VERSIONS
    std::uint64_t version = 0;
#endif
};
KeptWalk g_namespace_walk, g_random_walk;

void forget_walks() noexcept {
    g_namespace_walk.dict = nullptr;
    g_random_walk.dict = nullptr;
}

#ifdef VARNEL_WATCH_DICTS
int g_watcher = -1;

// Any event of a watched dict, deallocation included. Runs no Python code
// and cannot fail.
int forget_walk(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    for (KeptWalk* kept : {&g_namespace_walk, &g_random_walk}) {
        if (kept->dict == dict) kept->dict = nullptr;
    }
    return 0;
}
#endif

// Takes a dict watcher id once per process, if one is free.
void watch_module_dicts() noexcept {
#ifdef VARNEL_WATCH_DICTS
    if (g_watcher >= 0) return;
    g_watcher = PyDict_AddWatcher(forget_walk);
    if (g_watcher < 0) PyErr_Clear();  // every id taken: walk at every check
#endif
}

const KeptWalk* kept_walk(const KeptWalk& kept, PyObject* dict) noexcept {
    if (!kept.dict || kept.dict != dict) return nullptr;
#ifdef VARNEL_DICT_VERSIONS
    if (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag != kept.version) return nullptr;
#endif
    return &kept;
}

const KeptWalk& keep_walk(KeptWalk& kept, PyObject* dict, bool stock, PyObject* found) noexcept {
    kept.dict = nullptr;
    kept.stock = stock;
    kept.found = found;
#if defined(VARNEL_WATCH_DICTS)
    if (g_watcher < 0) return kept;
    if (PyDict_Watch(g_watcher, dict) < 0) {
        PyErr_Clear();
        return kept;
    }
    kept.dict = dict;
#elif defined(VARNEL_DICT_VERSIONS)
    kept.version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    kept.dict = dict;
#endif
    return kept;
}

// This module's global `random`, if the namespace holds only exact str keys.
const KeptWalk& namespace_walk(PyObject* globals) noexcept {
    if (const KeptWalk* kept = kept_walk(g_namespace_walk, globals)) return *kept;
    PyObject* random;
    bool stock = find(globals, k_random, random);
    return keep_walk(g_namespace_walk, globals, stock, random);
}

// The random module's `randint`, if the globals its methods read are stock.
const KeptWalk& random_walk(PyObject* module_dict) noexcept {
    if (const KeptWalk* kept = kept_walk(g_random_walk, module_dict)) return *kept;
    PyObject* randint;
    bool stock = globals_unchanged(module_dict, randint);
    return keep_walk(g_random_walk, module_dict, stock, randint);
}

Choice checked() noexcept {
    PyObject* globals = frame::module_dict();
    if (!globals) return {};
    const KeptWalk& names = namespace_walk(globals);
    PyObject* random = names.found;
    if (!names.stock || !random || random != g_module.get() || !PyModule_CheckExact(random)) {
        return {};
    }
    const KeptWalk& module = random_walk(PyModule_GetDict(random));
    PyObject* bound = module.found;
    if (!module.stock || !bound || !PyMethod_Check(bound) ||
        PyMethod_GET_FUNCTION(bound) != g_methods[0].function.get()) {
        return {};
    }
    Ref generator = Ref::borrow(PyMethod_GET_SELF(bound));
    PyTypeObject* type = Py_TYPE(generator.get());
    if (reinterpret_cast<PyObject*>(type) != g_type.get() || !methods_unchanged() ||
        !class_unchanged(type) || !shadows_nothing(generator.get())) {
        return {};
    }
    return {g_best, std::move(generator)};
}

// Records the names the stock methods read as globals, with their values;
// false when a name is not an exact str.
bool record_globals(PyObject* module_dict) {
    Ref names = own(PyDict_New());
    for (const StockMethod& m : g_methods) {
        Ref code_names = own(PyObject_GetAttr(m.code.get(), k_co_names));
        if (!PyTuple_CheckExact(code_names.get())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code_names.get()); ++i) {
            PyObject* name = PyTuple_GET_ITEM(code_names.get(), i);
            if (!PyUnicode_CheckExact(name)) return false;
            check(PyDict_SetItem(names.get(), name, Py_None));
        }
    }
    // A marker no module global can hold (the empty tuple is shared).
    g_absent.set(own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    Ref name_tuple = own(PyTuple_New(PyDict_GET_SIZE(names.get())));
    Ref values = own(PyTuple_New(PyDict_GET_SIZE(names.get())));
    Py_ssize_t pos = 0, i = 0, present = 0;
    PyObject *name, *ignored;
    while (PyDict_Next(names.get(), &pos, &name, &ignored)) {
        PyObject* value = PyDict_GetItemWithError(module_dict, name);
        if (!value && PyErr_Occurred()) frame::raise_current();
        present += value != nullptr;
        PyTuple_SET_ITEM(name_tuple.get(), i, Ref::borrow(name).release());
        PyTuple_SET_ITEM(values.get(), i, Ref::borrow(value ? value : g_absent.get()).release());
        ++i;
    }
    g_global_names.set(std::move(name_tuple));
    g_global_values.set(std::move(values));
    g_globals_present = present;
    return true;
}

// Records the stock objects; false when the class is not as expected.
bool record_stock(PyObject* random_module) {
    // Any object may stand in sys.modules; only the module itself is served.
    if (!PyModule_CheckExact(random_module)) return false;
    PyObject* module_dict = require(PyModule_GetDict(random_module));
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
        if (!PyFunction_Check(f) || PyFunction_GET_GLOBALS(f) != module_dict) return false;
        Ref function = Ref::borrow(f);
        Ref qualname = own(PyObject_GetAttr(f, k_qualname));
        if (!PyUnicode_Check(qualname.get()) ||
            PyUnicode_CompareWithASCIIString(qualname.get(), kQualnames[i]) != 0) {
            return false;
        }
        g_methods[i].name = names[i];
        g_methods[i].code.set(Ref::borrow(PyFunction_GET_CODE(f)));
        g_methods[i].defaults.set(Ref::borrow(PyFunction_GET_DEFAULTS(f)));
        g_methods[i].function.set(std::move(function));
    }
    PyObject* getrandbits = PyDict_GetItemWithError(base->tp_dict, k_getrandbits);
    if (!getrandbits) {
        if (PyErr_Occurred()) frame::raise_current();
        return false;
    }
    if (!Py_IS_TYPE(getrandbits, &PyMethodDescr_Type)) return false;
    g_getrandbits.set(Ref::borrow(getrandbits));
    g_mro.set(Ref::borrow(t->tp_mro));
    if (!record_globals(module_dict)) return false;
    g_type.set(std::move(type));
    g_module.set(Ref::borrow(random_module));
    g_checked_tag = 0;
    forget_walks();
    PyObject* randint;
    return methods_unchanged() && class_unchanged(t) && globals_unchanged(module_dict, randint);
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
        return TwisterDraws(Ref::borrow(g)).next();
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
    forget_walks();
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
    if (g_best != Source::Interpreter) watch_module_dicts();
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
    // An hour at the most: a huge interval must not overflow the clock's count.
    const double period = (seconds < 3600 ? seconds : 3600) * 1.25;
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
    return again.source != Source::Interpreter && again.generator.get() == generator_.get();
}

}  // namespace varnel::draws
