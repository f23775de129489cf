#pragma once
// Signed soft-light blend driven by a one-channel mask, split into ten pixel
// ranges that run on the process's kept worker threads. Positive mask values
// lighten, negative ones darken; warmth strengthens the effect on red and
// weakens it on blue.
#include <cassert>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "image_template.h"
#include "worker_pool.h"

// Soft light of strength a over background b. No clamping: |a| > 1 may leave 0 ... 1.
// A strength of 0 gives b back as it is, whatever b holds. Darkening a value so
// large that its square overflows would give infinity or subtract infinities
// (NaN): the same formula is then evaluated in double precision.
inline float SoftLight(float a, float b) {
    if (b <= 0.0f) return 0.0f;
    if (a == 0.0f) return b;
    if (a < 0.0f) {
        const float darken = (a + 1.0f) * b - (b * b) * a;
        if (std::isfinite(darken)) return darken;
        return static_cast<float>((static_cast<double>(a) + 1.0) * b - (static_cast<double>(b) * b) * a);
    }
    return std::sqrt(b) * a + (1.0f - a) * b;
}

#if defined(__SSE2__)
// SoftLight on four values at once: both branches are computed with the same
// operations in the same order and the taken one is selected, so every lane
// holds exactly SoftLight's result (the square root of a value at or below 0
// is computed but never selected). A lane that comes out infinite or NaN (a
// background that is, or one whose square overflowed) is redone by SoftLight.
inline __m128 SoftLight4(__m128 a, __m128 b) {
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 darken = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(a, one), b), _mm_mul_ps(_mm_mul_ps(b, b), a));
    const __m128 lighten = _mm_add_ps(_mm_mul_ps(_mm_sqrt_ps(b), a), _mm_mul_ps(_mm_sub_ps(one, a), b));
    const __m128 dark = _mm_cmple_ps(a, zero);
    const __m128 value = _mm_or_ps(_mm_and_ps(dark, darken), _mm_andnot_ps(dark, lighten));
    const __m128 result = _mm_andnot_ps(_mm_cmple_ps(b, zero), value);
    const __m128 zeroIfFinite = _mm_sub_ps(result, result);  // NaN where infinite or NaN
    if (_mm_movemask_ps(_mm_cmpunord_ps(zeroIfFinite, zeroIfFinite)) == 0) [[likely]]
        return result;
    alignas(16) float as[4], bs[4], out[4];
    _mm_store_ps(as, a);
    _mm_store_ps(bs, b);
    for (int k = 0; k < 4; ++k) out[k] = SoftLight(as[k], bs[k]);
    return _mm_load_ps(out);
}
#endif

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

    // Pixels from ... to - 1 of the range (a slice of begin ... end - 1).
    void blend(std::uint64_t from, std::uint64_t to) const {
        const float* m = mask->data;
        const float* bg = background.data;
        float* out = output.data;
        const std::uint64_t mc = static_cast<std::uint64_t>(mask->numChannels);
        const std::uint64_t bc = static_cast<std::uint64_t>(background.numChannels);
        const std::uint64_t oc = static_cast<std::uint64_t>(output.numChannels);
        const float W = warmthFactor;
        std::uint64_t p = from;
#if defined(__SSE2__)
        // The engine's layout: four pixels are twelve interleaved values.
        if (mc == 1 && bc == 3 && oc == 3) {
            for (; p + 4 <= to; p += 4) {
                alignas(16) float a[12];
                for (int k = 0; k < 4; ++k) {
                    const float s = (amount + amount) * m[p + k];
                    a[3 * k] = W * s;
                    a[3 * k + 1] = s;
                    a[3 * k + 2] = s / W;
                }
                const float* b = bg + p * 3;
                float* o = out + p * 3;
                for (int v = 0; v < 3; ++v)
                    _mm_storeu_ps(o + 4 * v, SoftLight4(_mm_load_ps(a + 4 * v), _mm_loadu_ps(b + 4 * v)));
            }
        }
#endif
        for (; p < to; ++p) {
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
    // blend, so the kept workers take the ranges. Ten ranges do not share out
    // evenly over t workers: job j blends slice j of t of every range instead.
    // Pixels are independent, so any split gives the same values.
    const unsigned t = total < 4096 ? 1u : std::max(qv::hardwareThreads(), 1u);
    qv::runOnSharedPool(t, [&](unsigned job) {
        for (const ElementThreadSoftLight& range : ranges) {
            const std::uint64_t length = range.end - range.begin;
            range.blend(range.begin + length * job / t, range.begin + length * (job + 1) / t);
        }
    });
}
