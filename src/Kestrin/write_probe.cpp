// A test-only module around the page write, so that tests can drive it
// alone: write_page(file_path, new_lines). Built only with the CMake option
// KESTRIN_TEST_HOOKS (the test builds set it), never shipped.
#include "kestrin.hpp"

namespace {

frame::Ref write_page(PyObject* const* a, frame::Lines& at) {
    kestrin::write_page(a[0], a[1], at);
    return frame::Ref::borrow(Py_None);
}

// The page write looks `os` and `open` up as module globals.
const frame::Import kImports[] = {
    {1, "os", "os", {}, nullptr},
};

const frame::FunctionSpec kFunctions[] = {
    {"write_page", 2, write_page, {"file_path", "new_lines"}},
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
