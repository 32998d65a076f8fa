#include "chain.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "../Varnel/betting_model.hpp"

namespace varnel_odds {
namespace {

using varnel::kLevels;
using Model = varnel::BettingModel<varnel::NativeNumbers>;
using Num = varnel::NativeNumbers::Num;

// Six of the 37 numbers win, whichever group is played.
constexpr double kWin = 6.0 / 37.0;
constexpr double kLose = 31.0 / 37.0;

// The five quantities solved together; each is linear in the chain.
struct Values {
    double goal = 0.0, loss_limit = 0.0, exhausted = 0.0, spins = 0.0, final_balance = 0.0;

    void add(const Values& v, double w) noexcept {
        goal += w * v.goal;
        loss_limit += w * v.loss_limit;
        exhausted += w * v.exhausted;
        spins += w * v.spins;
        final_balance += w * v.final_balance;
    }
    void divide(double d) noexcept {
        goal /= d;
        loss_limit /= d;
        exhausted /= d;
        spins /= d;
        final_balance /= d;
    }
    double ending() const noexcept { return goal + loss_limit + exhausted; }
};

// The session seen at the start of each run of losses: a node is a balance
// at level 0 (the group does not change the odds). From it the run is
// deterministic up to the spin it wins, so a node has at most 44 edges, one
// per level at which a win sends it to another level-0 balance, and its own
// terminal outcomes (a window that closes, 44 losses).
struct Chain {
    std::vector<Num> balance;
    std::vector<std::uint64_t> first;  // node i's edges: [first[i], first[i + 1])
    std::vector<std::uint32_t> target;
    std::vector<std::uint8_t> level;   // the edge's probability is win_at[level]
    // The node's own run (its terminal outcomes and spins) until the node is
    // solved, then the node's solution.
    std::vector<Values> value;
};

struct Powers {
    double win_at[kLevels];    // P(first win of a run at this level)
    double reach[kLevels + 1]; // P(a run reaches this level)
    Powers() noexcept {
        reach[0] = 1.0;
        for (int k = 0; k < kLevels; ++k) {
            win_at[k] = reach[k] * kWin;
            reach[k + 1] = reach[k] * kLose;
        }
    }
};
const Powers kPowers;

[[noreturn]] void value_error(const char* format, unsigned long long n) {
    PyErr_Format(PyExc_ValueError, format, n);
    frame::raise_current();
}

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

// Where a run ends: the simulator's own final comparison decides "yes";
// otherwise the reason it stopped.
void end_run(const Model& m, double w, bool by_exhaustion, Values& v) {
    if (m.reached_goal()) {
        v.goal += w;
    } else if (by_exhaustion) {
        v.exhausted += w;
    } else {
        v.loss_limit += w;
    }
    v.final_balance += w * m.balance.as_double();
}

// Finds every level-0 balance reachable from the start, breadth first, with
// the model's own steps: the window test before each spin, the stake, then
// both settlements.
void explore(const Model& start, std::uint64_t max_states, Chain& c, std::uint64_t& states) {
    NodeIndex index;
    bool added = false;
    index.find_or_add(start.balance, 0, added);
    c.balance.push_back(start.balance);
    for (std::size_t i = 0; i < c.balance.size(); ++i) {
        c.first.push_back(c.target.size());
        Model m = start;
        m.balance = c.balance[i];
        Values own;
        for (;;) {
            const int k = static_cast<int>(m.counter);
            ++states;
            if (!m.covers_stake() || !m.below_goal()) {
                end_run(m, kPowers.reach[k], false, own);
                break;
            }
            own.spins += kPowers.reach[k];
            m.take_stake();
            Model won = m;
            won.settle_outcome(true);
            const auto next = static_cast<std::uint32_t>(c.balance.size());
            std::uint32_t node = index.find_or_add(won.balance, next, added);
            if (added) c.balance.push_back(won.balance);
            c.target.push_back(node);
            c.level.push_back(static_cast<std::uint8_t>(k));
            if (!m.settle_outcome(false)) {
                ++states;
                end_run(m, kPowers.reach[k + 1], true, own);
                break;
            }
        }
        c.value.push_back(own);
        if (states > max_states) {
            value_error(
                "the session has more than %llu reachable (balance, level) states; choose a "
                "larger base unit or a narrower window between the loss limit and the goal",
                static_cast<unsigned long long>(max_states));
        }
        if ((i & 0xffff) == 0xffff) frame::check(PyErr_CheckSignals());
    }
    c.first.push_back(c.target.size());
}

// A cycle is solved by elimination over its balances in descending order.
// Its work grows with (balances) x (widest upward edge) x (widest downward
// edge), counted in balances of the cycle; beyond this bound it is refused.
constexpr double kMaxCycleWork = 1.5e9;
constexpr double kMaxCycleWindow = 2.5e7;  // doubles held for the rows being reduced

// Solves the chain one strongly connected component at a time, in the order
// Tarjan's algorithm closes them (every successor first), iteratively.
class Solver {
public:
    explicit Solver(Chain& c)
        : c_(c), order_(c.balance.size(), 0), low_(c.balance.size(), 0),
          on_stack_(c.balance.size(), 0) {}

    void run() {
        struct Call {
            std::uint32_t node;
            std::uint64_t next;
        };
        std::vector<Call> calls;
        visit(0);
        calls.push_back(Call{0, c_.first[0]});
        while (!calls.empty()) {
            const std::uint32_t v = calls.back().node;
            if (calls.back().next < c_.first[v + 1]) {
                const std::uint32_t w = c_.target[calls.back().next++];
                if (!order_[w]) {
                    visit(w);
                    calls.push_back(Call{w, c_.first[w]});
                } else if (on_stack_[w]) {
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

private:
    void visit(std::uint32_t v) {
        order_[v] = low_[v] = ++visited_;
        stack_.push_back(v);
        on_stack_[v] = 1;
    }

    void close_component(std::uint32_t root) {
        std::size_t from = stack_.size();
        do --from;
        while (stack_[from] != root);
        if (from + 1 == stack_.size()) {
            solve_single(root);
        } else {
            std::vector<std::uint32_t> members(stack_.begin() + static_cast<std::ptrdiff_t>(from),
                                               stack_.end());
            solve_cycle(members);
        }
        for (std::size_t i = from; i < stack_.size(); ++i) on_stack_[stack_[i]] = 0;
        stack_.resize(from);
    }

    // A node whose only cycle is a win that pays back exactly the run's
    // stakes: v = (own + sum p * successor) / (1 - p_self). The divisor is
    // summed from the ways out, which keeps it accurate when it is small.
    void solve_single(std::uint32_t v) {
        Values x = c_.value[v];
        double leave = x.ending();
        for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
            const std::uint32_t t = c_.target[e];
            if (t == v) continue;
            const double p = kPowers.win_at[c_.level[e]];
            x.add(c_.value[t], p);
            leave += p;
        }
        x.divide(leave);
        c_.value[v] = x;
    }

    // The cycle's equations x = own + sum(p * x), over its balances sorted
    // from the top. Wins go up, by up to `up` places, and only rare wins that
    // pay back less than the run laid go down, by up to `down` places, so the
    // matrix is a band: plain Gaussian elimination in that order fills in
    // only within the band, and needs no pivoting, as every row is
    // diagonally dominant (each run can end). Only the `up` rows below the
    // pivot are held whole; finished rows keep their `down` entries for the
    // back substitution.
    void solve_cycle(std::vector<std::uint32_t>& members) {
        std::sort(members.begin(), members.end(), [this](std::uint32_t a, std::uint32_t b) {
            return c_.balance[a].as_double() > c_.balance[b].as_double();
        });
        if (slot_.empty()) slot_.assign(c_.balance.size(), kOutside);
        const std::size_t n = members.size();
        for (std::size_t i = 0; i < n; ++i) slot_[members[i]] = static_cast<std::uint32_t>(i);

        std::vector<Values> rhs(n);
        std::vector<double> diagonal(n);
        std::size_t up = 0, down = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = members[i];
            rhs[i] = c_.value[v];
            diagonal[i] = rhs[i].ending();  // 1 - p(self), summed from the ways out
            for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
                const std::uint32_t t = c_.target[e];
                if (t == v) continue;
                const double p = kPowers.win_at[c_.level[e]];
                diagonal[i] += p;
                if (slot_[t] == kOutside) {
                    rhs[i].add(c_.value[t], p);
                } else if (slot_[t] < i) {
                    up = std::max<std::size_t>(up, i - slot_[t]);
                } else {
                    down = std::max<std::size_t>(down, slot_[t] - i);
                }
            }
        }
        const std::size_t width = up + down + 1;  // row i holds columns i - up .. i + down
        const double work = static_cast<double>(n) * static_cast<double>(up) *
                            static_cast<double>(down + 6);
        if (work > kMaxCycleWork ||
            static_cast<double>(up + 1) * static_cast<double>(width) > kMaxCycleWindow) {
            for (std::uint32_t v : members) slot_[v] = kOutside;
            PyErr_Format(PyExc_ValueError,
                         "the session's cycles (wins that pay back no more than the run laid) "
                         "join %llu balances too widely to solve (wins move up to %llu and "
                         "down to %llu of them); choose a larger base unit",
                         static_cast<unsigned long long>(n), static_cast<unsigned long long>(up),
                         static_cast<unsigned long long>(down));
            frame::raise_current();
        }

        // Rows i .. i + up, each in ring slot (row % (up + 1)).
        std::vector<double> ring((up + 1) * width);
        auto row = [&](std::size_t r) { return &ring[(r % (up + 1)) * width]; };
        auto load = [&](std::size_t r) {
            double* a = row(r);
            std::fill(a, a + width, 0.0);
            a[up] = diagonal[r];
            const std::uint32_t v = members[r];
            for (std::uint64_t e = c_.first[v]; e < c_.first[v + 1]; ++e) {
                const std::uint32_t t = c_.target[e];
                if (t == v || slot_[t] == kOutside) continue;
                a[slot_[t] + up - r] -= kPowers.win_at[c_.level[e]];
            }
        };
        std::vector<double> right(n * down);  // finished rows: columns i + 1 .. i + down
        for (std::size_t r = 0; r <= up && r < n; ++r) load(r);
        for (std::size_t k = 0; k < n; ++k) {
            const double* pivot = row(k);  // column c at pivot[c + up - k]
            const double d = pivot[up];
            for (std::size_t r = k + 1; r <= k + up && r < n; ++r) {
                double* a = row(r);
                const double f = a[k + up - r] / d;
                if (f == 0.0) continue;
                a[k + up - r] = 0.0;
                for (std::size_t j = 1; j <= down; ++j) a[k + j + up - r] -= f * pivot[up + j];
                rhs[r].add(rhs[k], -f);
            }
            diagonal[k] = d;
            std::copy(pivot + up + 1, pivot + up + 1 + down, right.begin() + k * down);
            if (k + up + 1 < n) load(k + up + 1);
            if ((k & 0xfff) == 0xfff) frame::check(PyErr_CheckSignals());
        }
        for (std::size_t k = n; k-- > 0;) {
            Values x = rhs[k];
            for (std::size_t j = 1; j <= down && k + j < n; ++j) x.add(rhs[k + j], -right[k * down + j - 1]);
            x.divide(diagonal[k]);
            rhs[k] = x;
        }
        for (std::size_t i = 0; i < n; ++i) {
            c_.value[members[i]] = rhs[i];
            slot_[members[i]] = kOutside;
        }
    }

    static constexpr std::uint32_t kOutside = std::numeric_limits<std::uint32_t>::max();
    Chain& c_;
    std::vector<std::uint32_t> order_, low_;  // Tarjan's discovery order (from 1), low link
    std::vector<char> on_stack_;
    std::vector<std::uint32_t> stack_;
    std::vector<std::uint32_t> slot_;  // a node's place in the cycle being solved
    std::uint32_t visited_ = 0;
};

}  // namespace

Odds solve(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
           std::uint64_t max_states) {
    Model start;
    start.set_up(base_unit, initial_balance, goal, max_loss);
    Odds odds;
    Chain chain;
    explore(start, max_states, chain, odds.states);
    Solver(chain).run();
    const Values& v = chain.value[0];
    odds.goal = v.goal;
    odds.loss_limit = v.loss_limit;
    odds.exhausted = v.exhausted;
    odds.spins = v.spins;
    odds.final_balance = v.final_balance;
    odds.loss = start.initial_balance.as_double() - v.final_balance;
    return odds;
}

}  // namespace varnel_odds
