// The proof at load: which draw sources this interpreter allows, the
// generator's layout and draws compared with its own answers on private
// generators, and the record of the stock objects (stock.hpp) the guards
// compare against at every call.
#include "draws.hpp"

#include "betting_model.hpp"
#include "stock.hpp"
#include "varnel.hpp"

#include <opcode.h>

#include <cstring>

namespace varnel::draws {

frame::Global g_module, g_type, g_mro, g_getrandbits;
StockMethod g_methods[3] = {{nullptr, {}, {}, {}}, {nullptr, {}, {}, {}}, {nullptr, {}, {}, {}}};
frame::Global g_global_names, g_global_values, g_absent;
Py_ssize_t g_globals_present = 0;
Source g_best = Source::Interpreter;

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
frame::Int k_word_bits{32}, k_seed{20240917};

constexpr int kProofDraws = 1500;  // more than the 624 words: crosses a refill

PyTypeObject* as_type(PyObject* t) noexcept { return reinterpret_cast<PyTypeObject*>(t); }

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
    forget_verdicts();
    // The module's globals are checked at each call, against the stock
    // objects rather than what was found here.
    return methods_unchanged() && class_unchanged(t);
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
    return draws_agree(mine.get(), theirs.get(), [](PyObject* g) {
        return BitsDraws(Ref::borrow(g)).next();
    });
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
    forget_verdicts();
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

}  // namespace varnel::draws
