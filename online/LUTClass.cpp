#include "LUTClass.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lut_line_reader.h"

namespace {

bool isScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%f" conversion: skips white space, then reads a float the way strtof
// does. The common decimal forms go through std::from_chars; anything it does
// not take the same way (a '+' sign, hexadecimal, out of range) falls back to
// strtof in the C locale.
bool scanFloat(const char*& p, const char* end, float& out) {
    while (p < end && isScanSpace(*p)) ++p;
    if (p >= end) return false;
    if (*p != '+') {
        float value = 0.0f;
        auto [next, ec] = std::from_chars(p, end, value, std::chars_format::general);
        if (ec == std::errc() && (next >= end || (*next != 'x' && *next != 'X'))) {
            out = value;
            p = next;
            return true;
        }
        if (ec == std::errc::invalid_argument) return false;
    }
    char* stop = nullptr;
    float value = std::strtof(p, &stop);
    if (stop == p) return false;
    out = value;
    p = stop;
    return true;
}

// The line yields three floats under the format "%f %f %f".
bool scanThreeFloats(const char* line, std::size_t length, float* rgb) {
    const char* p = line;
    const char* end = line + length;
    for (int k = 0; k < 3; ++k)
        if (!scanFloat(p, end, rgb[k])) return false;
    return true;
}

// Splits at runs of spaces (tabs do not separate).
std::vector<std::string> splitSpaceRuns(const char* line, std::size_t length, std::size_t maxTokens) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < length && tokens.size() < maxTokens) {
        while (i < length && line[i] == ' ') ++i;
        if (i >= length) break;
        std::size_t start = i;
        while (i < length && line[i] != ' ') ++i;
        tokens.emplace_back(line + start, i - start);
    }
    return tokens;
}

// Splits at every single space like repeated std::getline(stream, token, ' '):
// empty pieces between adjacent spaces count, a trailing space adds none.
std::vector<std::string> splitEverySpace(const char* line, std::size_t length) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (line[i] == ' ') {
            tokens.emplace_back(line + start, i - start);
            start = i + 1;
        }
    }
    if (start < length) tokens.emplace_back(line + start, length - start);
    return tokens;
}

// A base-10 integer at the start of text that fits in 32 bits.
bool parseLeadingInt(const std::string& text, int& out) {
    const char* p = text.c_str();
    while (isScanSpace(*p)) ++p;
    if (*p == '+') ++p;
    auto [next, ec] = std::from_chars(p, text.c_str() + text.size(), out, 10);
    return ec == std::errc() && next != p;
}

bool parseLeadingFloat(const std::string& text, float& out) {
    const char* p = text.c_str();
    return scanFloat(p, text.c_str() + text.size(), out);
}

// What the ".cube" header lines set in the first pass.
struct CubeHeader {
    int size = 0;
    float minimum = 0.0f, maximum = 1.0f;
    // A number that does not parse, a 1D table, or a domain that differs
    // per channel: the file cannot be read as written.
    bool refused = false;

    // A later range replaces an earlier one only while this holds.
    bool rangeOpen() const { return minimum == 0.0f || maximum == 1.0f; }
};

// DOMAIN_MIN / DOMAIN_MAX give one value per channel; a Lut has one range for
// all three, so the values must be equal.
bool parseDomain(const std::vector<std::string>& tokens, float& out) {
    if (tokens.size() < 4) return false;
    float v[3];
    for (int k = 0; k < 3; ++k)
        if (!parseLeadingFloat(tokens[static_cast<std::size_t>(k) + 1], v[k])) return false;
    if (v[0] != v[1] || v[1] != v[2]) return false;
    out = v[0];
    return true;
}

// A keyword counts when the line's first token contains it.
void readCubeKeywords(const char* line, std::size_t length, CubeHeader& header) {
    const auto tokens = splitSpaceRuns(line, length, 4);
    if (tokens.empty()) return;
    const std::string& key = tokens[0];
    const auto has = [&key](const char* word) { return key.find(word) != std::string::npos; };
    if (tokens.size() >= 2 && header.size == 0 && has("LUT_3D_SIZE")) {
        if (!parseLeadingInt(tokens[1], header.size)) header.refused = true;
    } else if (tokens.size() >= 3 && header.rangeOpen() && has("LUT_3D_INPUT_RANGE")) {
        if (!parseLeadingFloat(tokens[1], header.minimum) || !parseLeadingFloat(tokens[2], header.maximum))
            header.refused = true;
    } else if (has("DOMAIN_MIN") || has("DOMAIN_MAX")) {
        float value = 0.0f;
        if (!parseDomain(tokens, value))
            header.refused = true;
        else if (header.rangeOpen())
            (has("DOMAIN_MIN") ? header.minimum : header.maximum) = value;
    } else if (has("LUT_1D_SIZE")) {
        // A 1D table (alone or as a shaper before the 3D one) has no place in
        // the grid: its rows would be read as the first grid entries.
        header.refused = true;
    }
}

void appendBlobLine(std::string& blob, const char* line, std::size_t length) {
    if (std::memchr(line, '#', length) != nullptr) {
        if (length > 1) blob.append(line + 1, length - 1);
    } else {
        blob.append(line, length);
    }
}

bool contains(const char* line, std::size_t length, const char* word) {
    return ::memmem(line, length, word, std::strlen(word)) != nullptr;
}

std::unique_ptr<float[]> newGrid(int n) {
    const std::size_t count = static_cast<std::size_t>(n) * n * n * 4;
    return std::unique_ptr<float[]>(new float[count]());
}

}  // namespace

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
    std::strncpy(name, name_.c_str(), 256);
    name[256] = '\0';
}

Lut::Lut(const unsigned char* bytes, int length) {
    fromBlob = true;
    if (bytes == nullptr || length < 1000) return;
    std::int32_t n = 0;
    std::memcpy(&n, bytes + 12, 4);  // little-endian, as the host
    if (n < 1 || n > kMaxSize) return;
    const std::int64_t entries = static_cast<std::int64_t>(n) * n * n;
    if (length < 3 * entries + 88) return;
    const std::int64_t stride = length / entries;
    // The header and the stride rule alone do not keep the last entries
    // inside the blob; such a blob is refused rather than read past its end.
    if (88 + (entries - 1) * stride + 3 > length) return;
    allocate(n);
    channels = 4;
    for (std::int64_t k = 0; k < entries; ++k) {
        const unsigned char* e = bytes + 88 + k * stride;
        float* out = data + 4 * k;
        out[0] = e[0] / 255.0f;
        out[1] = e[1] / 255.0f;
        out[2] = e[2] / 255.0f;
        out[3] = 1.0f;
    }
    valid = true;
}

bool Lut::allocate(int lutSize) {
    assert(lutSize < 257 && "lutSize < 257");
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
    std::setlocale(LC_NUMERIC, "C");
    RemoveCharsFromString(path, "\"");

    CubeHeader header;
    std::string blob;
    {
        LutLineReader reader(path);
        if (!reader.isOpen()) return Lut();
        bool blobMode = false;
        std::size_t length = 0;
        while (const char* line = reader.next(length)) {
            if (blobMode) {
                appendBlobLine(blob, line, length);
            } else if (length > 0 && std::strchr(" -.0123456789", line[0]) != nullptr) {
                if (contains(line, length, "#64BLOB")) {
                    blobMode = true;
                    if (skipBlob) break;
                }
            } else {
                readCubeKeywords(line, length, header);
            }
        }
        if (reader.failed()) {
            header.refused = true;
            blob.clear();
        }
    }
    if (!skipBlob) blobText = blob;
    // The grid holds at most 256 points per axis; a larger size is refused.
    if (header.refused || header.size <= 0 || header.size > kMaxSize) return Lut();

    const int size = header.size;
    std::unique_ptr<float[]> grid = newGrid(size);
    const std::size_t total = static_cast<std::size_t>(size) * size * size;
    {
        LutLineReader reader(path);
        if (!reader.isOpen()) return Lut();
        std::size_t filled = 0;
        std::size_t length = 0;
        while (filled < total) {
            const char* line = reader.next(length);
            if (!line) break;
            float* entry = grid.get() + 4 * filled;
            if (scanThreeFloats(line, length, entry)) {
                entry[3] = 1.0f;
                ++filled;
            } else {
                entry[0] = entry[1] = entry[2] = 0.0f;
            }
        }
        if (reader.failed()) return Lut();
    }
    return Lut(grid.release(), size, header.minimum, header.maximum, path, 4);
}

Lut Lut::loadFromFileHVT(std::string path, std::string& blobText, bool skipBlob) {
    RemoveCharsFromString(path, "\"");
    LutLineReader reader(path);
    if (!reader.isOpen()) return Lut();
    if (reader.fileSize() < 200) return Lut();

    int n = 0;
    std::unique_ptr<float[]> grid;
    std::int64_t total = 0, i = 0;
    bool dataMode = false, blobMode = false;
    float largest = 0.0f;
    std::string blob;
    std::size_t length = 0;
    while (const char* line = reader.next(length)) {
        if (length < 2) continue;
        if (dataMode) {
            float rgb[3];
            if (scanThreeFloats(line, length, rgb)) {
                const std::int64_t idx = (i % n) * n * n + ((i / n) % n) * n + i / (static_cast<std::int64_t>(n) * n);
                float* entry = grid.get() + 4 * idx;
                entry[0] = rgb[0];
                entry[1] = rgb[1];
                entry[2] = rgb[2];
                entry[3] = 1.0f;
                largest = std::max({largest, rgb[0], rgb[1], rgb[2]});
                if (++i == total) dataMode = false;
            }
        } else if (blobMode) {
            appendBlobLine(blob, line, length);
        } else if (contains(line, length, "#64BLOB")) {
            blobMode = true;
            if (skipBlob) break;
            continue;
        }
        if (n == 0 && std::memchr(line, '#', length) == nullptr) {
            // The input-grid line: one value per grid point. Two adjacent
            // spaces leave an empty piece, which is no value.
            const auto tokens = splitEverySpace(line, length);
            const int count = static_cast<int>(
                std::count_if(tokens.begin(), tokens.end(), [](const std::string& t) { return !t.empty(); }));
            if (count >= 6 && count <= kMaxSize) {
                n = count;
                total = static_cast<std::int64_t>(n) * n * n;
                grid = newGrid(n);
                dataMode = true;
            }
        }
    }
    if (reader.failed()) {
        if (!skipBlob) blobText.clear();
        return Lut();
    }
    if (!skipBlob) blobText = blob;
    if (n == 0) return Lut();

    // Output codes are 10-bit unless a value shows 12 or 16 bits.
    const float scale = largest > 4095.0f ? 65535.0f : largest > 1023.0f ? 4095.0f : 1023.0f;
    float* g = grid.get();
    for (std::int64_t k = 0; k < total; ++k) {
        g[4 * k] /= scale;
        g[4 * k + 1] /= scale;
        g[4 * k + 2] /= scale;
    }
    return Lut(grid.release(), n, 0.0f, 1.0f, path, 4);
}
