// The chain on a grid of cents. Every balance the session reaches is a whole
// number of cents, a stake and a win move every balance by the same amount,
// and the window's tests compare the balance with a bound fixed per level:
// so a level-0 balance is an integer step from the start, a run of losses
// from it is deterministic up to its win, and a win at level k always
// leads the same number of steps up. Where every win leads up, the session
// only ever climbs from run to run, and one pass over the steps from the
// start upwards solves it: each node's visits are complete when the pass
// reaches it, and it hands them on with a multiply-add per level it stakes.
//
// Nothing here restates the rules: the stakes, wins and thresholds are what
// the BettingModel's own steps and tests give, probed at a few balances.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "solvers.hpp"

namespace varnel_odds {
namespace {

using Num = varnel::NativeNumbers::Num;
using std::int64_t;

constexpr int64_t kNever = std::numeric_limits<int64_t>::max() / 4;
// Cents beyond which a bound is out of any balance's reach: balances stay
// within a few times 2**32, so far below this.
constexpr double kFarCents = 1e15;

// The balance the model holds for a whole number of cents after round(x, 2):
// the double nearest cents / 100. An int balance of the same value compares
// and computes alike.
Num at_cents(int64_t cents) noexcept {
    Num n = varnel::NativeNumbers::of_float(static_cast<double>(cents) / 100.0);
    n.rounded = true;
    return n;
}

// The cents of a balance the model reached; false when it is not exactly
// what at_cents gives for them.
bool cents_of(const Num& x, int64_t& cents) noexcept {
    const double scaled = x.as_double() * 100.0;
    if (!(std::fabs(scaled) < kFarCents)) return false;
    cents = std::llround(scaled);
    return static_cast<double>(cents) / 100.0 == x.as_double();
}

// The least whole number of cents at which `holds(model)` is true with that
// balance, for a test that holds from some balance upwards; `hint` (an
// amount) is near where it turns. False when the turn is out of reach.
template <class Test>
bool least_cents(Model m, double hint, Test holds, int64_t& out) {
    if (!(std::fabs(hint) < kFarCents / 100)) return false;
    auto at = [&](int64_t c) {
        m.balance = at_cents(c);
        return holds(m);
    };
    int64_t c = static_cast<int64_t>(std::ceil(hint * 100.0));
    int64_t lo, hi;  // !holds(lo), holds(hi)
    int64_t step = 1;
    if (at(c)) {
        hi = c;
        for (lo = c - 1; at(lo); lo -= step, step *= 2) {
            hi = lo;
            if (step > (1LL << 40)) return false;
        }
    } else {
        lo = c;
        for (hi = c + 1; !at(hi); hi += step, step *= 2) {
            lo = hi;
            if (step > (1LL << 40)) return false;
        }
    }
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (at(mid) ? hi : lo) = mid;
    }
    out = hi;
    return true;
}

// What a stake at the model's level takes from `balance` and what its win
// then pays, in cents, by the model's own steps.
bool stake_and_win(Model m, const Num& balance, int64_t& stake, int64_t& pay) {
    m.balance = balance;
    int64_t before, staked, won;
    if (!cents_of(m.balance, before)) return false;
    m.take_stake();
    if (!cents_of(m.balance, staked)) return false;
    m.settle_outcome(true);
    if (!cents_of(m.balance, won)) return false;
    stake = before - staked;
    pay = won - staked;
    return true;
}

// The sum of n doubles in four interleaved parts, which the processor adds
// side by side instead of one after another.
double total(const double* v, int64_t n) noexcept {
    double a = 0.0, b = 0.0, c = 0.0, d = 0.0;
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        a += v[j];
        b += v[j + 1];
        c += v[j + 2];
        d += v[j + 3];
    }
    for (; j < n; ++j) a += v[j];
    return (a + b) + (c + d);
}

int64_t floor_div(int64_t a, int64_t b) noexcept {  // b > 0
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
int64_t ceil_div(int64_t a, int64_t b) noexcept { return -floor_div(-a, b); }

// The session on the grid: node i is the level-0 balance start + i steps.
// A run from node i stakes levels 0 .. ends_after(i) - 1; a win at level k
// leads to node i + shift[k]; a run that never wins ends at node
// i - laid[ends_after(i)] with the end end_kind(i).
struct Grid {
    int64_t unit = 1;         // cents per step
    int64_t start_cents = 0;  // node 0
    int levels = 0;           // levels that some node below the goal stakes
    int64_t stakes_from[kLevels] = {};  // nodes at or above it stake level k
    int64_t laid[kLevels + 1] = {};     // what a run has staked before level k
    int64_t shift[kLevels] = {};
    int64_t widest_shift[kLevels] = {};  // the largest shift of levels 0 .. k
    double staked[kLevels + 1] = {};     // expected total staked by a run of so many levels
    int64_t goal = 0;  // nodes at or above it have reached the goal
    int64_t min_shift = 0, max_shift = 0;
    int64_t top = 0;         // the highest node a win can lead to
    int64_t lowest_end = 0;  // the lowest balance a run can end at
    // Ends by 44 losses at or above this balance still cover the last
    // stake: live play calls them "Tied", not "Lost".
    int64_t covers_last = kNever;

    // How many levels a run from node i stakes: the first level whose
    // window test fails, or all 44 (the progression exhausted).
    int ends_after(int64_t i) const noexcept {
        if (i >= goal) return 0;
        return static_cast<int>(std::upper_bound(stakes_from, stakes_from + levels, i) -
                                stakes_from);
    }
    End end_kind(int64_t i) const noexcept {
        if (i >= goal) return End::ReachesGoal;
        return ends_after(i) == kLevels ? End::Exhausted : End::LossLimit;
    }
    // The first node above i whose run ends otherwise than i's: the nodes
    // in between share ends_after and end_kind.
    int64_t same_end_until(int64_t i) const noexcept {
        if (i >= goal) return kNever;
        const int m = ends_after(i);
        return m < levels ? std::min(stakes_from[m], goal) : goal;
    }
    double balance(int64_t node) const noexcept {
        return static_cast<double>(start_cents + node * unit) / 100.0 + 0.0;
    }
    // The visits of the nodes [i, until), whose runs all end like i's, that
    // end in what live play calls "Tied" (without a table limit): a stop at
    // the loss limit right at the starting balance, or 44 losses that leave
    // the balance at the start or still covering the last stake.
    double tied(int64_t i, int64_t until, const double* v) const noexcept {
        const End kind = end_kind(i);
        if (kind != End::LossLimit && kind != End::Exhausted) return 0.0;
        const int64_t at_start = laid[ends_after(i)];  // the node whose run ends at the start
        int64_t covering = until;
        double sum = 0.0;
        if (kind == End::Exhausted && covers_last < kNever) {
            covering = std::min(until, std::max(i, covers_last + at_start));
            sum = total(v + (covering - i), until - covering);
        }
        if (at_start >= i && at_start < covering) sum += v[at_start - i];
        return sum;
    }
};

// Works the grid out from the model, or false when the session does not
// fit it (a win that does not lead up, a step that is not shift-invariant,
// a grid too sparse for a dense pass).
bool plan(const Model& start, Grid& g) {
    int64_t start_cents, goal_cents, reached_cents;
    if (!cents_of(start.balance, start_cents)) return false;
    // Hints only; the model's own tests decide.
    const double target = start.initial_balance.as_double() + start.goal.as_double();
    if (!least_cents(start, target, [](const Model& m) { return !m.below_goal(); }, goal_cents) ||
        !least_cents(start, target, [](const Model& m) { return m.reached_goal(); },
                     reached_cents) ||
        goal_cents != reached_cents) {
        return false;
    }
    int64_t from[kLevels], laid[kLevels + 1], shift[kLevels], unit = 0;
    laid[0] = 0;
    int64_t lowest = std::numeric_limits<int64_t>::min();
    int64_t covers_last = kNever;  // cents at which the last level's stake is covered
    const Num near_goal = at_cents(goal_cents - 1);
    Model level = start;  // its bet is that of level k; its balance is unused
    int levels = 0;
    for (int k = 0; k < kLevels; ++k) {
        // Balances at level k are the node's less what the run laid before.
        const double bound = level.loss_bound().as_double();
        if (bound * 100.0 + static_cast<double>(laid[k]) > static_cast<double>(goal_cents) + 1e6)
            break;  // far beyond what any balance below the goal covers
        int64_t covers;
        if (!least_cents(level, bound, [](const Model& m) { return m.covers_stake(); }, covers))
            return false;
        lowest = std::max(lowest, covers + laid[k]);
        if (lowest >= goal_cents) break;
        int64_t stake, pay, stake_high, pay_high;
        if (!stake_and_win(level, start.balance, stake, pay) ||
            !stake_and_win(level, near_goal, stake_high, pay_high) || stake != stake_high ||
            pay != pay_high || stake < 0) {
            return false;
        }
        from[k] = lowest;
        if (k == kLevels - 1) covers_last = covers;
        laid[k + 1] = laid[k] + stake;
        shift[k] = pay - laid[k + 1];
        unit = std::gcd(unit, std::gcd(stake, pay));
        levels = k + 1;
        // The next level's bet, as the run's loss makes it; only for a level
        // that some balance stakes, as the simulator would.
        if (k + 1 < kLevels) level.settle_outcome(false);
    }
    if (unit == 0) unit = 1;
    g.unit = unit;
    g.start_cents = start_cents;
    g.levels = levels;
    g.goal = ceil_div(goal_cents - start_cents, unit);
    g.laid[0] = 0;
    g.min_shift = kNever;
    g.max_shift = 0;
    g.lowest_end = 0;
    for (int k = 0; k < levels; ++k) {
        g.stakes_from[k] = ceil_div(from[k] - start_cents, unit);
        g.laid[k + 1] = laid[k + 1] / unit;
        g.shift[k] = shift[k] / unit;
        if (g.shift[k] <= 0) return false;  // a win that does not lead up: cycles
        g.min_shift = std::min(g.min_shift, g.shift[k]);
        g.max_shift = std::max(g.max_shift, g.shift[k]);
        g.widest_shift[k] = g.max_shift;
        g.lowest_end =
            std::min(g.lowest_end, std::max<int64_t>(0, g.stakes_from[k]) - g.laid[k + 1]);
    }
    g.top = levels ? std::max<int64_t>(0, g.goal - 1 + g.max_shift) : 0;
    for (int k = 0; k < levels; ++k) {
        const double stake = static_cast<double>((g.laid[k + 1] - g.laid[k]) * unit) / 100.0;
        g.staked[k + 1] = g.staked[k] + kPowers.reach[k] * stake;
    }
    if (covers_last < kNever) g.covers_last = ceil_div(covers_last - start_cents, unit);
    return true;
}

// Nodes handled side by side: a pass with blocks at least this wide hands
// whole blocks on, a narrower one goes node by node.
constexpr int kLane = 16;
// Cells of the pass's arrays at most (17 bytes each, 140 MB): beyond, the
// grid is mostly balances no session reaches (stakes of odd cents on a
// window of millions of them), which the general solver holds for less.
constexpr int64_t kMaxCells = int64_t{1} << 23;
// Nodes per block at most: within a block no node leads to another.
constexpr int64_t kMaxBlock = 4096;
// The pass: visits of every node, from the start upwards, and what each
// node's run contributes to the figures and the final balances. The arrays
// cover the cells [base, base + size); when the nodes outgrow them they
// slide up over the cells that can no longer change.
class Pass {
public:
    Pass(const Grid& g, int64_t cells, Lock& lock) : g_(g), lock_(lock), size_(cells) {
        base_ = g.lowest_end;
        visits_ = Zeros<double>(static_cast<std::size_t>(size_));
        reached_ = Zeros<unsigned char>(static_cast<std::size_t>(size_));
        ended_ = Zeros<double>(static_cast<std::size_t>(size_));
        emitted_ = base_;
    }

    void run(std::uint64_t max_states, Odds& odds) {
        if (g_.min_shift >= kLane) {
            push(max_states, odds);
        } else {
            pull(max_states, odds);
        }
        emit(base_ + size_, odds);
        odds.states = states_;
        odds.goal = by_end_.value(End::ReachesGoal);
        odds.loss_limit = by_end_.value(End::LossLimit);
        odds.exhausted = by_end_.value(End::Exhausted);
        odds.spins = spins_.value();
        odds.staked = staked_.value();
        odds.final_balance = balance_.value();
        // Live play's words: no table limit here, so every end that is not
        // the goal nor "Tied" is "Lost".
        odds.word(Outcome::Won) = odds.goal;
        odds.word(Outcome::Tied) = tied_.value();
        odds.word(Outcome::Lost) =
            std::max(0.0, odds.loss_limit + odds.exhausted - odds.word(Outcome::Tied));
    }

    int64_t highest_reached() const noexcept { return highest_; }

private:
    std::size_t at(int64_t cell) const noexcept { return static_cast<std::size_t>(cell - base_); }

    // Blocks of nodes, each handing its visits on to the nodes its wins lead
    // to: no node of a block leads to another of it, so a block is a few
    // shifted multiply-adds over whole arrays.
    void push(std::uint64_t max_states, Odds& odds) {
        const int64_t block = std::min(g_.min_shift, kMaxBlock);
        visits_[at(0)] = 1.0;  // the session starts once at its starting balance
        reached_[at(0)] = 1;
        for (int64_t a = 0; a <= frontier_; a += block) {
            const int64_t b = std::min(a + block, g_.top + 1);
            // Room for the block's nodes and for where their wins lead.
            if (std::max(b, std::min(b, g_.goal) + g_.max_shift) > base_ + size_) slide(a, odds);
            std::size_t count = 0;
            for (int64_t i = a; i < b; ++i) count += reached_[at(i)];
            lock_.worked(static_cast<std::uint64_t>(b - a));
            if (count == 0) continue;
            if (8 * count < static_cast<std::size_t>(b - a)) {
                for (int64_t i = a; i < b; ++i) {
                    if (reached_[at(i)]) node(i);
                }
            } else {
                dense(a, b);
            }
            if (states_ > max_states) throw TooManyStates{max_states};
            lock_.worked(4 * static_cast<std::uint64_t>(b - a) *
                         static_cast<std::uint64_t>(g_.levels + 2));
        }
    }

    // Node by node, each gathering its visits from the nodes whose wins lead
    // to it: for grids where the smallest win moves too few steps for blocks.
    void pull(std::uint64_t max_states, Odds& odds) {
        int64_t until = 0;  // where the run's end changes next
        int m = 0;
        End kind = End::LossLimit;
        for (int64_t i = 0; i <= frontier_; ++i) {
            if (i >= base_ + size_) slide(i, odds);
            // Two sums side by side: the processor adds them at once.
            double even = i == 0 ? 1.0 : 0.0, odd = 0.0;
            unsigned char seen = i == 0;
            for (int k = 0; k < g_.levels; ++k) {
                const int64_t from = i - g_.shift[k];
                if (from < 0 || from < g_.stakes_from[k] || from >= g_.goal) continue;
                ((k & 1) ? odd : even) += kPowers.win_at[k] * visits_[at(from)];
                seen |= reached_[at(from)];
            }
            const double v = even + odd;
            visits_[at(i)] = v;
            reached_[at(i)] = seen;
            lock_.worked(4 * static_cast<std::uint64_t>(g_.levels) + 8);
            if (!seen) continue;
            if (i >= until) {
                m = g_.ends_after(i);
                kind = g_.end_kind(i);
                until = g_.same_end_until(i);
            }
            if (m > 0) frontier_ = std::max(frontier_, i + g_.widest_shift[m - 1]);
            const double stop = kPowers.reach[m];
            ended_[at(i - g_.laid[m])] += v * stop;
            by_end_.add(kind, v * stop);
            tied_.add(g_.tied(i, i + 1, &v) * stop);
            spins_.add(v * kPowers.spins[m]);
            staked_.add(v * g_.staked[m]);
            states_ += static_cast<std::uint64_t>(m) + 1;
            highest_ = i;
            if (states_ > max_states) throw TooManyStates{max_states};
        }
    }

    // One node on its own, for blocks where few nodes are reachable.
    void node(int64_t i) {
        const double v = visits_[at(i)];
        const int m = g_.ends_after(i);
        for (int k = 0; k < m; ++k) {
            visits_[at(i + g_.shift[k])] += v * kPowers.win_at[k];
            reached_[at(i + g_.shift[k])] = 1;
            frontier_ = std::max(frontier_, i + g_.shift[k]);
        }
        const double stop = kPowers.reach[m];
        ended_[at(i - g_.laid[m])] += v * stop;
        by_end_.add(g_.end_kind(i), v * stop);
        tied_.add(g_.tied(i, i + 1, &v) * stop);
        spins_.add(v * kPowers.spins[m]);
        staked_.add(v * g_.staked[m]);
        states_ += static_cast<std::uint64_t>(m) + 1;
        highest_ = std::max(highest_, i);
    }

    // A block of nodes [a, b) at once: a shifted multiply-add per level,
    // then the ends of the block's runs stretch by stretch.
    void dense(int64_t a, int64_t b) {
        double* visits = visits_.data();
        unsigned char* reached = reached_.data();
        for (int k = 0; k < g_.levels && g_.stakes_from[k] < b; ++k) {
            const int64_t lo = std::max(a, g_.stakes_from[k]), hi = std::min(b, g_.goal);
            if (lo >= hi) continue;
            const double w = kPowers.win_at[k];
            const double* from = visits + at(lo);
            double* to = visits + at(lo + g_.shift[k]);
            const unsigned char* seen = reached + at(lo);
            unsigned char* leads = reached + at(lo + g_.shift[k]);
            for (int64_t j = 0; j < hi - lo; ++j) to[j] += w * from[j];
            for (int64_t j = 0; j < hi - lo; ++j) leads[j] |= seen[j];
            frontier_ = std::max(frontier_, hi - 1 + g_.shift[k]);
        }
        for (int64_t i = a; i < b;) {
            const int64_t until = std::min(b, g_.same_end_until(i));
            const int m = g_.ends_after(i);
            const double stop = kPowers.reach[m];
            const double* v = visits + at(i);
            const unsigned char* seen = reached + at(i);
            double* end = ended_.data() + at(i - g_.laid[m]);
            const int64_t n = until - i;
            for (int64_t j = 0; j < n; ++j) end[j] += v[j] * stop;
            const double sum = total(v, n);
            std::uint64_t count = 0;
            for (int64_t j = 0; j < n; ++j) count += seen[j];
            by_end_.add(g_.end_kind(i), sum * stop);
            tied_.add(g_.tied(i, until, v) * stop);
            spins_.add(sum * kPowers.spins[m]);
            staked_.add(sum * g_.staked[m]);
            states_ += count * (static_cast<std::uint64_t>(m) + 1);
            if (count) {
                for (int64_t j = n; j-- > 0;) {
                    if (seen[j]) {
                        highest_ = std::max(highest_, i + j);
                        break;
                    }
                }
            }
            i = until;
        }
    }

    // The final balances below `to`, which no node's run can end at any more.
    void emit(int64_t to, Odds& odds) {
        for (int64_t c = emitted_; c < to; ++c) {
            const double p = ended_[at(c)];
            if (p > 0.0) {
                const double balance = g_.balance(c);
                odds.ends.add(balance, p);
                balance_.add(p * balance);
            }
            lock_.worked(4);
        }
        emitted_ = std::max(emitted_, to);
    }

    // Moves the arrays up to start at the lowest balance that the runs of
    // nodes a and above can still end at, or the lowest node whose wins can
    // still lead to them.
    void slide(int64_t a, Odds& odds) {
        const int64_t new_base = a - std::max(g_.laid[g_.levels], g_.max_shift);
        emit(new_base, odds);
        const auto by = static_cast<std::size_t>(new_base - base_);
        const auto kept = static_cast<std::size_t>(size_) - by;
        // Piece by piece, upwards: a piece's source lies above every piece
        // written before it.
        constexpr std::size_t kPiece = std::size_t{1} << 16;
        for (std::size_t from = 0; from < kept; from += kPiece) {
            const std::size_t n = std::min(kPiece, kept - from);
            std::memmove(visits_.data() + from, visits_.data() + by + from, n * sizeof(double));
            std::memmove(reached_.data() + from, reached_.data() + by + from, n);
            std::memmove(ended_.data() + from, ended_.data() + by + from, n * sizeof(double));
            lock_.worked(4 * n);
        }
        std::fill(visits_.data() + kept, visits_.data() + size_, 0.0);
        std::fill(reached_.data() + kept, reached_.data() + size_, 0);
        std::fill(ended_.data() + kept, ended_.data() + size_, 0.0);
        base_ = new_base;
    }

    const Grid& g_;
    Lock& lock_;
    int64_t size_, base_ = 0, emitted_ = 0;
    int64_t frontier_ = 0;  // no node above it is reached
    int64_t highest_ = 0;   // the highest node reached
    Zeros<double> visits_;  // expected runs begun at each node
    Zeros<unsigned char> reached_;
    Zeros<double> ended_;   // P(the session ends at each balance)
    std::uint64_t states_ = 0;
    SumsBy<End, kEnds> by_end_;
    Sum tied_, spins_, staked_, balance_;
};

// Following the session spin by spin costs about (states) per spin: bounded,
// and not begun when the expected length alone would pass the bound.
constexpr double kMaxLengthWork = 4e8;
// Bytes of the rows held for it at most.
constexpr double kMaxLengthBytes = 256.0 * (1 << 20);

// The percentiles of the session's length. Row t holds the probability of
// beginning a run at each node after t spins; a run begun at t wins at
// level k at spin t + k + 1, or ends at spin t + ends_after(node). Only the
// rows of the last `levels` spins are held.
//
// Each row is gathered from the rows before it, kLane nodes at a time in
// registers: one read per level and node, where handing each row on to the
// rows after it would read and write the target as well.

void follow_lengths(const Grid& g, int64_t highest, Odds& odds, Lock& lock) {
    const int64_t width = highest + 1;
    const int rows = g.levels + 1;
    if (static_cast<double>(odds.states) * odds.spins > kMaxLengthWork ||
        static_cast<double>(width) * rows * sizeof(double) > kMaxLengthBytes) {
        return;
    }
    Zeros<double> cells(static_cast<std::size_t>(width) * rows);
    std::vector<int64_t> lo(rows, 0), hi(rows, 0);  // each row's cells that may be non-zero
    std::vector<double> ending(rows, 0.0);          // P(ending at spin t), at t % rows
    auto row = [&](long long t) { return cells.data() + static_cast<std::size_t>(t % rows) * width; };
    // The wins at one level that lead into the row being gathered: node j
    // of it takes w * from[j - shift] for j in [lo, hi).
    struct Source {
        const double* from;
        int64_t shift, lo, hi;
        double w;
    };
    std::vector<Source> sources(static_cast<std::size_t>(g.levels));
    row(0)[0] = 1.0;
    hi[0] = 1;
    double ended = 0.0, work = 0.0;
    int q = 0;
    for (long long t = 0;; ++t) {
        const int r = static_cast<int>(t % rows);
        double* now = row(t);
        if (t > 0) {
            std::size_t n = 0;
            int64_t first = width, last = 0;
            for (int k = 0; k < g.levels && k < t; ++k) {
                const int s = static_cast<int>((t - k - 1) % rows);
                // A node whose win would lead past the highest node reached
                // holds nothing.
                const int64_t from = std::max(lo[s], g.stakes_from[k]);
                const int64_t to = std::min({hi[s], g.goal, width - g.shift[k]});
                if (from >= to) continue;
                sources[n++] = Source{row(t - k - 1), g.shift[k], from + g.shift[k],
                                      to + g.shift[k], kPowers.win_at[k]};
                first = std::min(first, from + g.shift[k]);
                last = std::max(last, to + g.shift[k]);
                work += static_cast<double>(to - from);
            }
            lo[r] = hi[r] = 0;
            if (first < last) {
                lo[r] = first;
                hi[r] = last;
            }
            for (int64_t c = first; c < last; c += kLane) {
                const int64_t end = std::min(c + kLane, last);
                double sum[kLane] = {};
                for (std::size_t i = 0; i < n; ++i) {
                    const Source& src = sources[i];
                    if (src.lo <= c && c + kLane <= src.hi) {
                        const double* x = src.from + (c - src.shift);
                        for (int j = 0; j < kLane; ++j) sum[j] += src.w * x[j];
                    }
                }
                std::copy(sum, sum + (end - c), now + c);
                for (std::size_t i = 0; i < n; ++i) {  // the sources that cover part of it
                    const Source& src = sources[i];
                    if (src.lo <= c && c + kLane <= src.hi) continue;
                    for (int64_t j = std::max(c, src.lo); j < std::min(end, src.hi); ++j) {
                        now[j] += src.w * src.from[j - src.shift];
                    }
                }
                lock.worked(2 * kLane * static_cast<std::uint64_t>(n) + 8);
            }
        }
        const int64_t l = lo[r], h = hi[r];
        for (int64_t i = l; i < h;) {
            const int64_t until = std::min(h, g.same_end_until(i));
            const int m = g.ends_after(i);
            ending[(t + m) % rows] += total(now + i, until - i) * kPowers.reach[m];
            i = until;
        }
        ended += ending[r];
        ending[r] = 0.0;
        while (q < kLengthQuantiles && ended >= kLengthQuantile[q]) odds.length_quantile[q++] = t;
        if (q == kLengthQuantiles) return;
        work += static_cast<double>(h - l);
        if (work > kMaxLengthWork) return;
        lock.worked(2 * static_cast<std::uint64_t>(h - l) + 8);
        bool left = false;
        for (int i = 0; i < rows && !left; ++i) left = lo[i] < hi[i] || ending[i] > 0.0;
        if (!left) return;
    }
}

}  // namespace

bool solve_on_grid(const Model& start, std::uint64_t max_states, bool lengths, Lock& lock,
                   Odds& odds) {
    Grid g;
    if (!plan(start, g)) return false;
    // The whole grid when it is small; else arrays that slide, wide enough
    // for what a block's runs reach below and above it.
    const int64_t whole = g.top - g.lowest_end + 1;
    const int64_t block = g.min_shift >= kLane ? std::min(g.min_shift, kMaxBlock) : 1;
    const int64_t reach = std::max(g.laid[g.levels], g.max_shift) + 2 * g.max_shift + block;
    const int64_t cells = std::min(whole, 2 * reach);
    if (cells > kMaxCells) return false;
    int64_t highest;
    {
        Pass pass(g, cells, lock);
        pass.run(max_states, odds);
        highest = pass.highest_reached();
    }
    if (lengths) {
        // Spin by spin the grid costs every cell of every level in each
        // spin, reached or not; where few are reached (a base unit far from
        // a whole number of cents), the chain of reached positions that the
        // general solver builds costs less.
        double cells_per_spin = static_cast<double>(highest + 1);
        for (int k = 0; k < g.levels; ++k) {
            cells_per_spin += static_cast<double>(
                std::max<int64_t>(0, std::min(g.goal, highest + 1) - std::max<int64_t>(0, g.stakes_from[k])));
        }
        if (cells_per_spin > 2.0 * static_cast<double>(odds.states)) {
            odds = Odds();
            return false;
        }
        follow_lengths(g, highest, odds, lock);
    }
    return true;
}

}  // namespace varnel_odds
