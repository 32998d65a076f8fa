// What both solvers of the exact odds share: the chances of a run of losses,
// the interpreter's lock given up for the work, a compensated sum, and the
// list of final balances.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "../Varnel/betting_model.hpp"
#include "../Varnel/rules.hpp"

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

// Why a session stops, as the simulator's figures count it; each end of
// the chain has one. Live play's word for it is a varnel::Outcome.
enum class End : std::uint8_t { ReachesGoal, LossLimit, Exhausted, AtTableLimit };
constexpr int kEnds = 4;

// The interpreter's lock, given up for the pure C++ work and taken back to
// check for signals (about every millisecond, as the work reports itself)
// and to raise.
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
    // Work done, in units of about a nanosecond (a multiply-add, a cell, a
    // step), reported often: checks for signals once a millisecond has
    // passed. The clock is read only every kStride units, so work that
    // costs a few times more than it reports still checks about as often.
    void worked(std::uint64_t units) {
        unread_ += units;
        if (unread_ < kStride) return;
        unread_ = 0;
        if (Clock::now() - checked_ < std::chrono::milliseconds(1)) return;
        check_signals();
        checked_ = Clock::now();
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
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kStride = std::uint64_t{1} << 15;

    PyThreadState* saved_;
    Clock::time_point checked_ = Clock::now();
    std::uint64_t unread_ = 0;
};

// n zeros of a plain type, from calloc: the system hands a large block over
// as fresh pages, zeroed as the work first touches them, where zeroing a
// vector of a few hundred megabytes up front would hold the next check for
// signals back by a tenth of a second.
template <class T>
class Zeros {
    static_assert(std::is_trivially_copyable<T>::value, "plain data only");

public:
    Zeros() = default;
    explicit Zeros(std::size_t n)
        : data_(static_cast<T*>(std::calloc(n ? n : 1, sizeof(T)))), size_(n) {
        if (!data_) throw std::bad_alloc();
    }
    Zeros(Zeros&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Zeros& operator=(Zeros&& other) noexcept {
        swap(other);
        return *this;
    }
    Zeros(const Zeros&) = delete;
    Zeros& operator=(const Zeros&) = delete;
    ~Zeros() { std::free(data_); }

    void swap(Zeros& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
    }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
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

// One Sum per value of a scoped enum of N values.
template <class Key, int N>
class SumsBy {
public:
    void add(Key key, double x) noexcept { sums_[static_cast<int>(key)].add(x); }
    double value(Key key) const noexcept { return sums_[static_cast<int>(key)].value(); }

private:
    Sum sums_[N];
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
