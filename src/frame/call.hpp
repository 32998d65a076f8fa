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

}  // namespace frame
