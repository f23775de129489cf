#include "icon_png.h"

#include <cstdint>

#include <lodepng.h>

bool decodeIconPng(const unsigned char* bytes, std::size_t count, IconPixels& out) {
    out = IconPixels{};
    if (bytes == nullptr || count == 0) {
        return false;
    }
    lodepng::State state;
    unsigned width = 0, height = 0;
    if (lodepng_inspect(&width, &height, &state, bytes, count) != 0 || width == 0 || height == 0 ||
        width > kMaxIconSide || height > kMaxIconSide) {
        return false;
    }
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = 8;
    // The image data may not inflate to more than the declared size can
    // need (16-bit RGBA, a filter byte per row, interlacing's extra rows),
    // and text chunks, which could each inflate on their own, are skipped.
    state.decoder.zlibsettings.max_output_size =
        2 * (static_cast<std::size_t>(height) + 8) * (static_cast<std::size_t>(width) * 8 + 1);
    state.decoder.read_text_chunks = 0;
    state.decoder.remember_unknown_chunks = 0;
    std::vector<unsigned char> rgba;
    if (lodepng::decode(rgba, width, height, state, bytes, count) != 0 ||
        rgba.size() != static_cast<std::size_t>(width) * height * 4) {
        return false;
    }
    out.width = width;
    out.height = height;
    out.rgba = std::move(rgba);
    return true;
}
