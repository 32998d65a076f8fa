// Where a simulated spin's number comes from: a second policy of the session
// loop, beside the number policy.
//
// The rule is `random.randint(0, 36)` through the interpreter, the global and
// the attribute looked up at every spin. When, at a call, the global `random`
// is provably the stock module on a stock generator, the same draw is made
// without the interpreter, on that generator's own state: one 32-bit twister
// output, its top 6 bits, redrawn while 37 or more. The generator is left
// exactly as the interpreter would leave it after the same spins, whatever
// ends the session.
#pragma once

#include "../frame/call.hpp"
#include "noinline.hpp"

#include <cstdint>
#include <utility>

namespace varnel::draws {

using frame::Ref;

enum class Source {
    Interpreter,  // random.randint(0, 36), as written
    Bits,         // the stock generator's getrandbits(6), called directly
    Twister,      // the stock generator's state words, driven natively
};

// Proves at load which sources this interpreter allows (the generator's
// layout and draws compared with its own answers on private generators) and
// records the stock objects the guards compare against. Never fails the load
// for an ordinary exception: an unproven source is simply not used.
void prove(PyObject* random_module);

// The guards, at a call: the global `random` is the module recorded at load,
// its `randint` the stock method bound to an instance of exactly
// random.Random that shadows none of the methods a draw goes through, the
// class still holds the methods it held at load, and the module globals those
// methods read are the stock objects (operator.index for `_index`, and so
// on). Otherwise Interpreter.
// Never raises and runs no Python code: a dict is walked before it is ever
// searched by hash (a key's __eq__ could run), and one holding a key that is
// not an exact str is taken as not stock.
struct Choice {
    Source source = Source::Interpreter;
    Ref generator;  // when not Interpreter; held for the whole session
};
Choice choose() noexcept;

// Drops what the guards keep of their last look when nothing else holds it
// any more (a generator no longer in use). Dropping it may run Python code
// (finalizers), which choose() must not: call this where code may run, before
// choose().
void drop_lone_verdict();

// The layout of a stock generator object: header, index, 624 state words.
struct TwisterObject {
    PyObject ob_base;
    int index;
    std::uint32_t state[624];
};

// Refills the 624 words once they are used up, as the stock generator does.
inline void regenerate(TwisterObject* mt) noexcept {
    constexpr int N = 624, M = 397;
    constexpr std::uint32_t kMatrix = 0x9908b0dfU, kUpper = 0x80000000U, kLower = 0x7fffffffU;
    std::uint32_t* s = mt->state;
    std::uint32_t y;
    int k = 0;
    for (; k < N - M; ++k) {
        y = (s[k] & kUpper) | (s[k + 1] & kLower);
        s[k] = s[k + M] ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
    }
    for (; k < N - 1; ++k) {
        y = (s[k] & kUpper) | (s[k + 1] & kLower);
        s[k] = s[k + (M - N)] ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
    }
    y = (s[N - 1] & kUpper) | (s[0] & kLower);
    s[N - 1] = s[M - 1] ^ (y >> 1) ^ ((y & 1U) ? kMatrix : 0U);
    mt->index = 0;
}

// The stock generator's tempering of one state word into an output.
inline std::uint32_t temper(std::uint32_t y) noexcept {
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

// The stock generator's next 32-bit output.
inline std::uint32_t next_word(TwisterObject* mt) noexcept {
    if (mt->index >= 624) regenerate(mt);
    return temper(mt->state[mt->index++]);
}

// Draws through the interpreter: `random.randint(0, 36)` looked up and
// called at every spin, for whatever `random` is. Signals are checked at
// every spin, since a replacement of `random` written in C would otherwise
// run a whole session without any.
class InterpreterDraws {
public:
    bool fresh() {
        frame::check(PyErr_CheckSignals());
        return true;
    }
    Ref next();
};

// Shared by the native sources: the generator is held for the session, and
// every so many spins other threads get their turn and signals are checked;
// since either may run Python code that replaces or rebinds anything, the
// guards are then checked again and the session goes on through the
// interpreter if they no longer hold.
class NativeDraws {
public:
    explicit NativeDraws(Ref generator) : generator_(std::move(generator)) {}
    bool fresh() {
        if (--countdown_ > 0) return true;
        countdown_ = kSpinsPerCheck;
        return still_holds();
    }

protected:
    bool still_holds();
    static constexpr int kSpinsPerCheck = 1 << 14;
    Ref generator_;
    int countdown_ = kSpinsPerCheck;
};

class TwisterDraws : public NativeDraws {
public:
    using NativeDraws::NativeDraws;
    long next() noexcept {
        auto* mt = reinterpret_cast<TwisterObject*>(generator_.get());
        for (;;) {
            std::uint32_t n = next_word(mt) >> 26;
            if (n < 37) return static_cast<long>(n);
        }
    }
};

class BitsDraws : public NativeDraws {
public:
    using NativeDraws::NativeDraws;
    long next();
};

// The drawn number as the betting model takes it.
inline PyObject* value(const Ref& number) noexcept { return number.get(); }
inline long value(long number) noexcept { return number; }

}  // namespace varnel::draws
