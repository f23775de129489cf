#pragma once
// Folder icons of the online LUT service: PNG thumbnails, decoded to 8-bit
// RGBA. The cache keeps only icons that decode, and the gallery shows them.
#include <cstddef>
#include <vector>

// The largest side an icon may declare; a larger one is refused from its
// header, before anything is inflated.
inline constexpr unsigned kMaxIconSide = 1024;

struct IconPixels {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> rgba;  // width * height * 4 bytes
};

// Decodes PNG bytes to 8-bit RGBA, whatever the PNG's own colour type. False
// (out left empty) when they do not decode or declare a side over kMaxIconSide.
bool decodeIconPng(const unsigned char* bytes, std::size_t count, IconPixels& out);
