#pragma once
// Integer box downscaling and bilinear upscaling of float images.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "image_template.h"
#include "quor_parallel.h"
#include "synapsor_assert.h"
#include "utils_image_operations.h"

// Rows of a large image go to the shared workers only when there is enough
// work to pay for them; each row is computed exactly as on one thread.
inline constexpr std::uint64_t kParallelResizeValues = 1u << 16;

inline void ForEachRow(std::uint64_t values, int rows, const std::function<void(int from, int to)>& run) {
    if (rows < 1) return;
    quor::ParallelForEach(values >= kParallelResizeValues, nullptr, 0, static_cast<std::uint64_t>(rows - 1),
                          [&run](void*, std::uint64_t from, std::uint64_t to) {
                              if (from <= to) run(static_cast<int>(from), static_cast<int>(to));
                          });
}

// Box average of k x k source blocks into a dw x dh destination. With Clamp
// the source indices stop at the last row and column, so a destination larger
// than (w / k) x (h / k) repeats the edge.
template <bool Clamp>
inline void ImageDownscaleIntegral(const float* src, int w, int h, int channels, float* dst, int dw, int dh, int k) {
    const float q = (1.0f / static_cast<float>(k)) / static_cast<float>(k);
    const std::uint64_t C = static_cast<std::uint64_t>(channels);
    const std::uint64_t rowValues = static_cast<std::uint64_t>(std::max(dw, 0)) * C;
    // A destination row at a time: every value is still summed in the order
    // block rows outer, block columns inner, starting from 0.
    const std::uint64_t reads = rowValues * static_cast<std::uint64_t>(std::max(dh, 0)) *
                                static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(k);
    // Without a column past the source (the usual (w / k) wide destination)
    // a block row is read once, front to back, each pixel's sums in registers.
    const bool columnsInside = static_cast<std::int64_t>(dw) * k <= w;
    ForEachRow(reads, dh, [&](int firstRow, int lastRow) {
        std::vector<float> sums(rowValues);
        for (int y = firstRow; y <= lastRow; ++y) {
            std::fill(sums.begin(), sums.end(), 0.0f);
            for (int dy = 0; dy < k; ++dy) {
                int sy = y * k + dy;
                if constexpr (Clamp) sy = std::min(sy, h - 1);
                const float* row = src + static_cast<std::uint64_t>(sy) * w * C;
                if (columnsInside && C == 3) {
                    for (int x = 0; x < dw; ++x) {
                        const float* p = row + static_cast<std::uint64_t>(x) * k * 3;
                        float* s = sums.data() + static_cast<std::uint64_t>(x) * 3;
                        float s0 = s[0], s1 = s[1], s2 = s[2];
                        for (int dx = 0; dx < k; ++dx, p += 3) {
                            s0 = p[0] + s0;
                            s1 = p[1] + s1;
                            s2 = p[2] + s2;
                        }
                        s[0] = s0;
                        s[1] = s1;
                        s[2] = s2;
                    }
                    continue;
                }
                for (int dx = 0; dx < k; ++dx) {
                    for (int x = 0; x < dw; ++x) {
                        int sx = x * k + dx;
                        if constexpr (Clamp) sx = std::min(sx, w - 1);
                        const float* p = row + static_cast<std::uint64_t>(sx) * C;
                        float* s = sums.data() + static_cast<std::uint64_t>(x) * C;
                        for (std::uint64_t ch = 0; ch < C; ++ch) s[ch] = p[ch] + s[ch];
                    }
                }
            }
            float* d = dst + static_cast<std::uint64_t>(y) * rowValues;
            for (std::uint64_t i = 0; i < rowValues; ++i) d[i] = sums[i] * q;
        }
    });
}

// The float tiled path's downscale: destination already allocated.
inline void ImageDownscaleIntegralClamp(const image_template<float>& src,
                                        image_template<float, std::shared_ptr<float[]>> dst, int k) {
    ImageDownscaleIntegral<true>(src.data, src.width, src.height, src.numChannels, dst.data.get(), dst.width,
                                 dst.height, k);
}

// Destination exactly (width / k) x (height / k) of the source.
inline void ImageDownscaleIntegral(const image_template<float>& src, image_template<float> dest, int downsamplingK) {
    SYNAPSOR_ASSERT(dest.width * downsamplingK == src.width, "utils_image_resize", 764, "ImageDownscaleIntegral");
    SYNAPSOR_ASSERT(dest.height * downsamplingK == src.height, "utils_image_resize", 765, "ImageDownscaleIntegral");
    SYNAPSOR_ASSERT(dest.data != nullptr, "utils_image_resize", 766, "ImageDownscaleIntegral");
    ImageDownscaleIntegral<false>(src.data, src.width, src.height, src.numChannels, dest.data, dest.width,
                                  dest.height, downsamplingK);
}

inline bool ImageDownscale(const image_template<float>& src, int k, image_template<float>& dst) {
    if (!dst.allocate(src.width / k, src.height / k, src.numChannels)) return false;
    ImageDownscaleIntegral(src, dst, k);
    return true;
}

namespace Image {

// Bilinear resampling without half-pixel offset: destination (j, i) samples
// the source at (j * xScale, i * yScale). Neighbour indices stop at
// clampWidth - 1 and clampHeight - 1 counted from src. Destination rows are
// dstStride floats apart (dstWidth * channels when 0).
inline void UpscaleBilinearRect(const float* src, float* dst, int clampWidth, int clampHeight, int dstWidth,
                                int dstHeight, float xScale, float yScale, int channels, std::int64_t srcStride,
                                std::int64_t dstStride = 0) {
    const std::uint64_t C = static_cast<std::uint64_t>(channels);
    if (dstStride == 0) dstStride = static_cast<std::int64_t>(std::max(dstWidth, 0)) * channels;
    // The column terms are the same on every row: work them out once. Each
    // weight is still the product of its column and its row term.
    const std::size_t n = static_cast<std::size_t>(std::max(dstWidth, 0));
    std::vector<std::int64_t> x0s(n), x1s(n);
    std::vector<float> fxs(n), gxs(n);
    for (int j = 0; j < dstWidth; ++j) {
        const float sx = static_cast<float>(j) * xScale;
        const int x0 = std::max(0, static_cast<int>(std::floor(sx)));
        fxs[j] = sx - static_cast<float>(x0);
        gxs[j] = 1.0f - fxs[j];
        x0s[j] = static_cast<std::int64_t>(std::min(x0, clampWidth - 1)) * static_cast<std::int64_t>(C);
        x1s[j] = static_cast<std::int64_t>(std::min(x0 + 1, clampWidth - 1)) * static_cast<std::int64_t>(C);
    }
    ForEachRow(n * C * static_cast<std::uint64_t>(std::max(dstHeight, 0)), dstHeight,
               [&](int firstRow, int lastRow) {
        for (int i = firstRow; i <= lastRow; ++i) {
            const float sy = static_cast<float>(i) * yScale;
            int y0 = std::max(0, static_cast<int>(std::floor(sy)));
            const float fy = sy - static_cast<float>(y0);
            const float gy = 1.0f - fy;
            int y1 = y0 + 1;
            y0 = std::min(y0, clampHeight - 1);
            y1 = std::min(y1, clampHeight - 1);
            const float* row0 = src + y0 * srcStride;
            const float* row1 = src + y1 * srcStride;
            float* out = dst + i * dstStride;
            if (C == 1) {
                for (int j = 0; j < dstWidth; ++j) {
                    const float fx = fxs[j], gx = gxs[j];
                    out[j] = ((row0[x0s[j]] * (gx * gy) + row1[x0s[j]] * (gx * fy)) + row0[x1s[j]] * (fx * gy)) +
                             row1[x1s[j]] * (fx * fy);
                }
                continue;
            }
            for (int j = 0; j < dstWidth; ++j) {
                const float fx = fxs[j], gx = gxs[j];
                const float w00 = gx * gy, w10 = gx * fy, w01 = fx * gy, w11 = fx * fy;
                const float* p00 = row0 + x0s[j];
                const float* p10 = row1 + x0s[j];
                const float* p01 = row0 + x1s[j];
                const float* p11 = row1 + x1s[j];
                float* d = out + static_cast<std::uint64_t>(j) * C;
                for (std::uint64_t c = 0; c < C; ++c)
                    d[c] = ((p00[c] * w00 + p10[c] * w10) + p01[c] * w01) + p11[c] * w11;
            }
        }
    });
}

// The rectangle (x, y, w, h) of source scaled up by k into a new image; empty
// when the allocation fails.
inline image_template<float> UpscaleBilinearRect(image_template<float> source, int k, int x, int y, int w, int h) {
    image_template<float> result;
    if (!result.allocate(k * w, k * h, source.numChannels)) return result;
    const float scale = 1.0f / static_cast<float>(k);
    UpscaleBilinearRect(source.data + (static_cast<std::int64_t>(y) * source.width + x) * source.numChannels,
                        result.data, source.width - x, source.height - y, k * w, k * h, scale, scale,
                        source.numChannels, static_cast<std::int64_t>(source.width) * source.numChannels);
    return result;
}

// The rectangle (x, y, w, h) of source scaled up by k, written straight into
// target with its top-left corner at (tx, ty) >= 0 and clipped to the
// target: every written value is the one UpscaleBilinearRect's block holds,
// with no block to allocate, fill and paste.
inline void UpscaleBilinearRectInto(const image_template<float>& source, int k, int x, int y, int w, int h,
                                    image_template<float>& target, int tx, int ty) {
    SYNAPSOR_ASSERT(target.numChannels == source.numChannels, "utils_image_resize", __LINE__,
                    "UpscaleBilinearRectInto");
    const int width = std::min(k * w, target.width - tx), height = std::min(k * h, target.height - ty);
    if (width < 1 || height < 1) return;
    const float scale = 1.0f / static_cast<float>(k);
    const std::int64_t C = source.numChannels;
    UpscaleBilinearRect(source.data + (static_cast<std::int64_t>(y) * source.width + x) * C,
                        target.data + (static_cast<std::int64_t>(ty) * target.width + tx) * C, source.width - x,
                        source.height - y, width, height, scale, scale, source.numChannels,
                        static_cast<std::int64_t>(source.width) * C, static_cast<std::int64_t>(target.width) * C);
}

// Bilinear resampling of the 8-bit path. With Offset the sampling grid is
// shifted by a constant quarter pixel: destination (x, y) samples the source
// at (x * xStep - 0.25, y * yStep - 0.25); above row 0 the weights of rows 0
// and 1 extrapolate.
template <bool Offset>
inline void UpscaleBilinear(const float* src, float* dst, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                            int channels, float xStep, float yStep) {
    const float offset = Offset ? 0.25f : 0.0f;
    const std::uint64_t C = static_cast<std::uint64_t>(channels);
    for (int y = 0; y < dstHeight; ++y) {
        const float sy = static_cast<float>(y) * yStep - offset;
        const int baseRow = std::max(0, static_cast<int>(std::floor(sy)));
        const float fy = sy - static_cast<float>(baseRow);
        const int r0 = std::min(baseRow, srcHeight - 1);
        const int r1 = std::min(baseRow + 1, srcHeight - 1);
        for (int x = 0; x < dstWidth; ++x) {
            const float sx = static_cast<float>(x) * xStep - offset;
            const float floorX = std::floor(sx);
            const float fx = sx - floorX;
            const int baseCol = std::max(0, static_cast<int>(floorX));
            const int c0 = std::min(baseCol, srcWidth - 1);
            const int c1 = std::min(static_cast<int>(floorX) + 1, srcWidth - 1);
            const float* p00 = src + (static_cast<std::uint64_t>(r0) * srcWidth + c0) * C;
            const float* p01 = src + (static_cast<std::uint64_t>(r0) * srcWidth + c1) * C;
            const float* p10 = src + (static_cast<std::uint64_t>(r1) * srcWidth + c0) * C;
            const float* p11 = src + (static_cast<std::uint64_t>(r1) * srcWidth + c1) * C;
            float* d = dst + (static_cast<std::uint64_t>(y) * dstWidth + x) * C;
            for (std::uint64_t c = 0; c < C; ++c)
                d[c] = (1.0f - fx) * (1.0f - fy) * p00[c] + fx * (1.0f - fy) * p01[c] +
                       (1.0f - fx) * fy * p10[c] + fx * fy * p11[c];
        }
    }
}

}  // namespace Image

// Downscale by k that also keeps what the downscale loses: residual =
// upscaled(destination) - source, at the source's size.
inline bool ImageNonDestructiveDownscale(const image_template<float>& src, int k, image_template<float>& dst,
                                         image_template<float>& residual) {
    if (!dst.allocate(src.width / k, src.height / k, src.numChannels)) return false;
    if (!residual.allocate(src.width, src.height, src.numChannels)) {
        dst.dispose();
        return false;
    }
    ImageDownscaleIntegral(src, dst, k);
    const float step = 1.0f / static_cast<float>(k);
    Image::UpscaleBilinear<true>(dst.data, residual.data, dst.width, dst.height, residual.width, residual.height,
                                 residual.numChannels, step, step);
    Image::Add(residual, src, residual, -1.0f);
    return true;
}

// Upscale by k; when the residual has data, the detail it holds is added back.
inline image_template<float> ImageNonDestructiveUpsample(image_template<float> image, image_template<float> residual,
                                                         int k) {
    image_template<float> result;
    if (!result.allocate(image.width * k, image.height * k, image.numChannels)) return result;
    const float step = 1.0f / static_cast<float>(k);
    Image::UpscaleBilinear<true>(image.data, result.data, image.width, image.height, result.width, result.height,
                                 result.numChannels, step, step);
    if (residual.data != nullptr) Image::AddVC(result, residual, result, -1.0f);
    return result;
}
