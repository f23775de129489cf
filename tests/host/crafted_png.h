#pragma once
// PNG files put together chunk by chunk, for files from outside that the
// host must refuse: sizes it does not take, metadata bombs, bad checksums.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

inline std::string bigEndian(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

inline std::string pngChunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return bigEndian(uint32_t(data.size())) + body + bigEndian(uint32_t(crc));
}

// IHDR of an 8-bit RGBA image.
inline std::string rgbaHeader(uint32_t width, uint32_t height) {
    return pngChunk("IHDR", bigEndian(width) + bigEndian(height) + std::string{8, 6, 0, 0, 0});
}

// A zlib stream of `count` zero bytes, made in pieces so that a large count
// needs no buffer of that size.
inline std::string deflatedZeros(std::size_t count) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY);
    const std::vector<unsigned char> zeros(1 << 20, 0);
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    for (std::size_t left = count;;) {
        const std::size_t piece = std::min(left, zeros.size());
        left -= piece;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = uInt(piece);
        const int flush = left ? Z_NO_FLUSH : Z_FINISH;
        int rc = Z_OK;
        do {
            z.next_out = buffer.data();
            z.avail_out = uInt(buffer.size());
            rc = deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (!left) break;
    }
    deflateEnd(&z);
    return out;
}

// A whole file: signature, the chunks, IEND.
inline std::string pngFile(const std::vector<std::string>& chunks) {
    std::string png = "\x89PNG\r\n\x1a\n";
    for (const auto& c : chunks) png += c;
    return png + pngChunk("IEND", "");
}

// A complete black RGBA image of the given size.
inline std::string blackPng(uint32_t width, uint32_t height) {
    return pngFile({rgbaHeader(width, height), pngChunk("IDAT", deflatedZeros(std::size_t(width * 4 + 1) * height))});
}

}  // namespace hosttest
