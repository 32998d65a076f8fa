// The guards, at every call: whether `random` in the module's namespace is
// still the stock module on a stock generator, compared with what the load
// recorded (stock.hpp), running no Python code.
#include "draws.hpp"
#include "stock.hpp"
#include "varnel.hpp"

#include <cstdint>

namespace varnel::draws {
namespace {

frame::Str k_randint{"randint"}, k_getrandbits{"getrandbits"};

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

// An extension module runs only on the minor version it was built for.
inline bool tag_valid(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return type->tp_version_tag != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// The class passed the check and has not changed since.
inline bool class_checked(PyTypeObject* type) noexcept {
    return tag_valid(type) && type->tp_version_tag == g_checked_tag;
}

}  // namespace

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

bool class_unchanged(PyTypeObject* type) noexcept {
    if (class_checked(type)) return true;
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

namespace {

// No instance attribute shadows a method a draw goes through. `dict` is set
// to the instance dict looked at.
bool shadows_nothing(PyObject* generator, Ref& dict) noexcept {
    // The first look may make the instance dict; on 3.11 that allocation can
    // start a garbage collection, whose finalizers are Python code: none
    // may run here.
    const int collecting = PyGC_Disable();
    dict = Ref::steal(PyObject_GenericGetDict(generator, nullptr));
    if (collecting) PyGC_Enable();
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    return walk(dict.get(), [](PyObject* key, PyObject*) {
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

}  // namespace

namespace {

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

// The last "stock" of the whole guard, kept while nothing it read can have
// changed, by the same proof as a kept walk: the version tags of the
// namespace, of random's dict and of the instance dict (changed as any
// change lands), the class's tag; the method code and defaults, the
// generator's and random's types (which `__class__` assignment changes
// without touching a dict) are compared at every call. Strong references to
// the dicts and the generator keep their identities meaning the same
// objects. A verdict is replaced only when that drops no last reference,
// which could run a finalizer here; drop_lone_verdict() drops such a one
// where Python code may run.
struct KeptVerdict {
    frame::Global globals, random_dict, generator, instance_dict;
    std::uint64_t globals_tag = 0, random_tag = 0, instance_tag = 0;
};
KeptVerdict g_verdict;

bool last_reference(const frame::Global& held) noexcept {
    return held.get() && Py_REFCNT(held.get()) == 1;
}

#ifdef VARNEL_KEEP_WALKS
// The instance dict of a generator known to have one (the verdict holds the
// generator, which keeps it, so no look of the garbage collector clears it):
// read without making one, so no allocation can start a collection.
PyObject* instance_dict_of(PyObject* generator) noexcept {
    PyObject** slot = _PyObject_GetDictPtr(generator);
    return slot ? *slot : nullptr;
}

void keep_verdict(PyObject* globals, PyObject* random_dict, PyObject* generator,
                  PyObject* instance_dict) noexcept {
    KeptVerdict& v = g_verdict;
    if (last_reference(v.generator) || last_reference(v.instance_dict)) return;
    if (v.globals.get() != globals) v.globals.set(Ref::borrow(globals));
    if (v.random_dict.get() != random_dict) v.random_dict.set(Ref::borrow(random_dict));
    if (v.generator.get() != generator) v.generator.set(Ref::borrow(generator));
    if (v.instance_dict.get() != instance_dict) v.instance_dict.set(Ref::borrow(instance_dict));
    v.globals_tag = version_tag(globals);
    v.random_tag = version_tag(random_dict);
    v.instance_tag = version_tag(instance_dict);
}

bool verdict_holds(PyObject* globals) noexcept {
    const KeptVerdict& v = g_verdict;
    PyObject* generator = v.generator.get();
    if (!generator || globals != v.globals.get() || version_tag(globals) != v.globals_tag ||
        version_tag(v.random_dict.get()) != v.random_tag ||
        !PyModule_CheckExact(g_module.get()) ||
        reinterpret_cast<PyObject*>(Py_TYPE(generator)) != g_type.get() ||
        !methods_unchanged() || !class_checked(Py_TYPE(generator))) {
        return false;
    }
    PyObject* dict = instance_dict_of(generator);
    return dict == v.instance_dict.get() && version_tag(dict) == v.instance_tag;
}
#endif

Choice checked() noexcept {
    PyObject* globals = frame::module_dict();
    if (!globals) return {};
#ifdef VARNEL_KEEP_WALKS
    if (verdict_holds(globals)) return {g_best, Ref::borrow(g_verdict.generator.get())};
#endif
    if (!namespace_walk(globals)) return {};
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
    Ref instance_dict;
    if (reinterpret_cast<PyObject*>(type) != g_type.get() || !methods_unchanged() ||
        !class_unchanged(type) || !shadows_nothing(generator.get(), instance_dict)) {
        return {};
    }
#ifdef VARNEL_KEEP_WALKS
    keep_verdict(globals, module_dict, generator.get(), instance_dict.get());
#endif
    return {g_best, std::move(generator)};
}

}  // namespace

// At load; the dicts dropped are module namespaces their modules still hold,
// and the generator the one the module held.
void forget_verdicts() {
    g_checked_tag = 0;
    g_namespace_walk.dict.clear();
    g_random_walk.dict.clear();
    g_verdict.generator.clear();
    g_verdict.instance_dict.clear();
}

void drop_lone_verdict() {
    if (last_reference(g_verdict.generator) || last_reference(g_verdict.instance_dict)) {
        g_verdict.generator.clear();
        g_verdict.instance_dict.clear();
    }
}

Choice choose() noexcept {
    if (g_best == Source::Interpreter) return {};
    return checked();
}

}  // namespace varnel::draws
