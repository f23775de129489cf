#pragma once
// Signed soft-light blend driven by a one-channel mask, split into up to ten
// pixel ranges that run on the process's kept worker threads. Positive mask values lighten, negative ones darken; warmth
// strengthens the effect on red and weakens it on blue.
#include <cassert>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "image_template.h"
#include "worker_pool.h"

// Soft light of strength a over background b. No clamping: |a| > 1 may leave 0 ... 1.
inline float SoftLight(float a, float b) {
    if (b <= 0.0f) return 0.0f;
    if (a <= 0.0f) return (a + 1.0f) * b - (b * b) * a;
    return std::sqrt(b) * a + (1.0f - a) * b;
}

// One pixel range of the blend.
class ElementThreadSoftLight {
public:
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    const image_float* mask = nullptr;
    image_float background;
    image_float output;
    float amount = 0.0f;
    float warmthFactor = 1.0f;

    ElementThreadSoftLight(std::uint64_t begin_, std::uint64_t end_, const image_float* mask_,
                           image_float background_, image_float output_, float amount_, float warmthFactor_)
        : begin(begin_), end(end_), mask(mask_), background(background_), output(output_), amount(amount_),
          warmthFactor(warmthFactor_) {}

    void blend() const {
        const float* m = mask->data;
        const float* bg = background.data;
        float* out = output.data;
        const std::uint64_t mc = static_cast<std::uint64_t>(mask->numChannels);
        const std::uint64_t bc = static_cast<std::uint64_t>(background.numChannels);
        const std::uint64_t oc = static_cast<std::uint64_t>(output.numChannels);
        const float W = warmthFactor;
        for (std::uint64_t p = begin; p < end; ++p) {
            const float s = (amount + amount) * m[p * mc];
            const float* b = bg + p * bc;
            float* o = out + p * oc;
            o[0] = SoftLight(W * s, b[0]);
            o[1] = SoftLight(s, b[1]);
            o[2] = SoftLight(s / W, b[2]);
            if (oc >= 4) o[3] = bc >= 4 ? b[3] : 1.0f;
        }
    }
};

// Pixel range of worker i when total pixels are split into ten chunks;
// begin >= total means no worker.
struct BlendChunk {
    std::uint64_t begin, end;
};
inline BlendChunk SoftLightChunk(std::uint64_t total, unsigned i) {
    const std::uint64_t chunk = (total + 9) / 10;
    const std::uint64_t begin = i * chunk;
    if (begin >= total) return {begin, begin};
    return {begin, begin + std::min(total - begin, chunk)};
}

// strength 0 ... 100; warmth is the factor W = 1 + Warmth / 100.
inline void ElementThreadSoftLightRun(const image_float& mask, const image_float& background_image,
                                      image_float& output_image, float strength, float warmth) {
    assert(background_image.numChannels >= 3);
    assert(output_image.numChannels >= 3);
    assert(static_cast<double>(warmth) > 1e-3);
    const float amount = strength / 100.0f;
    const std::uint64_t total =
        static_cast<std::uint64_t>(output_image.width) * static_cast<std::uint64_t>(output_image.height);
    std::vector<ElementThreadSoftLight> ranges;
    for (unsigned i = 0; i < 10; ++i) {
        const BlendChunk c = SoftLightChunk(total, i);
        if (c.begin >= total) break;
        ranges.emplace_back(c.begin, c.end, &mask, background_image, output_image, amount, warmth);
    }
    if (ranges.empty()) return;
    // Starting ten threads afresh for every frame costs more than a 1080p
    // blend; the kept workers take the ranges instead, job j the ranges j,
    // j + t, ... when there are more ranges than threads. Each range is
    // blended exactly as before.
    const unsigned t = std::min(static_cast<unsigned>(ranges.size()), qv::hardwareThreads());
    qv::runOnSharedPool(t, [&](unsigned job) {
        for (std::size_t r = job; r < ranges.size(); r += t) ranges[r].blend();
    });
}
