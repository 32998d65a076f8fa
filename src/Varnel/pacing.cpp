#include "pacing.hpp"

#include <atomic>
#include <chrono>

namespace varnel {
namespace {

using frame::Ref;
using Clock = std::chrono::steady_clock;

// sys.getswitchinterval, the built-in (it runs no Python code), taken on
// first use.
frame::Global g_getswitchinterval;

// How long a native loop keeps the lock between two pauses: a quarter more
// than the switch interval, so that a waiting thread's wait runs out between
// two of them (each pause takes the lock back, which counts as a switch and
// starts that wait again).
Clock::rep pause_period() {
    double seconds = 0.005;  // the interpreter's default, when it cannot be read
    if (!g_getswitchinterval.get()) {
        PyObject* fn = PySys_GetObject("getswitchinterval");
        if (fn && PyCFunction_Check(fn)) g_getswitchinterval.set(Ref::borrow(fn));
    }
    if (PyObject* fn = g_getswitchinterval.get()) {
        Ref value = Ref::steal(PyObject_CallNoArgs(fn));
        const double read = value ? PyFloat_AsDouble(value.get()) : -1.0;
        if (read > 0) {
            seconds = read;
        } else {
            PyErr_Clear();
        }
    }
    // An hour at the most: a huge interval must not overflow the clock's count.
    const double period = (seconds < 3600 ? seconds : 3600) * 1.25;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period))
        .count();
}

}  // namespace

void let_other_threads_run_now_and_then() {
    static std::atomic<Clock::rep> last{0}, period{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep every = period.load(std::memory_order_relaxed);
    if (every == 0) {
        every = pause_period();
        period.store(every, std::memory_order_relaxed);
    }
    if (now - last.load(std::memory_order_relaxed) < every) return;
    PyThreadState* self = PyEval_SaveThread();
    PyEval_RestoreThread(self);
    // Read again each time: the interval may be changed at any moment.
    period.store(pause_period(), std::memory_order_relaxed);
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace varnel
