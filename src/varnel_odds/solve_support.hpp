// What both solvers of the exact odds share: the chances of a run of losses,
// the interpreter's lock given up for the work, a compensated sum, and the
// list of final balances.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "../Varnel/betting_model.hpp"

namespace varnel_odds {

using varnel::kLevels;

// Six of the 37 numbers win, whichever group is played.
constexpr double kWin = 6.0 / 37.0;
constexpr double kLose = 31.0 / 37.0;

struct Powers {
    double win_at[kLevels];     // P(first win of a run at this level)
    double reach[kLevels + 1];  // P(a run reaches this level)
    double spins[kLevels + 1];  // expected spins of a run that can stake up to this level
    Powers() noexcept {
        reach[0] = 1.0;
        spins[0] = 0.0;
        for (int k = 0; k < kLevels; ++k) {
            win_at[k] = reach[k] * kWin;
            reach[k + 1] = reach[k] * kLose;
            spins[k + 1] = spins[k] + reach[k];
        }
    }
};
inline const Powers kPowers;

// How a session ends; each end of the chain has one.
enum End : std::uint8_t { kReachesGoal, kLossLimit, kExhausted, kAtTableLimit, kEnds };

// The interpreter's lock, given up for the pure C++ work and taken back to
// check for signals and to raise.
class Lock {
public:
    Lock() : saved_(PyEval_SaveThread()) {}

    // Takes the lock back for good; nothing when already held.
    void hold() {
        // Cleared first: a thread ended while it waits must not come back here.
        PyThreadState* saved = std::exchange(saved_, nullptr);
        if (saved) PyEval_RestoreThread(saved);
    }
    // Runs the signal handlers, and lets other threads in as the lock
    // changes hands; throws with the lock held when a handler raises.
    void check_signals() {
        hold();
        if (PyErr_CheckSignals() < 0) frame::raise_current();
        saved_ = PyEval_SaveThread();
    }
    [[noreturn]] void value_error(const char* format, ...) {
        hold();
        va_list args;
        va_start(args, format);
        PyErr_FormatV(PyExc_ValueError, format, args);
        va_end(args);
        frame::raise_current();
    }

private:
    PyThreadState* saved_;
};

// A chain larger than the caller's bound, thrown without the lock: what
// the solve holds is freed while other threads run, and the refusal is
// raised after.
struct TooManyStates {
    std::uint64_t max_states;
};

// A sum of many small terms, compensated (Neumaier): the figures add up
// millions of products.
class Sum {
public:
    void add(double x) noexcept {
        const double t = s_ + x;
        c_ += (s_ >= x || s_ <= -x) ? (s_ - t) + x : (x - t) + s_;
        s_ = t;
    }
    double value() const noexcept { return s_ + c_; }

private:
    double s_ = 0.0, c_ = 0.0;
};

// The final balances and their probabilities in ascending order, kept in
// fixed chunks: growing never copies what is there, so the list costs its
// 16 bytes an end and no more while the solve still holds its own arrays.
class EndList {
public:
    void add(double balance, double probability) {
        if (chunks_.empty() || fill_ == kChunk) {
            chunks_.push_back(std::make_unique<Chunk>());
            fill_ = 0;
        }
        chunks_.back()->balance[fill_] = balance;
        chunks_.back()->probability[fill_] = probability;
        ++fill_;
    }
    std::size_t size() const noexcept {
        return chunks_.empty() ? 0 : (chunks_.size() - 1) * kChunk + fill_;
    }
    // Hands the ends to `f(balances, probabilities, count)` a chunk at a
    // time, in order, freeing each chunk after it.
    template <class F>
    void drain(F f) {
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            const std::size_t n = i + 1 == chunks_.size() ? fill_ : kChunk;
            f(chunks_[i]->balance, chunks_[i]->probability, n);
            chunks_[i].reset();
        }
        chunks_.clear();
        fill_ = 0;
    }

private:
    static constexpr std::size_t kChunk = 1 << 13;
    struct Chunk {
        double balance[kChunk];
        double probability[kChunk];
    };
    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::size_t fill_ = 0;
};

}  // namespace varnel_odds
