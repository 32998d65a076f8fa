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
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace frame {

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
    Ref& operator=(Ref&& other) noexcept {
        // Swap in first, drop the old object last: its destructor may run
        // arbitrary Python code that must see this Ref already updated.
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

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
// Status result (-1 on failure) of a C API call, or throw.
inline int check(int rc) {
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
    void set(Ref r) noexcept {
        PyObject* old = p_;
        p_ = r.release();
        Py_XDECREF(old);
    }
    void clear() noexcept { set(Ref()); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace frame
