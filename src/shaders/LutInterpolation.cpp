#include "shaders/LutInterpolation.h"

const char* const kLutInterpolationSource = R"KERNEL(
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
