#include "png_io.h"

#include <spng.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "safe_file.h"

namespace {

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

std::string reason(int err) {
    if (err == SPNG_ECHUNK_LIMITS)
        return "its metadata is larger than the host takes (" + std::to_string(kMaxMetadataChunkBytes >> 20) +
               " MB a chunk, " + std::to_string(kMaxMetadataBytes >> 20) + " MB in all)";
    return spng_strerror(err);
}

bool readBytes(const std::string& path, std::size_t limit, std::string& bytes, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!limit) {
        // One read of the whole file, not a stream of single characters.
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        in.seekg(0, std::ios::beg);
        if (size < 0) {
            error = "cannot read " + path;
            return false;
        }
        limit = std::size_t(size);
    }
    bytes.resize(limit);
    in.read(bytes.data(), std::streamsize(limit));
    bytes.resize(std::size_t(in.gcount()));
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// Deflate makes at most 1032 bytes of one: no file holds more pixel bytes
// than that many times its own size.
constexpr std::uint64_t kMostInflation = 1032;

std::string sizeText(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string tooLarge(const std::string& path, std::uint64_t width, std::uint64_t height) {
    return path + " declares a frame of " + sizeText(width, height) + " pixels; the host takes frames of up to " +
           std::to_string(kMaxFrameSide) + " pixels on a side and " + std::to_string(kMaxFramePixels) + " pixels in all";
}

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

unsigned channelsOf(const spng_ihdr& header) {
    switch (header.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR: return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: return 4;
    default: return 1;  // grey, palette
    }
}

// The declared size against the host's limits and against what a file of
// fileBytes can hold, before anything of that size is allocated.
bool checkDeclaredSize(const std::string& path, const spng_ihdr& header, std::uint64_t fileBytes, std::string& error) {
    const std::uint64_t width = header.width, height = header.height;
    if (width > kMaxFrameSide || height > kMaxFrameSide || width * height > kMaxFramePixels) {
        error = tooLarge(path, width, height);
        return false;
    }
    const std::uint64_t pixelBytes = width * height * channelsOf(header) * header.bit_depth / 8;
    if (pixelBytes > fileBytes * kMostInflation) {
        error = path + " cannot hold the " + sizeText(width, height) + " pixels it declares in its " +
                std::to_string(fileBytes) + " bytes";
        return false;
    }
    return true;
}

// A decoder over the bytes (the first ones of a file of fileBytes) with the
// header read and checked; false when it is no PNG or one the host does not take.
bool openDecoder(const std::string& path, const std::string& bytes, std::uint64_t fileBytes, Context& ctx,
                 spng_ihdr& header, std::string& error) {
    ctx.reset(spng_ctx_new(0));
    if (!ctx) throw std::bad_alloc();
    int e = spng_set_image_limits(ctx.get(), kMaxFrameSide, kMaxFrameSide);
    if (!e) e = spng_set_chunk_limits(ctx.get(), kMaxMetadataChunkBytes, kMaxMetadataBytes);
    // A damaged critical chunk (IHDR, PLTE, IDAT, IEND) refuses the file; a
    // damaged ancillary one is left out.
    if (!e) e = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (!e) e = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    if (!e) e = spng_get_ihdr(ctx.get(), &header);
    if ((e == SPNG_EUSER_WIDTH || e == SPNG_EUSER_HEIGHT) && bytes.size() >= 24) {
        error = tooLarge(path, bigEndian32(bytes, 16), bigEndian32(bytes, 20));  // IHDR's width and height
        return false;
    }
    if (e) {
        error = path + " is not a PNG file (" + reason(e) + ")";
        return false;
    }
    return checkDeclaredSize(path, header, fileBytes, error);
}

// libspng's output stream: appends to a string. Called from C, so nothing
// may escape it.
int appendToString(spng_ctx*, void* user, void* data, std::size_t length) {
    try {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), length);
        return 0;
    } catch (...) {
        return SPNG_IO_ERROR;
    }
}

}  // namespace

struct PngReader::State {
    std::string path;
    std::string bytes;
    Context ctx;
    spng_ihdr header{};
};

PngReader::PngReader() : state_(std::make_unique<State>()) {}
PngReader::~PngReader() = default;

unsigned PngReader::width() const { return state_->header.width; }
unsigned PngReader::height() const { return state_->header.height; }
unsigned PngReader::bitDepth() const { return state_->header.bit_depth == 16 ? 16 : 8; }

bool PngReader::open(const std::string& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "no such file: " + path;
        return false;
    }
    state_->path = path;
    std::string& bytes = state_->bytes;
    if (!readBytes(path, 0, bytes, error) || !openDecoder(path, bytes, bytes.size(), state_->ctx, state_->header, error))
        return false;
    // The metadata before the pixels, within its limits, before the caller
    // allocates anything for the frame.
    if (const int e = spng_decode_chunks(state_->ctx.get())) {
        error = "cannot decode " + path + ": " + reason(e);
        return false;
    }
    return true;
}

bool PngReader::decode(const PngRowReady& row, std::string& error) {
    spng_ctx* ctx = state_->ctx.get();
    const int format = bitDepth() == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const std::size_t rowBytes = std::size_t(width()) * 4 * (bitDepth() / 8);
    int e = 0;
    if (state_->header.interlace_method != SPNG_INTERLACE_NONE) {
        // Interlaced rows come pass by pass: decode the whole picture first.
        std::size_t size = 0;
        e = spng_decoded_image_size(ctx, format, &size);
        std::vector<unsigned char> image;
        if (!e) {
            image.resize(size);
            e = spng_decode_image(ctx, image.data(), image.size(), format, SPNG_DECODE_TRNS);
        }
        if (!e)
            for (unsigned y = 0; y < height(); ++y) row(y, image.data() + y * rowBytes);
    } else {
        e = spng_decode_image(ctx, nullptr, 0, format, SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        std::vector<unsigned char> samples(rowBytes);
        for (unsigned y = 0; !e && y < height(); ++y) {
            e = spng_decode_row(ctx, samples.data(), samples.size());
            if (e == SPNG_EOI && y + 1 == height()) e = 0;
            if (!e) row(y, samples.data());
        }
    }
    // The rest of the file: the last pixel chunk's checksum is read only
    // here. A file that simply ends after its pixels is taken as before.
    if (!e) {
        e = spng_decode_chunks(ctx);
        if (e == SPNG_IO_EOF) e = 0;
    }
    if (e) {
        error = "cannot decode " + state_->path + ": " + reason(e);
        return false;
    }
    return true;
}

bool inspectPng(const std::string& path, std::string& error) {
    std::string header;
    if (!readBytes(path, 64, header, error)) return false;  // signature and IHDR are the first 33
    std::error_code ec;
    const std::uintmax_t fileBytes = std::filesystem::file_size(path, ec);
    if (ec) {
        error = "cannot read " + path + ": " + ec.message();
        return false;
    }
    Context ctx;
    spng_ihdr ihdr{};
    return openDecoder(path, header, fileBytes, ctx, ihdr, error);
}

bool readPng(const std::string& path, RgbaImage& image, std::string& error) {
    PngReader reader;
    if (!reader.open(path, error)) return false;
    const unsigned w = reader.width(), depth = reader.bitDepth();
    std::vector<uint16_t> pixels(std::size_t(w) * reader.height() * 4);
    const bool ok = reader.decode(
        [&](unsigned y, const unsigned char* samples) {
            uint16_t* out = pixels.data() + std::size_t(y) * w * 4;
            if (depth == 16)
                std::memcpy(out, samples, std::size_t(w) * 4 * sizeof(uint16_t));
            else
                std::copy(samples, samples + std::size_t(w) * 4, out);
        },
        error);
    if (!ok) return false;
    image.width = w;
    image.height = reader.height();
    image.bitDepth = depth;
    image.pixels = std::move(pixels);
    return true;
}

bool encodePngRows(unsigned width, unsigned height, unsigned bitDepth, PngCompression compression, const PngRowWanted& row,
                   std::string& png, std::string& error) {
    if (bitDepth != 8 && bitDepth != 16) {
        error = "cannot encode PNG: the depth must be 8 or 16 bits";
        return false;
    }
    Context ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) throw std::bad_alloc();
    const std::size_t rowBytes = std::size_t(width) * 4 * (bitDepth / 8);
    png.clear();
    png.reserve(rowBytes * height / 2);
    // Written exactly as RGBA at the image's depth: no automatic reduction.
    spng_ihdr header{};
    header.width = width;
    header.height = height;
    header.bit_depth = static_cast<uint8_t>(bitDepth);
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    int e = spng_set_png_stream(ctx.get(), appendToString, &png);
    if (compression == PngCompression::fast) {
        if (!e) e = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
        if (!e) e = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE);
        if (!e) e = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
    } else {
        if (!e) e = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 6);
    }
    if (!e) e = spng_set_ihdr(ctx.get(), &header);
    // SPNG_FMT_PNG: 16-bit samples in the machine's byte order.
    if (!e) e = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    std::vector<unsigned char> samples(rowBytes);
    for (unsigned y = 0; !e && y < height; ++y) {
        row(y, samples.data());
        e = spng_encode_row(ctx.get(), samples.data(), samples.size());
        if (e == SPNG_EOI && y + 1 == height) e = 0;
    }
    if (e) {
        error = "cannot encode PNG: " + reason(e);
        return false;
    }
    return true;
}

bool encodePng(const RgbaImage& image, PngCompression compression, std::string& png, std::string& error) {
    const std::size_t values = std::size_t(image.width) * 4;
    if (image.pixels.size() != values * image.height) {
        error = "cannot encode PNG: the image's pixels do not match its size";
        return false;
    }
    return encodePngRows(
        image.width, image.height, image.bitDepth, compression,
        [&](unsigned y, unsigned char* samples) {
            const uint16_t* in = image.pixels.data() + y * values;
            if (image.bitDepth == 16)
                std::memcpy(samples, in, values * sizeof(uint16_t));
            else
                for (std::size_t i = 0; i < values; ++i) samples[i] = static_cast<unsigned char>(in[i]);
        },
        png, error);
}

bool writePngAtomically(const std::string& path, const RgbaImage& image, std::string& error, PngCompression compression) {
    std::string png;
    if (!encodePng(image, compression, png, error)) return false;
    qv::files::StagedFile file;
    std::string why;
    if (!file.write(path, png, why) || !file.commit(why)) {
        error = "cannot write " + path + ": " + why;
        return false;
    }
    return true;
}
