/*
 * Holds one block of kernel source as a raw string, which other sources place between their own
 * prelude and kernel. qvIsFinite and qvMapped turn each channel into a 0..1 coordinate, and
 * qvTetrahedral looks that coordinate up in the grid through qvEntry. The text needs QV_FLOAT_BITS
 * and QV_LUT_SPACE to be defined by the source placed before it.
 */
#include "shaders/LutInterpolation.h"

const char* const kLutInterpolationSource = R"KERNEL(
// Tested on the bits: the kernels are built for finite maths, under which a
// floating-point test for NaN or infinity may be folded away.
static inline bool qvIsFinite(float v)
{
    return (QV_FLOAT_BITS(v) & 0x7f800000u) != 0x7f800000u;
}

// A channel mapped into the input range and clamped to 0..1. A channel that
// is not a finite number goes where the mapping would send it: an infinity to
// the end it points to, NaN (or an infinity times a zero scale) to 0.
static inline float qvMapped(float v, float inputRange0, float scale)
{
    if (qvIsFinite(v)) return clamp((v - inputRange0) * scale, 0.0f, 1.0f);
    const uint bits = QV_FLOAT_BITS(v);
    const bool isNan = (bits & 0x007fffffu) != 0u;
    const bool negative = (bits >> 31) != 0u;
    return !isNan && scale != 0.0f && negative == (scale < 0.0f) ? 1.0f : 0.0f;
}

static inline float4 qvEntry(QV_LUT_SPACE const float4* lut, int n, int r, int g, int b)
{
    return lut[r + n * g + n * n * b];
}

static inline float4 qvTetrahedral(QV_LUT_SPACE const float4* lut, int n, float r, float g, float b)
{
    const int last = n - 1;
    const float pr = r * (float)last;
    const float pg = g * (float)last;
    const float pb = b * (float)last;
    // Integer clamps keep the lookup inside the grid whatever the input.
    const int r0 = clamp((int)floor(pr), 0, last);
    const int g0 = clamp((int)floor(pg), 0, last);
    const int b0 = clamp((int)floor(pb), 0, last);
    const int r1 = min(r0 + 1, last);
    const int g1 = min(g0 + 1, last);
    const int b1 = min(b0 + 1, last);
    const float fr = pr - (float)r0;
    const float fg = pg - (float)g0;
    const float fb = pb - (float)b0;
    const float4 c000 = qvEntry(lut, n, r0, g0, b0);
    const float4 c111 = qvEntry(lut, n, r1, g1, b1);
    if (fb > fg) {
        if (fg > fr)
            return (1.0f - fb) * c000 + (fb - fg) * qvEntry(lut, n, r0, g0, b1) +
                   (fg - fr) * qvEntry(lut, n, r0, g1, b1) + fr * c111;
        if (fb > fr)
            return (1.0f - fb) * c000 + (fb - fr) * qvEntry(lut, n, r0, g0, b1) +
                   (fr - fg) * qvEntry(lut, n, r1, g0, b1) + fg * c111;
        return (1.0f - fr) * c000 + (fr - fb) * qvEntry(lut, n, r1, g0, b0) +
               (fb - fg) * qvEntry(lut, n, r1, g0, b1) + fg * c111;
    }
    if (fr > fg)
        return (1.0f - fr) * c000 + (fr - fg) * qvEntry(lut, n, r1, g0, b0) +
               (fg - fb) * qvEntry(lut, n, r1, g1, b0) + fb * c111;
    if (fr > fb)
        return (1.0f - fg) * c000 + (fg - fr) * qvEntry(lut, n, r0, g1, b0) +
               (fr - fb) * qvEntry(lut, n, r1, g1, b0) + fb * c111;
    return (1.0f - fg) * c000 + (fg - fb) * qvEntry(lut, n, r0, g1, b0) +
           (fb - fr) * qvEntry(lut, n, r0, g1, b1) + fr * c111;
}
)KERNEL";
