// A patch large enough to be cut on several threads: every row, including the
// padded ones at all four edges, must still be the clamped source row.
#include <gtest/gtest.h>

#include <algorithm>

#include "utils_image_cropping.h"

namespace {

TEST(CutPatchWithPaddingThreads, LargePatchIsTheClampedSourceOnEveryRow) {
    image_float src, patch;
    ASSERT_TRUE(src.allocate(200, 120, 3));
    ASSERT_TRUE(patch.allocate(300, 250, 3));  // 225000 floats: the threaded path
    auto code = [](int x, int y, int c) { return static_cast<float>(x * 1000 + y * 4 + c); };
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x)
            for (int c = 0; c < 3; ++c) src.data[(y * 200 + x) * 3 + c] = code(x, y, c);
    struct Case {
        int x, y;
    };
    for (const Case& k : {Case{-40, -30}, Case{50, 20}, Case{-400, 100}, Case{150, -300}}) {
        SCOPED_TRACE(::testing::Message() << k.x << "," << k.y);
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

}  // namespace
