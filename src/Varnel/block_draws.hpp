// The stock generator read ahead: the spins' numbers taken from a block of
// state words at a time, without a branch per word, while the generator
// object is left where the interpreter's own randint(0, 36) calls would have
// left it whenever Python code may run.
#pragma once

#include "draws.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace varnel::draws {

// Draws of randint(0, 36) from a stock generator's state: one 32-bit output,
// its top 6 bits, redrawn while 37 or more. Up to kWords words are tempered
// at once (a loop the compiler vectorises), then the accepted numbers kept,
// a byte each, without a branch per word; the word an entry came from is
// only worked out when the generator is settled. The generator's words are
// written only by the stock refill when they are used up, and its index only
// by settle(), which puts it after the last number taken: call it before any
// Python code can run, and restart() or resume() after.
// Single sessions read 48 words at a time: a short one tempers few words it
// does not use. Batches read the rest of the 624-word block at once.
// The numbers not taken yet are [head(), end()): a loop may take them in a
// run and say where it stopped with took().
template <int kWords>
class TwisterBlock {
    static_assert(kWords > 0 && kWords <= 624, "a block holds 624 words");
    // A small block (a single session's, which settles at every call) notes
    // each number's word; a large one counts per 16 words, and keeps a copy
    // of its words to go on from after a pause.
    static constexpr bool kIndexed = kWords <= 256;

public:
    explicit TwisterBlock(TwisterObject* mt) noexcept { restart(mt); }
    // head_ and end_ point into the object itself.
    TwisterBlock(const TwisterBlock&) = delete;
    TwisterBlock& operator=(const TwisterBlock&) = delete;

    // Starts again from the generator as it stands.
    void restart(TwisterObject* mt) noexcept {
        mt_ = mt;
        head_ = end_ = entry_;
        first_ = read_ = mt->index;
    }

    const std::uint8_t* head() const noexcept { return head_; }
    const std::uint8_t* end() const noexcept { return end_; }
    void took(const std::uint8_t* next) noexcept { head_ = next; }

    unsigned next() noexcept {
        if (head_ == end_) refill_some();
        return *head_++;
    }

    // Puts the generator's index after the last number taken, and returns
    // it.
    int settle() const noexcept {
        // No number taken: only just after a restart (a refill is always
        // followed by a take), where the generator's index is first_.
        return mt_->index = head_ == entry_ ? first_ : word_after(head_ - entry_);
    }

    // After settle() returned `index` and Python code ran: starts again from
    // the generator as it stands, keeping the numbers read ahead when it is
    // still exactly where settle() left it (the same index and words). The
    // generator is the same object throughout: the draw source holds it.
    void resume(int index) noexcept {
        if constexpr (kIndexed) {
            // A small block keeps no copy of its words: it starts again.
            static_cast<void>(index);
            restart(mt_);
        } else {
            // The words read ahead are [index, read_).
            const std::size_t ahead = static_cast<std::size_t>(read_ - index);
            if (mt_->index != index || std::memcmp(raw_ + (index - first_), mt_->state + index,
                                                   sizeof(std::uint32_t) * ahead) != 0) {
                restart(mt_);
            }
        }
    }

private:
    static bool kept(std::uint32_t top) noexcept { return top < 37; }

    // The index after the word of the `taken`-th number (at least one) of
    // the last refill: from the count kept before its run of 16 words, then
    // counted on in that run.
    int word_after(std::ptrdiff_t taken) const noexcept {
        // A small block notes each entry's word: a single session settles
        // once a call, and the counting loops below mispredict.
        if constexpr (kIndexed) {
            return first_ + word_[taken - 1] + 1;
        } else {
            const int runs = (read_ - first_ + 15) / 16;
            int run = 0;
            while (run + 1 < runs && before_[run + 1] < taken) ++run;
            std::ptrdiff_t seen = before_[run];
            for (int i = 16 * run;; ++i) {
                seen += kept(tops_[i]) ? 1 : 0;
                if (seen == taken) return first_ + i + 1;
            }
        }
    }

    // Out of the loops that take numbers, whose registers it would crowd.
    VARNEL_NOINLINE void refill_some() noexcept {
        do {
            refill();
        } while (head_ == end_);
    }

    // Called once every number is taken. The words after the last number
    // taken and before read_ are all refused, so the refill, when read_
    // reaches the end, is the one the interpreter would make at this draw;
    // no settle() comes between it and the number taken next, so the
    // refill needs no index of its own.
    void refill() noexcept {
        if (read_ >= 624) {
            regenerate(mt_);
            read_ = 0;
        }
        const int words = 624 - read_ < kWords ? 624 - read_ : kWords;
        // A whole block of words, the usual refill, with its counts known
        // when compiled: loops of a fixed length, which predict.
        if (words == kWords) {
            fill(std::integral_constant<int, kWords>());
        } else {
            fill(words);
        }
    }

    // Reads `count` words from read_ on into the entries.
    template <class Count>
    void fill(Count count) noexcept {
        const int words = count;
        const std::uint32_t* state = mt_->state + read_;
        // The first pass (vectorised) keeps the words as read, and makes
        // each one's top bits and whether it is kept (the sign of top - 37,
        // top being below 64); the second only stores and steps.
        std::uint32_t kept_one[kWords];
        for (int i = 0; i < words; ++i) {
            const std::uint32_t word = state[i];
            const std::uint32_t top = temper(word) >> 26;
            if constexpr (!kIndexed) raw_[i] = word;
            tops_[i] = top;
            kept_one[i] = (top - 37U) >> 31;
        }
        std::uint32_t n = 0;
        int i = 0;
        for (; i + 16 <= words; i += 16) {
            if constexpr (!kIndexed) before_[i / 16] = static_cast<std::uint16_t>(n);
            for (int j = i; j < i + 16; ++j) {
                entry_[n] = static_cast<std::uint8_t>(tops_[j]);
                if constexpr (kIndexed) word_[n] = static_cast<std::uint8_t>(j);
                n += kept_one[j];
            }
        }
        if constexpr (!kIndexed) before_[i / 16] = static_cast<std::uint16_t>(n);
        for (; i < words; ++i) {
            entry_[n] = static_cast<std::uint8_t>(tops_[i]);
            if constexpr (kIndexed) word_[n] = static_cast<std::uint8_t>(i);
            n += kept_one[i];
        }
        const std::uint8_t* out = entry_ + n;
        head_ = entry_;
        end_ = out;
        first_ = read_;
        read_ += words;
    }

    TwisterObject* mt_;
    const std::uint8_t* head_;  // the next number to take
    const std::uint8_t* end_;   // after the last number of the refill
    int first_;                 // the index of the refill's first word
    int read_;                  // the next word to temper: the refill read [first_, read_)
    std::uint32_t raw_[kIndexed ? 1 : kWords];  // the words the refill read
    std::uint32_t tops_[kWords];  // their tempered top 6 bits
    std::uint8_t entry_[kWords];  // the accepted ones
    std::uint8_t word_[kIndexed ? kWords : 1];  // each one's word in the refill
    std::uint16_t before_[kIndexed ? 1 : kWords / 16 + 1];  // how many before each run of 16 words
};

using SessionBlock = TwisterBlock<48>;
using BatchBlock = TwisterBlock<624>;

// The run of numbers a draw source can hand out before its next event.
struct Run {
    const std::uint8_t* first;
    const std::uint8_t* last;
};

// A TwisterBlock as the session's draw source (see cents::play): every so
// many spins (and wherever the caller asks) the generator is settled, other
// threads and signal handlers get their turn, and the guards are checked
// again; when they no longer hold, the session goes on through the
// interpreter.
template <class Block>
class BlockDraws : public NativeDraws {
public:
    static constexpr bool kEndless = false;

    explicit BlockDraws(Ref generator)
        : NativeDraws(std::move(generator)), block_(twister()) {}

    // The numbers up to the next refill or the next checkpoint, whichever
    // comes first: a spin taken from them counts down as fresh() would.
    Run run() const noexcept {
        const std::uint8_t* first = block_.head();
        const std::ptrdiff_t spare = countdown_ - 1;
        return {first, block_.end() - first < spare ? block_.end() : first + spare};
    }
    void took(const std::uint8_t* next) noexcept {
        countdown_ -= static_cast<int>(next - block_.head());
        block_.took(next);
    }
    // One spin's count (false when the guards no longer hold), and its
    // number when the run is over.
    bool tick() {
        if (--countdown_ > 0) return true;
        return checkpoint();
    }
    unsigned pull() noexcept { return block_.next(); }

    // False when the guards no longer hold; the generator is then left as
    // the draws so far leave it, and this source is not used again.
    VARNEL_NOINLINE bool checkpoint() {
        countdown_ = kSpinsPerCheck;
        looked_ = true;
        const int index = block_.settle();
        held_ = still_holds();
        if (held_) block_.resume(index);
        return held_;
    }
    void settle() const noexcept { static_cast<void>(block_.settle()); }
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
