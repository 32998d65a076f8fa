// The native lower bound for bench_sessions.py: the same sessions on the
// same draws with no interpreter at all, in plain C numbers. Not shipped;
// built by `make bench`. It shares the module's twister and its exact
// round(x, 2); the session loop is the plain one a C++ programmer would write
// (the module's own loop is the thing being measured).
//
// stdin: the 625 numbers of random.getstate()[1], then the number of jobs,
// then per job: sessions base_unit initial_balance goal max_loss, each amount
// written "i<int>" or "f<float repr>".
// stdout: "yes <count per job>...", "spins <n>", "ns_per_spin <best>",
// "state <625 numbers>" (the generator after one run of all jobs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "../src/Varnel/betting_model.hpp"
#include "../src/Varnel/draws.hpp"

namespace {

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
Num round2(Num x) {
    if (x.is_int) return x;
    double out;
    if (!varnel::round2_double(x.f, out)) {
        std::fprintf(stderr, "amount too large for the bound\n");
        std::exit(2);
    }
    return F(out);
}

constexpr long long kProg[44] = {1,   1,   1,   1,   1,   2,   2,   2,   3,    3,    4,
                                 5,   6,   7,   8,   10,  12,  14,  17,  21,   25,   30,
                                 36,  43,  52,  63,  75,  91,  109, 131, 158,  190,  228,
                                 274, 330, 396, 477, 573, 689, 829, 996, 1198, 1440, 1732};
constexpr int kGroupOf[37] = {-1, 1, 1, 5, 1, 0, 3, 4, 5, 2, 5, 4, 4, 3, 2, 0, 0, 2, 3,
                              0,  1, 1, 3, 5, 0, 2, 5, 3, 4, 3, 4, 2, 0, 1, 2, 5, 4};

struct Job {
    long sessions;
    Num base, initial, goal, max_loss;
};

// What a session needs that does not depend on the draws, worked out once
// per job: the stake of each level and its payout. round(x, 2) of a value
// already rounded gives it back, so the stakes need no further rounding.
struct Plan {
    Num initial, limit, target;
    Num stake[44], payout[44];
};

Plan plan(const Job& j) {
    Plan p;
    p.initial = round2(j.initial);
    Num max_loss = round2(j.max_loss), goal = round2(j.goal);
    p.limit = sub(p.initial, max_loss);
    p.target = add(p.initial, goal);
    for (int k = 0; k < 44; ++k) {
        p.stake[k] = round2(times(k == 0 ? 6 : kProg[k] * 6, j.base));
        p.payout[k] = times(36, round2(F(p.stake[k].d() / 6.0)));
    }
    return p;
}

bool session(const Plan& p, varnel::draws::TwisterObject* mt, long long& spins) {
    Num balance = p.initial;
    int group = 0, counter = 0;
    while (ge(balance, add(p.limit, p.stake[counter])) && lt(balance, p.target)) {
        balance = round2(sub(balance, p.stake[counter]));
        std::uint32_t n;
        do {
            n = varnel::draws::next_word(mt) >> 26;
        } while (n >= 37);
        ++spins;
        if (kGroupOf[n] == group) {
            balance = round2(add(balance, p.payout[counter]));
            group = group == 5 ? 0 : group + 1;
            counter = 0;
        } else if (++counter >= 44) {
            break;
        }
    }
    return ge(balance, p.target);
}

Num parse(const std::string& text) {
    if (text.empty()) std::exit(2);
    return text[0] == 'i' ? I(std::stoll(text.substr(1)))
                          : F(std::strtod(text.c_str() + 1, nullptr));
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
    varnel::draws::TwisterObject start{};
    for (int i = 0; i < 624; ++i) std::cin >> start.state[i];
    std::cin >> start.index;
    int njobs = 0;
    std::cin >> njobs;
    std::vector<Job> jobs;
    for (int k = 0; k < njobs; ++k) {
        Job j;
        std::string b, i, g, m;
        std::cin >> j.sessions >> b >> i >> g >> m;
        j.base = parse(b), j.initial = parse(i), j.goal = parse(g), j.max_loss = parse(m);
        jobs.push_back(j);
    }
    if (!std::cin) return 2;

    double best = 1e300;
    varnel::draws::TwisterObject mt{};
    std::vector<long> yes;
    long long spins = 0;
    for (int r = 0; r < repeats; ++r) {
        mt = start;
        yes.assign(jobs.size(), 0);
        spins = 0;
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            const Plan p = plan(jobs[k]);
            for (long s = 0; s < jobs[k].sessions; ++s) yes[k] += session(p, &mt, spins);
        }
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    std::cout << "yes";
    for (long y : yes) std::cout << ' ' << y;
    std::cout << "\nspins " << spins << "\nns_per_spin " << (spins ? best / spins : 0.0)
              << "\nstate";
    for (int i = 0; i < 624; ++i) std::cout << ' ' << mt.state[i];
    std::cout << ' ' << mt.index << '\n';
    return 0;
}
