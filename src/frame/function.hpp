// Exported functions: one table per module, one binding rule, one entry
// point shape, one way of adding a traceback entry. Bodies are plain C++
// that throw PyErrOccurred.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <new>

namespace frame {

constexpr int kMaxParams = 11;
constexpr int kMaxFunctions = 8;

// The line a body is executing, reported in its traceback entry. Bodies mark
// each statement with `at(__LINE__)`: the line of the statement in the C++
// file that holds the body (the module's table of functions says which),
// while the entry names the module's own file (`ModuleSpec::source_file`).
struct Lines {
    int current;
    void operator()(int line) noexcept { current = line; }
};

using Body = Ref (*)(PyObject* const* args, Lines& at);

// One row of a module's table of exported functions: everything a caller
// sees of the function, and its body. The traceback name is the module's
// name, a dot and `name`.
struct FunctionSpec {
    const char* name;                // __name__, and the name in binding errors
    int def_line;                    // line of its definition in the module's source
                                     // text: what binding errors report
    Body body;
    const char* params[kMaxParams];  // in order; the count is how many are given

    constexpr int nparams() const noexcept {
        int n = 0;
        while (n < kMaxParams && params[n]) ++n;
        return n;
    }
};

// A module's table: the rows, in the order they are bound at load.
struct FunctionTable {
    const FunctionSpec* rows;
    int size;
};

template <std::size_t N>
constexpr FunctionTable table(const FunctionSpec (&rows)[N]) {
    static_assert(N <= kMaxFunctions, "raise kMaxFunctions");
    return {rows, static_cast<int>(N)};
}

// Makes every function of this module's table (interning the parameter
// names once) and binds each as a module attribute under its name: built-in
// function objects with no self, no docstring and __module__ set to the
// module's name. `at` names each function's def_line while it is made.
void bind_functions(PyObject* module, Lines& at);

// Whether `fn` is the function object this module made for `body`.
bool is_own_function(PyObject* fn, Body body) noexcept;

// Runs `body` with arguments already bound, as a call of its function would
// run it but without building the call: what escapes carries the function's
// traceback entry, as it would from the call, and is passed on.
Ref run_inline(Body body, PyObject* const* args);

// Adds one traceback entry "<file>, line <line>, in <funcname>" to the
// exception being raised, for this module's source file.
void add_traceback(const char* funcname, int line);
// The same, naming the function whose body is `body`: for work done in its
// stead that fails as a call of it would.
void add_traceback_of(Body body, int line);

// Takes the exception being raised out of the error indicator (normalized,
// with its traceback), and puts one back unchanged.
Ref take_exception();
void restore_exception(Ref exc);

// Translates what escaped a body into a set Python exception; passes on
// the unwinding that ends the thread (see ref.hpp).
void exception_from_cpp();

}  // namespace frame
