// The Varnel module: its load-time imports and its table of functions.
#include "betting_model.hpp"
#include "draws.hpp"
#include "host.hpp"
#include "varnel.hpp"

namespace {

// Proves the native draws on the `random` just imported.
void prove_draws() { varnel::draws::prove(frame::lookup_global(varnel::k_random).get()); }

// What the module imports at load, in order. `line` is the statement's line
// in the module's source text: what an "init Varnel" entry reports when it
// fails.
const frame::Import kImports[] = {
    // line module       as              from ... import                      then
    {1,  "Rovanta",       "Rovanta",      {},                                  nullptr},
    {2,  "time",          "time",         {},                                  nullptr},
    {3,  "datetime",      nullptr,        {"datetime"},                        nullptr},
    {4,  "os",            "os",           {},                                  nullptr},
    {5,  "Vavuduruvir",   "Vavuduruvir",  {},                                  nullptr},
    {6,  "tkinter",       "tk",           {},                                  nullptr},
    {7,  "tkinter",       nullptr,        {"messagebox"},                      nullptr},
    {8,  "imageio.v3",    "iio",          {},                                  nullptr},
    {9,  "pyautogui",     "pyautogui",    {},                                  nullptr},
    {10, "json",          "json",         {},                                  nullptr},
    {11, "pynput.mouse",  nullptr,        {"Button", "Controller", "Listener"}, nullptr},
    {12, "PIL",           nullptr,        {"Image", "ImageTk"},                nullptr},
    {13, "numpy",         "np",           {},                                  nullptr},
    {14, "Daro_Zarar",    "Daro_Zarar",   {},                                  nullptr},
    {15, "re",            "re",           {},                                  nullptr},
    {16, "math",          "math",         {},                                  nullptr},
    {17, "random",        "random",       {},                                  &prove_draws},
    {18, "decimal",       nullptr,        {"Decimal"},                         nullptr},
    {19, "collections",   nullptr,        {"Counter"},                         nullptr},
    {20, "threading",     "threading",    {},                                  nullptr},
    {21, "tkinter",       nullptr,        {"simpledialog"},                    nullptr},
};

// The exported functions. `def_line` is where each is defined in the
// module's source text (binding errors report it); a traceback line inside
// a body is the line of the statement in the file named on the right.
const frame::FunctionSpec kFunctions[] = {
    {"ceil_to_nearest_13", 37, varnel::ceil_to_nearest_13,  // simulation.cpp
     {"value", "precision"}},
    {"Varnel_Strategy", 44, varnel::Varnel_Strategy,  // live_play.cpp
     {"casino", "table", "currency", "base_unit", "initial_balance", "goal", "max_loss",
      "number", "to_addr", "version", "liveStats"}},
    {"Varnel_Simulator", 218, varnel::Varnel_Simulator,  // simulation.cpp
     {"base_unit", "initial_balance", "goal", "max_loss"}},
    {"Varnel_Percentage", 269, varnel::Varnel_Percentage,  // simulation.cpp
     {"base_unit", "initial_balance", "goal", "max_loss", "username", "already_checked"}},
    {"Varnel_Optimal_Base_Unit", 293, varnel::Varnel_Optimal_Base_Unit,  // simulation.cpp
     {"casino", "table", "currency", "initial_balance", "goal", "max_loss", "username"}},
};

void populate(PyObject* m, frame::Lines& at) {
    varnel::create_tables(varnel::builtin(varnel::kRound));
    frame::run_imports(m, kImports, at);
    frame::bind_functions(m, at);
}

}  // namespace

namespace varnel {
frame::Str k_time{"time"}, k_math{"math"}, k_random{"random"}, k_datetime{"datetime"};
frame::Int k_zero{0};
}  // namespace varnel

const frame::ModuleSpec frame::this_module = {
    "Varnel", "Varnel.cpp", varnel::kCachedBuiltins, &populate, frame::table(kFunctions),
};

PyMODINIT_FUNC PyInit_Varnel(void) { return frame::init_module(); }
