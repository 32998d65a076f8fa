// Keeps a function out of its callers: a rare path out of a hot loop, or a
// hot loop out of a caller whose registers it would share.
#pragma once

#if defined(_MSC_VER)
#define VARNEL_NOINLINE __declspec(noinline)
#elif defined(__GNUC__)
#define VARNEL_NOINLINE __attribute__((noinline))
#else
#define VARNEL_NOINLINE
#endif
