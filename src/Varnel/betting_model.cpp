#include "betting_model.hpp"

#include "varnel.hpp"

namespace varnel {
namespace {

constexpr int kProgression[kLevels] = {
    1,   1,   1,   1,   1,   2,   2,   2,   3,   3,   4,    5,    6,    7,    8,
    10,  12,  14,  17,  21,  25,  30,  36,  43,  52,  63,   75,   91,   109,  131,
    158, 190, 228, 274, 330, 396, 477, 573, 689, 829, 996, 1198, 1440, 1732,
};

// Two opposite three-pocket sectors of the single-zero wheel each.
constexpr int kGroupNumbers[kGroups][6] = {
    {5, 15, 16, 19, 24, 32}, {1, 2, 4, 20, 21, 33},   {9, 14, 17, 25, 31, 34},
    {6, 13, 18, 22, 27, 29}, {7, 11, 12, 28, 30, 36}, {3, 8, 10, 23, 26, 35},
};

Tables g_tables;
frame::Int k_two{2};

}  // namespace

frame::Int k_six{6};
frame::Int k_thirty_six{36};

const Tables& tables() noexcept { return g_tables; }

void create_tables() {
    if (g_tables.groups[0]) return;  // kept from an earlier, failed load
    Ref groups[kGroups];
    Ref factors[kLevels];
    Tables t{};
    for (int n = 0; n <= 36; ++n) t.group_of[n] = -1;
    for (int g = 0; g < kGroups; ++g) {
        groups[g] = frame::own(PyList_New(6));
        for (int i = 0; i < 6; ++i) {
            PyList_SET_ITEM(groups[g].get(), i,
                            frame::own(PyLong_FromLong(kGroupNumbers[g][i])).release());
            t.group_of[kGroupNumbers[g][i]] = static_cast<signed char>(g);
        }
    }
    for (int k = 0; k < kLevels; ++k) factors[k] = frame::own(PyLong_FromLong(kProgression[k] * 6));
    for (int g = 0; g < kGroups; ++g) t.groups[g] = groups[g].release();
    for (int k = 0; k < kLevels; ++k) t.level_factor[k] = factors[k].release();
    g_tables = t;
}

GenericNumbers::Num GenericNumbers::round2(const Num& x) {
    return frame::call(frame::cached_builtin(kRound), x.get(), k_two.get());
}

}  // namespace varnel
