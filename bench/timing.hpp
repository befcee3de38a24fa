#pragma once

// The one timing rule every benchmark uses: the program or library path a
// user runs and the alternative a user would pick, one after the other in
// interleaved pairs, so a machine that gets busier or quieter weighs on both
// alike. What is printed is the median of each side and of the ratio within
// each pair, with their ranges beside them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace sorvanel::bench {

// The fewest pairs a comparison is judged on.
inline constexpr int kPairs = 7;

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

// The same figures in another unit (e.g. 1000 for ms to us).
inline Spread scaled(const Spread& s, double factor) {
    return {s.median * factor, s.low * factor, s.high * factor};
}

// One over every figure, for a ratio of speeds out of a ratio of times: with
// an odd number of pairs the median stays the median.
inline Spread inverse(const Spread& s) {
    return {s.median > 0 ? 1 / s.median : 0, s.high > 0 ? 1 / s.high : 0,
            s.low > 0 ? 1 / s.low : 0};
}

// The spread of each side and of the ratio ours/theirs within each pair.
struct PairedSpread {
    Spread ours;
    Spread theirs;
    Spread ratio;
};

inline PairedSpread paired_spread(const std::vector<double>& ours,
                                  const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ratios.push_back(theirs[i] > 0 ? ours[i] / theirs[i] : 0);
    return {spread_of(ours), spread_of(theirs), spread_of(std::move(ratios))};
}

// Runs `ours` and `theirs` one after the other `pairs` times, in milliseconds.
template <class A, class B>
PairedSpread interleaved_pairs(int pairs, A&& ours, B&& theirs) {
    std::vector<double> a, b;
    for (int i = 0; i < pairs; ++i) {
        a.push_back(time_ms(ours));
        b.push_back(time_ms(theirs));
    }
    return paired_spread(a, b);
}

// "name: 12.3 ms (10.1–15.0)"
inline void print_spread(const char* name, const Spread& s, const char* unit = "ms") {
    std::printf("%s: %.1f %s (%.1f\u2013%.1f)\n", name, s.median, unit, s.low, s.high);
}

// The ratio's range over the pairs, then the one line the table shows:
// "ratio <measure>: 1.23 (goal: <goal>)", without the goal when there is none.
inline void print_ratio(const std::string& measure, const Spread& ratio, int pairs,
                        const std::string& goal = {}) {
    std::printf("%s over %d pairs: median %.2f (%.2f\u2013%.2f)\n", measure.c_str(), pairs,
                ratio.median, ratio.low, ratio.high);
    if (goal.empty())
        std::printf("ratio %s: %.2f\n", measure.c_str(), ratio.median);
    else
        std::printf("ratio %s: %.2f (goal: %s)\n", measure.c_str(), ratio.median, goal.c_str());
}

// Both sides' spreads and the ratio lines of a comparison timed in milliseconds.
inline void print_pairs(const char* ours_name, const char* theirs_name, const PairedSpread& p,
                        int pairs, const std::string& measure, const std::string& goal = {}) {
    print_spread(ours_name, p.ours);
    print_spread(theirs_name, p.theirs);
    print_ratio(measure, p.ratio, pairs, goal);
}

}  // namespace sorvanel::bench
