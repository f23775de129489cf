#include "png_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lodepng.h>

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
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = ".";
    name += target.filename().string();
    name += ".XXXXXX";
    std::string temp = (folder / name).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        error = "cannot write into " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < png.size()) {
        const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    const int savedErrno = errno;
    ::fchmod(fd, 0644);
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        error = "cannot write " + path + ": " + std::strerror(errno ? errno : savedErrno);
        std::remove(temp.c_str());
        return false;
    }
    return true;
}
