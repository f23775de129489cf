#pragma once
// Patch cutting with edge replication and rectangle pasting with clipping, for
// the float and the 8-bit tiled paths.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "image_template.h"
#include "quor_parallel.h"
#include "synapsor_assert.h"

namespace Image {

// n copies of one pixel of m floats, one block copy each.
inline void RepeatArray(const float* pixel, std::uint64_t m, float* dest, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(dest + i * m, pixel, m * sizeof(float));
}

// The first half by RepeatArray, the rest copied in one block from the start.
inline void RepeatArray2(const float* pixel, std::uint64_t m, float* dest, std::uint64_t n) {
    const std::uint64_t half = n / 2 + n % 2;
    RepeatArray(pixel, m, dest, half);
    if (n > half) std::memcpy(dest + half * m, dest, (n - half) * m * sizeof(float));
}

inline void RepeatArray3(const float* pixel, std::uint64_t m, float* dest, std::uint64_t n) {
    const std::uint64_t half = n / 2 + n % 2;
    RepeatArray2(pixel, m, dest, half);
    if (n > half) std::memcpy(dest + half * m, dest, (n - half) * m * sizeof(float));
}

// Fills the patch with the source pixels whose origin in the source is (x, y);
// outside the source the nearest edge pixel is repeated. The patch keeps its
// own size; both images have the same channel count.
inline void CutPatchWithPadding(const image_template<float>& source, image_template<float>& patch, int x, int y) {
    if (!source.exists() || !patch.exists()) return;
    SYNAPSOR_ASSERT(source.numChannels == patch.numChannels, "utils_image_cropping", __LINE__,
                    "CutPatchWithPadding");
    const int W = source.width, H = source.height, PW = patch.width, PH = patch.height;
    const std::uint64_t C = static_cast<std::uint64_t>(source.numChannels);
    const float* const sourceData = source.data;
    float* const patchData = patch.data;
    auto cutRow = [=](int py) {
        const std::int64_t row = std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + py, 0, H - 1);
        const float* src = sourceData + static_cast<std::uint64_t>(row) * W * C;
        float* dst = patchData + static_cast<std::uint64_t>(py) * PW * C;
        std::int64_t f = 0;
        std::int64_t col = x;
        if (x < 0) {
            f = std::min<std::int64_t>(-static_cast<std::int64_t>(x), PW);
            RepeatArray3(src, C, dst, static_cast<std::uint64_t>(f));
            col = static_cast<std::int64_t>(x) + f;
        }
        std::int64_t n = 0;
        if (col >= 0 && col < W) {
            n = std::min<std::int64_t>(PW - f, W - col);
            std::memcpy(dst + f * C, src + col * C, static_cast<std::uint64_t>(n) * C * sizeof(float));
        }
        const std::int64_t rest = PW - f - n;
        if (rest > 0) RepeatArray3(src + static_cast<std::uint64_t>(W - 1) * C, C, dst + (f + n) * C,
                                   static_cast<std::uint64_t>(rest));
    };
    if (PH < 1) return;
    // A full tile is some 16 MB: one thread cannot copy that at memory speed.
    // Rows are independent, so the split changes no value; small patches are
    // not worth the threads.
    const bool parallel = static_cast<std::uint64_t>(PW) * PH * C >= (1u << 16);
    quor::ParallelForEach(parallel, nullptr, 0, static_cast<std::uint64_t>(PH - 1),
                          [&cutRow](void*, std::uint64_t from, std::uint64_t to) {
                              for (std::uint64_t r = from; r <= to && from <= to; ++r) cutRow(static_cast<int>(r));
                          });
}

// 8-bit source (read as its own channel count) into a float patch, each byte
// multiplied by multiplier; outside the source the edge pixels repeat. The
// patch has at least as many channels as the source.
inline void CutPatchWithPadding(const image_template<unsigned char>& source, image_template<float>& patch, int x0,
                                int y0, float multiplier) {
    if (!source.exists() || !patch.exists()) return;
    SYNAPSOR_ASSERT(patch.numChannels >= source.numChannels, "utils_image_cropping", __LINE__,
                    "CutPatchWithPadding");
    const int W = source.width, H = source.height, SC = source.numChannels, PC = patch.numChannels;
    for (int r = 0; r < patch.height; ++r) {
        const std::int64_t sy = std::clamp<std::int64_t>(static_cast<std::int64_t>(r) + y0, 0, H - 1);
        const unsigned char* srcRow = source.data + static_cast<std::uint64_t>(sy) * W * SC;
        float* dst = patch.data + static_cast<std::uint64_t>(r) * patch.width * PC;
        for (int c = 0; c < patch.width; ++c) {
            const std::int64_t sx = std::clamp<std::int64_t>(static_cast<std::int64_t>(c) + x0, 0, W - 1);
            const unsigned char* s = srcRow + sx * SC;
            float* d = dst + static_cast<std::uint64_t>(c) * PC;
            for (int k = 0; k < SC; ++k) d[k] = static_cast<float>(s[k]) * multiplier;
        }
    }
}

// Clips a paste of w x h at (x, y) to a full image of fullWidth x fullHeight,
// moving the source origin (sx, sy) along; false when nothing is left.
inline bool ClipPasteRectangle(int fullWidth, int fullHeight, int& x, int& y, int& sx, int& sy, int& w, int& h) {
    if (static_cast<std::int64_t>(x) + w > fullWidth) w = fullWidth - x;
    if (static_cast<std::int64_t>(y) + h > fullHeight) h = fullHeight - y;
    if (x < 0) {
        w += x;
        sx -= x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        sy -= y;
        y = 0;
    }
    return w >= 1 && h >= 1;
}

// Copies the w x h rectangle of patchImage at (sx, sy) to fullImage at (x, y),
// clipped to fullImage; rows are spread over the hardware threads. A negative
// w or h means the patch's width or height. The source rectangle is not
// clipped: the caller keeps it inside the patch.
inline void PasteRectangle(image_template<float>& fullImage, const image_template<float>& patchImage, int x, int y,
                           int sx, int sy, int w, int h) {
    SYNAPSOR_ASSERT(fullImage.numChannels == patchImage.numChannels, "utils_image_cropping", 546,
                    "PasteRectangle");
    if (w < 0) w = patchImage.width;
    if (h < 0) h = patchImage.height;
    if (!ClipPasteRectangle(fullImage.width, fullImage.height, x, y, sx, sy, w, h)) return;
    const std::uint64_t C = static_cast<std::uint64_t>(fullImage.numChannels);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(w) * C * sizeof(float);
    float* target = fullImage.data;
    const float* source = patchImage.data;
    const std::uint64_t targetStride = static_cast<std::uint64_t>(fullImage.width) * C;
    const std::uint64_t sourceStride = static_cast<std::uint64_t>(patchImage.width) * C;
    quor::ParallelForEach(true, nullptr, 0, static_cast<std::uint64_t>(h - 1),
                          [=](void*, std::uint64_t from, std::uint64_t to) {
                              for (std::uint64_t i = from; i <= to && from <= to; ++i)
                                  std::memcpy(target + (y + i) * targetStride + x * C,
                                              source + (sy + i) * sourceStride + sx * C, rowBytes);
                          });
}

// The 8-bit paste of the 8-bit tiled path, on the calling thread.
inline void PasteRectangle(image_template<unsigned char>& fullImage, const image_template<unsigned char>& patchImage,
                           int x, int y, int sx, int sy, int w, int h) {
    SYNAPSOR_ASSERT(fullImage.numChannels == patchImage.numChannels, "utils_image_cropping", 521,
                    "PasteRectangle");
    if (!ClipPasteRectangle(fullImage.width, fullImage.height, x, y, sx, sy, w, h)) return;
    const std::uint64_t C = static_cast<std::uint64_t>(fullImage.numChannels);
    for (int i = 0; i < h; ++i)
        std::memcpy(fullImage.data + (static_cast<std::uint64_t>(y + i) * fullImage.width + x) * C,
                    patchImage.data + (static_cast<std::uint64_t>(sy + i) * patchImage.width + sx) * C,
                    static_cast<std::uint64_t>(w) * C);
}

}  // namespace Image
