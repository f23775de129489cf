#include "png_io.h"

#include <spng.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <new>

#include "safe_file.h"
#include "shown_name.h"

using qvhost::shownName;

namespace {

struct ContextFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Context = std::unique_ptr<spng_ctx, ContextFree>;

// A PNG file being read: its size, and its bytes handed to the decoder in
// order, through a buffer, up to where the decoder stops (its end chunk).
class InputFile {
public:
    // Reads from the file readSize bytes at a time.
    explicit InputFile(std::size_t readSize = std::size_t(1) << 16) : buffer_(readSize) {}

    // False with a reason when path cannot be read or is larger than any
    // frame the host takes can need.
    bool open(const std::string& path, std::string& error) {
        // Never waiting on a FIFO put under the name; a link is followed (a
        // folder of frames may be links to them).
        fd_ = qv::files::FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd_ || fstat(fd_.get(), &st) != 0) {
            error = "cannot read " + shownName(path) + ": " + std::strerror(errno);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            error = "cannot read " + shownName(path) + ": it is no regular file";
            return false;
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
        if (size_ > kMaxPngFileBytes) {
            error = shownName(path) + " is " + std::to_string(size_) + " bytes; the host takes PNG files of up to " +
                    std::to_string(kMaxPngFileBytes) + " bytes";
            return false;
        }
        return true;
    }
    std::uint64_t size() const { return size_; }
    int error() const { return error_; }

    // Fills length bytes at dest: libspng's read function, called from C.
    static int read(spng_ctx*, void* user, void* dest, std::size_t length) {
        auto& in = *static_cast<InputFile*>(user);
        auto* out = static_cast<unsigned char*>(dest);
        while (length > 0) {
            if (in.at_ == in.end_) {
                const int status = in.refill();
                if (status) return status;
            }
            const std::size_t piece = std::min(length, in.end_ - in.at_);
            std::memcpy(out, in.buffer_.data() + in.at_, piece);
            in.at_ += piece;
            out += piece;
            length -= piece;
        }
        return 0;
    }

private:
    int refill() {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = errno;
                return SPNG_IO_ERROR;
            }
            if (n == 0) return SPNG_IO_EOF;
            consumed_ += static_cast<std::uint64_t>(n);
            if (consumed_ > kMaxPngFileBytes) {  // it grew while being read
                error_ = EFBIG;
                return SPNG_IO_ERROR;
            }
            at_ = 0;
            end_ = static_cast<std::size_t>(n);
            return 0;
        }
    }

    qv::files::FileDescriptor fd_;
    std::uint64_t size_ = 0;
    std::uint64_t consumed_ = 0;
    int error_ = 0;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0, end_ = 0;
};

std::string reason(int err, const InputFile* in = nullptr) {
    if (err == SPNG_ECHUNK_LIMITS)
        return "its metadata is larger than the host takes (" + std::to_string(kMaxMetadataChunkBytes >> 20) +
               " MB a chunk, " + std::to_string(kMaxMetadataBytes >> 20) + " MB in all)";
    if (err == SPNG_IO_ERROR && in && in->error()) return std::strerror(in->error());
    return spng_strerror(err);
}

// Deflate makes at most 1032 bytes of one: no file holds more pixel bytes
// than that many times its own size.
constexpr std::uint64_t kMostInflation = 1032;

std::string sizeText(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string tooLarge(const std::string& path, std::uint64_t width, std::uint64_t height) {
    return shownName(path) + " declares a frame of " + sizeText(width, height) + " pixels; the host takes frames of up to " +
           std::to_string(kMaxFrameSide) + " pixels on a side and " + std::to_string(kMaxFramePixels) + " pixels in all";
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
        error = shownName(path) + " cannot hold the " + sizeText(width, height) + " pixels it declares in its " +
                std::to_string(fileBytes) + " bytes";
        return false;
    }
    return true;
}

// Every PNG is handed out as RGBA samples of 8 bits, or 16 for a 16-bit file.
unsigned sampleDepth(const spng_ihdr& header) { return header.bit_depth == 16 ? 16 : 8; }

// A decoder over in with the header read and checked; false when it is no
// PNG or one the host does not take.
bool openDecoder(const std::string& path, InputFile& in, Context& ctx, spng_ihdr& header, std::string& error) {
    ctx.reset(spng_ctx_new(0));
    if (!ctx) throw std::bad_alloc();
    // The frame limits are checked below, with the declared size in the message.
    int e = spng_set_chunk_limits(ctx.get(), kMaxMetadataChunkBytes, kMaxMetadataBytes);
    // A damaged critical chunk (IHDR, PLTE, IDAT, IEND) refuses the file; a
    // damaged ancillary one is left out.
    if (!e) e = spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (!e) e = spng_set_png_stream(ctx.get(), &InputFile::read, &in);
    if (!e) e = spng_get_ihdr(ctx.get(), &header);
    if (e) {
        error = shownName(path) + " is not a PNG file (" + reason(e, &in) + ")";
        return false;
    }
    return checkDeclaredSize(path, header, in.size(), error);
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

namespace {

// The colour information the host carries from a file to its output.
void readColour(spng_ctx* ctx, const spng_ihdr& header, PngColour& colour) {
    colour = PngColour();
    std::uint32_t gamma = 0;
    if (spng_get_gama_int(ctx, &gamma) == 0) colour.gamma = gamma;
    std::uint8_t intent = 0;
    if (spng_get_srgb(ctx, &intent) == 0) colour.srgbIntent = intent;
    spng_chrm_int chrm{};
    if (spng_get_chrm_int(ctx, &chrm) == 0)
        colour.chromaticities = {chrm.white_point_x, chrm.white_point_y, chrm.red_x,  chrm.red_y,
                                 chrm.green_x,       chrm.green_y,       chrm.blue_x, chrm.blue_y};
    spng_iccp iccp{};
    if (spng_get_iccp(ctx, &iccp) == 0 && iccp.profile) {
        colour.iccName = iccp.profile_name;
        colour.iccProfile.assign(iccp.profile, iccp.profile_len);
    }
    spng_sbit sbit{};
    if (spng_get_sbit(ctx, &sbit) == 0) {
        // As R, G, B, A: grey gives all three colours; no alpha in the file,
        // no significant-bit count for it.
        const bool grey = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE || header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
        const bool alpha = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
        colour.significantBits = {grey ? sbit.grayscale_bits : sbit.red_bits, grey ? sbit.grayscale_bits : sbit.green_bits,
                                  grey ? sbit.grayscale_bits : sbit.blue_bits, alpha ? sbit.alpha_bits : std::uint8_t(0)};
    }
}

// Puts colour on an encoder whose header is set, for RGBA at bitDepth.
int writeColour(spng_ctx* ctx, const PngColour& colour, unsigned bitDepth) {
    int e = 0;
    if (!e && colour.gamma) e = spng_set_gama_int(ctx, *colour.gamma);
    if (!e && colour.srgbIntent) {
        std::uint8_t intent = *colour.srgbIntent;
        e = spng_set_srgb(ctx, intent);
    }
    if (!e && colour.chromaticities) {
        const auto& c = *colour.chromaticities;
        spng_chrm_int chrm{c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]};
        e = spng_set_chrm_int(ctx, &chrm);
    }
    if (!e && !colour.iccProfile.empty()) {
        spng_iccp iccp{};
        std::snprintf(iccp.profile_name, sizeof iccp.profile_name, "%s", colour.iccName.c_str());
        iccp.profile_len = colour.iccProfile.size();
        iccp.profile = const_cast<char*>(colour.iccProfile.data());
        e = spng_set_iccp(ctx, &iccp);
    }
    if (!e && colour.significantBits) {
        // Never more significant bits than the written depth has; an alpha
        // the file did not have is significant in full.
        const auto bits = [&](std::uint8_t b) { return std::uint8_t(b ? std::min<unsigned>(b, bitDepth) : bitDepth); };
        const auto& b = *colour.significantBits;
        spng_sbit sbit{};
        sbit.red_bits = bits(b[0]), sbit.green_bits = bits(b[1]), sbit.blue_bits = bits(b[2]), sbit.alpha_bits = bits(b[3]);
        e = spng_set_sbit(ctx, &sbit);
    }
    return e;
}

}  // namespace

struct PngReader::State {
    std::string path;
    InputFile in;
    Context ctx;
    spng_ihdr header{};
    PngColour colour;
};

PngReader::PngReader() : state_(std::make_unique<State>()) {}
PngReader::~PngReader() = default;

unsigned PngReader::width() const { return state_->header.width; }
unsigned PngReader::height() const { return state_->header.height; }
unsigned PngReader::bitDepth() const { return sampleDepth(state_->header); }
const PngColour& PngReader::colour() const { return state_->colour; }

bool PngReader::open(const std::string& path, std::string& error) {
    state_->path = path;
    if (!state_->in.open(path, error) || !openDecoder(path, state_->in, state_->ctx, state_->header, error)) return false;
    // The metadata before the pixels, within its limits, before the caller
    // allocates anything for the frame.
    if (const int e = spng_decode_chunks(state_->ctx.get())) {
        error = "cannot decode " + shownName(path) + ": " + reason(e, &state_->in);
        return false;
    }
    readColour(state_->ctx.get(), state_->header, state_->colour);
    return true;
}

namespace {

// Palette rows are expanded here rather than by libspng, which gives an
// index past the palette's end the colour opaque black; such a file is
// refused instead.
class PaletteRows {
public:
    bool open(spng_ctx* ctx, const spng_ihdr& header, std::string& error) {
        spng_plte plte{};
        if (int e = spng_get_plte(ctx, &plte)) {
            error = reason(e);
            return false;
        }
        entries_ = plte.n_entries;
        for (std::uint32_t i = 0; i < entries_; ++i)
            rgba_[i] = {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255};
        spng_trns trns{};
        if (spng_get_trns(ctx, &trns) == 0)
            for (std::uint32_t i = 0; i < trns.n_type3_entries && i < entries_; ++i) rgba_[i][3] = trns.type3_alpha[i];
        depth_ = header.bit_depth;
        width_ = header.width;
        rgbaRow_.resize(std::size_t(width_) * 4);
        return true;
    }
    std::size_t packedRowBytes() const { return (std::size_t(width_) * depth_ + 7) / 8; }
    // Row y's packed indexes as RGBA8; false when an index is past the palette.
    bool expand(const unsigned char* packed, unsigned y, std::string& error) {
        const unsigned perByte = 8 / depth_, mask = (1u << depth_) - 1;
        for (unsigned x = 0; x < width_; ++x) {
            const unsigned shift = 8 - depth_ * (x % perByte + 1);
            const unsigned index = packed[x / perByte] >> shift & mask;
            if (index >= entries_) {
                error = "pixel " + std::to_string(x) + "," + std::to_string(y) + " has palette index " + std::to_string(index) +
                        ", past the end of its palette of " + std::to_string(entries_) + " colours";
                return false;
            }
            std::copy(rgba_[index].begin(), rgba_[index].end(), rgbaRow_.begin() + std::ptrdiff_t(x) * 4);
        }
        return true;
    }
    const unsigned char* row() const { return rgbaRow_.data(); }

private:
    std::array<std::array<unsigned char, 4>, 256> rgba_{};
    std::uint32_t entries_ = 0;
    unsigned depth_ = 8, width_ = 0;
    std::vector<unsigned char> rgbaRow_;
};

}  // namespace

bool PngReader::decode(const PngRowReady& row, std::string& error) {
    spng_ctx* ctx = state_->ctx.get();
    const bool palette = state_->header.color_type == SPNG_COLOR_TYPE_INDEXED;
    PaletteRows paletteRows;
    if (palette && !paletteRows.open(ctx, state_->header, error)) {
        error = "cannot decode " + shownName(state_->path) + ": " + error;
        return false;
    }
    const int format = palette ? SPNG_FMT_PNG : bitDepth() == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    const int flags = palette ? 0 : SPNG_DECODE_TRNS;
    const std::size_t rowBytes = palette ? paletteRows.packedRowBytes() : std::size_t(width()) * 4 * (bitDepth() / 8);
    std::string refusal;
    const auto hand = [&](unsigned y, const unsigned char* samples) {
        if (!palette)
            row(y, samples);
        else if (paletteRows.expand(samples, y, refusal))
            row(y, paletteRows.row());
    };
    int e = 0;
    if (state_->header.interlace_method != SPNG_INTERLACE_NONE) {
        // Interlaced rows come pass by pass: decode the whole picture first.
        std::size_t size = 0;
        e = spng_decoded_image_size(ctx, format, &size);
        std::vector<unsigned char> image;
        if (!e) {
            image.resize(size);
            e = spng_decode_image(ctx, image.data(), image.size(), format, flags);
        }
        for (unsigned y = 0; !e && y < height() && refusal.empty(); ++y) hand(y, image.data() + y * rowBytes);
    } else {
        e = spng_decode_image(ctx, nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE);
        std::vector<unsigned char> samples(rowBytes);
        for (unsigned y = 0; !e && y < height() && refusal.empty(); ++y) {
            e = spng_decode_row(ctx, samples.data(), samples.size());
            if (e == SPNG_EOI && y + 1 == height()) e = 0;
            if (!e) hand(y, samples.data());
        }
    }
    if (!refusal.empty()) {
        error = "cannot decode " + shownName(state_->path) + ": " + refusal;
        return false;
    }
    // The rest of the file up to its end chunk, and no further: the last
    // pixel chunk's checksum is read only here. A file that simply ends
    // after its pixels is taken as before.
    if (!e) {
        e = spng_decode_chunks(ctx);
        if (e == SPNG_IO_EOF) e = 0;
    }
    if (e) {
        error = "cannot decode " + shownName(state_->path) + ": " + reason(e, &state_->in);
        return false;
    }
    return true;
}

bool inspectPng(const std::string& path, std::string& error, unsigned* bitDepth) {
    InputFile in(64);  // the signature and IHDR are the first 33 bytes
    Context ctx;
    spng_ihdr ihdr{};
    if (!in.open(path, error) || !openDecoder(path, in, ctx, ihdr, error)) return false;
    if (bitDepth) *bitDepth = sampleDepth(ihdr);
    return true;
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
    image.colour = reader.colour();
    return true;
}

bool encodePngRows(unsigned width, unsigned height, unsigned bitDepth, PngCompression compression, const PngRowWanted& row,
                   std::string& png, std::string& error, const PngColour& colour) {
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
    if (!e) e = writeColour(ctx.get(), colour, bitDepth);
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
        png, error, image.colour);
}

bool writePngAtomically(const std::string& path, const RgbaImage& image, std::string& error, PngCompression compression) {
    std::string png;
    if (!encodePng(image, compression, png, error)) return false;
    qv::files::StagedFile file;
    std::string why;
    if (!file.write(path, png, why) || !file.commit(why)) {
        error = "cannot write " + shownName(path) + ": " + why;
        return false;
    }
    return true;
}
