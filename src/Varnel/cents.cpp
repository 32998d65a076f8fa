#include "cents.hpp"

#include <cstring>

namespace varnel::cents {
namespace {

// An exact float, or an exact int within +-2**32 (NativeNumbers::accepts).
Amount read(PyObject* x) noexcept {
    if (PyFloat_CheckExact(x)) return {PyFloat_AS_DOUBLE(x), false};
    return {static_cast<double>(PyLong_AsLongLong(x)), true};
}

// Compared field by field: the kept plan answers for exactly these amounts.
struct Key {
    std::uint64_t bits[4];
    bool is_int[4];
    bool operator==(const Key& o) const noexcept {
        return std::memcmp(bits, o.bits, sizeof bits) == 0 &&
               std::memcmp(is_int, o.is_int, sizeof is_int) == 0;
    }
};

Key key_of(PyObject* const* amounts) noexcept {
    Key key{};
    for (int i = 0; i < 4; ++i) {
        PyObject* x = amounts[i];
        key.is_int[i] = !PyFloat_CheckExact(x);
        if (key.is_int[i]) {
            key.bits[i] = static_cast<std::uint64_t>(PyLong_AsLongLong(x));
        } else {
            const double d = PyFloat_AS_DOUBLE(x);
            std::memcpy(&key.bits[i], &d, sizeof d);
        }
    }
    return key;
}

#ifndef Py_GIL_DISABLED
// The last plan worked out, and whether a session is using it: only a call
// made while one runs (from a signal handler or another thread at a pause)
// works its own out instead of replacing it.
struct Kept {
    Key key;
    // The amounts themselves, held: exact ints and floats never change, so
    // the same four objects are the same key (and were accepted).
    frame::Global objects[4];
    bool valid = false;  // key and plan filled in
    bool playable = false;
    int users = 0;
    Plan plan;
};
Kept g_kept;

bool same_objects(PyObject* const* amounts) noexcept {
    for (int i = 0; i < 4; ++i) {
        if (g_kept.objects[i].get() != amounts[i]) return false;
    }
    return true;
}
#endif

}  // namespace

bool make_plan(PyObject* const* amounts, Plan& plan) noexcept {
    const Amount raw[4] = {read(amounts[0]), read(amounts[1]), read(amounts[2]),
                           read(amounts[3])};
    return make_plan(raw, plan);
}

PlanFor::PlanFor(PyObject* const* amounts, bool known) noexcept {
#ifndef Py_GIL_DISABLED
    if (g_kept.users == 0) {
        if (!known && (!g_kept.valid || !same_objects(amounts))) {
            const Key key = key_of(amounts);
            if (!g_kept.valid || !(g_kept.key == key)) {
                g_kept.valid = false;
                g_kept.playable = make_plan(amounts, g_kept.plan);
                g_kept.key = key;
                g_kept.valid = true;
            }
            // Dropping an int or a float runs no Python code.
            for (int i = 0; i < 4; ++i) {
                if (g_kept.objects[i].get() != amounts[i]) {
                    g_kept.objects[i].set(Ref::borrow(amounts[i]));
                }
            }
        }
        if (g_kept.playable) {
            plan_ = &g_kept.plan;
            pinned_ = true;
            ++g_kept.users;
        }
        return;
    }
#else
    (void)known;
#endif
    if (make_plan(amounts, own_)) plan_ = &own_;
}

bool PlanFor::known(PyObject* const* amounts) noexcept {
#ifndef Py_GIL_DISABLED
    return g_kept.valid && same_objects(amounts);
#else
    (void)amounts;
    return false;
#endif
}

PlanFor::~PlanFor() {
#ifndef Py_GIL_DISABLED
    if (pinned_) --g_kept.users;
#endif
}

}  // namespace varnel::cents
