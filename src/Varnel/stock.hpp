// What the load recorded of the stock random module, and what the proof
// (proof.cpp) and the guards (guards.cpp) share: the proof writes the
// record once per load, the guards compare against it at every call.
#pragma once

#include "draws.hpp"

namespace varnel::draws {

// A draw goes randint -> randrange -> _randbelow -> getrandbits; the first
// three are Python functions of the class (compared with their code and
// defaults, which can be reassigned), the last a method of the C base type.
struct StockMethod {
    PyObject* name;
    frame::Global function, code, defaults;
};
extern frame::Global g_module, g_type, g_mro, g_getrandbits;
extern StockMethod g_methods[3];

// The module globals the stock methods read, each with the stock object it
// must be; a built-in name holds g_absent: it must not be a module global,
// so that the built-in is the one read. g_globals_present counts the names
// that are not built-in ones.
extern frame::Global g_global_names, g_global_values, g_absent;
extern Py_ssize_t g_globals_present;

// The best source proven at load (Interpreter: none).
extern Source g_best;

// The guards' checks that the proof also makes of the class it records.
bool methods_unchanged() noexcept;
bool class_unchanged(PyTypeObject* type) noexcept;

// Drops every verdict the guards keep across calls (at load, when the
// record is made again).
void forget_verdicts();

}  // namespace varnel::draws
