#include "best.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../frame/ref.hpp"

namespace varnel_odds {
namespace {

// Lowest payout first: on equal chances the first found is kept, the bet
// that risks the least of the balance on one number.
constexpr Bet kBets[] = {{1, 18}, {2, 12}, {5, 6}, {8, 4}, {11, 3}, {17, 2}, {35, 1}};
constexpr int kKinds = sizeof kBets / sizeof kBets[0];

struct Choice {
    double value;
    int bet;
    std::int64_t stake;
};

// v[b]: the chance of reaching the goal from b chips above the floor;
// v[window] is 1 and stands for every balance at or above the goal.
class Scheme {
public:
    Scheme(std::int64_t window)
        : window_(window),
          v_(static_cast<std::size_t>(window) + 1, 0.0),
          bet_(static_cast<std::size_t>(window) + 1, 0),
          stake_(static_cast<std::size_t>(window) + 1, 0) {
        v_[static_cast<std::size_t>(window)] = 1.0;
    }

    // The best bet and stake at b by the values held now. A stake above
    // what one win needs to reach the goal only risks more, so the stakes
    // tried stop there (the chance never falls as the balance grows).
    // With `enough`, the first choice (in the table's order, smallest stake
    // first) whose chance is at least that.
    Choice choose(std::int64_t b, double enough = 2.0) const noexcept {
        Choice best{-1.0, 0, 0};
        for (int j = 0; j < kKinds; ++j) {
            const std::int64_t k = kBets[j].payout;
            const double p = kBets[j].numbers / 37.0;
            const double q = (37 - kBets[j].numbers) / 37.0;
            const std::int64_t most = std::min(b, (window_ - b + k - 1) / k);
            for (std::int64_t s = 1; s <= most; ++s) {
                const double value = p * at(b + k * s) + q * at(b - s);
                if (value > best.value) best = Choice{value, j, s};
                if (value >= enough) return best;
            }
        }
        return best;
    }

    // One pass of value iteration from the lowest balance up, so that a run
    // of losses is followed within the pass; keeps the choices made.
    double improve() noexcept {
        double change = 0.0;
        for (std::int64_t b = 1; b < window_; ++b) {
            const Choice c = choose(b);
            const auto i = static_cast<std::size_t>(b);
            change = std::max(change, std::fabs(c.value - v_[i]));
            v_[i] = c.value;
            bet_[i] = static_cast<signed char>(c.bet);
            stake_[i] = c.stake;
        }
        return change;
    }

    // Passes with the choices held fixed, until the values settle: each
    // costs two look-ups per balance instead of a search over every stake.
    void follow() noexcept {
        for (int pass = 0; pass < 100000; ++pass) {
            double change = 0.0;
            for (std::int64_t b = 1; b < window_; ++b) {
                const auto i = static_cast<std::size_t>(b);
                const Bet& bet = kBets[bet_[i]];
                const double p = bet.numbers / 37.0;
                const double value = p * at(b + bet.payout * stake_[i]) +
                                     (37 - bet.numbers) / 37.0 * at(b - stake_[i]);
                change = std::max(change, std::fabs(value - v_[i]));
                v_[i] = value;
            }
            if (change <= 1e-17) return;
        }
    }

    // max |T v - v|: how far the values are from solving the optimality
    // equations, all from the values as they stand.
    double residual() const noexcept {
        double r = 0.0;
        for (std::int64_t b = 1; b < window_; ++b) {
            r = std::max(r, std::fabs(choose(b).value - v_[static_cast<std::size_t>(b)]));
        }
        return r;
    }

private:
    double at(std::int64_t b) const noexcept {
        return b >= window_ ? 1.0 : v_[static_cast<std::size_t>(b)];
    }

    std::int64_t window_;
    std::vector<double> v_;
    std::vector<signed char> bet_;
    std::vector<std::int64_t> stake_;
};

}  // namespace

// Modified policy iteration: a pass of the full maximum picks the choices,
// passes that follow them settle the values, until a full pass changes
// nothing. Every scheme ends surely (a long enough run of losses reaches
// the floor), so the optimality equations have one solution, and values
// within r of solving them are within r x (expected spins of a scheme) of
// it. A session that stakes at least a chip a spin and loses 1/37 of its
// stakes on average lasts at most 37 x start spins on average.
Best best_scheme(std::int64_t window, std::int64_t start) {
    Best best;
    if (start <= 0) return best;  // no chip above the floor: nothing to stake
    if (start >= window) {
        best.chance = 1.0;
        return best;
    }
    Scheme scheme(window);  // allocated with the lock held: a MemoryError is raised here
    PyThreadState* saved = PyEval_SaveThread();
    // A handful of rounds settle it (six for 4000 chips); the bound says
    // how close it came should rounding keep a last pass from settling.
    for (int round = 0; round < 100; ++round) {
        if (scheme.improve() <= 1e-15) break;
        scheme.follow();
    }
    const double residual = scheme.residual();
    best.chance = scheme.choose(start).value;
    // Among opening bets equal up to rounding, the first in the table's order.
    const Choice shown = scheme.choose(start, best.chance - 1e-12);
    PyEval_RestoreThread(saved);
    best.first = kBets[shown.bet];
    best.stake = shown.stake;
    best.bound = residual * 37.0 * static_cast<double>(start);
    return best;
}

}  // namespace varnel_odds
