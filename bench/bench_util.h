#pragma once
// Timing helpers for benchmarks that compare two things measured in
// alternation within one run.
#include <algorithm>
#include <chrono>
#include <vector>

namespace qv::bench {

// Wall time of one call, in milliseconds.
template <typename F>
double timedMs(F&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace qv::bench
