// The image value: allocation contract, ownership of the two pointer kinds,
// deep copies.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "image_template.h"

namespace {

// byteSize counts only the image, 4 * 2 * 3 floats of 4 bytes each, which is 96. The buffer itself
// holds one spare pixel more, 27 floats, and writing all of them must be valid.
TEST(ImageTemplate, AllocateReservesTheSparePixelAndCountsOnlyTheImage) {
    image_float img;
    ASSERT_TRUE(img.allocate(4, 2, 3));
    EXPECT_EQ(img.byteSize(), 96);
    // The spare pixel is addressable: 27 floats in all.
    for (int i = 0; i < 27; ++i) img.data[i] = static_cast<float>(i);
    EXPECT_EQ(img.data[26], 26.0f);
    EXPECT_TRUE(img.exists());
    img.dispose();
    // dispose resets the pointer and all three sizes, so the image reads as empty afterwards.
    EXPECT_EQ(img.data, nullptr);
    EXPECT_EQ(img.width + img.height + img.numChannels, 0);
}

// Allocating or reallocating with the sizes the image already has keeps the same buffer and its
// contents.
TEST(ImageTemplate, AllocateWithTheCurrentSizesKeepsBufferAndContents) {
    image_float img;
    ASSERT_TRUE(img.allocate(3, 3, 1));
    float* before = img.data;
    img.data[4] = 42.0f;
    EXPECT_TRUE(img.allocate(3, 3, 1));
    EXPECT_TRUE(img.realloc(3, 3, 1));
    EXPECT_EQ(img.data, before);
    EXPECT_EQ(img.data[4], 42.0f);
    // Shrinking to 3x1x1 succeeds and updates the sizes. The buffer pointer is not checked after
    // this call.
    EXPECT_TRUE(img.realloc(3, 1, 1));
    EXPECT_EQ(img.width, 3);
    EXPECT_EQ(img.height, 1);
    img.dispose();
}

// Zero sizes still give a non-null buffer, but exists() stays false and byteSize is 0.
TEST(ImageTemplate, ZeroSizesGiveABufferButNoImage) {
    image_float img;
    ASSERT_TRUE(img.allocate(0, 0, 0));
    EXPECT_NE(img.data, nullptr);
    EXPECT_FALSE(img.exists());
    EXPECT_EQ(img.byteSize(), 0);
    img.dispose();
}

// Requests that cannot be met: a negative count, a count whose byte size
// overflows, and a buffer far beyond any machine.
TEST(ImageTemplate, FailedAllocateLeavesTheImageEmptyAndLosesTheOldBuffer) {
    struct Case {
        int w, h, c;
    };
    // The cases are a negative width, a product of three INT_MAX values, INT_MAX squared times 3,
    // and 2^20 * 2^20 * 2^10 = 2^50 floats (2^52 bytes), which is too large to allocate.
    for (const Case& k : {Case{-1, 5, 3}, Case{INT_MAX, INT_MAX, INT_MAX}, Case{INT_MAX, INT_MAX, 3},
                          Case{1 << 20, 1 << 20, 1 << 10}}) {
        SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << "x" << k.c);
        image_float img;
        // A prior successful allocation, so the test can see that the failed call drops the old
        // buffer rather than keeping it.
        ASSERT_TRUE(img.allocate(2, 2, 1));
        EXPECT_FALSE(img.allocate(k.w, k.h, k.c));
        EXPECT_EQ(img.data, nullptr);
        EXPECT_EQ(img.width, 0);
        EXPECT_EQ(img.height, 0);
        EXPECT_EQ(img.numChannels, 0);
        EXPECT_FALSE(img.exists());

        // realloc on an 8-bit image and allocate on the shared kind must fail the same way and
        // leave no buffer.
        image_template<unsigned char> bytes;
        EXPECT_FALSE(bytes.realloc(k.w, k.h, k.c));
        EXPECT_EQ(bytes.data, nullptr);

        image_float_shared shared;
        EXPECT_FALSE(shared.allocate(k.w, k.h, k.c));
        EXPECT_EQ(shared.data, nullptr);
    }
}

// exists() needs a non-null pointer and a width, height and channel count all above zero.
TEST(ImageTemplate, ExistsNeedsDataAndThreePositiveSizes) {
    float pixel[3] = {};
    EXPECT_FALSE(image_float(nullptr, 1, 1, 1).exists());
    EXPECT_FALSE(image_float(pixel, 0, 1, 1).exists());
    EXPECT_FALSE(image_float(pixel, 1, 0, 1).exists());
    EXPECT_FALSE(image_float(pixel, 1, 1, 0).exists());
    EXPECT_TRUE(image_float(pixel, 1, 1, 3).exists());
    EXPECT_FALSE(image_float().exists());
}

TEST(ImageTemplate, RawCopiesAreShallowAndDestructionFreesNothing) {
    image_float owner;
    ASSERT_TRUE(owner.allocate(2, 2, 1));
    {
        // Copying a raw image copies only the pointer: both images share one buffer, and only an
        // explicit dispose frees it.
        image_float copy = owner;
        EXPECT_EQ(copy.data, owner.data);
        copy.data[0] = 7.0f;
    }  // the copy's destruction leaves the buffer alone
    EXPECT_EQ(owner.data[0], 7.0f);
    owner.dispose();
    owner.dispose();  // harmless when empty
}

TEST(ImageTemplate, SharedKindFreesWithTheLastHolder) {
    // The weak pointer watches the shared buffer without keeping it alive, so expired() shows
    // exactly when the last owner lets it go.
    std::weak_ptr<float[]> watch;
    image_float view;
    {
        image_float_shared a;
        ASSERT_TRUE(a.allocate(2, 1, 1));
        a.data[0] = 1.5f;
        watch = a.data;
        // The unshared view points into a's buffer but does not own it.
        view = Image::ConvertSharedToUnshared(a);
        EXPECT_EQ(view.data, a.data.get());
        EXPECT_EQ(view.width, 2);
        EXPECT_EQ(view.data[0], 1.5f);
        {
            image_float_shared b = a;
            // Disposing a clears a's sizes, while b still owns the buffer and keeps it alive.
            a.dispose();
            EXPECT_EQ(a.width, 0);
            EXPECT_FALSE(watch.expired());
            EXPECT_EQ(b.data[0], 1.5f);
        }
        // When b leaves scope, the last owner is gone and the buffer is freed.
        EXPECT_TRUE(watch.expired());
    }
}

// CopyFrom allocates a new buffer and copies every value, so the copy and the source no longer
// share memory.
TEST(ImageTemplate, CopyFromIsDeepAndSkipsItsOwnBuffer) {
    image_float source;
    ASSERT_TRUE(source.allocate(3, 2, 2));
    for (int i = 0; i < 12; ++i) source.data[i] = static_cast<float>(i);

    image_float copy;
    ASSERT_TRUE(copy.CopyFrom(source));
    EXPECT_NE(copy.data, source.data);
    EXPECT_EQ(copy.width, 3);
    EXPECT_EQ(copy.numChannels, 2);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(copy.data[i], static_cast<float>(i));

    // Same buffer, whatever the sizes claim: nothing happens.
    image_float alias(copy.data, 1, 1, 1);
    // When the source's data pointer equals the target's, CopyFrom returns true without changes,
    // so the width stays 3 despite the alias claiming 1x1.
    EXPECT_TRUE(copy.CopyFrom(alias));
    EXPECT_EQ(copy.width, 3);

    // From the shared kind.
    image_float_shared shared;
    ASSERT_TRUE(shared.allocate(1, 1, 1));
    shared.data[0] = 9.0f;
    // A shared source is accepted too, and the sizes follow it: 1x1 replaces 3x2.
    ASSERT_TRUE(copy.CopyFrom(shared));
    EXPECT_EQ(copy.width, 1);
    EXPECT_EQ(copy.data[0], 9.0f);

    // Two empty images share the null buffer.
    image_float empty, other;
    // Two null buffers count as the same buffer, so the call succeeds and leaves the target empty.
    EXPECT_TRUE(empty.CopyFrom(other));
    EXPECT_EQ(empty.data, nullptr);

    copy.dispose();
    source.dispose();
}

}  // namespace
