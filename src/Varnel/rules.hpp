// The betting rules' data, each stated once: the groups, the progression,
// the bound on the amounts played natively, and the words that end a
// session. Plain C++ with no interpreter in sight, so that the module, the
// odds core and the benchmark's native bounds all read the same tables.
#pragma once

#include <cstdint>

namespace varnel {

constexpr int kLevels = 44;
constexpr int kGroups = 6;
constexpr int kGroupSize = 6;
constexpr int kPockets = 37;  // 0 to 36 on a single-zero wheel

// The stake of level k is kProgression[k] * 6 base units (one unit per
// number of the group).
constexpr int kProgression[kLevels] = {
    1,   1,   1,   1,   1,   2,   2,   2,   3,   3,   4,    5,    6,    7,    8,
    10,  12,  14,  17,  21,  25,  30,  36,  43,  52,  63,   75,   91,   109,  131,
    158, 190, 228, 274, 330, 396, 477, 573, 689, 829, 996, 1198, 1440, 1732,
};

// Two opposite three-pocket sectors of the single-zero wheel each, played in
// this order, one group further after every win.
constexpr int kGroupNumbers[kGroups][kGroupSize] = {
    {5, 15, 16, 19, 24, 32}, {1, 2, 4, 20, 21, 33},   {9, 14, 17, 25, 31, 34},
    {6, 13, 18, 22, 27, 29}, {7, 11, 12, 28, 30, 36}, {3, 8, 10, 23, 26, 35},
};

// The group holding each pocket, -1 for the zero (and any pocket in no
// group): the groups' table inverted at compile time.
struct GroupOfTable {
    signed char of[kPockets];
    constexpr signed char operator[](int pocket) const { return of[pocket]; }
};

constexpr GroupOfTable make_group_of() {
    GroupOfTable t{};
    for (int n = 0; n < kPockets; ++n) t.of[n] = -1;
    for (int g = 0; g < kGroups; ++g) {
        for (int i = 0; i < kGroupSize; ++i) {
            t.of[kGroupNumbers[g][i]] = static_cast<signed char>(g);
        }
    }
    return t;
}

inline constexpr GroupOfTable kGroupOf = make_group_of();

// prog[k] * 6: the factor of base_unit in the stake of level k.
struct LevelFactors {
    long long of[kLevels];
    constexpr long long operator[](int level) const { return of[level]; }
};

constexpr LevelFactors make_level_factors() {
    LevelFactors t{};
    for (int k = 0; k < kLevels; ++k) t.of[k] = kProgression[k] * 6LL;
    return t;
}

inline constexpr LevelFactors kLevelFactor = make_level_factors();

// Amounts within +-2**32 are played in C numbers: every int a session then
// reaches stays far below 2**53, and the exact odds stay far from where
// rounding needs the interpreter.
constexpr long long kAmountBound = 1LL << 32;
constexpr double kAmountBoundValue = static_cast<double>(kAmountBound);

// The words that end a live session, in the order its rules test them.
enum class Outcome : std::uint8_t { Won, Lost, TableLimit, Tied };
constexpr int kOutcomes = 4;
constexpr const char* kOutcomeWords[kOutcomes] = {"Won", "Lost", "Table Limit", "Tied"};
constexpr const char* word(Outcome o) { return kOutcomeWords[static_cast<int>(o)]; }

// The end word of a session whose loop has stopped: the goal reached wins;
// a balance under the next stake's bound that moved from the start loses;
// otherwise the table's limit per number, if the next stake passes it, or
// a tie. `over_limit` is called only when the first two fail (live play
// asks the table then, and only then); `before_loss_test` marks the second
// test (live play's traceback names the statement being run).
template <class Model, class OverLimit, class Mark>
Outcome end_word(const Model& m, OverLimit&& over_limit, Mark&& before_loss_test) {
    if (m.reached_goal()) return Outcome::Won;
    before_loss_test();
    if (m.below_loss_bound() && m.moved_from_start()) return Outcome::Lost;
    return over_limit() ? Outcome::TableLimit : Outcome::Tied;
}

template <class Model, class OverLimit>
Outcome end_word(const Model& m, OverLimit&& over_limit) {
    return end_word(m, over_limit, [] {});
}

}  // namespace varnel
