// The general solver: the chain of level-0 balances found by exploration,
// its cycles solved by elimination.
#include "solvers.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace varnel_odds {

namespace {

using Num = varnel::NativeNumbers::Num;

// The session seen at the start of each run of losses: a node is a balance
// at level 0 (the group does not change the odds). From it the run is
// deterministic up to the spin it wins, so a node has one edge per level it
// stakes (edge first[i] + k wins at level k and leads to another level-0
// balance) and one way to stop when it never wins.
struct Chain {
    std::vector<Num> balance;
    std::vector<std::uint64_t> first;  // node i's edges: [first[i], first[i + 1])
    std::vector<std::uint32_t> target;
    std::vector<double> end_balance;   // where the run stops if it never wins
    std::vector<End> end;
    std::vector<Outcome> word;         // live play's word for that end
    // Expected total staked by a run that can stake up to each level: the
    // stake of a level is the same from every balance.
    double staked[kLevels + 1] = {};

    std::size_t nodes() const noexcept { return balance.size(); }
    int levels(std::size_t v) const noexcept { return static_cast<int>(first[v + 1] - first[v]); }
    double leave_at(std::uint64_t edge, std::size_t v) const noexcept {
        return kPowers.win_at[edge - first[v]];
    }
    // P(the run of node v stops without a win).
    double stop(std::size_t v) const noexcept { return kPowers.reach[levels(v)]; }
};

// Balance -> node. An int balance and the float of the same value play alike
// (ints reached stay far below 2**53), as do 0.0 and -0.0, so they share a
// key: the bits of the double value.
class NodeIndex {
public:
    NodeIndex() : slots_(1024) {}

    // The node of `balance`, or `next` after recording it as new.
    std::uint32_t find_or_add(const Num& balance, std::uint32_t next, bool& added) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        const std::uint64_t key = key_of(balance);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.node == kEmpty) {
                s = Slot{key, next};
                ++count_;
                added = true;
                return next;
            }
            if (s.key == key) {
                added = false;
                return s.node;
            }
        }
    }

private:
    static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t node = kEmpty;
    };

    static std::uint64_t key_of(const Num& n) noexcept {
        const double d = n.as_double() + 0.0;
        std::uint64_t k;
        std::memcpy(&k, &d, sizeof k);
        return k;
    }
    static std::uint64_t mix(std::uint64_t x) noexcept {  // splitmix64's finaliser
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.node == kEmpty) continue;
            std::size_t i = mix(s.key) & mask;
            while (slots_[i].node != kEmpty) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Finds every level-0 balance reachable from the start, breadth first, with
// the model's own steps: the window test before each spin (with live play's
// third condition when the table has a limit), the stake, then both
// settlements. Every window test and every end by 44 losses counts as a
// state.
void explore(const Model& start, const Limit& limit, std::uint64_t max_states, Chain& c,
             std::uint64_t& states, Lock& lock) {
    NodeIndex index;
    bool added = false;
    Model level = start;
    for (int k = 0; k < kLevels; ++k) {
        const double stake = varnel::NativeNumbers::round2(level.bet_amount).as_double();
        c.staked[k + 1] = c.staked[k] + kPowers.reach[k] * stake;
        if (k + 1 < kLevels) level.settle_outcome(false);
    }
    index.find_or_add(start.balance, 0, added);
    c.balance.push_back(start.balance);
    for (std::size_t i = 0; i < c.balance.size(); ++i) {
        const std::uint64_t before = states;
        c.first.push_back(c.target.size());
        Model m = start;
        m.balance = c.balance[i];
        bool exhausted = false, at_limit = false;
        for (;;) {
            ++states;
            if (!m.covers_stake() || !m.below_goal()) break;
            if (limit.passed_by(m)) {
                at_limit = true;
                break;
            }
            m.take_stake();
            Model won = m;
            won.settle_outcome(true);
            const auto next = static_cast<std::uint32_t>(c.balance.size());
            std::uint32_t node = index.find_or_add(won.balance, next, added);
            if (added) c.balance.push_back(won.balance);
            c.target.push_back(node);
            if (!m.settle_outcome(false)) {
                ++states;
                exhausted = true;
                break;
            }
        }
        // The simulator's own final comparison decides "yes"; otherwise the
        // reason it stopped.
        c.end_balance.push_back(m.balance.as_double());
        c.end.push_back(m.reached_goal() ? End::ReachesGoal
                        : exhausted      ? End::Exhausted
                        : at_limit       ? End::AtTableLimit
                                         : End::LossLimit);
        c.word.push_back(varnel::end_word(m, [&] { return limit.passed_by(m); }));
        if (states > max_states) throw TooManyStates{max_states};
        // By states, not nodes: a node may hold 45 of them, each a step of
        // the model and a look in the index.
        lock.worked(64 * (states - before));
    }
    c.first.push_back(c.target.size());
}

// A cycle is solved by elimination over its balances in descending order.
// Its work grows with (balances) x (widest upward edge) x (widest downward
// edge), counted in balances of the cycle; beyond this bound it is refused.
constexpr double kMaxCycleWork = 1.5e9;
constexpr double kMaxCycleWindow = 2.5e7;  // doubles held for the rows being reduced
constexpr double kMaxCycleFactors = 1e8;   // doubles kept of the factors (800 MB)

// Rows of one width, held in blocks of about 2 MB: the factors of a large
// cycle run to hundreds of megabytes, which handed back in one piece would
// keep the system busy for tens of milliseconds between two checks for
// signals, and block by block do not.
class Rows {
public:
    Rows(std::size_t n, std::size_t width)
        : width_(width), per_block_(std::max<std::size_t>(1, (std::size_t{1} << 18) /
                                                                 std::max<std::size_t>(1, width))) {
        for (std::size_t r = 0; r < n; r += per_block_) {
            blocks_.emplace_back(std::min(per_block_, n - r) * width_);
        }
    }
    double* operator[](std::size_t r) noexcept {
        return blocks_[r / per_block_].data() + (r % per_block_) * width_;
    }
    // Last block first: an allocator that hands memory back from the top
    // of its heap then does so a block or a few at a time.
    void release(Lock& lock) {
        for (std::size_t i = blocks_.size(); i-- > 0;) {
            const std::size_t size = blocks_[i].size();
            blocks_[i] = Zeros<double>();
            lock.worked(size);
        }
    }

private:
    std::size_t width_, per_block_;
    std::vector<Zeros<double>> blocks_;
};

// Solves the chain for the expected number of times each node starts a run
// (its visits): v = [start] + sum over edges into v of p * visits(source).
// Every figure of the session is then a sum over the nodes of visits times
// what the node's own run contributes, and the final balances are where the
// runs stop. The strongly connected components are found by Tarjan's
// algorithm (iteratively), then solved from the start's onwards.
class Solver {
public:
    Solver(const Chain& c, Lock& lock)
        : c_(c), lock_(lock), order_(c.nodes(), 0), low_(c.nodes(), 0) {}

    const std::vector<double>& visits() {
        components();
        solve_components();
        return visits_;
    }

private:
    static constexpr std::uint32_t kOpen = std::numeric_limits<std::uint32_t>::max();

    void components() {
        struct Call {
            std::uint32_t node;
            std::uint64_t next;
        };
        std::vector<Call> calls;
        component_.assign(c_.nodes(), kOpen);
        visit(0);
        calls.push_back(Call{0, c_.first[0]});
        while (!calls.empty()) {
            lock_.worked(16);
            const std::uint32_t v = calls.back().node;
            if (calls.back().next < c_.first[v + 1]) {
                const std::uint32_t w = c_.target[calls.back().next++];
                if (!order_[w]) {
                    visit(w);
                    calls.push_back(Call{w, c_.first[w]});
                } else if (component_[w] == kOpen) {
                    low_[v] = std::min(low_[v], order_[w]);
                }
                continue;
            }
            calls.pop_back();
            if (!calls.empty()) {
                const std::uint32_t parent = calls.back().node;
                low_[parent] = std::min(low_[parent], low_[v]);
            }
            if (low_[v] == order_[v]) close_component(v);
        }
    }

    void visit(std::uint32_t v) {
        order_[v] = low_[v] = ++visited_;
        stack_.push_back(v);
    }

    // Tarjan's algorithm closes a component after every one it leads to.
    void close_component(std::uint32_t root) {
        std::size_t from = stack_.size();
        do --from;
        while (stack_[from] != root);
        const auto id = static_cast<std::uint32_t>(starts_.size());
        starts_.push_back(members_.size());
        for (std::size_t i = from; i < stack_.size(); ++i) {
            members_.push_back(stack_[i]);
            component_[stack_[i]] = id;
        }
        stack_.resize(from);
    }

    // In the reverse of the closing order, every component's inflow is
    // complete when it is solved.
    void solve_components() {
        starts_.push_back(members_.size());
        order_ = std::vector<std::uint32_t>();  // no longer needed
        low_ = std::vector<std::uint32_t>();
        visits_.assign(c_.nodes(), 0.0);
        visits_[0] = 1.0;  // the session starts once at its starting balance
        for (std::size_t k = starts_.size() - 1; k-- > 0;) {
            const std::uint32_t* m = &members_[starts_[k]];
            const std::size_t n = starts_[k + 1] - starts_[k];
            if (n == 1) {
                solve_single(m[0]);
            } else {
                std::vector<std::uint32_t> cycle(m, m + n);
                solve_cycle(cycle);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t v = m[i];
                for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
                    const std::uint32_t t = c_.target[e];
                    if (component_[t] != k) visits_[t] += visits_[v] * c_.leave_at(e, v);
                }
            }
            lock_.worked(64 * n);
        }
    }

    // The chance of leaving node v by any way but a win back to v itself,
    // summed from the ways out, which keeps it accurate when it is small.
    double leave(std::uint32_t v) const noexcept {
        double out = c_.stop(v);
        for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
            if (c_.target[e] != v) out += c_.leave_at(e, v);
        }
        return out;
    }

    // A node whose only cycle is a win that pays back exactly the run's
    // stakes: visits = inflow / (1 - p_self).
    void solve_single(std::uint32_t v) { visits_[v] /= leave(v); }

    // The cycle's equations, over its balances sorted from the top, as
    // M^T x = inflow where row i of M holds leave(i) on the diagonal and
    // -p(i -> j) off it. Wins go up, by up to `up` places, and only rare
    // wins that pay back less than the run laid go down, by up to `down`
    // places, so M is a band: plain Gaussian elimination in that order
    // (M = L U) fills in only within the band, and needs no pivoting, as
    // every row is diagonally dominant (each run can end). Only the `up`
    // rows below the pivot are held whole; the factors are kept, and
    // U^T y = inflow, L^T x = y solved after.
    void solve_cycle(std::vector<std::uint32_t>& members) {
        std::sort(members.begin(), members.end(), [this](std::uint32_t a, std::uint32_t b) {
            return c_.balance[a].as_double() > c_.balance[b].as_double();
        });
        if (slot_.empty()) slot_.assign(c_.nodes(), kOpen);
        const std::size_t n = members.size();
        for (std::size_t i = 0; i < n; ++i) slot_[members[i]] = static_cast<std::uint32_t>(i);

        std::vector<double> diagonal(n);
        std::size_t up = 0, down = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = members[i];
            diagonal[i] = leave(v);
            for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
                const std::uint32_t t = c_.target[e];
                if (t == v || slot_[t] == kOpen) continue;
                if (slot_[t] < i) {
                    up = std::max<std::size_t>(up, i - slot_[t]);
                } else {
                    down = std::max<std::size_t>(down, slot_[t] - i);
                }
            }
            lock_.worked(4 * static_cast<std::uint64_t>(c_.levels(v)) + 16);
        }
        const std::size_t width = up + down + 1;  // row i holds columns i - up .. i + down
        const double work = static_cast<double>(n) * static_cast<double>(up) *
                            static_cast<double>(down + 6);
        if (work > kMaxCycleWork ||
            static_cast<double>(up + 1) * static_cast<double>(width) > kMaxCycleWindow ||
            static_cast<double>(n) * static_cast<double>(up + down) > kMaxCycleFactors) {
            lock_.value_error(
                "the session's cycles (wins that pay back no more than the run laid) join %llu "
                "balances too widely to solve (wins move up to %llu and down to %llu of them); "
                "choose a larger base unit",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(up),
                static_cast<unsigned long long>(down));
        }

        // Rows i .. i + up, each in ring slot (row % (up + 1)).
        Zeros<double> ring((up + 1) * width);
        auto row = [&](std::size_t r) { return &ring[(r % (up + 1)) * width]; };
        auto load = [&](std::size_t r) {
            double* a = row(r);
            std::fill(a, a + width, 0.0);
            a[up] = diagonal[r];
            const std::uint32_t v = members[r];
            for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
                const std::uint32_t t = c_.target[e];
                if (t == v || slot_[t] == kOpen) continue;
                a[slot_[t] + up - r] -= c_.leave_at(e, v);
            }
        };
        Rows lower(n, up);    // L: row k + 1 + j, column k at lower[k][j]
        Rows right(n, down);  // U: row k, columns k + 1 .. k + down
        for (std::size_t r = 0; r <= up && r < n; ++r) load(r);
        for (std::size_t k = 0; k < n; ++k) {
            const double* pivot = row(k);  // column c at pivot[c + up - k]
            const double d = pivot[up];
            double* factors = lower[k];
            for (std::size_t r = k + 1; r <= k + up && r < n; ++r) {
                double* a = row(r);
                const double f = a[k + up - r] / d;
                factors[r - k - 1] = f;
                if (f == 0.0) continue;
                a[k + up - r] = 0.0;
                for (std::size_t j = 1; j <= down; ++j) a[k + j + up - r] -= f * pivot[up + j];
            }
            diagonal[k] = d;
            std::copy(pivot + up + 1, pivot + up + 1 + down, right[k]);
            if (k + up + 1 < n) load(k + up + 1);
            lock_.worked(static_cast<std::uint64_t>(up) * (down + 1) + width);
        }
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) {
            double s = visits_[members[i]];
            for (std::size_t j = 1; j <= down && j <= i; ++j) {
                s -= right[i - j][j - 1] * x[i - j];
            }
            x[i] = s / diagonal[i];
            lock_.worked(down + 1);
        }
        for (std::size_t k = n; k-- > 0;) {
            double s = x[k];
            const double* factors = lower[k];
            for (std::size_t r = k + 1; r <= k + up && r < n; ++r) {
                s -= factors[r - k - 1] * x[r];
            }
            x[k] = s;
            lock_.worked(up + 1);
        }
        right.release(lock_);  // taken after lower: above it
        lower.release(lock_);
        for (std::size_t i = 0; i < n; ++i) {
            visits_[members[i]] = x[i];
            slot_[members[i]] = kOpen;
        }
    }

    const Chain& c_;
    Lock& lock_;
    std::vector<std::uint32_t> order_, low_;  // Tarjan's discovery order (from 1), low link
    std::vector<std::uint32_t> stack_;
    std::vector<std::uint32_t> component_;    // a node's component, kOpen while on the stack
    std::vector<std::uint32_t> members_;      // the components' nodes, in closing order
    std::vector<std::size_t> starts_;         // component k: members_[starts_[k] .. starts_[k + 1])
    std::vector<std::uint32_t> slot_;         // a node's place in the cycle being solved
    std::vector<double> visits_;
    std::uint32_t visited_ = 0;
};

void figures(const Chain& c, const std::vector<double>& visits, Odds& odds) {
    SumsBy<End, kEnds> by_end;
    SumsBy<Outcome, varnel::kOutcomes> by_word;
    Sum spins, staked, balance;
    std::vector<std::pair<double, double>> ends;
    for (std::size_t v = 0; v < c.nodes(); ++v) {
        if (visits[v] == 0.0) continue;
        const double p = visits[v] * c.stop(v);
        spins.add(visits[v] * kPowers.spins[c.levels(v)]);
        staked.add(visits[v] * c.staked[c.levels(v)]);
        by_end.add(c.end[v], p);
        by_word.add(c.word[v], p);
        balance.add(p * c.end_balance[v]);
        if (p > 0.0) ends.emplace_back(c.end_balance[v], p);
    }
    odds.goal = by_end.value(End::ReachesGoal);
    odds.loss_limit = by_end.value(End::LossLimit);
    odds.exhausted = by_end.value(End::Exhausted);
    odds.table_limit = by_end.value(End::AtTableLimit);
    for (Outcome w : {Outcome::Won, Outcome::Lost, Outcome::TableLimit, Outcome::Tied}) {
        odds.word(w) = by_word.value(w);
    }
    odds.spins = spins.value();
    odds.staked = staked.value();
    odds.final_balance = balance.value();
    std::sort(ends.begin(), ends.end());
    for (std::size_t i = 0; i < ends.size();) {
        Sum p;
        std::size_t j = i;
        for (; j < ends.size() && ends[j].first == ends[i].first; ++j) p.add(ends[j].second);
        odds.ends.add(ends[i].first + 0.0, p.value());
        i = j;
    }
}

// Following the session spin by spin costs (states) per spin: bounded, and
// not begun when the expected length alone would pass the bound.
constexpr double kMaxLengthWork = 6e7;

// The percentiles of the session's length: the probability of every
// position after each spin, until enough of it has ended. Position (v, k)
// is node v's run at level k; (v, levels(v)) is where it stops.
void follow_lengths(const Chain& c, Odds& odds, Lock& lock) {
    const std::size_t nodes = c.nodes();
    auto position = [&](std::size_t v) { return c.first[v] + v; };
    if (static_cast<double>(position(nodes)) * odds.spins > kMaxLengthWork) return;
    Zeros<double> now(position(nodes)), next(position(nodes));
    now[0] = 1.0;
    std::size_t active = 1;  // nodes [0, active) may hold probability
    double ended = 0.0, work = 0.0;
    int q = 0;
    long long spins = 0;
    for (;;) {
        // What has just ended stops here.
        for (std::size_t v = 0; v < active; ++v) {
            double& stopped = now[position(v + 1) - 1];
            ended += stopped;
            stopped = 0.0;
        }
        lock.worked(active);
        while (q < kLengthQuantiles && ended >= kLengthQuantile[q]) odds.length_quantile[q++] = spins;
        if (q == kLengthQuantiles) return;
        work += static_cast<double>(position(active));
        if (work > kMaxLengthWork) return;
        std::size_t reached = active;
        for (std::size_t v = 0; v < active; ++v) {
            const std::uint64_t at = position(v);
            const int levels = c.levels(v);
            for (int k = 0; k < levels; ++k) {
                const double x = now[at + k];
                if (x == 0.0) continue;
                const std::uint32_t t = c.target[c.first[v] + k];
                next[position(t)] += x * kWin;
                reached = std::max<std::size_t>(reached, t + 1);
                next[at + k + 1] += x * kLose;
            }
            lock.worked(4 * static_cast<std::uint64_t>(levels) + 4);
        }
        std::fill(now.data(), now.data() + position(active), 0.0);
        lock.worked(position(active));
        now.swap(next);
        active = reached;
        ++spins;
    }
}

}  // namespace

void solve_on_chain(const Model& start, const Limit& limit, std::uint64_t max_states,
                    bool lengths, Lock& lock, Odds& odds) {
    Chain chain;
    explore(start, limit, max_states, chain, odds.states, lock);
    Solver solver(chain, lock);
    figures(chain, solver.visits(), odds);
    if (lengths) follow_lengths(chain, odds, lock);
}

}  // namespace varnel_odds
