// A test-only module around the page write, so that tests can drive it
// alone: write_page(file_path, new_lines), restore_lost_page(file_path),
// sweep(file_path), and windows(stand_in), which makes the page write take
// its Windows paths with `stand_in`'s methods for the Windows calls (None:
// this platform's own rules again). Built only with the CMake option
// KESTRIN_TEST_HOOKS (the test builds set it), never shipped.
#include "kestrin.hpp"
#include "windows_files.hpp"

namespace {

frame::Str k_replace{"replace"}, k_move{"move"}, k_owner{"owner"},
    k_default_owner{"default_owner"}, k_error{"error"};

frame::Global g_stand_in_object;

unsigned long error_code(frame::Ref answer) {
    const unsigned long code = PyLong_AsUnsignedLong(answer.get());
    if (code == static_cast<unsigned long>(-1) && PyErr_Occurred()) frame::raise_current();
    return code;
}

// The Windows calls as methods of a Python object: replace(page,
// replacement, backup) and move(from, to) answer the system's error code
// (0: done), owner(fd or path) and default_owner() any objects compared
// with ==, and error(code, first, second) the exception to raise.
class StandIn final : public kestrin::WindowsFiles {
public:
    unsigned long replace(PyObject* page, PyObject* replacement,
                          PyObject* backup) const override {
        return error_code(frame::call_method(object(), k_replace, page, replacement, backup));
    }
    unsigned long move_new(PyObject* from, PyObject* to) const override {
        return error_code(frame::call_method(object(), k_move, from, to));
    }
    frame::Ref owner_of_descriptor(PyObject* fd) const override {
        return frame::call_method(object(), k_owner, fd);
    }
    frame::Ref owner_of_path(PyObject* path) const override {
        return frame::call_method(object(), k_owner, path);
    }
    frame::Ref default_owner() const override {
        return frame::call_method(object(), k_default_owner);
    }
    void set_error(unsigned long error, PyObject* first, PyObject* second) const override {
        frame::Ref code = frame::own(PyLong_FromUnsignedLong(error));
        frame::Ref exc = frame::call_method(object(), k_error, code.get(), first, second);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    }

private:
    static PyObject* object() { return g_stand_in_object.get(); }
};

const StandIn g_stand_in;

frame::Ref write_page(PyObject* const* a, frame::Lines& at) {
    kestrin::write_page(a[0], a[1], at);
    return frame::Ref::borrow(Py_None);
}

frame::Ref restore_lost_page(PyObject* const* a, frame::Lines&) {
    kestrin::restore_lost_page(a[0]);
    return frame::Ref::borrow(Py_None);
}

frame::Ref sweep(PyObject* const* a, frame::Lines&) {
    kestrin::sweep_stale_temporaries(a[0]);
    return frame::Ref::borrow(Py_None);
}

frame::Ref windows(PyObject* const* a, frame::Lines&) {
    if (a[0] == Py_None) {
        kestrin::stand_in_for_windows(nullptr);
        g_stand_in_object.set(frame::Ref());
    } else {
        g_stand_in_object.set(frame::Ref::borrow(a[0]));
        kestrin::stand_in_for_windows(&g_stand_in);
    }
    return frame::Ref::borrow(Py_None);
}

// The page write looks `os` and `open` up as module globals.
const frame::Import kImports[] = {
    {1, "os", "os", {}, nullptr},
};

const frame::FunctionSpec kFunctions[] = {
    {"write_page", 2, write_page, {"file_path", "new_lines"}},
    {"restore_lost_page", 3, restore_lost_page, {"file_path"}},
    {"sweep", 4, sweep, {"file_path"}},
    {"windows", 5, windows, {"stand_in"}},
};

void populate(PyObject* m, frame::Lines& at) {
    frame::run_imports(m, kImports, at);
    frame::bind_functions(m, at);
}

}  // namespace

const frame::ModuleSpec frame::this_module = {
    "_kestrin_write", "_kestrin_write.cpp", nullptr, &populate, frame::table(kFunctions),
};

PyMODINIT_FUNC PyInit__kestrin_write(void) { return frame::init_module(); }
