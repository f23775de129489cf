/*
 * Builds, copies and frees the colour lookup tables declared in LUTClass.h. A table either adopts
 * a caller's grid, decodes a downloaded blob into a fresh RGBA float grid, or is read from .cube
 * or .3dl text by the readers in lut_text_readers.h. Grids are raw new[] arrays that allocate(),
 * copyFrom() and release() manage by hand, so size and allocatedSize must follow every change to
 * data.
 */
#include "LUTClass.h"

#include <cassert>
#include <clocale>
#include <cstring>
#include <utility>

#include "lut_text_readers.h"

void RemoveCharsFromString(std::string& text, const char* chars) {
    for (const char* c = chars; *c; ++c) {
        std::string::size_type pos;
        while ((pos = text.find(*c)) != std::string::npos) text.erase(pos, 1);
    }
}

Lut::Lut(float* grid, int size_, float inputMin_, float inputMax_, std::string name_, int channels_)
    : fromBlob(false),
      valid(size_ > 0),
      data(grid),
      inputMin(inputMin_),
      inputMax(inputMax_),
      size(size_),
      channels(channels_),
      allocatedSize(size_) {
    // strncpy leaves a name of 256 or more bytes unterminated, so the last of the 257 bytes is set
    // by hand.
    std::strncpy(name, name_.c_str(), 256);
    name[256] = '\0';
}

Lut::Lut(const unsigned char* bytes, int length) {
    fromBlob = true;
    // A rejected blob returns with the member defaults: no grid, size 0 and valid false.
    if (bytes == nullptr || length < 1000) return;
    std::int32_t n = 0;
    std::memcpy(&n, bytes + 12, 4);  // little-endian, as the host
    if (n < 1 || n > kMaxSize) return;
    // Widened to 64 bits before multiplying: n may be as large as 256, which gives 16777216
    // entries, and the check below multiplies that by 3.
    const std::int64_t entries = static_cast<std::int64_t>(n) * n * n;
    if (length < 3 * entries + 88) return;
    // Each entry takes length / entries bytes, and its first three are R, G and B. For example, n
    // = 17 gives 4913 entries, a blob of 19740 bytes gives a stride of 4, and the last entry ends
    // at 88 + 4912 * 4 + 3 = 19739.
    const std::int64_t stride = length / entries;
    // The header and the stride rule alone do not keep the last entries
    // inside the blob; such a blob is refused rather than read past its end.
    if (88 + (entries - 1) * stride + 3 > length) return;
    allocate(n);
    channels = 4;
    // Each byte becomes a float in 0..1 by dividing by 255, and alpha is always 1, four floats per
    // entry in blob order.
    for (std::int64_t k = 0; k < entries; ++k) {
        const unsigned char* e = bytes + 88 + k * stride;
        float* out = data + 4 * k;
        out[0] = e[0] / 255.0f;
        out[1] = e[1] / 255.0f;
        out[2] = e[2] / 255.0f;
        out[3] = 1.0f;
    }
    // valid is set only after every entry has been written.
    valid = true;
}

bool Lut::allocate(int lutSize) {
    assert(lutSize < 257 && "lutSize < 257");
    // The same size with a grid already present reuses that grid without freeing it, so its old
    // values remain.
    if (lutSize == allocatedSize && data != nullptr) {
        size = lutSize;
        return true;
    }
    delete[] data;
    data = nullptr;
    size = lutSize;
    if (lutSize > 0) data = new float[static_cast<std::size_t>(lutSize) * lutSize * lutSize * 4];
    allocatedSize = lutSize;
    return true;
}

void Lut::copyFrom(const Lut& other) {
    if (&other == this) return;
    allocate(other.size);
    inputMin = other.inputMin;
    inputMax = other.inputMax;
    channels = other.channels;
    fromBlob = other.fromBlob;
    valid = other.valid;
    std::memcpy(name, other.name, sizeof name);
    // The copy needs both grids. A zero size or a missing source grid leaves this grid allocated
    // but unwritten.
    if (size > 0 && data != nullptr && other.data != nullptr)
        std::memcpy(data, other.data, static_cast<std::size_t>(size) * size * size * 4 * sizeof(float));
}

void Lut::release() {
    delete[] data;
    data = nullptr;
    valid = false;
    size = 0;
    allocatedSize = 0;
}

Lut Lut::loadFromFile(std::string path, std::string& blobText, bool skipBlob, LUTMode mode) {
    switch (static_cast<int>(mode)) {
        case LUTModeCube:
            return loadFromFileCUBE(std::move(path), blobText, skipBlob);
        case LUTMode3dl:
            return loadFromFileHVT(std::move(path), blobText, skipBlob);
        default:
            return Lut();
    }
}

Lut Lut::loadFromFileCUBE(std::string path, std::string& blobText, bool skipBlob) {
    // Setting the C numeric locale makes '.' the decimal point for locale-aware number parsing.
    // The change is process-wide and is not undone.
    std::setlocale(LC_NUMERIC, "C");
    // Quotes anywhere in the path are removed, so a path pasted in quotes opens as the bare path.
    RemoveCharsFromString(path, "\"");
    return qv::lut::readCube(LutText{path}, path, blobText, skipBlob);
}

Lut Lut::loadFromFileHVT(std::string path, std::string& blobText, bool skipBlob) {
    RemoveCharsFromString(path, "\"");
    return qv::lut::readHvt(LutText{path}, path, blobText, skipBlob);
}
