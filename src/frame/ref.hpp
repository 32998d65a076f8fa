// Owned references and the one error idiom shared by both modules.
//
// Rules of use
//  * A `Ref` owns exactly one strong reference or nothing. It is move-only and
//    is made only by name: `Ref::steal(p)` adopts a new reference,
//    `Ref::borrow(p)` takes one more. `release()` hands the reference out.
//  * Borrowed references stay plain `PyObject*`; never store one past the call
//    that lent it.
//  * A failing C API call is turned into a C++ `PyErrOccurred` right where it
//    is made: `own(p)` for calls that return a new reference, `require(p)` for
//    borrowed results, `check(rc)` for int results. The exception means "a
//    Python exception is set"; it is caught once, at the `extern "C"` edge,
//    which returns NULL/-1. RAII drops every reference made on the way out.
//  * Process-lifetime objects live in `Global`, which never decrefs at exit
//    (the interpreter may already be gone when static destructors run).
//  * A thread the interpreter ends at exit (a daemon thread that asks for the
//    lock while the program finishes) is unwound by a C++ exception of the
//    C library's own. Every `catch (...)` starts with `exception_from_cpp()`
//    or `rethrow_thread_exit()`, which pass it on, and nothing that may wait
//    for the lock (calls Python code, takes the lock back, checks signals,
//    decrefs) is `noexcept`. While it unwinds the thread has no interpreter:
//    destructors then leave every object alone (leaked, the process is ending).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <type_traits>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace frame {

// Whether this thread has the interpreter now: false while a thread ended
// at exit unwinds.
inline bool attached() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // The current thread state is process-wide here: that of the thread
    // holding the lock, if any. Only threads asking for the lock during
    // finalization are ended.
    PyThreadState* current = _PyThreadState_UncheckedGet();
    if (!current) return false;
    return current == PyGILState_GetThisThreadState() || !_Py_IsFinalizing();
#endif
}

// Inside a `catch (...)`: throws the exception being handled on when it is
// the unwinding that ends the thread (glibc's), and does nothing otherwise.
// That unwinding carries no C++ object, which the null check of the
// undefined-behaviour sanitizer would report on the handler's reference.
#if defined(__GLIBCXX__)
__attribute__((no_sanitize("null")))
#endif
inline void rethrow_thread_exit() {
#if defined(__GLIBCXX__)
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
#endif
}

// Thrown after a C API failure; the Python exception is already set.
struct PyErrOccurred {};

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) {
        // Swap in first, drop the old object last: its destructor may run
        // arbitrary Python code that must see this Ref already updated.
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    // A decref may run a __del__ that waits for the lock: not noexcept.
    ~Ref() noexcept(false) {
        if (p_ && attached()) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

[[noreturn]] inline void raise_current() { throw PyErrOccurred{}; }

// New reference from a C API call, or throw.
inline Ref own(PyObject* p) {
    if (!p) raise_current();
    return Ref::steal(p);
}
// Borrowed reference from a C API call, or throw.
inline PyObject* require(PyObject* p) {
    if (!p) raise_current();
    return p;
}
// Status result (-1 on failure) of a C API call, or throw. The result keeps
// its type: some calls answer a Py_ssize_t, which an int would narrow.
template <typename Status>
inline Status check(Status rc) {
    static_assert(std::is_signed<Status>::value && std::is_integral<Status>::value,
                  "check takes a C API status");
    if (rc < 0) raise_current();
    return rc;
}
// getattr(obj, name) where a missing attribute is no error: an empty Ref
// then. Any other failure throws.
inline Ref attr_or_missing(PyObject* obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
        PyErr_Clear();
    }
    return Ref::steal(value);
}
// Truth value through the interpreter's rules.
inline bool truth(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }

// Holder for an object kept for the life of the process.
class Global {
public:
    PyObject* get() const noexcept { return p_; }
    void set(Ref r) {
        PyObject* old = p_;
        p_ = r.release();
        Py_XDECREF(old);
    }
    void clear() { set(Ref()); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace frame
