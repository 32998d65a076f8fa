#include "with.hpp"

namespace frame {

Str k_dunder_enter{"__enter__"}, k_dunder_exit{"__exit__"};

void reraise(Ref exc) {
    restore_exception(std::move(exc));
    raise_current();
}

Ref caught_exception() {
    exception_from_cpp();
    return take_exception();
}

Handling::Handling(PyObject* exc) : slot_(PyThreadState_Get()->exc_info) {
    saved_ = Ref::borrow(slot_->exc_value);
    PyErr_SetHandledException(exc);
}

Handling::~Handling() noexcept(false) {
    if (!attached()) return;  // the thread is being ended at exit
    PyObject* shown = slot_->exc_value;
    slot_->exc_value = saved_.release();
    Py_XDECREF(shown);
}

void no_context_manager(PyObject* manager, const char* missing) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(manager)->tp_name, missing);
    raise_current();
}

Ref lookup_special(PyObject* obj, PyObject* name) {
    // Held: a class dict's key may run code that changes __bases__ (and so
    // frees the old MRO) while it is compared.
    Ref mro_ref = Ref::borrow(Py_TYPE(obj)->tp_mro);
    PyObject* mro = mro_ref.get();
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        Ref dict = Ref::steal(PyType_GetDict(type));
#else
        Ref dict = Ref::borrow(type->tp_dict);
#endif
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (!found) {
            // As the interpreter's own lookup does, an error (a key's __eq__
            // raised) ends it as if nothing were found: `with` then raises
            // its TypeError, whatever the error was.
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return Ref();
            }
            continue;
        }
        Ref attr = Ref::borrow(found);
        descrgetfunc get = Py_TYPE(attr.get())->tp_descr_get;
        if (!get) return attr;
        return own(get(attr.get(), obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
    }
    return Ref();
}

}  // namespace frame
