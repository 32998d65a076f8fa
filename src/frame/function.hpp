// Exported functions: one binding rule, one entry point shape, one way of
// adding a traceback entry. Bodies are plain C++ that throw PyErrOccurred.
#pragma once

#include "ref.hpp"

#include <new>

namespace frame {

constexpr int kMaxParams = 11;

// The source line a body is executing, reported in its traceback entry.
// Bodies mark each statement with `at(__LINE__)`.
struct Lines {
    int current;
    void operator()(int line) noexcept { current = line; }
};

struct FunctionSpec {
    const char* name;        // __name__, and the name in binding errors
    const char* trace_name;  // function name of the traceback entry
    int first_line;          // line reported for binding errors
    int nparams;
    const char* params[kMaxParams];
    PyObject* param_names[kMaxParams];  // interned when the module loads
    PyMethodDef def;
};

using Body = Ref (*)(PyObject* const* args, Lines& at);

// Adds one traceback entry "<file>, line <line>, in <funcname>" to the
// exception being raised, for this module's source file.
void add_traceback(const char* funcname, int line);

// Binds `args`/`kw` to `out` by the modules' binding rule; false with
// TypeError set on failure. Each value is held by a strong reference for the
// whole call: code the body calls may clear the caller's keyword dict.
bool bind(const FunctionSpec& spec, PyObject* args, PyObject* kw, Ref* out);

// Takes the exception being raised out of the error indicator (normalized,
// with its traceback), and puts one back unchanged.
Ref take_exception();
void restore_exception(Ref exc);

// Translates what escaped a body into a set Python exception; passes on
// the unwinding that ends the thread (see ref.hpp).
void exception_from_cpp();

// Not noexcept: the unwinding that ends the thread goes through it.
template <FunctionSpec& S, Body B>
PyObject* entry(PyObject*, PyObject* args, PyObject* kw) {
    Ref held[kMaxParams];
    if (!bind(S, args, kw, held)) {
        add_traceback(S.trace_name, S.first_line);
        return nullptr;
    }
    PyObject* bound[kMaxParams];
    for (int i = 0; i < S.nparams; ++i) bound[i] = held[i].get();
    Lines at{S.first_line};
    try {
        return B(bound, at).release();
    } catch (...) {
        exception_from_cpp();
    }
    add_traceback(S.trace_name, at.current);
    return nullptr;
}

// Runs body B with arguments already bound, as a call of its function would
// run it but without building the call: what escapes carries the function's
// traceback entry, as it would from the call, and is passed on.
template <FunctionSpec& S, Body B>
Ref run_inline(PyObject* const* args) {
    Lines at{S.first_line};
    try {
        return B(args, at);
    } catch (...) {
        exception_from_cpp();
    }
    add_traceback(S.trace_name, at.current);
    raise_current();
}

Ref make_function(FunctionSpec& spec, PyCFunctionWithKeywords fn);

// Interns the parameter names and makes the built-in function object: no
// self, no docstring, __module__ set to this module's name.
template <FunctionSpec& S, Body B>
Ref make_function() {
    return make_function(S, &entry<S, B>);
}

}  // namespace frame
