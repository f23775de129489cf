#include "png_io.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <lodepng.h>

#include "property_list.h"

bool inspectPng(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    unsigned char header[64] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    lodepng::State state;
    unsigned w = 0, h = 0;
    if (unsigned e = lodepng_inspect(&w, &h, &state, header, static_cast<std::size_t>(in.gcount()))) {
        error = path + " is not a PNG file (" + lodepng_error_text(e) + ")";
        return false;
    }
    return true;
}

bool readPng(const std::string& path, RgbaImage& image, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = "no such file: " + path;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    lodepng::State state;
    unsigned w = 0, h = 0;
    if (unsigned e = lodepng_inspect(&w, &h, &state, bytes.data(), bytes.size())) {
        error = path + " is not a PNG file (" + lodepng_error_text(e) + ")";
        return false;
    }
    const unsigned depth = state.info_png.color.bitdepth == 16 ? 16 : 8;
    std::vector<unsigned char> raw;
    if (unsigned e = lodepng::decode(raw, w, h, bytes, LCT_RGBA, depth)) {
        error = "cannot decode " + path + ": " + lodepng_error_text(e);
        return false;
    }
    image.width = w;
    image.height = h;
    image.bitDepth = depth;
    const std::size_t values = std::size_t(w) * h * 4;
    image.pixels.resize(values);
    for (std::size_t i = 0; i < values; ++i)
        image.pixels[i] = depth == 16 ? uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
    return true;
}

bool writePngAtomically(const std::string& path, const RgbaImage& image, std::string& error) {
    const std::size_t values = std::size_t(image.width) * image.height * 4;
    std::vector<unsigned char> raw(image.bitDepth == 16 ? values * 2 : values);
    for (std::size_t i = 0; i < values; ++i) {
        if (image.bitDepth == 16) {
            raw[2 * i] = static_cast<unsigned char>(image.pixels[i] >> 8);
            raw[2 * i + 1] = static_cast<unsigned char>(image.pixels[i] & 0xff);
        } else {
            raw[i] = static_cast<unsigned char>(image.pixels[i]);
        }
    }
    // Written exactly as RGBA at the image's depth: no automatic reduction.
    lodepng::State state;
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = LCT_RGBA;
    state.info_raw.bitdepth = image.bitDepth;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = image.bitDepth;
    std::vector<unsigned char> png;
    if (unsigned e = lodepng::encode(png, raw, image.width, image.height, state)) {
        error = std::string("cannot encode PNG: ") + lodepng_error_text(e);
        return false;
    }
    const std::string bytes(png.begin(), png.end());
    std::string reason;
    if (!qv::plist::replaceFileAtomically(path, bytes, reason)) {
        error = "cannot write " + path + ": " + reason;
        return false;
    }
    return true;
}
