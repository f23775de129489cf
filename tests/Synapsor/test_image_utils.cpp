// Image utilities of the tiled paths, each against a straightforward
// independent computation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils_image_cropping.h"
#include "utils_image_operations.h"
#include "utils_image_resize.h"

namespace {

// An owning float image filled by a function of (x, y, c).
struct Owned {
    // Owned pairs an image with its release: the constructor allocates and the destructor
    // disposes, so no test leaks a buffer on an early return.
    image_float img;
    // EXPECT, not ASSERT, because a constructor cannot return from the test.
    Owned(int w, int h, int c) { EXPECT_TRUE(img.allocate(w, h, c)); }
    template <typename F>
    Owned(int w, int h, int c, F f) : Owned(w, h, c) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < c; ++k) at(x, y, k) = f(x, y, k);
    }
    ~Owned() { img.dispose(); }
    // The row offset is computed in size_t, so large images do not overflow int before the
    // multiply.
    float& at(int x, int y, int c) { return img.data[(static_cast<size_t>(y) * img.width + x) * img.numChannels + c]; }
};

// Gives every pixel of these small test images a distinct value. For example, (2, 3, 1) gives
// 2031, so a value read from the wrong place shows up.
float code(int x, int y, int c) { return static_cast<float>(x * 1000 + y * 10 + c); }

// Every patch pixel (px, py) must equal the source at (clamp(x + px), clamp(y + py)), with both
// clamped to 0..3. For example, the 4x4 patch at (-3, -2) reads source (0, 0) at its top left and
// source (0, 1) at (3, 3). The cases cover patches past each edge, patches larger than the source,
// and patches wholly outside it.
TEST(CutPatchWithPadding, EveryPatchPixelIsTheClampedSourcePixel) {
    Owned src(4, 4, 2, code);
    struct Case {
        int pw, ph, x, y;
    };
    for (const Case& k : {Case{4, 4, -3, -2}, Case{3, 3, 10, 1}, Case{9, 2, 0, 0}, Case{2, 2, -9, -9},
                          Case{6, 7, -1, 2}, Case{4, 4, 0, 0}, Case{5, 5, 3, 3}, Case{3, 3, -3, 5}}) {
        SCOPED_TRACE(::testing::Message() << k.pw << "x" << k.ph << " at " << k.x << "," << k.y);
        // Prefilled with -1, so any pixel left unwritten fails the comparison.
        Owned patch(k.pw, k.ph, 2, [](int, int, int) { return -1.0f; });
        Image::CutPatchWithPadding(src.img, patch.img, k.x, k.y);
        for (int py = 0; py < k.ph; ++py)
            for (int px = 0; px < k.pw; ++px)
                for (int c = 0; c < 2; ++c)
                    ASSERT_EQ(patch.at(px, py, c), code(std::clamp(k.x + px, 0, 3), std::clamp(k.y + py, 0, 3), c))
                        << px << "," << py;
    }
}

TEST(CutPatchWithPadding, SourceWithoutDataLeavesThePatch) {
    Owned patch(2, 2, 1, [](int, int, int) { return 5.0f; });
    // A source with no data leaves the patch exactly as it was.
    Image::CutPatchWithPadding(image_float(), patch.img, 0, 0);
    EXPECT_EQ(patch.at(1, 1, 0), 5.0f);
}

// Each byte is multiplied by the 0.5 factor. For example, patch pixel (2, 1), channel 0, clamps to
// source (1, 0) and reads byte 30, so it holds 15.
TEST(CutPatchWithPadding, EightBitSourceIsScaledIntoTheFloatPatch) {
    std::vector<unsigned char> bytes(3 * 2 * 3);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 10);
    const image_uchar src(bytes.data(), 3, 2, 3);
    Owned patch(5, 4, 3);
    Image::CutPatchWithPadding(src, patch.img, -1, -1, 0.5f);
    for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 5; ++px)
            for (int c = 0; c < 3; ++c) {
                const int sx = std::clamp(px - 1, 0, 2), sy = std::clamp(py - 1, 0, 1);
                ASSERT_EQ(patch.at(px, py, c), bytes[(sy * 3 + sx) * 3 + c] * 0.5f);
            }
}

// A patch large enough to be cut on several threads: every row, including the
// padded ones at all four edges, must still be the clamped source row.
TEST(CutPatchWithPaddingThreads, LargePatchIsTheClampedSourceOnEveryRow) {
    image_float src, patch;
    ASSERT_TRUE(src.allocate(200, 120, 3));
    ASSERT_TRUE(patch.allocate(300, 250, 3));  // 225000 floats: the threaded path
    // y * 4 + c stays below 1000 for 120 rows and 3 channels (at most 478), so every source pixel
    // still gets a distinct value.
    auto code = [](int x, int y, int c) { return static_cast<float>(x * 1000 + y * 4 + c); };
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x)
            for (int c = 0; c < 3; ++c) src.data[(y * 200 + x) * 3 + c] = code(x, y, c);
    struct Case {
        int x, y;
    };
    // The cases are a patch over the top-left corner, one running past the right and bottom, one
    // lying wholly left of the source (columns -400..-101 all clamp to 0), and one wholly above
    // it.
    for (const Case& k : {Case{-40, -30}, Case{50, 20}, Case{-400, 100}, Case{150, -300}}) {
        SCOPED_TRACE(::testing::Message() << k.x << "," << k.y);
        // Refilled before each case, so values left by the previous case cannot pass for correct
        // ones.
        std::fill_n(patch.data, 300 * 250 * 3, -1.0f);
        Image::CutPatchWithPadding(src, patch, k.x, k.y);
        for (int py = 0; py < 250; ++py)
            for (int px = 0; px < 300; ++px)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(patch.data[(py * 300 + px) * 3 + c],
                              code(std::clamp(k.x + px, 0, 199), std::clamp(k.y + py, 0, 119), c))
                        << px << "," << py;
    }
    src.dispose();
    patch.dispose();
}

// Each form must write exactly n copies of the three-float pixel and leave every later entry at
// -7. With n = 0, nothing is written. The 16-pixel buffer is larger than the largest n, which is
// 13.
TEST(RepeatArray, AllThreeFormsWriteExactlyNCopies) {
    const float pixel[3] = {1.0f, 2.0f, 3.0f};
    using Fn = void (*)(const float*, std::uint64_t, float*, std::uint64_t);
    for (Fn fn : {Fn(&Image::RepeatArray), Fn(&Image::RepeatArray2), Fn(&Image::RepeatArray3)}) {
        for (std::uint64_t n : {0u, 1u, 2u, 3u, 5u, 8u, 13u}) {
            std::vector<float> out(3 * 16, -7.0f);
            fn(pixel, 3, out.data(), n);
            for (std::uint64_t i = 0; i < 16; ++i)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(out[i * 3 + c], i < n ? pixel[c] : -7.0f) << "n=" << n << " i=" << i;
        }
    }
}

// The reference paste: per-pixel, with the same clipping rules.
void referencePaste(Owned& target, Owned& source, int x, int y, int sx, int sy, int w, int h) {
    // A negative width or height stands for the whole source, as in the utility.
    if (w < 0) w = source.img.width;
    if (h < 0) h = source.img.height;
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j) {
            const int tx = x + j, ty = y + i;
            // Only the target is clipped. The cases keep every source rectangle inside the 10x10
            // source.
            if (tx < 0 || ty < 0 || tx >= target.img.width || ty >= target.img.height) continue;
            for (int c = 0; c < target.img.numChannels; ++c) target.at(tx, ty, c) = source.at(sx + j, sy + i, c);
        }
}

TEST(PasteRectangle, ClipsToTheTargetLikeAPerPixelCopy) {
    struct Case {
        int x, y, sx, sy, w, h;
    };
    // The cases are a rectangle inside the target, ones clipped at the left, top, right and
    // bottom, one wholly right of the target (x = 12) and one wholly left of it, the whole-source
    // form (-1), a zero width, and one at (11, 8) that leaves a single visible pixel.
    for (const Case& k : {Case{0, 0, 0, 0, 10, 10}, Case{-4, 0, 0, 0, 10, 10}, Case{3, -2, 1, 0, 6, 8},
                          Case{12, 0, 0, 0, 10, 10}, Case{5, 7, 2, 2, 8, 8}, Case{-20, 0, 0, 0, 10, 10},
                          Case{2, 3, 0, 0, -1, -1}, Case{0, 0, 3, 4, 0, 5}, Case{11, 8, 0, 0, 10, 10}}) {
        SCOPED_TRACE(::testing::Message() << k.x << "," << k.y << " from " << k.sx << "," << k.sy << " " << k.w << "x"
                                          << k.h);
        Owned source(10, 10, 2, code);
        Owned got(12, 9, 2, [](int, int, int) { return -1.0f; });
        Owned want(12, 9, 2, [](int, int, int) { return -1.0f; });
        Image::PasteRectangle(got.img, source.img, k.x, k.y, k.sx, k.sy, k.w, k.h);
        referencePaste(want, source, k.x, k.y, k.sx, k.sy, k.w, k.h);
        for (int i = 0; i < 12 * 9 * 2; ++i) ASSERT_EQ(got.img.data[i], want.img.data[i]) << i;

        // The 8-bit paste clips the same way (without the negative-size rule).
        if (k.w < 0) continue;
        std::vector<unsigned char> sb(10 * 10), tb(12 * 9, 0), wb(12 * 9, 0);
        // i + 1 keeps every source byte non-zero, so a copied pixel always differs from the
        // untouched zero target.
        for (int i = 0; i < 100; ++i) sb[i] = static_cast<unsigned char>(i + 1);
        image_uchar s8(sb.data(), 10, 10, 1), t8(tb.data(), 12, 9, 1);
        Image::PasteRectangle(t8, s8, k.x, k.y, k.sx, k.sy, k.w, k.h);
        for (int i = 0; i < k.h; ++i)
            for (int j = 0; j < k.w; ++j) {
                const int tx = k.x + j, ty = k.y + i;
                if (tx >= 0 && ty >= 0 && tx < 12 && ty < 9) wb[ty * 12 + tx] = sb[(k.sy + i) * 10 + k.sx + j];
            }
        ASSERT_EQ(tb, wb);
    }
}

TEST(ParallelForEach, CoversEveryIndexOnceWithTheCallerRunningTheLastChunk) {
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0. The call counts below are then checked against 2.
    if (hw == 0) hw = 2;
    for (std::uint64_t n : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 17u, 100u, 1001u}) {
        SCOPED_TRACE(n);
        std::vector<std::atomic<int>> hits(n);
        std::mutex m;
        std::set<std::thread::id> threads;
        std::uint64_t lastFrom = 0;
        std::thread::id lastChunkThread;
        int calls = 0;
        // The range is inclusive, 10..10 + n - 1, and the user pointer must reach each chunk
        // unchanged.
        quor::ParallelForEach(true, &hits, 10, 10 + n - 1, [&](void* user, std::uint64_t from, std::uint64_t to) {
            EXPECT_EQ(user, &hits);
            std::lock_guard<std::mutex> lock(m);
            ++calls;
            // The chunk that starts last may lie beyond the range (empty).
            if (from >= lastFrom) {
                lastFrom = from;
                lastChunkThread = std::this_thread::get_id();
            }
            // An empty chunk has from > to and touches nothing.
            if (from > to) return;
            threads.insert(std::this_thread::get_id());
            for (std::uint64_t i = from; i <= to; ++i) hits[i - 10]++;
        });
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
        // One call per chunk, with min(n, threads) chunks. For example, with 8 hardware threads, n
        // = 5 gives 5 calls and n = 1001 gives 8.
        EXPECT_EQ(static_cast<std::uint64_t>(calls), std::min<std::uint64_t>(n, hw));
        // When there are no more items than threads, each item is its own chunk on a distinct
        // thread.
        if (n <= hw) {
            EXPECT_EQ(threads.size(), n);  // one item per thread
        }
        // The chunk that starts last always runs on the calling thread.
        EXPECT_EQ(lastChunkThread, std::this_thread::get_id());
    }
}

TEST(ParallelForEach, SerialAndEmptyRanges) {
    int calls = 0;
    // An empty range (5..4) makes no call at all.
    quor::ParallelForEach(true, nullptr, 5, 4, [&](void*, std::uint64_t, std::uint64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    // With the parallel flag off, a single call covers the whole range.
    quor::ParallelForEach(false, nullptr, 3, 900, [&](void*, std::uint64_t from, std::uint64_t to) {
        ++calls;
        EXPECT_EQ(from, 3u);
        EXPECT_EQ(to, 900u);
        EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
    });
    EXPECT_EQ(calls, 1);
}

TEST(ParallelForEach, RethrowsTheFailureOfAWorkerOrOfTheCaller) {
    // A single hardware thread means no worker chunks, so a failure on a worker cannot be
    // produced.
    if (std::thread::hardware_concurrency() == 1) GTEST_SKIP() << "one hardware thread: no workers";
    const auto caller = std::this_thread::get_id();
    // A worker chunk fails (index 0 never lies in the caller's last chunk
    // when there is more than one chunk).
    EXPECT_THROW(quor::ParallelForEach(true, nullptr, 0, 63,
                                       [&](void*, std::uint64_t from, std::uint64_t to) {
                                           // Only the worker chunk holding index 0 throws. to >=
                                           // from excludes an empty chunk that starts at 0.
                                           if (from == 0 && to >= from && std::this_thread::get_id() != caller)
                                               throw std::runtime_error("worker");
                                       }),
                 std::runtime_error);
    // The caller's chunk fails: the workers are joined first.
    std::atomic<int> finished{0};
    // Only the caller's chunk throws. Every worker must still run to the end before the exception
    // leaves the call.
    EXPECT_THROW(quor::ParallelForEach(true, nullptr, 0, 63,
                                       [&](void*, std::uint64_t from, std::uint64_t to) {
                                           if (std::this_thread::get_id() == caller) throw std::logic_error("caller");
                                           finished++;
                                       }),
                 std::logic_error);
    unsigned hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 2;
    // 64 indices give min(threads, 64) chunks, and all but the caller's finish. For example, 8
    // threads give 7.
    EXPECT_EQ(finished.load(), static_cast<int>(std::min(hw, 64u)) - 1);
}

// Loops share kept worker threads: a loop inside a chunk, or loops started
// from several threads at once, must neither wait for each other for ever nor
// lose an index.
TEST(ParallelForEach, NestedAndConcurrentLoopsCoverTheirRanges) {
    auto loop = [](std::uint64_t n) {
        std::vector<std::atomic<int>> hits(n);
        quor::ParallelForEach(true, nullptr, 0, n - 1, [&](void*, std::uint64_t from, std::uint64_t to) {
            // from <= to in the condition skips empty chunks, which could otherwise run from a
            // large from.
            for (std::uint64_t i = from; i <= to && from <= to; ++i) hits[i]++;
        });
        for (auto& h : hits)
            if (h.load() != 1) return false;
        return true;
    };
    std::atomic<int> innerOk{0}, outerChunks{0};
    // Each non-empty outer chunk runs a full inner loop of 257 items on the same shared workers.
    // innerOk must match outerChunks, so no nested loop hangs or misses an index.
    quor::ParallelForEach(true, nullptr, 0, 31, [&](void*, std::uint64_t from, std::uint64_t to) {
        if (from > to) return;
        outerChunks++;
        if (loop(257)) innerOk++;
    });
    EXPECT_EQ(innerOk.load(), outerChunks.load());

    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    // Six threads each start 40 loops, with sizes 100 to 139, at the same time. All 240 must cover
    // their ranges exactly once.
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&] {
            for (int r = 0; r < 40; ++r)
                if (loop(100 + r)) ok++;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 6 * 40);
}

// Independent bilinear sample without half-pixel offset, in double.
double bilinear(Owned& s, int rx, int ry, double sx, double sy, int c) {
    // cw and ch are the columns and rows left from the rectangle's origin to the image edge. The
    // neighbours are clamped there, so a rectangle touching the edge repeats its last column or
    // row.
    const int cw = s.img.width - rx, ch = s.img.height - ry;
    const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
    // The sample is at j / k, with no half-pixel offset. For example, k = 2 and j = 3 give 1.5, an
    // equal blend of columns 1 and 2.
    const double fx = sx - x0, fy = sy - y0;
    auto px = [&](int x, int y) { return static_cast<double>(s.at(rx + std::min(x, cw - 1), ry + std::min(y, ch - 1), c)); };
    return px(x0, y0) * (1 - fx) * (1 - fy) + px(x0 + 1, y0) * fx * (1 - fy) + px(x0, y0 + 1) * (1 - fx) * fy +
           px(x0 + 1, y0 + 1) * fx * fy;
}

TEST(UpscaleBilinearRect, MatchesAStraightforwardBilinearSample) {
    Owned src(9, 7, 2, [](int x, int y, int c) { return std::sin(x * 0.7f + c) + std::cos(y * 1.3f); });
    struct Case {
        int k, x, y, w, h;
    };
    // The cases are the whole image doubled, an interior rectangle, one reaching the bottom-right
    // edge (5 + 4 = 9, 4 + 3 = 7), the single last pixel times 4, and a factor of 1.
    for (const Case& r : {Case{2, 0, 0, 9, 7}, Case{3, 2, 1, 4, 3}, Case{2, 5, 4, 4, 3}, Case{4, 8, 6, 1, 1},
                          Case{1, 1, 1, 3, 3}}) {
        SCOPED_TRACE(::testing::Message() << "k=" << r.k << " rect " << r.x << "," << r.y << " " << r.w << "x" << r.h);
        image_float up = Image::UpscaleBilinearRect(src.img, r.k, r.x, r.y, r.w, r.h);
        ASSERT_EQ(up.width, r.k * r.w);
        ASSERT_EQ(up.height, r.k * r.h);
        ASSERT_EQ(up.numChannels, 2);
        for (int i = 0; i < up.height; ++i)
            for (int j = 0; j < up.width; ++j)
                for (int c = 0; c < 2; ++c)
                    ASSERT_NEAR(up.data[(i * up.width + j) * 2 + c],
                                bilinear(src, r.x, r.y, static_cast<double>(j) / r.k, static_cast<double>(i) / r.k, c),
                                1e-5)
                        << j << "," << i;
        up.dispose();
    }
    // A rectangle ending at the image's last column repeats it.
    image_float edge = Image::UpscaleBilinearRect(src.img, 2, 7, 0, 2, 1);
    EXPECT_EQ(edge.data[3 * 2], src.at(8, 0, 0));
    edge.dispose();
}

// Upscaling straight into the target writes what upscaling into a block and
// pasting the block writes, including where the target clips it, and
// nothing else.
TEST(UpscaleBilinearRect, IntoTheTargetEqualsUpscaleThenPaste) {
    Owned src(40, 30, 3, [](int x, int y, int c) { return std::sin(x * 0.7f + c) + std::cos(y * 1.3f); });
    struct Case {
        int k, x, y, w, h, tx, ty, tw, th;
    };
    // The cases are a block inside the target, an offset block, a 120x90 block at (30, 30) cut by
    // a 200x50 target, and a 10x10 block cut to the right and below by a 9x7 target.
    for (const Case& r : {Case{2, 5, 4, 20, 15, 0, 0, 60, 40}, Case{3, 5, 4, 20, 15, 12, 6, 60, 40},
                          Case{3, 0, 0, 40, 30, 30, 30, 200, 50}, Case{2, 35, 25, 5, 5, 0, 0, 9, 7}}) {
        SCOPED_TRACE(::testing::Message() << "k=" << r.k << " at " << r.tx << "," << r.ty);
        // Both targets start at -7, so a write outside the pasted block shows up as a difference.
        Owned expected(r.tw, r.th, 3, [](int, int, int) { return -7.0f; });
        Owned direct(r.tw, r.th, 3, [](int, int, int) { return -7.0f; });
        image_float block = Image::UpscaleBilinearRect(src.img, r.k, r.x, r.y, r.w, r.h);
        Image::PasteRectangle(expected.img, block, r.tx, r.ty, 0, 0, r.k * r.w, r.k * r.h);
        block.dispose();
        Image::UpscaleBilinearRectInto(src.img, r.k, r.x, r.y, r.w, r.h, direct.img, r.tx, r.ty);
        // The values must match exactly, not approximately: writing straight into the target must
        // give the same floats as writing into a block and pasting it.
        for (int i = 0; i < r.tw * r.th * 3; ++i) ASSERT_EQ(direct.img.data[i], expected.img.data[i]) << i;
    }
}

TEST(DownscaleIntegral, BoxAverageOfTheTopLeftBlocks) {
    Owned src(5, 5, 1, [](int x, int y, int) { return static_cast<float>(y * 5 + x); });
    image_float_shared dst;
    ASSERT_TRUE(dst.allocate(2, 2, 1));
    // A 5x5 source reduced by 2 into 2x2 averages only the top-left 4x4. The last row and column
    // are not used.
    ImageDownscaleIntegralClamp(src.img, dst, 2);
    EXPECT_FLOAT_EQ(dst.data[0], (0 + 1 + 5 + 6) / 4.0f);
    EXPECT_FLOAT_EQ(dst.data[1], (2 + 3 + 7 + 8) / 4.0f);
    EXPECT_FLOAT_EQ(dst.data[2], (10 + 11 + 15 + 16) / 4.0f);
    EXPECT_FLOAT_EQ(dst.data[3], (12 + 13 + 17 + 18) / 4.0f);

    // Larger factors and channels against a double-precision average.
    for (int k : {1, 3, 4}) {
        Owned big(13, 11, 3, [](int x, int y, int c) { return std::sin(x * 0.3f + y * 0.17f + c); });
        image_float_shared out;
        // The output size is rounded down. For example, 13 / 4 gives 3 columns, covering only
        // source columns 0 to 11.
        ASSERT_TRUE(out.allocate(13 / k, 11 / k, 3));
        ImageDownscaleIntegralClamp(big.img, out, k);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    double sum = 0;
                    for (int dy = 0; dy < k; ++dy)
                        for (int dx = 0; dx < k; ++dx) sum += big.at(x * k + dx, y * k + dy, c);
                    ASSERT_NEAR(out.data[(y * out.width + x) * 3 + c], sum / (k * k), 1e-5);
                }
    }
}

// Frames large enough that their rows go to the shared workers: every value
// equals the one-pixel formula in the same float order, so the split neither
// skips, repeats nor reorders anything.
// A destination wider or taller than (w / k) x (h / k) repeats the edge.
TEST(DownscaleIntegral, LargeImagesSplitOverWorkersKeepEveryValue) {
    struct Case {
        int k, extraColumns, extraRows;
    };
    for (const Case& r : {Case{2, 0, 0}, Case{3, 0, 0}, Case{3, 1, 0}, Case{2, 0, 1}, Case{3, 1, 1}}) {
        const int k = r.k;
        SCOPED_TRACE(::testing::Message() << "k=" << k << " extra " << r.extraColumns << "," << r.extraRows);
        Owned big(641, 363, 3, [](int x, int y, int c) { return std::sin(x * 0.37f + y * 0.11f + c); });
        image_float_shared out;
        // One extra column or row needs source pixels past the last one. For example, k = 3 gives
        // 214 columns, whose last block reads columns 639, 640 and 641, with 641 clamped to 640.
        ASSERT_TRUE(out.allocate(641 / k + r.extraColumns, 363 / k + r.extraRows, 3));
        ImageDownscaleIntegralClamp(big.img, out, k);
        const float q = (1.0f / static_cast<float>(k)) / static_cast<float>(k);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    float sum = 0.0f;
                    for (int dy = 0; dy < k; ++dy)
                        for (int dx = 0; dx < k; ++dx)
                            sum = big.at(std::min(x * k + dx, 640), std::min(y * k + dy, 362), c) + sum;
                    ASSERT_EQ(out.data[(y * out.width + x) * 3 + c], sum * q) << x << "," << y;
                }
    }
}

// The expected value is built with the same float operations and grouping as the utility, so
// equality is exact. Rows clamp at ry + min(y0 + 1, 179), which is image row 199, and the
// 290-column rectangle ends at the image's right edge.
TEST(UpscaleBilinearRect, LargeRectanglesSplitOverWorkersKeepEveryValue) {
    Owned src(300, 200, 3, [](int x, int y, int c) { return std::sin(x * 0.7f + c) + std::cos(y * 1.3f); });
    for (int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        // A one-channel copy of channel 0 covers the single-channel path with the same source
        // values.
        Owned one(300, 200, 1, [&](int x, int y, int) { return src.at(x, y, 0); });
        Owned& s = channels == 1 ? one : src;
        const int k = 3, rx = 10, ry = 20, w = 290, h = 180;
        image_float up = Image::UpscaleBilinearRect(s.img, k, rx, ry, w, h);
        ASSERT_EQ(up.width, k * w);
        ASSERT_EQ(up.height, k * h);
        const float scale = 1.0f / static_cast<float>(k);
        for (int i = 0; i < up.height; ++i) {
            const float sy = static_cast<float>(i) * scale;
            const int y0 = static_cast<int>(std::floor(sy));
            const float fy = sy - static_cast<float>(y0), gy = 1.0f - fy;
            const int r0 = ry + std::min(y0, 200 - ry - 1), r1 = ry + std::min(y0 + 1, 200 - ry - 1);
            for (int j = 0; j < up.width; ++j) {
                const float sx = static_cast<float>(j) * scale;
                const int x0 = static_cast<int>(std::floor(sx));
                const float fx = sx - static_cast<float>(x0), gx = 1.0f - fx;
                const int c0 = rx + std::min(x0, 300 - rx - 1), c1 = rx + std::min(x0 + 1, 300 - rx - 1);
                for (int c = 0; c < channels; ++c) {
                    const float expected = ((s.at(c0, r0, c) * (gx * gy) + s.at(c0, r1, c) * (gx * fy)) +
                                            s.at(c1, r0, c) * (fx * gy)) +
                                           s.at(c1, r1, c) * (fx * fy);
                    ASSERT_EQ(up.data[(static_cast<size_t>(i) * up.width + j) * channels + c], expected) << j << "," << i;
                }
            }
        }
        up.dispose();
    }
}

TEST(EightBitHelpers, QuarterPixelUpscaleExtrapolatesAboveRowZero) {
    // 1 x 3 column: rows 0, 10, 20, upscaled by 2.
    const float src[3] = {0.0f, 10.0f, 20.0f};
    float dst[6] = {};
    // The expected values fit destination row i sampling source row (i + 0.5) / 2 - 0.5. Row 0
    // gives -0.25, row 1 gives 0.25, row 2 gives 0.75 and row 5 gives 2.25.
    Image::UpscaleBilinear<true>(src, dst, 1, 3, 1, 6, 1, 0.5f, 0.5f);
    // Row 0 samples -0.25: 1.25 * row 0 - 0.25 * row 1.
    EXPECT_FLOAT_EQ(dst[0], -2.5f);
    EXPECT_FLOAT_EQ(dst[1], 2.5f);   // 0.25
    EXPECT_FLOAT_EQ(dst[2], 7.5f);   // 0.75
    EXPECT_FLOAT_EQ(dst[5], 20.0f);  // 2.25, clamped to the last row
}

// The downscale averages 2x2 blocks. For example, down(0, 0) = (0 + 1 + 3 + 4) / 4. The residual
// holds what upscaling the result loses, and upsampling with it must restore the source to within
// 1e-4.
TEST(EightBitHelpers, NonDestructiveDownscaleAndUpsampleRestoreTheSource) {
    Owned src(6, 6, 1, [](int x, int y, int) { return static_cast<float>(x * x + 3 * y); });
    image_float down, residual;
    ASSERT_TRUE(ImageNonDestructiveDownscale(src.img, 2, down, residual));
    ASSERT_EQ(down.width, 3);
    EXPECT_FLOAT_EQ(down.data[0], (0 + 1 + 3 + 4) / 4.0f);
    image_float back = ImageNonDestructiveUpsample(down, residual, 2);
    ASSERT_EQ(back.width, 6);
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(back.data[i], src.img.data[i], 1e-4) << i;
    // Without the residual it is the plain quarter-pixel upscale.
    image_float plain = ImageNonDestructiveUpsample(down, image_float(), 2);
    float want[36];
    Image::UpscaleBilinear<true>(down.data, want, 3, 3, 6, 6, 1, 0.5f, 0.5f);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(plain.data[i], want[i]);
    for (image_float* img : {&down, &residual, &back, &plain}) img->dispose();
}

TEST(EightBitHelpers, AddAndAddVCWeighTheSecondImage) {
    Owned a(2, 1, 2, [](int x, int, int c) { return static_cast<float>(10 * x + c); });
    Owned b(2, 1, 2, [](int, int, int) { return 1.0f; });
    Owned d(2, 1, 2);
    // The destination is a + weight * b. At (1, 0, 1), 11 + (-2) * 1 = 9.
    Image::Add(a.img, b.img, d.img, -2.0f);
    EXPECT_EQ(d.at(1, 0, 1), 9.0f);

    // AddVC indexes each image with its own channel count and leaves further
    // destination channels alone.
    Owned one(2, 1, 1, [](int x, int, int) { return static_cast<float>(x + 1); });
    Owned three(2, 1, 3, [](int, int, int) { return 100.0f; });
    // Here one.img has one channel. Channel 0 becomes 100 + 0.5 * (x + 1), giving 100.5 and 101,
    // while channels 1 and 2 keep 100.
    Image::AddVC(three.img, one.img, three.img, 0.5f);
    EXPECT_EQ(three.at(0, 0, 0), 100.5f);
    EXPECT_EQ(three.at(1, 0, 0), 101.0f);
    EXPECT_EQ(three.at(1, 0, 1), 100.0f);
    EXPECT_EQ(three.at(1, 0, 2), 100.0f);
}

TEST(EightBitHelpers, FloatToByteRoundsAndClamps) {
    struct Case {
        float v, scale;
        int want;
    };
    // value * scale is rounded to the nearest integer and clamped to 0..255. For example, 0.5 *
    // 255 = 127.5 gives 128, 3.6 gives 4, and the extremes and NaN land on 255 or 0 as listed.
    for (const Case& k : {Case{0.5f, 255.0f, 128}, Case{-0.2f, 255.0f, 0}, Case{2.0f, 255.0f, 255},
                          Case{0.0f, 255.0f, 0}, Case{1.0f, 255.0f, 255}, Case{0.4f, 1.0f, 0}, Case{3.6f, 1.0f, 4},
                          Case{1e30f, 1.0f, 255}, Case{-1e30f, 1.0f, 0}, Case{std::nanf(""), 1.0f, 0}}) {
        float v = k.v;
        // Preset to 77, so a conversion that writes nothing fails every case.
        unsigned char out = 77;
        Image::ConvertImageFloatTo8(image_float(&v, 1, 1, 1), &out, k.scale);
        EXPECT_EQ(out, k.want) << k.v << " x " << k.scale;
    }
}

}  // namespace

namespace {

// The utilities' assertions stay active and name their own file and line.
TEST(ImageUtilsDeathTest, AssertionsReportTheirPlace) {
    // The threadsafe style runs each death statement in a fresh run of the test binary, which
    // avoids forking a process whose worker threads may already be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float one[8] = {}, three[24] = {};
    unsigned char b1[8] = {}, b3[24] = {};
    // The expected messages name the utility's file, the position of the assertion in it and the
    // failed condition. Moving an assertion within its file therefore changes what these patterns
    // must match.
    EXPECT_DEATH(
        {
            image_float target(one, 2, 2, 1);
            Image::PasteRectangle(target, image_float(three, 2, 2, 3), 0, 0, 0, 0, 1, 1);
        },
        "utils_image_cropping:546: PasteRectangle: Assertion `fullImage.numChannels == patchImage.numChannels' "
        "failed");
    EXPECT_DEATH(
        {
            image_uchar target(b1, 2, 2, 1);
            Image::PasteRectangle(target, image_uchar(b3, 2, 2, 3), 0, 0, 0, 0, 1, 1);
        },
        "utils_image_cropping:521: PasteRectangle");
    // A destination 1 wide times 2 is not the source width of 4. The backslash escapes * because
    // the pattern is a regular expression.
    EXPECT_DEATH(ImageDownscaleIntegral(image_float(three, 4, 2, 3), image_float(one, 1, 1, 3), 2),
                 "utils_image_resize:764: ImageDownscaleIntegral: Assertion `dest.width \\* downsamplingK == "
                 "src.width' failed");
    EXPECT_DEATH(Image::Add(image_float(one, 2, 2, 1), image_float(three, 2, 2, 3), image_float(one, 2, 2, 1), 1.0f),
                 "utils_image_operations:28: Add");
}

}  // namespace
