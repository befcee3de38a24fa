#pragma once

// The one timing rule every benchmark uses: the best of several runs, which
// is the figure least disturbed by whatever else the machine is doing.

#include <algorithm>
#include <chrono>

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

}  // namespace sorvanel::bench
