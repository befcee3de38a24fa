#pragma once

// The one timing rule every benchmark uses: the best of several runs, which
// is the figure least disturbed by whatever else the machine is doing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace sorvanel::bench {

// Milliseconds of the fastest of `runs` calls of `f`.
template <class F>
double best_of_ms(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Milliseconds of one call of `f`.
template <class F>
double time_ms(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The median and the range of several figures.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

inline Spread spread_of(std::vector<double> figures) {
    if (figures.empty()) return {};
    std::sort(figures.begin(), figures.end());
    const std::size_t n = figures.size();
    const double median = n % 2 == 1 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2;
    return {median, figures.front(), figures.back()};
}

// Runs `ours` and `theirs` one after the other `pairs` times, so a machine
// that gets busier or quieter weighs on both alike, and gives the spread of
// each and of the ratio within each pair.
struct PairedSpread {
    Spread ours;
    Spread theirs;
    Spread ratio;
};

template <class A, class B>
PairedSpread interleaved_pairs(int pairs, A&& ours, B&& theirs) {
    std::vector<double> a, b, r;
    for (int i = 0; i < pairs; ++i) {
        const double x = time_ms(ours);
        const double y = time_ms(theirs);
        a.push_back(x);
        b.push_back(y);
        r.push_back(y > 0 ? x / y : 0);
    }
    return {spread_of(a), spread_of(b), spread_of(r)};
}

// "name: 12.3 ms (10.1–15.0)"
inline void print_spread(const char* name, const Spread& s) {
    std::printf("%s: %.1f ms (%.1f\u2013%.1f)\n", name, s.median, s.low, s.high);
}

}  // namespace sorvanel::bench
