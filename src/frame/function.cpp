#include "module.hpp"

#include <frameobject.h>

namespace frame {
namespace {

// What the frame makes of each row of the module's table when it loads.
struct Made {
    PyObject* param_names[kMaxParams] = {};  // interned once, kept for the process
    char trace_name[128] = {};               // "<module>.<name>"
    PyMethodDef def = {};
    Py_ssize_t nparams = 0;
    Global object;                           // the function object last made
};
Made g_made[kMaxFunctions];

const FunctionSpec& row(int index) noexcept { return this_module.functions.rows[index]; }

bool count_error(const FunctionSpec& spec, Py_ssize_t given) {
    const int n = spec.nparams();
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, "exactly", static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", given);
    return false;
}

// Index of the parameter named `key`, or -1; -2 with an exception set.
int param_index(int n, PyObject* const* names, PyObject* key) {
    for (int i = 0; i < n; ++i) {
        if (names[i] == key) return i;
    }
    for (int i = 0; i < n; ++i) {
        int eq = PyUnicode_Compare(names[i], key);
        if (eq == -1 && PyErr_Occurred()) return -2;
        if (eq == 0) return i;
    }
    return -1;
}
// Binds `args`/`kw` to `out` by the modules' binding rule; false with
// TypeError set on failure. Each value is held by a strong reference for the
// whole call: code the body calls may clear the caller's keyword dict.
bool bind(int index, PyObject* args, PyObject* kw, Ref* out) {
    const FunctionSpec& spec = row(index);
    PyObject* const* names = g_made[index].param_names;
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t n = spec.nparams();
    if (!kw) {
        if (nargs != n) return count_error(spec, nargs);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
        return true;
    }
    if (nargs > n) return count_error(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        PyObject* value = PyDict_GetItemWithError(kw, names[i]);
        if (!value) {
            if (PyErr_Occurred()) return false;
            return count_error(spec, i);
        }
        // Taken at once: a key's own __eq__ may run code that edits the dict.
        out[i] = Ref::borrow(value);
        ++used;
    }
    if (used == PyDict_GET_SIZE(kw)) return true;

    // Some keywords were not used: report the first unusable one.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kw, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            return false;
        }
        int at = param_index(static_cast<int>(n), names, key);
        if (at == -2) return false;
        if (at >= 0 && at >= nargs) continue;
        if (at >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         spec.name, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         spec.name, key);
        }
        return false;
    }
    return true;
}

}  // namespace

Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    if (!value) return;
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

void add_traceback(const char* funcname, int line) {
    // Keep the exception being raised aside while the entry is built.
    Ref exc = take_exception();
    PyCodeObject* code = PyCode_NewEmpty(this_module.source_file, funcname, line);
    PyObject* globals = module_dict();
    Ref fresh;
    if (!globals) {
        fresh = Ref::steal(PyDict_New());
        globals = fresh.get();
    }
    PyFrameObject* frame = nullptr;
    if (code && globals) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();
    restore_exception(std::move(exc));
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

void exception_from_cpp() {
    rethrow_thread_exit();
    try {
        throw;
    } catch (const PyErrOccurred&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

namespace {

// Runs the body of row `index` on bound arguments; on failure adds the
// function's traceback entry. Not noexcept: the unwinding that ends the
// thread goes through it.
PyObject* run(int index, PyObject* const* bound) {
    const FunctionSpec& spec = row(index);
    Lines at{spec.def_line};
    try {
        return spec.body(bound, at).release();
    } catch (...) {
        exception_from_cpp();
    }
    add_traceback(g_made[index].trace_name, at.current);
    return nullptr;
}

// A call with keywords, or with a count of positional arguments that may be
// wrong: bound by the rule, each value held for the whole call.
PyObject* call_with_binding(int index, PyObject* args, PyObject* kw) {
    Ref held[kMaxParams];
    if (!bind(index, args, kw, held)) {
        add_traceback(g_made[index].trace_name, row(index).def_line);
        return nullptr;
    }
    PyObject* bound[kMaxParams];
    for (int i = 0; i < kMaxParams; ++i) bound[i] = held[i].get();
    return run(index, bound);
}

// The body of every exported function's C entry point.
PyObject* call(int index, PyObject* args, PyObject* kw) {
    if (kw || PyTuple_GET_SIZE(args) != g_made[index].nparams) {
        return call_with_binding(index, args, kw);
    }
    // Positional only, the usual call: the caller's tuple holds every value
    // for the whole call, and nothing can change a tuple.
    return run(index, reinterpret_cast<PyTupleObject*>(args)->ob_item);
}

// One C entry point per row: a built-in function has no other way to know
// which row it is.
template <int I>
PyObject* entry(PyObject*, PyObject* args, PyObject* kw) {
    return call(I, args, kw);
}
const PyCFunctionWithKeywords kEntries[kMaxFunctions] = {
    entry<0>, entry<1>, entry<2>, entry<3>, entry<4>, entry<5>, entry<6>, entry<7>};

int index_of(Body body) noexcept {
    for (int i = 0; i < this_module.functions.size; ++i) {
        if (row(i).body == body) return i;
    }
    return -1;
}

}  // namespace

void bind_functions(PyObject* module, Lines& at) {
    Ref module_name = own(PyUnicode_FromString(this_module.name));
    for (int index = 0; index < this_module.functions.size; ++index) {
        const FunctionSpec& spec = row(index);
        Made& made = g_made[index];
        at(spec.def_line);
        for (int i = 0; i < spec.nparams(); ++i) {
            if (!made.param_names[i]) {
                made.param_names[i] = require(PyUnicode_InternFromString(spec.params[i]));
            }
        }
        made.nparams = spec.nparams();
        PyOS_snprintf(made.trace_name, sizeof made.trace_name, "%s.%s", this_module.name,
                      spec.name);
        made.def.ml_name = spec.name;
        made.def.ml_meth =
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(kEntries[index]));
        made.def.ml_flags = METH_VARARGS | METH_KEYWORDS;
        made.def.ml_doc = nullptr;
        Ref fn = own(PyCFunction_NewEx(&made.def, nullptr, module_name.get()));
        made.object.set(Ref::borrow(fn.get()));
        Ref name = own(PyUnicode_InternFromString(spec.name));
        check(PyObject_SetAttr(module, name.get(), fn.get()));
    }
}

bool is_own_function(PyObject* fn, Body body) noexcept {
    const int index = index_of(body);
    return index >= 0 && fn == g_made[index].object.get();
}

void add_traceback_of(Body body, int line) {
    add_traceback(g_made[index_of(body)].trace_name, line);
}

Ref run_inline(Body body, PyObject* const* args) {
    const int index = index_of(body);
    Lines at{row(index).def_line};
    try {
        return body(args, at);
    } catch (...) {
        exception_from_cpp();
    }
    add_traceback(g_made[index].trace_name, at.current);
    raise_current();
}

}  // namespace frame
