// What the parts of the Varnel module share: the built-ins cached at load
// and the constructors of the five exported functions.
#pragma once

#include "../frame/call.hpp"

namespace varnel {

// Indices into the built-ins fetched once at load (see Varnel.cpp).
enum CachedBuiltin { kValueError = 0, kRound = 1, kRange = 2, kMax = 3 };

inline PyObject* builtin(CachedBuiltin b) noexcept { return frame::cached_builtin(b); }

frame::Ref make_ceil_to_nearest_13();
frame::Ref make_Varnel_Strategy();
frame::Ref make_Varnel_Simulator();
frame::Ref make_Varnel_Percentage();
frame::Ref make_Varnel_Optimal_Base_Unit();

}  // namespace varnel
