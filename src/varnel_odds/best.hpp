// The best any scheme can do: the highest chance of reaching the goal with
// one bet per spin on the single-zero wheel, stakes in whole chips, never
// below the floor.
#pragma once

#include <cstdint>

namespace varnel_odds {

// A bet of the layout: it pays `payout` to 1 and wins on `numbers` of 37.
struct Bet {
    int payout;
    int numbers;
};

struct Best {
    double chance = 0.0;   // from the start, under the best scheme
    Bet first{0, 0};       // its opening bet; payout 0 when it cannot bet
    std::int64_t stake = 0;  // in chips
    double bound = 0.0;    // the figure is within this of the exact optimum
};

// The optimum over balances 0 .. window chips above the floor, from `start`
// chips. Call with the interpreter's lock held; it is given up for the work,
// after the memory is taken (std::bad_alloc when the window cannot be held).
Best best_scheme(std::int64_t window, std::int64_t start);

}  // namespace varnel_odds
