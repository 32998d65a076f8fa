// Calls through the interpreter, each one line at the call site.
#pragma once

#include "module.hpp"

namespace frame {

// callable(args...)
template <class... A>
Ref call(PyObject* callable, A... args) {
    PyObject* argv[] = {nullptr, args...};
    return own(PyObject_Vectorcall(callable, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}

// obj.attr(args...), the attribute looked up now.
template <class... A>
Ref call_method(PyObject* obj, PyObject* attr, A... args) {
    Ref fn = own(PyObject_GetAttr(obj, attr));
    return call(fn.get(), args...);
}

// global.attr(args...), the global and then the attribute looked up now.
template <class... A>
Ref call_global(PyObject* global, PyObject* attr, A... args) {
    Ref obj = lookup_global(global);
    return call_method(obj.get(), attr, args...);
}

// for item in iterable: body(item). Each item is held while its body runs,
// and an error raised by the iteration itself is raised after the loop.
// With `at`, `at(line)` names the `for` statement while the next item is
// fetched.
template <class F>
void for_each(PyObject* iterable, Lines* at, int line, F&& body) {
    if (at) (*at)(line);
    Ref it = own(PyObject_GetIter(iterable));
    for (;;) {
        if (at) (*at)(line);
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) break;
        body(item.get());
    }
    if (PyErr_Occurred()) raise_current();
}
template <class F>
void for_each(PyObject* iterable, Lines& at, int line, F&& body) {
    for_each(iterable, &at, line, body);
}
template <class F>
void for_each(PyObject* iterable, F&& body) {
    for_each(iterable, nullptr, 0, body);
}

}  // namespace frame
