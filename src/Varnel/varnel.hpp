// What the parts of the Varnel module share: the built-ins cached at load,
// the names more than one part looks up, and the bodies of the exported
// functions (their table is in Varnel.cpp).
#pragma once

#include "../frame/call.hpp"

namespace varnel {

// The frame's names every part of the module uses.
using frame::check;
using frame::Lines;
using frame::own;
using frame::Ref;
using frame::truth;

// The built-ins fetched once at load, and their indices.
enum CachedBuiltin { kValueError = 0, kRound = 1, kRange = 2, kMax = 3 };
inline const char* const kCachedBuiltins[] = {"ValueError", "round", "range", "max", nullptr};

inline PyObject* builtin(CachedBuiltin b) noexcept { return frame::cached_builtin(b); }

// Module globals and constants used by more than one part.
extern frame::Str k_time, k_math, k_random, k_datetime;
extern frame::Int k_zero;

// simulation.cpp
Ref ceil_to_nearest_13(PyObject* const* args, Lines& at);
Ref Varnel_Simulator(PyObject* const* args, Lines& at);
Ref Varnel_Percentage(PyObject* const* args, Lines& at);
Ref Varnel_Optimal_Base_Unit(PyObject* const* args, Lines& at);
// live_play.cpp
Ref Varnel_Strategy(PyObject* const* args, Lines& at);

}  // namespace varnel
