// The module frame shared by both modules: multi-phase loading with a
// create and an exec step, the one-interpreter rule, the once-only module
// object, the version warning, constants, global lookups and imports.
// After the module's own load-time code the frame binds `__version__`, the
// package version the build passes in (FRAME_MODULE_VERSION).
//
// Each module links its own copy of this frame, so the process-wide state
// below is per module. A module supplies `frame::this_module` and calls
// `frame::init_module()` from its PyInit function.
#pragma once

#include "function.hpp"

#include <cstddef>

namespace frame {

struct ModuleSpec {
    const char* name;         // "Varnel"
    const char* source_file;  // file name shown in traceback entries
    // Built-ins fetched once at load, before `populate` (null-terminated).
    const char* const* cached_builtins;
    // The module's own load-time code; throws PyErrOccurred on failure with
    // `at` naming the failing statement's line.
    void (*populate)(PyObject* module, Lines& at);
    // The exported functions, which `populate` binds with `bind_functions`.
    FunctionTable functions;
};

extern const ModuleSpec this_module;

// PyModuleDef_Init of this module's definition; the PyInit function's body.
// `init_line` (pass __LINE__) is the line that failures of the frame's own
// load steps report in their "init <name>" traceback entry.
PyObject* init_module(int init_line = 1) noexcept;

// The recorded module object and its namespace (borrowed, never null after
// a successful load).
PyObject* module_object() noexcept;
PyObject* module_dict() noexcept;

// A built-in fetched at load, by its index in `cached_builtins`.
PyObject* cached_builtin(int index) noexcept;

// A global name, looked up now in the module namespace and then in builtins;
// NameError "name '%U' is not defined" when in neither.
Ref lookup_global(PyObject* name);

// `print(arg)` through the built-in print, fetched on first use and kept.
void print(PyObject* arg);

// Binds `import <dotted>` / `import <dotted> as x`: returns the innermost
// module (absolute import with the module namespace as globals).
Ref import_module(PyObject* dotted);
// One import statement of a module's load: `import <module> as <as>`, or
// `from <module> import <names>` when `as` is null; then `then()`, if any.
constexpr int kMaxImportNames = 3;
struct Import {
    int line;  // the statement's line in the module's source text
    const char* module;
    const char* as;
    const char* names[kMaxImportNames];
    void (*then)();
};

// Runs the statement, `at` naming its line; run_imports runs them in order.
void run_import(PyObject* module, const Import& row, Lines& at);
template <std::size_t N>
void run_imports(PyObject* module, const Import (&rows)[N], Lines& at) {
    for (const Import& row : rows) run_import(module, row, at);
}

// Constant objects, created once when the module loads (before `populate`).
// Declare them at namespace scope: `static frame::Str k_name{"name"};`.
class Constant {
public:
    explicit Constant(const char* text) noexcept;  // interned str
    explicit Constant(long long value) noexcept;   // int
    explicit Constant(double value, int) noexcept; // float
    PyObject* get() const noexcept { return obj_.get(); }
    operator PyObject*() const noexcept { return obj_.get(); }

    static void create_all();

private:
    enum class Kind { Str, Int, Float } kind_;
    const char* text_ = nullptr;
    long long int_ = 0;
    double float_ = 0.0;
    Global obj_;
    Constant* next_ = nullptr;
    void link() noexcept;
};

struct Str : Constant {
    explicit Str(const char* text) noexcept : Constant(text) {}
};
struct Int : Constant {
    explicit Int(long long value) noexcept : Constant(value) {}
};
struct Float : Constant {
    explicit Float(double value) noexcept : Constant(value, 0) {}
};

}  // namespace frame
