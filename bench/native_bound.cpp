// The native lower bounds for bench_sessions.py: the same sessions on the
// same draws with no interpreter at all. Not shipped; built by `make bench`
// as a shared library that the benchmark loads with ctypes, so that the
// module and the bounds are timed side by side in one process.
//
// Two bounds:
// - bound_scalar: the plain loop a C++ programmer would write, in C numbers
//   (an exact int or a double, rounded with the module's exact round(x, 2)),
//   drawing one twister word at a time.
// - bound_blocks: the best plain C++ of the same rules: the module's own
//   cents loop, on the stakes, payouts and window worked out once as whole
//   cents (the module's plan), with the generator read a block of words at a
//   time (the module's reader), without the guards.
//
// - bound_floor: what no reader of the generator can beat: the words the
//   sessions use, made in whole blocks (the stock refill, every word
//   tempered and tested in one vectorised pass), plus the rules on numbers
//   drawn beforehand by bound_floor_draw (not timed).
//
// Both take: the generator as random.getstate()[1] (624 words and the
// index), updated in place; `njobs` jobs, each `sessions[j]` sessions of the
// amounts values[4j..4j+3] (base_unit, initial_balance, goal, max_loss),
// kinds[4j..] 1 for an int and 0 for a float. They write each job's count of
// "yes" to yes[j] and return the spins played, or -1 when an amount is
// outside what the bound plays.
#include <cstdint>

#include "../src/Varnel/betting_model.hpp"
#include "../src/Varnel/block_draws.hpp"
#include "../src/Varnel/cents.hpp"
#include "../src/Varnel/draws.hpp"
#include "../src/Varnel/rules.hpp"

#if defined(_WIN32)
#define BOUND_EXPORT extern "C" __declspec(dllexport)
#else
#define BOUND_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using varnel::draws::TwisterObject;

void load(TwisterObject& mt, const std::uint32_t* state) {
    for (int i = 0; i < 624; ++i) mt.state[i] = state[i];
    mt.index = static_cast<int>(state[624]);
}

void store(const TwisterObject& mt, std::uint32_t* state) {
    for (int i = 0; i < 624; ++i) state[i] = mt.state[i];
    state[624] = static_cast<std::uint32_t>(mt.index);
}

// --- The scalar bound -------------------------------------------------------

struct Num {
    bool is_int;
    long long i;
    double f;
    double d() const { return is_int ? static_cast<double>(i) : f; }
};
Num I(long long v) { return {true, v, 0.0}; }
Num F(double v) { return {false, 0, v}; }
Num add(Num a, Num b) { return a.is_int && b.is_int ? I(a.i + b.i) : F(a.d() + b.d()); }
Num sub(Num a, Num b) { return a.is_int && b.is_int ? I(a.i - b.i) : F(a.d() - b.d()); }
Num times(long long k, Num x) { return x.is_int ? I(k * x.i) : F(static_cast<double>(k) * x.f); }
bool ge(Num a, Num b) { return a.is_int && b.is_int ? a.i >= b.i : a.d() >= b.d(); }
bool lt(Num a, Num b) { return a.is_int && b.is_int ? a.i < b.i : a.d() < b.d(); }
bool round2(Num x, Num& out) {
    double r;
    if (x.is_int) {
        out = x;
        return true;
    }
    if (!varnel::round2_double(x.f, r)) return false;
    out = F(r);
    return true;
}

// What a session needs that does not depend on the draws, worked out once
// per job: the stake of each level and its payout. round(x, 2) of a value
// already rounded gives it back, so the stakes need no further rounding.
struct ScalarPlan {
    Num initial, limit, target;
    Num stake[varnel::kLevels], payout[varnel::kLevels];
};

bool plan(const Num (&a)[4], ScalarPlan& p) {
    Num max_loss, goal;
    if (!round2(a[1], p.initial) || !round2(a[3], max_loss) || !round2(a[2], goal)) return false;
    p.limit = sub(p.initial, max_loss);
    p.target = add(p.initial, goal);
    for (int k = 0; k < varnel::kLevels; ++k) {
        Num per_number;
        if (!round2(times(varnel::kLevelFactor[k], a[0]), p.stake[k]) ||
            !round2(F(p.stake[k].d() / 6.0), per_number)) {
            return false;
        }
        p.payout[k] = times(36, per_number);
    }
    return true;
}

bool scalar_session(const ScalarPlan& p, TwisterObject* mt, long long& spins) {
    Num balance = p.initial;
    int group = 0, counter = 0;
    while (ge(balance, add(p.limit, p.stake[counter])) && lt(balance, p.target)) {
        round2(sub(balance, p.stake[counter]), balance);
        std::uint32_t n;
        do {
            n = varnel::draws::next_word(mt) >> 26;
        } while (n >= 37);
        ++spins;
        if (varnel::kGroupOf[static_cast<int>(n)] == group) {
            round2(add(balance, p.payout[counter]), balance);
            group = group == varnel::kGroups - 1 ? 0 : group + 1;
            counter = 0;
        } else if (++counter >= varnel::kLevels) {
            break;
        }
    }
    return ge(balance, p.target);
}

// --- The block bound --------------------------------------------------------

// The module's draws without the guards: the block reader alone, counting
// the spins.
struct CountedBlock {
    static constexpr bool kEndless = false;
    varnel::draws::BatchBlock& block;
    long long& spins;
    varnel::draws::Run run() const noexcept { return {block.head(), block.end()}; }
    void took(const std::uint8_t* next) noexcept {
        spins += next - block.head();
        block.took(next);
    }
    bool tick() const noexcept { return true; }
    unsigned pull() noexcept {
        ++spins;
        return block.next();
    }
};

// --- The floor --------------------------------------------------------------

// One number at a time from the generator, recorded with the words it took.
struct RecordingDraws {
    static constexpr bool kEndless = false;
    TwisterObject* mt;
    unsigned char* numbers;
    long long capacity, count, words;
    varnel::draws::Run run() const noexcept { return {nullptr, nullptr}; }
    void took(const std::uint8_t*) const noexcept {}
    bool tick() const noexcept { return true; }
    unsigned pull() noexcept {
        for (;;) {
            ++words;
            const std::uint32_t n = varnel::draws::next_word(mt) >> 26;
            if (n < 37) {
                if (count < capacity) numbers[count] = static_cast<unsigned char>(n);
                ++count;
                return n;
            }
        }
    }
};

// The numbers drawn beforehand.
struct ArrayDraws {
    static constexpr bool kEndless = true;
    const unsigned char* next_number;
    varnel::draws::Run run() const noexcept { return {next_number, nullptr}; }
    void took(const std::uint8_t* next) noexcept { next_number = next; }
    bool tick() const noexcept { return true; }
    unsigned pull() noexcept { return *next_number++; }
};

bool read_job(const double* values, const int* kinds, int j, varnel::cents::Plan& p) {
    varnel::cents::Amount a[4];
    for (int i = 0; i < 4; ++i) a[i] = {values[4 * j + i], kinds[4 * j + i] != 0};
    return varnel::cents::make_plan(a, p);
}

}  // namespace

BOUND_EXPORT long long bound_scalar(std::uint32_t* state, int njobs, const double* values,
                                    const int* kinds, const long* sessions, long* yes) {
    TwisterObject mt{};
    load(mt, state);
    long long spins = 0;
    for (int j = 0; j < njobs; ++j) {
        Num a[4];
        for (int i = 0; i < 4; ++i) {
            const double v = values[4 * j + i];
            a[i] = kinds[4 * j + i] ? I(static_cast<long long>(v)) : F(v);
        }
        ScalarPlan p;
        if (!plan(a, p)) return -1;
        yes[j] = 0;
        for (long s = 0; s < sessions[j]; ++s) yes[j] += scalar_session(p, &mt, spins);
    }
    store(mt, state);
    return spins;
}

BOUND_EXPORT long long bound_blocks(std::uint32_t* state, int njobs, const double* values,
                                    const int* kinds, const long* sessions, long* yes) {
    TwisterObject mt{};
    load(mt, state);
    long long spins = 0;
    varnel::draws::BatchBlock draws(&mt);
    for (int j = 0; j < njobs; ++j) {
        varnel::cents::Amount a[4];
        for (int i = 0; i < 4; ++i) a[i] = {values[4 * j + i], kinds[4 * j + i] != 0};
        varnel::cents::Plan p;
        if (!varnel::cents::make_plan(a, p)) return -1;
        yes[j] = 0;
        CountedBlock counted{draws, spins};
        for (long s = 0; s < sessions[j]; ++s) {
            varnel::cents::Position at(p);
            varnel::cents::play(p, counted, at);
            yes[j] += at.reached_goal(p);
        }
    }
    draws.settle();
    store(mt, state);
    return spins;
}

// Plays the jobs as bound_blocks does, one word at a time, recording each
// number drawn (at most `capacity`) and the words used in `*words`; returns
// the spins, or -1.
BOUND_EXPORT long long bound_floor_draw(std::uint32_t* state, int njobs, const double* values,
                                        const int* kinds, const long* sessions,
                                        unsigned char* numbers, long long capacity,
                                        long long* words) {
    TwisterObject mt{};
    load(mt, state);
    RecordingDraws draws{&mt, numbers, capacity, 0, 0};
    for (int j = 0; j < njobs; ++j) {
        varnel::cents::Plan p;
        if (!read_job(values, kinds, j, p)) return -1;
        for (long s = 0; s < sessions[j]; ++s) {
            varnel::cents::Position at(p);
            varnel::cents::play(p, draws, at);
        }
    }
    store(mt, state);
    *words = draws.words;
    return draws.count <= capacity ? draws.count : -1;
}

// The floor: `words` words made from `state` in whole blocks, then the jobs
// played on the numbers bound_floor_draw recorded; the yes counts as the
// other bounds give them, and the spins.
BOUND_EXPORT long long bound_floor(const std::uint32_t* state, long long words, int njobs,
                                   const double* values, const int* kinds, const long* sessions,
                                   const unsigned char* numbers, long* yes) {
    TwisterObject mt{};
    load(mt, state);
    std::uint32_t accepted = 0;
    for (long long made = 0; made < words; made += 624) {
        varnel::draws::regenerate(&mt);
        for (int i = 0; i < 624; ++i) {
            accepted += varnel::draws::temper(mt.state[i]) >> 26 < 37 ? 1U : 0U;
        }
    }
    ArrayDraws draws{numbers};
    for (int j = 0; j < njobs; ++j) {
        varnel::cents::Plan p;
        if (!read_job(values, kinds, j, p)) return -1;
        yes[j] = 0;
        for (long s = 0; s < sessions[j]; ++s) {
            varnel::cents::Position at(p);
            varnel::cents::play(p, draws, at);
            yes[j] += at.reached_goal(p);
        }
    }
    // The words' count is used, so that the compiler keeps making them.
    return accepted == 0xFFFFFFFFU ? -1 : draws.next_number - numbers;
}
