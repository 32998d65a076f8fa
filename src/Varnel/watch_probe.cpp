// A test-only module: a dict watcher of its own that calls a Python function
// at each event of the dicts it watches, before the change lands, as a change
// log or a hot-reload hook would. watch(dictionary, callback) watches one more
// dict; the callback, the same for all, gets (event, dictionary, key, value).
// Dict watchers exist from 3.12; before that, watch raises RuntimeError.
// Built only with the CMake option KESTRIN_TEST_HOOKS, never shipped.
#include "../frame/call.hpp"

namespace {

using frame::Ref;

frame::Global g_callback;

#if PY_VERSION_HEX >= 0x030C0000
int g_watcher = -1;

int on_event(PyDict_WatchEvent event, PyObject* dictionary, PyObject* key,
             PyObject* value) noexcept {
    // A dict being freed can no longer be handed to Python code.
    if (event == PyDict_EVENT_DEALLOCATED || !g_callback.get()) return 0;
    Ref callback = Ref::borrow(g_callback.get());
    PyObject* result = PyObject_CallFunction(callback.get(), "iOOO", static_cast<int>(event),
                                             dictionary, key ? key : Py_None,
                                             value ? value : Py_None);
    if (!result) return -1;  // the interpreter reports it as unraisable
    Py_DECREF(result);
    return 0;
}
#endif

Ref watch(PyObject* const* a, frame::Lines& at) {
    at(__LINE__);
    if (!PyDict_Check(a[0])) {
        PyErr_SetString(PyExc_TypeError, "watch() needs a dict");
        frame::raise_current();
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (g_watcher < 0) g_watcher = frame::check(PyDict_AddWatcher(on_event));
    g_callback.set(Ref::borrow(a[1]));
    frame::check(PyDict_Watch(g_watcher, a[0]));
    return frame::own(PyLong_FromLong(g_watcher));
#else
    PyErr_SetString(PyExc_RuntimeError, "no dict watchers before 3.12");
    frame::raise_current();
#endif
}

const frame::FunctionSpec kFunctions[] = {
    {"watch", 1, watch, {"dictionary", "callback"}},
};

void populate(PyObject* m, frame::Lines& at) { frame::bind_functions(m, at); }

}  // namespace

const frame::ModuleSpec frame::this_module = {
    "_watch_probe", "_watch_probe.cpp", nullptr, &populate, frame::table(kFunctions),
};

PyMODINIT_FUNC PyInit__watch_probe(void) { return frame::init_module(); }
