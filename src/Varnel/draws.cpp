#include "draws.hpp"

#include "betting_model.hpp"
#include "varnel.hpp"

#include <opcode.h>

#include <atomic>
#include <chrono>
#include <cstring>

namespace varnel::draws {
namespace {

using frame::check;
using frame::own;
using frame::require;

frame::Str k_Random{"Random"}, k_randint{"randint"},
    k_randrange{"randrange"}, k_randbelow{"_randbelow"}, k_getrandbits{"getrandbits"},
    k_getstate{"getstate"}, k_environ{"environ"}, k_get{"get"},
    k_test_env{"VARNEL_TEST_DRAWS"}, k_qualname{"__qualname__"},
    k_co_names{"co_names"}, k_co_code{"co_code"};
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

// The module globals the stock methods read, each with the stock object it
// must be; a built-in name holds g_absent: it must not be a module global,
// so that the built-in is the one read.
frame::Global g_global_names, g_global_values, g_absent;

Py_ssize_t g_globals_present = 0;

// Whether every global the stock methods read is the stock one.
bool globals_stock(PyObject* module_dict) noexcept {
    PyObject* names = g_global_names.get();
    PyObject* values = g_global_values.get();
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    Py_ssize_t matched = 0;
    bool same = walk(module_dict, [&](PyObject* key, PyObject* value) {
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
// guards, and module dicts almost never change. The proof is the dict's
// version tag (a struct field, deprecated from 3.12 but still kept by 3.12
// and 3.13): every change gives it a new value, taken from one counter that
// new dicts take theirs from too, and it is set as the change lands. A walk
// made while a change is in flight (from a dict watcher, which runs before
// the change) is thus kept under a tag that the change then replaces. The
// dict is held, so that its identity means the same dict; no value found
// in it is kept: a kept "stock" means the dict held only exact str keys, so
// looking a name up in it again runs no Python code. Without the tag (3.14
// on) or on a free-threaded build, where another thread may change the dict
// during a walk, every check walks.
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define VARNEL_KEEP_WALKS 1

std::uint64_t version_tag(PyObject* dict) noexcept {
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if defined(_MSC_VER)
#pragma warning(pop)
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}
#endif

struct KeptWalk {
    frame::Global dict;  // the dict walked; null: nothing kept
    std::uint64_t version = 0;
    bool stock = false;  // what the walk found
};
KeptWalk g_namespace_walk, g_random_walk;

// At load; the dicts dropped are module namespaces their modules still hold.
void forget_walks() {
    g_namespace_walk.dict.clear();
    g_random_walk.dict.clear();
}

// The kept outcome for `dict`, or null when `walk()` must be called again.
const KeptWalk* kept_walk(const KeptWalk& kept, PyObject* dict) noexcept {
#ifdef VARNEL_KEEP_WALKS
    if (kept.dict.get() == dict && version_tag(dict) == kept.version) return &kept;
#else
    (void)kept;
    (void)dict;
#endif
    return nullptr;
}

bool keep_walk(KeptWalk& kept, PyObject* dict, bool stock) noexcept {
#ifdef VARNEL_KEEP_WALKS
    // The first walk since the load: the dict is the same at every later one,
    // so nothing is ever dropped here.
    if (kept.dict.get() != dict) kept.dict.set(Ref::borrow(dict));
    kept.version = version_tag(dict);
    kept.stock = stock;
#else
    (void)kept;
    (void)dict;
#endif
    return stock;
}

// `name` in a dict that a walk found to hold only exact str keys: a lookup
// then compares strs only, and runs no Python code.
PyObject* entry(PyObject* dict, PyObject* name) noexcept {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (!found && PyErr_Occurred()) PyErr_Clear();  // cannot fail on such a dict
    return found;
}

// Whether this module's namespace holds only exact str keys.
bool namespace_walk(PyObject* globals) noexcept {
    if (const KeptWalk* kept = kept_walk(g_namespace_walk, globals)) return kept->stock;
    return keep_walk(g_namespace_walk, globals,
                     walk(globals, [](PyObject*, PyObject*) { return true; }));
}

// Whether the globals the stock methods read are stock.
bool random_walk(PyObject* module_dict) noexcept {
    if (const KeptWalk* kept = kept_walk(g_random_walk, module_dict)) return kept->stock;
    return keep_walk(g_random_walk, module_dict, globals_stock(module_dict));
}

Choice checked() noexcept {
    PyObject* globals = frame::module_dict();
    if (!globals || !namespace_walk(globals)) return {};
    PyObject* random = entry(globals, k_random);
    if (!random || random != g_module.get() || !PyModule_CheckExact(random)) return {};
    PyObject* module_dict = PyModule_GetDict(random);
    if (!random_walk(module_dict)) return {};
    PyObject* bound = entry(module_dict, k_randint);
    if (!bound || !PyMethod_Check(bound) ||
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

// The names `code` reads as globals, added to the dict `names`; false when
// its code or names are not as the interpreter makes them.
bool add_global_reads(PyObject* code, PyObject* names) {
    Ref bytes = own(PyObject_GetAttr(code, k_co_code));
    Ref code_names = own(PyObject_GetAttr(code, k_co_names));
    if (!PyBytes_CheckExact(bytes.get()) || !PyTuple_CheckExact(code_names.get())) return false;
    const auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get()));
    const Py_ssize_t size = PyBytes_GET_SIZE(bytes.get());
    // Two bytes an instruction, opcode then argument; the argument of
    // LOAD_GLOBAL is the name's index shifted left by one.
    unsigned long argument = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
        argument = (argument << 8) | units[i + 1];
        if (units[i] == EXTENDED_ARG) continue;
        if (units[i] == LOAD_GLOBAL) {
            const Py_ssize_t index = static_cast<Py_ssize_t>(argument >> 1);
            if (index >= PyTuple_GET_SIZE(code_names.get())) return false;
            PyObject* name = PyTuple_GET_ITEM(code_names.get(), index);
            if (!PyUnicode_CheckExact(name)) return false;
            check(PyDict_SetItem(names, name, Py_None));
        }
        argument = 0;
    }
    return true;
}

// `function` of the built-in module `module` (by its C definition's name,
// which no Python code can change), or an empty Ref when what the import
// gives is not that.
Ref stock_builtin(const char* module, const char* function) {
    Ref imported = own(PyImport_ImportModule(module));
    Ref name = own(PyUnicode_FromString(function));
    Ref found = frame::attr_or_missing(imported.get(), name.get());
    if (!found || !PyCFunction_CheckExact(found.get())) return Ref();
    auto* c_function = reinterpret_cast<PyCFunctionObject*>(found.get());
    PyObject* owner = c_function->m_self;
    if (!owner || !PyModule_Check(owner) || std::strcmp(c_function->m_ml->ml_name, function) != 0) {
        return Ref();
    }
    PyModuleDef* definition = PyModule_GetDef(owner);
    if (!definition || !definition->m_name || std::strcmp(definition->m_name, module) != 0) {
        PyErr_Clear();
        return Ref();
    }
    return found;
}

// The stock object of a global the stock methods read: g_absent for a
// built-in name; empty for a name no stock method reads.
Ref stock_global(PyObject* name) {
    if (PyUnicode_CompareWithASCIIString(name, "_index") == 0) {
        return stock_builtin("_operator", "index");
    }
    if (PyUnicode_CompareWithASCIIString(name, "_warn") == 0) {
        return stock_builtin("_warnings", "warn");
    }
    if (PyUnicode_CompareWithASCIIString(name, "_ONE") == 0) return own(PyLong_FromLong(1));
    for (const char* builtin : {"TypeError", "ValueError", "DeprecationWarning", "int"}) {
        if (PyUnicode_CompareWithASCIIString(name, builtin) == 0) {
            return Ref::borrow(g_absent.get());
        }
    }
    return Ref();
}

// Records the globals the stock methods read, with the stock object each
// must be; false when one is not known.
bool record_globals() {
    Ref names = own(PyDict_New());
    for (const StockMethod& m : g_methods) {
        if (!add_global_reads(m.code.get(), names.get())) return false;
    }
    // A marker no module global can hold (the empty tuple is shared).
    g_absent.set(own(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    Ref name_tuple = own(PyTuple_New(PyDict_GET_SIZE(names.get())));
    Ref values = own(PyTuple_New(PyDict_GET_SIZE(names.get())));
    Py_ssize_t pos = 0, i = 0, present = 0;
    PyObject *name, *ignored;
    while (PyDict_Next(names.get(), &pos, &name, &ignored)) {
        Ref value = stock_global(name);
        if (!value) return false;
        present += value.get() != g_absent.get();
        PyTuple_SET_ITEM(name_tuple.get(), i, Ref::borrow(name).release());
        PyTuple_SET_ITEM(values.get(), i, value.release());
        ++i;
    }
    g_global_names.set(std::move(name_tuple));
    g_global_values.set(std::move(values));
    g_globals_present = present;
    return true;
}

// Whether `f` has the stock defaults: randrange's (None, 1) when `randrange`,
// none otherwise; and no closure or keyword defaults, which no stock method
// has.
bool stock_defaults(PyObject* f, bool randrange) {
    if (PyFunction_GET_CLOSURE(f) || PyFunction_GET_KW_DEFAULTS(f)) return false;
    PyObject* defaults = PyFunction_GET_DEFAULTS(f);
    if (!randrange) return defaults == nullptr;
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 2) return false;
    PyObject* step = PyTuple_GET_ITEM(defaults, 1);
    int overflow = 0;
    return PyTuple_GET_ITEM(defaults, 0) == Py_None && PyLong_CheckExact(step) &&
           PyLong_AsLongAndOverflow(step, &overflow) == 1 && !overflow;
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
            PyUnicode_CompareWithASCIIString(qualname.get(), kQualnames[i]) != 0 ||
            !stock_defaults(f, i == 1)) {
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
    if (!record_globals()) return false;
    g_type.set(std::move(type));
    g_module.set(Ref::borrow(random_module));
    g_checked_tag = 0;
    forget_walks();
    // The module's globals are checked at each call, against the stock
    // objects rather than what was found here.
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
