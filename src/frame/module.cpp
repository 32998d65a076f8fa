/*
 * Loads one extension module in two phases and serves its global lookups, prints and imports
 * afterwards. The definition that `init_module` returns leads the interpreter to `create`, which
 * makes or reuses the module object, and then to `exec`, which records that object, its dict and
 * the builtins in process-wide holders before it runs `populate`. `lookup_global`, `print` and
 * `import_module` read those holders, so they depend on that order. Constants put themselves on a
 * linked list when constructed and get their Python objects from `create_all`, which both load
 * steps call first.
 */
#include "module.hpp"

#include <cstdio>
#include <cstring>

namespace frame {
namespace {

// Process-wide state of this module; written only while loading (and the
// print cache on first use).
int64_t g_interpreter_id = -1;
// Doubles as the "already loaded" flag: `create` and `exec` both test it, and a failed `exec`
// clears it.
Global g_module;
// Its namespace: a module's dict is never replaced (`__dict__` is read-only).
Global g_module_dict;
Global g_builtins;
constexpr int kMaxCachedBuiltins = 8;
Global g_cached[kMaxCachedBuiltins];
Global g_print;
// Head of the list of constants. A null initializer is in place before any constructor runs, so
// constants in any source file can link themselves in any order.
Constant* g_constants = nullptr;
// Line of the module's PyInit function: what the frame's own load steps
// report, since their lines in this file mean nothing in the module's source.
int g_init_line = 1;

Str k_builtins_attr{"__builtins__"};
Str k_print{"print"};
Str k_name{"name"};
Str k_loader{"loader"}, k_origin{"origin"}, k_parent{"parent"},
    k_search{"submodule_search_locations"};
Str k_dunder_loader{"__loader__"}, k_dunder_file{"__file__"}, k_dunder_package{"__package__"},
    k_dunder_path{"__path__"};
Str k_dot{"."};
Str k_test{"__test__"};
Str k_version_attr{"__version__"};

// The package version from pyproject.toml, passed in by the build.
Str k_version{FRAME_MODULE_VERSION};

[[noreturn]] void raise_name_error(PyObject* name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_current();
}

// Copies spec.<attr> into the module dict; a missing attribute is skipped.
void copy_spec_attr(PyObject* spec, PyObject* dict, PyObject* attr, PyObject* key, bool skip_none) {
    // `skip_none` serves `submodule_search_locations`, which is None for a plain module: setting
    // `__path__` from it would make the module look like a package.
    Ref value = attr_or_missing(spec, attr);
    if (!value || (skip_none && value.get() == Py_None)) return;
    check(PyDict_SetItem(dict, key, value.get()));
}

// Returns a new reference, or null with an exception set. The first interpreter to get here claims
// the process, and the claim stays even if the load fails later.
PyObject* create(PyObject* spec, PyModuleDef*) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter_id == -1) {
        if (current == -1) return nullptr;
        g_interpreter_id = current;
    } else if (current != g_interpreter_id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // A repeated import gets the same object again; `exec` then recognises it and does nothing.
    if (g_module.get()) return Ref::borrow(g_module.get()).release();
    try {
        // The `k_...` names used below hold null until this has run.
        Constant::create_all();
        Ref name = own(PyObject_GetAttr(spec, k_name));
        Ref module = own(PyModule_NewObject(name.get()));
        PyObject* dict = require(PyModule_GetDict(module.get()));
        copy_spec_attr(spec, dict, k_loader, k_dunder_loader, false);
        copy_spec_attr(spec, dict, k_origin, k_dunder_file, false);
        copy_spec_attr(spec, dict, k_parent, k_dunder_package, false);
        copy_spec_attr(spec, dict, k_search, k_dunder_path, true);
        return module.release();
    } catch (...) {
        exception_from_cpp();
        return nullptr;
    }
}

#ifdef FRAME_COMPILETIME_VERSION
const char* compiled_version() { return FRAME_COMPILETIME_VERSION; }
#else
const char* compiled_version() {
    // Static because the caller keeps the returned pointer after the call.
    static char text[5];
    PyOS_snprintf(text, sizeof text, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return text;
}
#endif

// Warns when the running interpreter is not the one the module was built for.
int check_version() {
    const char* ct = compiled_version();
    const char* rt = Py_GetVersion();
    size_t n = std::strlen(ct);
    if (n > 4) n = 4;
    // The digit test stops a short version from matching a longer one: built for "3.1", runtime
    // "3.12.0" agrees on three characters, but the next is the digit '2', so they differ. "3.9"
    // against "3.9.1" is followed by a dot and matches.
    bool same = std::strncmp(rt, ct, n) == 0 && (n == 4 || !(rt[n] >= '0' && rt[n] <= '9'));
    if (same) return 0;
    char shown[5] = {0};
    bool dot = false;
    // Keeps major and minor only: "3.12.1" gives "3.12" after four characters, and "3.9.1" stops
    // at its second dot with "3.9". The zero-filled fifth byte ends the string.
    for (int i = 0; i < 4; ++i) {
        char c = rt[i];
        if (c == '.') {
            if (dot) break;
            dot = true;
        } else if (!(c >= '0' && c <= '9')) {
            break;
        }
        shown[i] = c;
    }
    // Gives 0 when the warning is merely issued and -1 when the warning filters turn it into an
    // exception, which makes `exec` fail before it has recorded anything.
    return PyErr_WarnFormat(nullptr, 1,
                            "compiletime version %s of module '%.100s' does not match runtime "
                            "version %s",
                            ct, this_module.name, shown);
}

int exec(PyObject* module) {
    if (g_module.get()) {
        // The object is already populated, so running the steps again would rebind its names.
        if (g_module.get() == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     this_module.name);
        return -1;
    }
    if (check_version() < 0) return -1;

    Lines at{g_init_line};
    try {
        Constant::create_all();
        // Recorded before `populate` runs, so that load-time code can already use `lookup_global`
        // and `import_module`.
        g_module.set(Ref::borrow(module));
        PyObject* dict = require(PyModule_GetDict(module));
        g_module_dict.set(Ref::borrow(dict));
        g_builtins.set(own(PyImport_ImportModule("builtins")));
        check(PyDict_SetItem(dict, k_builtins_attr, g_builtins.get()));

        PyObject* modules = require(PyImport_GetModuleDict());
        Ref key = own(PyUnicode_FromString(this_module.name));
        if (!check(PyDict_Contains(modules, key.get())))
            check(PyDict_SetItem(modules, key.get(), module));

        for (int i = 0; this_module.cached_builtins && this_module.cached_builtins[i]; ++i) {
            // Tested before the slot is written: eight names fit, and a ninth raises instead of
            // writing past `g_cached`.
            if (i == kMaxCachedBuiltins) {
                PyErr_SetString(PyExc_SystemError, "too many cached built-ins");
                raise_current();
            }
            Ref name = own(PyUnicode_InternFromString(this_module.cached_builtins[i]));
            Ref value = attr_or_missing(g_builtins.get(), name.get());
            // A missing built-in fails the load here, not at its first use.
            if (!value) raise_name_error(name.get());
            g_cached[i].set(std::move(value));
        }
        this_module.populate(module, at);
        // `populate` has moved the line to its own statements; the remaining steps belong to the
        // frame again.
        at(g_init_line);
        // Both modules end their load with an empty `__test__` dict, then
        // the version.
        Ref test = own(PyDict_New());
        check(PyDict_SetItem(dict, k_test, test.get()));
        check(PyDict_SetItem(dict, k_version_attr, k_version));
        return 0;
    } catch (...) {
        exception_from_cpp();
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ImportError, "init %s", this_module.name);
    }
    char funcname[64];
    PyOS_snprintf(funcname, sizeof funcname, "init %s", this_module.name);
    // Must come before the clearing below, because the traceback entry takes its globals from
    // `module_dict()`.
    add_traceback(funcname, at.current);
    // Lets a later import start over with a new module object. The constants, builtins and cached
    // built-ins are kept.
    g_module.clear();
    g_module_dict.clear();
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // name, set by init_module
    nullptr,  // no docstring
    0,        // state lives in process-wide variables
    nullptr,  // functions are added by the exec step
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Hands back the definition, not a module; the interpreter runs the slots afterwards, so the line
// and name must be stored first.
PyObject* init_module(int init_line) noexcept {
    g_init_line = init_line;
    g_def.m_name = this_module.name;
    return PyModuleDef_Init(&g_def);
}

PyObject* module_object() noexcept { return g_module.get(); }

PyObject* module_dict() noexcept { return g_module_dict.get(); }

// Borrowed; null if no load has filled that slot.
PyObject* cached_builtin(int index) noexcept { return g_cached[index].get(); }

// Returns a strong reference, so the value survives even if the name is rebound while the caller
// uses it.
Ref lookup_global(PyObject* name) {
    PyObject* globals = module_dict();
    if (!globals) {
        // A function kept from a load that failed after it was bound.
        PyErr_Format(PyExc_ImportError, "module '%s' is not loaded", this_module.name);
        raise_current();
    }
    PyObject* found = PyDict_GetItemWithError(globals, name);
    if (found) return Ref::borrow(found);
    // A null result means either "not there" or "the lookup failed"; only the error indicator
    // tells them apart.
    if (PyErr_Occurred()) raise_current();
    // sys.modules may have held any object under "builtins" at load.
    if (!PyModule_Check(g_builtins.get())) {
        PyObject* value = PyObject_GetAttr(g_builtins.get(), name);
        if (value) return Ref::steal(value);
        // Only a missing attribute becomes a NameError; any other error passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
        raise_name_error(name);
    }
    // Reads the dict directly, so attributes of the module type itself do not count as built-in
    // names.
    found = PyDict_GetItemWithError(require(PyModule_GetDict(g_builtins.get())), name);
    if (!found) {
        if (PyErr_Occurred()) raise_current();
        raise_name_error(name);
    }
    return Ref::borrow(found);
}

void print(PyObject* arg) {
    // Once fetched, the same object is used for good: replacing `builtins.print` later has no
    // effect here.
    if (!g_print.get()) {
        g_print.set(own(PyObject_GetAttr(g_builtins.get(), k_print)));
    }
    own(PyObject_CallOneArg(g_print.get(), arg));
}

Ref import_module(PyObject* dotted) {
    Ref top = own(PyImport_ImportModuleLevelObject(dotted, module_dict(), nullptr, nullptr, 0));
    // `import a.b as x` binds the submodule itself: walk down from the top.
    Ref parts = own(PyUnicode_Split(dotted, k_dot, -1));
    Ref current = std::move(top);
    // Without a from-list the import returns the top package. For "a.b.c" that is `a`, part 0, so
    // the walk starts at part 1 and fetches `b`, then `c`.
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(parts.get()); ++i) {
        current = own(PyObject_GetAttr(current.get(), PyList_GET_ITEM(parts.get(), i)));
    }
    return current;
}

namespace {

// `from <dotted> import names...` (at most kMaxImportNames, null-ended):
// binds each name in `module`.
void import_from(PyObject* module, PyObject* dotted, const char* const* texts) {
    Py_ssize_t n = 0;
    while (n < kMaxImportNames && texts[n]) ++n;
    Ref fromlist = own(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The tuple takes over the new reference, hence `require` and not `own`, whose `Ref` would
        // drop it a second time.
        PyTuple_SET_ITEM(fromlist.get(), i, require(PyUnicode_InternFromString(texts[i])));
    }
    // With a non-empty from-list the import returns the module named by the whole dotted path, so
    // no walk down is needed.
    Ref source = own(
        PyImport_ImportModuleLevelObject(dotted, module_dict(), nullptr, fromlist.get(), 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref value = attr_or_missing(source.get(), name);
        // Names bound in earlier passes stay bound when a later one is missing.
        if (!value) {
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
            raise_current();
        }
        check(PyObject_SetAttr(module, name, value.get()));
    }
}

}  // namespace

void run_import(PyObject* module, const Import& row, Lines& at) {
    at(row.line);
    Ref dotted = own(PyUnicode_InternFromString(row.module));
    if (row.as) {
        Ref as = own(PyUnicode_InternFromString(row.as));
        Ref imported = import_module(dotted.get());
        check(PyObject_SetAttr(module, as.get(), imported.get()));
    } else {
        import_from(module, dotted.get(), row.names);
    }
    // Reached only when the import and its bindings succeeded, since failures throw.
    if (row.then) row.then();
}

// Constructors make no Python object, as they may run before the interpreter is ready. Only the
// pointer is stored, so the text must outlive the constant.
Constant::Constant(const char* text) noexcept : kind_(Kind::Str), text_(text) { link(); }
Constant::Constant(long long value) noexcept : kind_(Kind::Int), int_(value) { link(); }
Constant::Constant(double value, int) noexcept : kind_(Kind::Float), float_(value) { link(); }

// Pushes to the front. Nothing ever unlinks a constant, so each must live as long as the process.
void Constant::link() noexcept {
    next_ = g_constants;
    g_constants = this;
}

void Constant::create_all() {
    for (Constant* c = g_constants; c; c = c->next_) {
        // Makes repeated calls harmless: after a failure part way, the next call creates only what
        // is still absent, and existing objects keep their identity.
        if (c->obj_.get()) continue;
        switch (c->kind_) {
            case Kind::Str: c->obj_.set(own(PyUnicode_InternFromString(c->text_))); break;
            case Kind::Int: c->obj_.set(own(PyLong_FromLongLong(c->int_))); break;
            case Kind::Float: c->obj_.set(own(PyFloat_FromDouble(c->float_))); break;
        }
    }
}

}  // namespace frame
