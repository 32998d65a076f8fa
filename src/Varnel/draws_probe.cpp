// A test-only module: a batch's block reader driven by hand, to hold its
// pause against the interpreter's own draws. draw(generator, before, action,
// after) takes `before` numbers of randint(0, 36) from a stock generator
// through the reader, settles it, calls `action()` (which may move the
// generator's index or rewrite its words, as a signal handler may at a
// batch's pause), resumes, takes `after` more and settles again; it returns
// the numbers. No Python code runs between a take and its settle: the
// numbers are only made into objects at the end.
// Built only with the CMake option KESTRIN_TEST_HOOKS, never shipped.
#include "block_draws.hpp"

#include <vector>

namespace {

using frame::Ref;
using varnel::draws::BatchBlock;
using varnel::draws::TwisterObject;

Py_ssize_t count_of(PyObject* value) {
    const Py_ssize_t n = PyLong_AsSsize_t(value);
    if (n == -1 && PyErr_Occurred()) frame::raise_current();
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "draw() needs counts of 0 or more");
        frame::raise_current();
    }
    return n;
}

Ref draw(PyObject* const* a, frame::Lines& at) {
    at(__LINE__);
    // The C type every stock generator is made of: the layout of
    // TwisterObject, which Varnel checks at load against the interpreter's
    // own draws.
    Ref random_module = frame::own(PyImport_ImportModule("_random"));
    Ref type = frame::own(PyObject_GetAttrString(random_module.get(), "Random"));
    if (!PyType_Check(type.get()) ||
        !PyObject_TypeCheck(a[0], reinterpret_cast<PyTypeObject*>(type.get())) ||
        Py_TYPE(a[0])->tp_basicsize < static_cast<Py_ssize_t>(sizeof(TwisterObject))) {
        PyErr_SetString(PyExc_TypeError, "draw() needs a random.Random");
        frame::raise_current();
    }
    const Py_ssize_t before = count_of(a[1]);
    const Py_ssize_t after = count_of(a[3]);
    // Held for the whole call: the action may drop every other reference.
    Ref generator = Ref::borrow(a[0]);
    BatchBlock block(reinterpret_cast<TwisterObject*>(generator.get()));
    std::vector<unsigned> numbers;
    for (Py_ssize_t i = 0; i < before; ++i) numbers.push_back(block.next());
    const int index = block.settle();
    at(__LINE__);
    frame::own(PyObject_CallNoArgs(a[2]));
    block.resume(index);
    for (Py_ssize_t i = 0; i < after; ++i) numbers.push_back(block.next());
    static_cast<void>(block.settle());
    Ref list = frame::own(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        frame::own(PyLong_FromLong(static_cast<long>(numbers[i]))).release());
    }
    return list;
}

const frame::FunctionSpec kFunctions[] = {
    {"draw", 1, draw, {"generator", "before", "action", "after"}},
};

void populate(PyObject* m, frame::Lines& at) { frame::bind_functions(m, at); }

}  // namespace

const frame::ModuleSpec frame::this_module = {
    "_draws_probe", "_draws_probe.cpp", nullptr, &populate, frame::table(kFunctions),
};

PyMODINIT_FUNC PyInit__draws_probe(void) { return frame::init_module(); }
