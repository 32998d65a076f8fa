// The Varnel module: its load-time imports and its five functions. Each
// statement's line is what an "init Varnel" traceback entry reports.
#include "betting_model.hpp"
#include "draws.hpp"
#include "host.hpp"
#include "varnel.hpp"

namespace {

using frame::Ref;
using frame::Str;

Str k_time{"time"}, k_datetime{"datetime"}, k_os{"os"}, k_Vavuduruvir{"Vavuduruvir"},
    k_tkinter{"tkinter"}, k_tk{"tk"}, k_messagebox{"messagebox"}, k_imageio_v3{"imageio.v3"},
    k_iio{"iio"}, k_pyautogui{"pyautogui"}, k_json{"json"}, k_pynput_mouse{"pynput.mouse"},
    k_Button{"Button"}, k_Controller{"Controller"}, k_Listener{"Listener"}, k_PIL{"PIL"},
    k_Image{"Image"}, k_ImageTk{"ImageTk"}, k_numpy{"numpy"}, k_np{"np"}, k_re{"re"},
    k_math{"math"}, k_random{"random"}, k_decimal{"decimal"}, k_Decimal{"Decimal"},
    k_collections{"collections"}, k_Counter{"Counter"}, k_threading{"threading"},
    k_simpledialog{"simpledialog"}, k_ceil_to_nearest_13{"ceil_to_nearest_13"},
    k_Varnel_Strategy{"Varnel_Strategy"}, k_Varnel_Simulator{"Varnel_Simulator"},
    k_Varnel_Percentage{"Varnel_Percentage"},
    k_Varnel_Optimal_Base_Unit{"Varnel_Optimal_Base_Unit"}, k_test{"__test__"};

void bind(PyObject* module, PyObject* name, Ref value) {
    frame::check(PyObject_SetAttr(module, name, value.get()));
}

// `import a` / `import a.b as x`
void import_as(PyObject* module, PyObject* dotted, PyObject* as) {
    bind(module, as, frame::import_module(dotted));
}

void populate(PyObject* m, frame::Lines& at) {
    using varnel::host::Daro_Zarar;
    using varnel::host::Rovanta;
    at(__LINE__); varnel::create_tables();

    at(__LINE__); import_as(m, Rovanta, Rovanta);
    at(__LINE__); import_as(m, k_time, k_time);
    at(__LINE__); frame::import_from(m, k_datetime, {k_datetime});
    at(__LINE__); import_as(m, k_os, k_os);
    at(__LINE__); import_as(m, k_Vavuduruvir, k_Vavuduruvir);
    at(__LINE__); import_as(m, k_tkinter, k_tk);
    at(__LINE__); frame::import_from(m, k_tkinter, {k_messagebox});
    at(__LINE__); import_as(m, k_imageio_v3, k_iio);
    at(__LINE__); import_as(m, k_pyautogui, k_pyautogui);
    at(__LINE__); import_as(m, k_json, k_json);
    at(__LINE__); frame::import_from(m, k_pynput_mouse, {k_Button, k_Controller, k_Listener});
    at(__LINE__); frame::import_from(m, k_PIL, {k_Image, k_ImageTk});
    at(__LINE__); import_as(m, k_numpy, k_np);
    at(__LINE__); import_as(m, Daro_Zarar, Daro_Zarar);
    at(__LINE__); import_as(m, k_re, k_re);
    at(__LINE__); import_as(m, k_math, k_math);
    at(__LINE__); import_as(m, k_random, k_random);
    at(__LINE__); varnel::draws::prove(frame::lookup_global(k_random).get());
    at(__LINE__); frame::import_from(m, k_decimal, {k_Decimal});
    at(__LINE__); frame::import_from(m, k_collections, {k_Counter});
    at(__LINE__); import_as(m, k_threading, k_threading);
    at(__LINE__); frame::import_from(m, k_tkinter, {k_simpledialog});

    at(__LINE__); bind(m, k_ceil_to_nearest_13, varnel::make_ceil_to_nearest_13());
    at(__LINE__); bind(m, k_Varnel_Strategy, varnel::make_Varnel_Strategy());
    at(__LINE__); bind(m, k_Varnel_Simulator, varnel::make_Varnel_Simulator());
    at(__LINE__); bind(m, k_Varnel_Percentage, varnel::make_Varnel_Percentage());
    at(__LINE__); bind(m, k_Varnel_Optimal_Base_Unit, varnel::make_Varnel_Optimal_Base_Unit());

    at(__LINE__); bind(m, k_test, frame::own(PyDict_New()));
}

// Order matches varnel::CachedBuiltin.
const char* const kCachedBuiltins[] = {"ValueError", "round", "range", "max", nullptr};

}  // namespace

const frame::ModuleSpec frame::this_module = {
    "Varnel",
    "Varnel.cpp",
    kCachedBuiltins,
    &populate,
};

PyMODINIT_FUNC PyInit_Varnel(void) { return frame::init_module(__LINE__); }
