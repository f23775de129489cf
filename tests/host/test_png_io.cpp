// The host's PNG reader and writer against an independent PNG library: every
// kind of PNG a user may give reads as the same RGBA values, and what the host
// writes decodes to exactly the values it was given.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crafted_png.h"
#include "test_image.h"
#include "temp_root.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// One PNG variant to generate; what only labels the case in SCOPED_TRACE.
struct Format {
    const char* what;
    LodePNGColorType type;
    unsigned depth;
    bool transparentKey = false;  // a tRNS colour key (grey and RGB)
    bool interlaced = false;
};

// Random samples in the given format, written by the other library exactly
// as asked (no reduction to a smaller format).
std::vector<unsigned char> encodeWithLodepng(const Format& f, unsigned w, unsigned h, unsigned seed) {
    lodepng::State state;
    // With auto_convert off, lodepng keeps the asked colour type and depth instead of picking a
    // smaller encoding, so each case really exercises its format.
    state.encoder.auto_convert = 0;
    // Raw input and file use the same mode, so the random bytes go into the file unconverted.
    for (LodePNGColorMode* mode : {&state.info_raw, &state.info_png.color}) {
        mode->colortype = f.type;
        mode->bitdepth = f.depth;
        // One palette entry for each index a sample can hold, 2^depth in all; alpha is 255 except
        // where i % 5 == 0, so entry 0 is fully transparent and entry 5 has alpha 5.
        if (f.type == LCT_PALETTE)
            for (unsigned i = 0; i < (1u << f.depth); ++i)
                lodepng_palette_add(mode, uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3), uint8_t(i % 5 ? 255 : i));
        if (f.transparentKey) {
            mode->key_defined = 1;
            mode->key_r = mode->key_g = mode->key_b = 3;
        }
    }
    state.info_png.interlace_method = f.interlaced ? 1 : 0;
    std::vector<unsigned char> raw(lodepng_get_raw_size(w, h, &state.info_raw));
    std::mt19937 random(seed);
    // About a quarter of the bytes become 3, the key value, so keyed formats have transparent
    // samples to read.
    for (auto& b : raw) b = static_cast<unsigned char>(random() % 4 == 0 ? 3 : random());  // some hit the key
    std::vector<unsigned char> png;
    EXPECT_EQ(lodepng::encode(png, raw, w, h, state), 0u);
    return png;
}

// Each test gets its own TempRoot for the files it writes.
class PngIo : public ::testing::Test {
protected:
    qv::test::TempRoot root;
};

TEST_F(PngIo, ReadsEveryKindOfPngAsTheOtherLibraryDoes) {
    const Format formats[] = {
        {"grey 1", LCT_GREY, 1},           {"grey 2", LCT_GREY, 2},
        {"grey 4", LCT_GREY, 4},           {"grey 8", LCT_GREY, 8},
        {"grey 16", LCT_GREY, 16},         {"grey 8 key", LCT_GREY, 8, true},
        {"grey alpha 8", LCT_GREY_ALPHA, 8}, {"grey alpha 16", LCT_GREY_ALPHA, 16},
        {"rgb 8", LCT_RGB, 8},             {"rgb 16", LCT_RGB, 16},
        {"rgb 8 key", LCT_RGB, 8, true},   {"rgba 8", LCT_RGBA, 8},
        {"rgba 16", LCT_RGBA, 16},         {"palette 4", LCT_PALETTE, 4},
        {"palette 8", LCT_PALETTE, 8},     {"rgba 16 interlaced", LCT_RGBA, 16, false, true},
        {"grey 2 interlaced", LCT_GREY, 2, false, true},
        {"palette 1", LCT_PALETTE, 1},     {"palette 2 interlaced", LCT_PALETTE, 2, false, true},
        {"palette 8 interlaced", LCT_PALETTE, 8, false, true},
    };
    const unsigned w = 19, h = 11;  // odd sizes: partial bytes and Adam7 passes
    for (const Format& f : formats) {
        SCOPED_TRACE(f.what);
        // The seed depends only on depth and type, so pairs such as "grey 8" and "grey 8 key"
        // share their samples.
        const std::vector<unsigned char> png = encodeWithLodepng(f, w, h, f.depth * 31 + f.type);
        const fs::path file = root.path() / "in.png";
        qv::test::writeFile(file, png);
        // Only 16-bit sources stay at 16 bits; every smaller depth, palettes included, must read
        // as 8-bit RGBA.
        const unsigned depth = f.depth == 16 ? 16 : 8;
        std::vector<unsigned char> expected;
        unsigned ew = 0, eh = 0;
        // The other library's RGBA decoding of the same bytes is the reference.
        ASSERT_EQ(lodepng::decode(expected, ew, eh, png, LCT_RGBA, depth), 0u);

        RgbaImage image;
        std::string error;
        ASSERT_TRUE(readPng(file.string(), image, error)) << error;
        EXPECT_EQ(image.width, w);
        EXPECT_EQ(image.height, h);
        EXPECT_EQ(image.bitDepth, depth);
        // expected counts bytes, so at depth 16 each value takes two: 19 × 11 × 4 = 836 values
        // against 1672 bytes.
        ASSERT_EQ(image.pixels.size() * (depth / 8), expected.size());
        for (std::size_t i = 0; i < image.pixels.size(); ++i) {
            // PNG samples are big-endian, so value i is byte 2i shifted up by 8 and joined with
            // byte 2i + 1.
            const unsigned want = depth == 16 ? unsigned(expected[2 * i] << 8 | expected[2 * i + 1]) : expected[i];
            ASSERT_EQ(image.pixels[i], want) << "value " << i;
        }
    }
}

TEST_F(PngIo, WritesExactlyTheValuesAtEachDepthAndLevel) {
    for (unsigned depth : {8u, 16u}) {
        // Both compression levels must give back the exact values; the level may change only the
        // file size.
        for (PngCompression compression : {PngCompression::fast, PngCompression::small}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + (compression == PngCompression::fast ? " fast" : " small"));
            const RgbaImage image = hosttest::testImage(23, 17, depth, 5);
            const fs::path file = root.path() / "out.png";
            std::string error;
            ASSERT_TRUE(writePngAtomically(file.string(), image, error, compression)) << error;

            const std::string bytes = qv::test::readFile(file);
            lodepng::State state;
            // info_raw keeps lodepng's default RGBA type with the depth set here; after decoding,
            // info_png holds what the file itself declares.
            state.info_raw.bitdepth = depth;  // RGBA at the file's depth
            std::vector<unsigned char> decoded;
            unsigned w = 0, h = 0;
            ASSERT_EQ(lodepng::decode(decoded, w, h, state, reinterpret_cast<const unsigned char*>(bytes.data()),
                                      bytes.size()),
                      0u);
            // The host must write RGBA at the picture's depth, not a reduced format.
            EXPECT_EQ(state.info_png.color.colortype, LCT_RGBA);
            EXPECT_EQ(state.info_png.color.bitdepth, depth);
            ASSERT_EQ(w, image.width);
            // With the width equal, an equal byte count also proves the height.
            ASSERT_EQ(decoded.size(), image.pixels.size() * (depth / 8));
            for (std::size_t i = 0; i < image.pixels.size(); ++i) {
                const unsigned got = depth == 16 ? unsigned(decoded[2 * i] << 8 | decoded[2 * i + 1]) : decoded[i];
                ASSERT_EQ(got, image.pixels[i]) << "value " << i;
            }
        }
    }
}

TEST_F(PngIo, TheSmallSettingWritesSmallerFiles) {
    // A smooth picture, as frames are: zlib's effort pays off there.
    RgbaImage image;
    image.width = 256;
    image.height = 256;
    image.pixels.resize(256 * 256 * 4);
    // i / 4 % 256 is the pixel's x and i / 1024 its row y; channel c adds y × c before halving, so
    // pixel (10, 3), channel 2, at i = 3114 gives (10 + 6) / 2 = 8.
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = uint16_t((i / 4 % 256 + i / 1024 * (i % 4)) / 2 % 256);
    std::string fast, small, error;
    ASSERT_TRUE(encodePng(image, PngCompression::fast, fast, error)) << error;
    ASSERT_TRUE(encodePng(image, PngCompression::small, small, error)) << error;
    // The small setting must give a strictly smaller file for this picture.
    EXPECT_LT(small.size(), fast.size());
}

TEST_F(PngIo, RefusesWhatIsNoPng) {
    const fs::path file = root.path() / "bad.png";
    // A valid 8 × 8 PNG from the host's own encoder, so the cut cases start from bytes known to
    // decode.
    const std::string good = [&] {
        std::string png, error;
        EXPECT_TRUE(encodePng(hosttest::testImage(8, 8, 8), PngCompression::fast, png, error)) << error;
        return png;
    }();
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    };
    // Forty bytes cover the 8-byte signature and the 25-byte IHDR chunk plus a little more;
    // cutting 20 bytes removes the 12-byte IEND and 8 bytes of the chunk before it.
    for (const Case& c : {Case{"text", "not a PNG at all", "is not a PNG file"},
                          Case{"empty", "", "is not a PNG file"},
                          Case{"header only", good.substr(0, 40), "cannot decode"},
                          Case{"cut in the pixels", good.substr(0, good.size() - 20), "cannot decode"}}) {
        SCOPED_TRACE(c.what);
        qv::test::writeFile(file, c.bytes);
        RgbaImage image;
        std::string error;
        EXPECT_FALSE(readPng(file.string(), image, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Files from outside are refused from what they declare, before anything of
// that size is allocated, and with a wrong checksum on any critical chunk.
TEST_F(PngIo, RefusesFramesBeyondItsLimits) {
    using namespace hosttest;
    // Eight inflated zero bytes, far less than any declared frame needs, so refusals of the big
    // frames must come from the header.
    const std::string tinyIdat = pngChunk("IDAT", deflatedZeros(8));
    const std::string good = blackPng(16, 4);
    std::string badIdatCrc = good;
    // IEND has no data and takes 12 bytes, so size − 13 is the last byte of the chunk before it;
    // flipping one bit spoils that checksum.
    badIdatCrc[badIdatCrc.size() - 12 - 1] ^= 1;  // the last byte of IDAT's checksum, before IEND
    // Keyword, its null and compression method 0 take 9 bytes; then 64 MiB of zeros, small once
    // deflated but huge when inflated.
    const std::string iccpBomb = pngChunk("iCCP", std::string("profile\0\0", 9) + deflatedZeros(std::size_t(64) << 20));
    const std::string ztxtBomb = pngChunk("zTXt", std::string("Comment\0\0", 9) + deflatedZeros(std::size_t(64) << 20));
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;  // empty: taken
        bool headerTells;     // refused from the header alone
    };
    // 16385 on either side is refused while 16384 reads; 16384 × 8193 is refused for its pixel
    // count, while 16384 × 8192 passes that count but tiny data cannot fill it. Each bomb's IDAT
    // is 65 × 4 bytes: four rows of one filter byte plus 64 sample bytes.
    const Case cases[] = {
        {"20000 x 20000", pngFile({rgbaHeader(20000, 20000), tinyIdat}), "declares a frame of 20000x20000 pixels", true},
        {"65535 x 65535", pngFile({rgbaHeader(65535, 65535), tinyIdat}), "declares a frame of 65535x65535 pixels", true},
        {"width just over", pngFile({rgbaHeader(16385, 4), tinyIdat}), "declares a frame of 16385x4 pixels", true},
        {"height just over", pngFile({rgbaHeader(4, 16385), tinyIdat}), "declares a frame of 4x16385 pixels", true},
        {"too many pixels", pngFile({rgbaHeader(16384, 8193), tinyIdat}), "declares a frame of 16384x8193 pixels", true},
        {"at the limit, no pixels", pngFile({rgbaHeader(16384, 8192), tinyIdat}), "cannot hold the 16384x8192 pixels", true},
        {"width at the limit", blackPng(16384, 4), "", false},
        {"iCCP bomb", pngFile({rgbaHeader(16, 4), iccpBomb, pngChunk("IDAT", deflatedZeros(65 * 4))}),
         "metadata is larger than the host takes", false},
        {"zTXt bomb", pngFile({rgbaHeader(16, 4), ztxtBomb, pngChunk("IDAT", deflatedZeros(65 * 4))}),
         "metadata is larger than the host takes", false},
        {"bad IDAT checksum", badIdatCrc, "invalid chunk checksum", false},
    };
    const fs::path file = root.path() / "outside.png";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qv::test::writeFile(file, c.bytes);
        std::string error;
        // inspectPng must refuse exactly the cases whose header already tells, and pass the rest.
        EXPECT_EQ(inspectPng(file.string(), error), !c.headerTells) << error;
        RgbaImage image;
        const bool taken = readPng(file.string(), image, error);
        // An empty message marks a case that must read.
        if (!*c.message) {
            EXPECT_TRUE(taken) << error;
            continue;
        }
        EXPECT_FALSE(taken);
        // A refusal names both the file's path and the reason.
        EXPECT_NE(error.find(file.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // The undamaged file reads.
    qv::test::writeFile(file, good);
    RgbaImage image;
    std::string error;
    // The undamaged bytes read, so the checksum case is refused for its one flipped bit alone.
    EXPECT_TRUE(readPng(file.string(), image, error)) << error;
}

}  // namespace
