#pragma once
// PNG files in and out for the host stand-in: any PNG (grey, RGB, palette,
// with or without alpha, 1 to 16 bits) is read as RGBA at 8 or 16 bits; files
// are written as RGBA at the image's depth, atomically (temporary file in the
// same folder, renamed over the target) so no half-written PNG is left.
// Frames pass row by row, so no whole-frame copy is made on the way.
//
// Files come from outside: a file is refused by its size when it is larger
// than the largest frame can need, and from its header when it declares a
// frame beyond the host's limits or more pixels than its bytes can hold,
// before anything of the frame's size is allocated; it is read as a stream
// up to its end chunk, never further; metadata chunks are capped; a wrong
// checksum on any critical chunk refuses the file, and so does a palette
// index past the palette's end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The largest frame the host takes; every real video frame fits.
constexpr unsigned kMaxFrameSide = 16384;
constexpr std::uint64_t kMaxFramePixels = std::uint64_t(1) << 27;  // 16384 x 8192; 16K video is 15360 x 8640
// Metadata (text, colour profile and other ancillary chunks): one chunk, and
// all of them together, each counted after decompression.
constexpr std::size_t kMaxMetadataChunkBytes = std::size_t(4) << 20;
constexpr std::size_t kMaxMetadataBytes = std::size_t(8) << 20;

// The largest PNG file read: the largest frame's pixels at 16 bits RGBA,
// stored without compression, with a sixty-fourth more for the framing of
// its deflate blocks and chunks, plus all the metadata taken and a megabyte.
constexpr std::uint64_t kMaxPngFileBytes =
    kMaxFramePixels * 8 + kMaxFramePixels * 8 / 64 + kMaxMetadataBytes + (std::uint64_t(1) << 20);

// A file's colour information (gAMA, sRGB, cHRM, iCCP, sBIT), carried to
// the file written from it so its values keep their meaning.
struct PngColour {
    std::optional<std::uint32_t> gamma;               // times 100000
    std::optional<std::uint8_t> srgbIntent;
    std::optional<std::array<std::uint32_t, 8>> chromaticities;  // white, red, green, blue x and y, times 100000
    std::string iccName, iccProfile;                 // profile empty: none
    // Significant bits of R, G, B and A; 0 for an alpha the file does not have.
    std::optional<std::array<std::uint8_t, 4>> significantBits;
};

struct RgbaImage {
    unsigned width = 0;
    unsigned height = 0;
    unsigned bitDepth = 8;          // 8: values 0 ... 255; 16: values 0 ... 65535
    std::vector<uint16_t> pixels;   // R, G, B, A per pixel, rows top to bottom
    PngColour colour;

    unsigned maxValue() const { return bitDepth == 16 ? 65535u : 255u; }
};

// fast: zlib level 1 with run-length matching over rows filtered against the
// row above (the cheapest filter to apply and to undo), for frames many times
// faster than zlib's default and at most about a tenth larger;
// small: zlib's default level, with the filter picked row by row.
enum class PngCompression { fast, small };

// A row of RGBA samples: uint8_t values at 8 bits, uint16_t values in the
// machine's byte order at 16 bits.
using PngRowReady = std::function<void(unsigned y, const unsigned char* samples)>;
using PngRowWanted = std::function<void(unsigned y, unsigned char* samples)>;

// One PNG file, read as a stream and decoded row by row.
class PngReader {
public:
    PngReader();
    ~PngReader();
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;

    // Reads the file's header and the metadata before the pixels; false
    // with a reason when it is no PNG, or one the host does not take.
    bool open(const std::string& path, std::string& error);
    unsigned width() const;
    unsigned height() const;
    unsigned bitDepth() const;  // of the samples handed out: 8 or 16
    const PngColour& colour() const;
    // Hands out every row top to bottom; false with a reason when the
    // pixels cannot be decoded.
    bool decode(const PngRowReady& row, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads only the header: is this a PNG file the host takes at all? With
// bitDepth, also the depth its samples are handed out at (8 or 16).
bool inspectPng(const std::string& path, std::string& error, unsigned* bitDepth = nullptr);
bool readPng(const std::string& path, RgbaImage& image, std::string& error);
// A PNG file's bytes, RGBA at bitDepth (8 or 16), each row asked for in turn.
bool encodePngRows(unsigned width, unsigned height, unsigned bitDepth, PngCompression compression, const PngRowWanted& row,
                   std::string& png, std::string& error, const PngColour& colour = {});
bool encodePng(const RgbaImage& image, PngCompression compression, std::string& png, std::string& error);
bool writePngAtomically(const std::string& path, const RgbaImage& image, std::string& error,
                        PngCompression compression = PngCompression::fast);
