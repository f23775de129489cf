#pragma once
// A plain tetrahedral lookup to check the kernels against: walk from the
// cell's base corner along the axes in order of decreasing fraction.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace lutref {

using Rgba = std::array<float, 4>;

// Entry (r, g, b) = a smooth colour twist, alpha 1.
inline std::vector<float> twistedGrid(int n) {
    std::vector<float> grid(std::size_t(n) * n * n * 4);
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const float x = float(r) / float(n - 1), y = float(g) / float(n - 1), z = float(b) / float(n - 1);
                float* e = &grid[(std::size_t(r) + std::size_t(n) * g + std::size_t(n) * n * b) * 4];
                e[0] = 0.8f * x * x + 0.15f * y + 0.05f * std::sin(3.0f * z);
                e[1] = 0.6f * y + 0.3f * x * z + 0.1f;
                e[2] = std::sqrt(z) * 0.7f + 0.2f * x * y;
                e[3] = 1.0f;
            }
    return grid;
}

inline std::vector<float> identityGrid(int n) {
    std::vector<float> grid(std::size_t(n) * n * n * 4);
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                float* e = &grid[(std::size_t(r) + std::size_t(n) * g + std::size_t(n) * n * b) * 4];
                e[0] = float(r) / float(n - 1);
                e[1] = float(g) / float(n - 1);
                e[2] = float(b) / float(n - 1);
                e[3] = 1.0f;
            }
    return grid;
}

// rgb are already mapped into the input range. The cell comes from the values
// clamped to 0..1; the fractions from the clamped values too unless
// fractionsFromUnclamped (the CPU path's rule).
inline Rgba lookup(const std::vector<float>& grid, int n, std::array<float, 3> rgb,
                   bool fractionsFromUnclamped = false) {
    int base[3];
    float frac[3];
    for (int axis = 0; axis < 3; ++axis) {
        const float clamped = std::min(std::max(rgb[axis], 0.0f), 1.0f);
        base[axis] = std::min(int(std::floor(clamped * float(n - 1))), n - 1);
        const float v = fractionsFromUnclamped ? rgb[axis] : clamped;
        frac[axis] = v * float(n - 1) - float(base[axis]);
    }
    int order[3] = {0, 1, 2};
    std::stable_sort(order, order + 3, [&](int a, int b) { return frac[a] > frac[b]; });
    auto entry = [&](const int* at) {
        const std::size_t i = std::size_t(at[0]) + std::size_t(n) * at[1] + std::size_t(n) * n * at[2];
        return Rgba{grid[i * 4], grid[i * 4 + 1], grid[i * 4 + 2], grid[i * 4 + 3]};
    };
    int at[3] = {base[0], base[1], base[2]};
    Rgba out{};
    float previous = 1.0f;
    auto add = [&](float weight) {
        const Rgba e = entry(at);
        for (int k = 0; k < 4; ++k) out[k] += weight * e[k];
    };
    for (int step = 0; step < 3; ++step) {
        const int axis = order[step];
        add(previous - frac[axis]);
        previous = frac[axis];
        at[axis] = std::min(at[axis] + 1, n - 1);
    }
    add(previous);
    return out;
}

}  // namespace lutref
