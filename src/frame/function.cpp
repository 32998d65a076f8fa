#include "module.hpp"

#include <frameobject.h>

namespace frame {
namespace {

bool count_error(const FunctionSpec& spec, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 spec.name, "exactly", static_cast<Py_ssize_t>(spec.nparams),
                 spec.nparams == 1 ? "" : "s", given);
    return false;
}

// Index of the parameter named `key`, or -1; -2 with an exception set.
int param_index(const FunctionSpec& spec, PyObject* key) {
    for (int i = 0; i < spec.nparams; ++i) {
        if (spec.param_names[i] == key) return i;
    }
    for (int i = 0; i < spec.nparams; ++i) {
        int eq = PyUnicode_Compare(spec.param_names[i], key);
        if (eq == -1 && PyErr_Occurred()) return -2;
        if (eq == 0) return i;
    }
    return -1;
}

}  // namespace

bool bind(const FunctionSpec& spec, PyObject* args, PyObject* kw, Ref* out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t n = spec.nparams;
    if (!kw) {
        if (nargs != n) return count_error(spec, nargs);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
        return true;
    }
    if (nargs > n) return count_error(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(args, i));
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < n; ++i) {
        PyObject* value = PyDict_GetItemWithError(kw, spec.param_names[i]);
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
        int index = param_index(spec, key);
        if (index == -2) return false;
        if (index >= 0 && index >= nargs) continue;
        if (index >= 0) {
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

Ref make_function(FunctionSpec& spec, PyCFunctionWithKeywords fn) {
    for (int i = 0; i < spec.nparams; ++i) {
        if (!spec.param_names[i]) {
            spec.param_names[i] = require(PyUnicode_InternFromString(spec.params[i]));
        }
    }
    spec.def.ml_name = spec.name;
    spec.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
    spec.def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    spec.def.ml_doc = nullptr;
    Ref module_name = own(PyUnicode_FromString(this_module.name));
    return own(PyCFunction_NewEx(&spec.def, nullptr, module_name.get()));
}

}  // namespace frame
