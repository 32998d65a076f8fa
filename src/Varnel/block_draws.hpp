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
// its top 6 bits, redrawn while 37 or more. A block of words is tempered at
// once and the accepted numbers kept, each with the index just after its
// word. The generator's words are written only by the stock refill when they
// are used up, and its index only by settle(), which puts it after the last
// number taken: call it before any Python code can run, and restart() after.
class TwisterBlock {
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
        settled_ = after_[head_];
        return number_[head_++];
    }

    void settle() const noexcept { mt_->index = settled_; }

private:
    // Small enough that a single short session tempers few words it does
    // not use, large enough to spread the cost of a refill.
    static constexpr int kWords = 48;

    // The words after the last number taken and before read_ are all
    // refused, so the refill, when read_ reaches the end, is the one the
    // interpreter would make at this draw; no settle() comes between it and
    // the number taken next.
    void refill() noexcept {
        if (read_ >= 624) {
            regenerate(mt_);
            read_ = 0;
        }
        const int end = read_ + kWords < 624 ? read_ + kWords : 624;
        int n = 0;
        for (int i = read_; i < end; ++i) {
            const unsigned top = temper(mt_->state[i]) >> 26;
            number_[n] = static_cast<unsigned char>(top);
            after_[n] = static_cast<short>(i + 1);
            n += top < 37 ? 1 : 0;
        }
        head_ = 0;
        count_ = n;
        read_ = end;
    }

    TwisterObject* mt_;
    int head_, count_;  // the next number kept, and how many there are
    int read_;          // the next word to temper
    int settled_;       // the index after the last number taken
    unsigned char number_[kWords];
    short after_[kWords];
};

// TwisterBlock as the session's draw source: every so many spins (and
// wherever the caller asks) the generator is settled, other threads and
// signal handlers get their turn, and the guards are checked again; when
// they no longer hold, the session goes on through the interpreter.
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
    TwisterBlock block_;
    bool held_ = true;
    bool looked_ = false;
};

}  // namespace varnel::draws
