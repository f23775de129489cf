#pragma once
// PNG files in and out for the host stand-in: any PNG is read as RGBA at its
// own depth (8 or 16 bits); files are written atomically (temporary file in
// the same folder, renamed over the target) so no half-written PNG is left.
#include <cstdint>
#include <string>
#include <vector>

struct RgbaImage {
    unsigned width = 0;
    unsigned height = 0;
    unsigned bitDepth = 8;          // 8: values 0 ... 255; 16: values 0 ... 65535
    std::vector<uint16_t> pixels;   // R, G, B, A per pixel, rows top to bottom

    unsigned maxValue() const { return bitDepth == 16 ? 65535u : 255u; }
};

// Reads only the header: is this a PNG file at all?
bool inspectPng(const std::string& path, std::string& error);
bool readPng(const std::string& path, RgbaImage& image, std::string& error);
bool writePngAtomically(const std::string& path, const RgbaImage& image, std::string& error);
