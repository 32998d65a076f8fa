#include "best.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../frame/ref.hpp"
#include "solve_support.hpp"

namespace varnel_odds {
namespace {

// Lowest payout first: on equal chances the first found is kept, the bet
// that risks the least of the balance on one number.
constexpr Bet kBets[] = {{1, 18}, {2, 12}, {5, 6}, {8, 4}, {11, 3}, {17, 2}, {35, 1}};
constexpr int kKinds = sizeof kBets / sizeof kBets[0];
// The highest payout: how far past the goal a win can land.
constexpr std::int64_t kHighest = 35;

// About a millisecond of work between two looks for a signal, counted in
// chances computed.
constexpr std::int64_t kCheckEvery = std::int64_t{1} << 20;

struct Choice {
    double value;
    int bet;
    std::int64_t stake;
};

// v[b]: the chance of reaching the goal from b chips above the floor;
// v[window] and the balances a win can carry past it are 1.
class Scheme {
public:
    Scheme(std::int64_t window)
        : window_(window),
          v_(static_cast<std::size_t>(window + kHighest) + 1, 1.0),
          bet_(static_cast<std::size_t>(window) + 1, 0),
          stake_(static_cast<std::size_t>(window) + 1, 0) {
        v_[0] = 0.0;
        // Bold play on even money to start from: its values are a lower
        // bound that the passes only raise, and following it settles in a
        // few passes, where a scheme of single chips would take thousands.
        for (std::int64_t b = 1; b < window; ++b) {
            stake_[static_cast<std::size_t>(b)] = std::min(b, window - b);
        }
    }

    // Looks for a signal once a millisecond or so of work has been done.
    void work(Lock& lock, std::int64_t amount) {
        done_ += amount;
        if (done_ >= kCheckEvery) {
            done_ = 0;
            lock.check_signals();
        }
    }

    // The best bet and stake at b by the values held now: the first in the
    // table's order, smallest stake first, among those of the highest
    // chance. A stake above what one win needs to reach the goal only
    // risks more, so the stakes tried stop there (the chance never falls as
    // the balance grows).
    Choice choose(std::int64_t b) const noexcept {
        Choice best{-1.0, 0, 0};
        const double* v = v_.data();
        for (int j = 0; j < kKinds; ++j) {
            const std::int64_t k = kBets[j].payout;
            const double p = kBets[j].numbers / 37.0;
            const double q = (37 - kBets[j].numbers) / 37.0;
            const std::int64_t most = std::min(b, (window_ - b + k - 1) / k);
            std::int64_t s = 1;
            // Eight stakes at a time without a branch; the rare block that
            // holds a better chance is gone through in order.
            for (; s + 7 <= most; s += 8) {
                double value[8];
                for (int i = 0; i < 8; ++i) {
                    value[i] = p * v[b + k * (s + i)] + q * v[b - s - i];
                }
                const double highest =
                    std::max(std::max(std::max(value[0], value[1]), std::max(value[2], value[3])),
                             std::max(std::max(value[4], value[5]), std::max(value[6], value[7])));
                if (highest > best.value) {
                    for (int i = 0; i < 8; ++i) {
                        if (value[i] > best.value) best = Choice{value[i], j, s + i};
                    }
                }
            }
            for (; s <= most; ++s) {
                const double value = p * v[b + k * s] + q * v[b - s];
                if (value > best.value) best = Choice{value, j, s};
            }
        }
        return best;
    }

    // The first choice at b, in the order of `choose`, whose chance is at
    // least `enough`.
    Choice first_reaching(std::int64_t b, double enough) const noexcept {
        for (int j = 0; j < kKinds; ++j) {
            const std::int64_t k = kBets[j].payout;
            const double p = kBets[j].numbers / 37.0;
            const double q = (37 - kBets[j].numbers) / 37.0;
            const std::int64_t most = std::min(b, (window_ - b + k - 1) / k);
            for (std::int64_t s = 1; s <= most; ++s) {
                const double value = p * at(b + k * s) + q * at(b - s);
                if (value >= enough) return Choice{value, j, s};
            }
        }
        return Choice{-1.0, 0, 0};
    }

    // One pass of value iteration from the lowest balance up, so that a run
    // of losses is followed within the pass; keeps the choices made.
    double improve(Lock& lock) {
        double change = 0.0;
        for (std::int64_t b = 1; b < window_; ++b) {
            const Choice c = choose(b);
            const auto i = static_cast<std::size_t>(b);
            change = std::max(change, std::fabs(c.value - v_[i]));
            v_[i] = c.value;
            bet_[i] = static_cast<signed char>(c.bet);
            stake_[i] = c.stake;
            work(lock, window_);
        }
        return change;
    }

    // Passes with the choices held fixed, until the values settle: each
    // costs two look-ups per balance instead of a search over every stake.
    void follow(Lock& lock) {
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
            work(lock, window_);
        }
    }

    // max |T v - v|: how far the values are from solving the optimality
    // equations, all from the values as they stand.
    double residual(Lock& lock) {
        double r = 0.0;
        for (std::int64_t b = 1; b < window_; ++b) {
            r = std::max(r, std::fabs(choose(b).value - v_[static_cast<std::size_t>(b)]));
            work(lock, window_);
        }
        return r;
    }

private:
    double at(std::int64_t b) const noexcept { return v_[static_cast<std::size_t>(b)]; }

    std::int64_t window_;
    std::vector<double> v_;
    std::vector<signed char> bet_;
    std::vector<std::int64_t> stake_;
    std::int64_t done_ = 0;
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
    // Given up for the work; a signal's handler that raises leaves with it
    // taken back, and nothing else here throws.
    Lock lock;
    scheme.follow(lock);
    // A handful of rounds settle it (four or five up to 5000 chips); the
    // bound says how close it came should rounding keep a last pass from
    // settling.
    for (int round = 0; round < 100; ++round) {
        if (scheme.improve(lock) <= 1e-15) break;
        scheme.follow(lock);
    }
    const double residual = scheme.residual(lock);
    best.chance = scheme.choose(start).value;
    // Among opening bets equal up to rounding, the first in the table's order.
    const Choice shown = scheme.first_reaching(start, best.chance - 1e-12);
    lock.hold();
    best.first = kBets[shown.bet];
    best.stake = shown.stake;
    best.bound = residual * 37.0 * static_cast<double>(start);
    return best;
}

}  // namespace varnel_odds
