// The stock generator read ahead: the spins' numbers taken from a block of
// state words at a time, without a branch per word, while the generator
// object is left where the interpreter's own randint(0, 36) calls would have
// left it whenever Python code may run.
#pragma once

#include "draws.hpp"

#include <cstdint>
#include <utility>

namespace varnel::draws {

// Draws of randint(0, 36) from a stock generator's state: one 32-bit output,
// its top 6 bits, redrawn while 37 or more. Up to kWords words are tempered
// at once (a loop the compiler vectorises), then the accepted numbers kept,
// each in 16 bits with the index just after its word, without a branch per
// word. The generator's words are written only by the stock refill when they
// are used up, and its index only by settle(), which puts it after the last
// number taken: call it before any Python code can run, and restart() after.
// Single sessions read 48 words at a time: a short one tempers few words it
// does not use. Batches read the rest of the 624-word block at once.
template <int kWords>
class TwisterBlock {
    static_assert(kWords > 0 && kWords <= 624, "a block holds 624 words");

public:
    explicit TwisterBlock(TwisterObject* mt) noexcept { restart(mt); }

    // Starts again from the generator as it stands.
    void restart(TwisterObject* mt) noexcept {
        mt_ = mt;
        head_ = count_ = 0;
        read_ = settled_ = mt->index;
    }

    unsigned next() noexcept {
        while (head_ == count_) refill();
        return entry_[head_++] & kNumberMask;
    }

    void settle() const noexcept { mt_->index = head_ ? entry_[head_ - 1] >> kIndexShift : settled_; }

private:
    // An entry: the number in the low 6 bits, the index after its word
    // (at most 624) above them.
    static constexpr int kIndexShift = 6;
    static constexpr unsigned kNumberMask = (1U << kIndexShift) - 1;

    // The words after the last number taken and before read_ are all
    // refused, so the refill, when read_ reaches the end, is the one the
    // interpreter would make at this draw; no settle() comes between it and
    // the number taken next.
    void refill() noexcept {
        if (head_) settled_ = entry_[head_ - 1] >> kIndexShift;
        if (read_ >= 624) {
            regenerate(mt_);
            read_ = 0;
        }
        const int words = 624 - read_ < kWords ? 624 - read_ : kWords;
        const std::uint32_t* state = mt_->state + read_;
        // Both passes over plain locals: the first (vectorised) makes each
        // word's entry and whether it is kept, the second only stores and
        // steps, a few instructions a word.
        std::uint32_t made[kWords], kept[kWords];
        const std::uint32_t after = static_cast<std::uint32_t>(read_ + 1);
        for (int i = 0; i < words; ++i) {
            const std::uint32_t top = temper(state[i]) >> 26;
            made[i] = top | (after + static_cast<std::uint32_t>(i)) << kIndexShift;
            kept[i] = top < 37 ? 1U : 0U;
        }
        std::uint16_t* out = entry_;
        int i = 0;
        for (; i + 4 <= words; i += 4) {
            for (int j = i; j < i + 4; ++j) {
                *out = static_cast<std::uint16_t>(made[j]);
                out += kept[j];
            }
        }
        for (; i < words; ++i) {
            *out = static_cast<std::uint16_t>(made[i]);
            out += kept[i];
        }
        const int n = static_cast<int>(out - entry_);
        head_ = 0;
        count_ = n;
        read_ += words;
    }

    TwisterObject* mt_;
    int head_, count_;  // the next entry kept, and how many there are
    int read_;          // the next word to temper
    int settled_;       // the index after the last number taken before head_
    std::uint16_t entry_[kWords];
};

using SessionBlock = TwisterBlock<48>;
using BatchBlock = TwisterBlock<624>;

// A TwisterBlock as the session's draw source: every so many spins (and
// wherever the caller asks) the generator is settled, other threads and
// signal handlers get their turn, and the guards are checked again; when
// they no longer hold, the session goes on through the interpreter.
template <class Block>
class BlockDraws : public NativeDraws {
public:
    explicit BlockDraws(Ref generator)
        : NativeDraws(std::move(generator)), block_(twister()) {}

    bool fresh() {
        if (--countdown_ > 0) return true;
        return checkpoint();
    }
    long next() noexcept { return static_cast<long>(block_.next()); }

    // False when the guards no longer hold; the generator is then left as
    // the draws so far leave it, and this source is not used again.
    bool checkpoint() {
        countdown_ = kSpinsPerCheck;
        looked_ = true;
        block_.settle();
        held_ = still_holds();
        if (held_) block_.restart(twister());
        return held_;
    }
    void settle() const noexcept { block_.settle(); }
    bool held() const noexcept { return held_; }
    // Whether a checkpoint came since the last ask: signal handlers and other
    // threads may have run there, and changed anything the guards do not
    // cover.
    bool looked() noexcept { return std::exchange(looked_, false); }

private:
    TwisterObject* twister() const noexcept {
        return reinterpret_cast<TwisterObject*>(generator_.get());
    }
    Block block_;
    bool held_ = true;
    bool looked_ = false;
};

}  // namespace varnel::draws
