// The Kestrin installer module: importing it adds the strategy's option to
// the host's page.
#include "../frame/call.hpp"

namespace {

void populate(PyObject*, frame::Lines&) {}

}  // namespace

const frame::ModuleSpec frame::this_module = {
    "Kestrin",
    "Kestrin.cpp",
    nullptr,
    &populate,
};

PyMODINIT_FUNC PyInit_Kestrin(void) { return frame::init_module(); }
