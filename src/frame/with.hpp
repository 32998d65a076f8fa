// The interpreter's handling of exceptions in flight and of the `with`
// statement, for bodies that stand for Python code which uses them: the
// exception shown as being handled while an `except` block or an __exit__
// runs, raising one again unchanged, and `with` itself.
#pragma once

#include "call.hpp"

namespace frame {

// Raises `exc` again, unchanged.
[[noreturn]] void reraise(Ref exc);

// The exception that escaped a C++ block (inside its `catch (...)`), taken
// out of the error indicator.
Ref caught_exception();

// The exception shown as being handled (sys.exception()) while the scope
// lives, so that one raised meanwhile gets it as its __context__. The slot
// of the running frame is saved and put back exactly as it was:
// PyErr_GetHandledException would report an exception of a frame further
// down the stack, and writing that back would leave it in this frame's slot
// (a generator running during its caller's `except` would keep it).
class Handling {
public:
    explicit Handling(PyObject* exc);
    ~Handling() noexcept(false);
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    _PyErr_StackItem* slot_;
    Ref saved_;
};

// type(obj).<name> bound to obj, as the interpreter looks up the methods of
// `with`: on the type's MRO, never on the instance. Empty when absent, or
// when looking in a class's dict failed (as in the interpreter).
Ref lookup_special(PyObject* obj, PyObject* name);

// The TypeError of a `with` whose manager lacks __enter__ ("") or __exit__.
[[noreturn]] void no_context_manager(PyObject* manager, const char* missing);

extern Str k_dunder_enter, k_dunder_exit;

// `with manager as value: body(value)` at `line`: __exit__ runs on every
// path, and an exception it does not suppress goes on unchanged. False when
// __exit__ suppressed one, so the body did not finish.
template <class Body>
bool with(PyObject* manager, int line, Lines& at, Body body) {
    Ref enter = lookup_special(manager, k_dunder_enter);
    if (!enter) no_context_manager(manager, "");
    Ref exit = lookup_special(manager, k_dunder_exit);
    if (!exit) no_context_manager(manager, " (missed __exit__ method)");
    Ref value = call(enter.get());
    try {
        body(value.get());
    } catch (...) {
        Ref exc = caught_exception();
        const int body_line = at.current;
        at(line);
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
        Ref tb = Ref::steal(PyException_GetTraceback(exc.get()));
        bool suppressed;
        {
            Handling handling(exc.get());
            Ref result = call(exit.get(), type.get(), exc.get(), tb ? tb.get() : Py_None);
            suppressed = truth(result.get());
        }
        if (suppressed) return false;
        at(body_line);
        reraise(std::move(exc));
    }
    at(line);
    call(exit.get(), Py_None, Py_None, Py_None);
    return true;
}

}  // namespace frame
