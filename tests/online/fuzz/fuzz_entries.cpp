#include "fuzz_entries.h"

#include <unistd.h>

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "LUTClass.h"
#include "guarded_text.h"
#include "lut_cache.h"
#include "lut_text_readers.h"
#include "paths.h"

namespace qv::fuzz {
namespace {

// One scratch file per process, rewritten for every input.
std::string scratchPath() { return qv::paths::systemTemp() + "qv-fuzz-lut-" + std::to_string(::getpid()); }

void writeScratch(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(scratchPath().c_str(), "wb");
    if (!f) std::abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
}

// The grid of a filled value is read, so a short grid shows up under ASan.
// A large grid (a few bytes may declare 256 points per axis) is sampled at
// both ends only, to keep each input fast.
void checkAndRelease(Lut& lut) {
    if (lut.valid) {
        assert(lut.size >= 1 && lut.size <= Lut::kMaxSize);
        assert(lut.data != nullptr);
        assert(lut.channels == 4);
        // Applying what a reader accepts never gives a NaN pixel.
        assert(std::isfinite(lut.inputMin) && std::isfinite(lut.inputMax) && lut.inputMin < lut.inputMax);
        const std::size_t n = static_cast<std::size_t>(lut.size) * lut.size * lut.size * 4;
        volatile float sink = 0;
        if (lut.size <= 32) {
            for (std::size_t i = 0; i < n; ++i) {
                assert(std::isfinite(lut.data[i]));
                sink = sink + lut.data[i];
            }
            Lut copy;
            copy.copyFrom(lut);
            assert(copy.size == lut.size);
            copy.release();
        } else {
            for (std::size_t i = 0; i < 4; ++i) sink = sink + lut.data[i] + lut.data[n - 1 - i];
        }
    } else {
        assert(lut.data == nullptr);
    }
    lut.release();
}

template <typename K>
void roundTrip(const std::string& bytes) {
    CacheMap<K> map("fuzz");
    std::istringstream in(bytes);
    map.loadFromStream(in, bytes.size());
    std::ostringstream out;
    map.saveToStream(out);
    CacheMap<K> again("fuzz");
    const std::string saved = out.str();
    std::istringstream in2(saved);
    again.loadFromStream(in2, saved.size());
    if (map.entries.empty()) {
        assert(again.entries.empty());
        return;
    }
    if constexpr (std::is_same_v<K, std::string>) {
        // A field without a zero byte reads as 256 characters; saving keeps 255.
        for (const auto& entry : map.entries)
            if (entry.first.size() > 255) return;
    }
    assert(again.entries.size() == map.entries.size());
    for (const auto& [key, value] : map.entries) {
        auto it = again.entries.find(key);
        assert(it != again.entries.end());
        assert(it->second.bytes == value.bytes);
    }
}

// True when the input declares a grid larger than max points per axis
// anywhere. Such grids are allocated (and zeroed) whole, which makes a run
// slow without reaching new code; the ordinary tests cover them.
bool declaresLargeGrid(const std::uint8_t* data, std::size_t size, long max) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = text.find("LUT_3D_SIZE"); at != std::string::npos; at = text.find("LUT_3D_SIZE", at + 1)) {
        std::size_t p = at + 11;
        while (p < text.size() && text[p] == ' ') ++p;
        long value = 0;
        while (p < text.size() && text[p] >= '0' && text[p] <= '9' && value <= max) value = value * 10 + (text[p++] - '0');
        if (value > max) return true;
    }
    return false;
}

// The same for ".3dl": a line of more than max values may be taken as the
// input-grid line.
bool hasLongValueLine(const std::uint8_t* data, std::size_t size, long max) {
    long values = 0;
    bool inValue = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' || c == '\r') {
            values = 0;
            inValue = false;
        } else if (c == ' ') {
            inValue = false;
        } else if (!inValue) {
            inValue = true;
            if (++values > max) return true;
        }
    }
    return false;
}

// The scratch file read through a small buffer (its size picked by the
// input's length), and the same bytes read from memory that ends at a guard
// page, give what the ordinary reading gave: a reader that looks past a line
// sees other bytes each time, or faults.
template <typename ReadText>
void readsAlike(const Lut& lut, const std::string& blob, const std::uint8_t* data, std::size_t size,
                ReadText read) {
    const GuardedText memory(std::string_view(reinterpret_cast<const char*>(data), size));
    LutText small{scratchPath(), size % 64 + 1};
    LutText inMemory;
    inMemory.bytes = memory.data();
    inMemory.size = memory.size();
    for (const LutText& text : {small, inMemory}) {
        std::string otherBlob = "untouched";
        Lut other = read(text, otherBlob);
        assert(other.size == lut.size);
        assert(otherBlob == blob);
        assert(std::memcmp(&other.inputMin, &lut.inputMin, sizeof(float)) == 0);
        assert(std::memcmp(&other.inputMax, &lut.inputMax, sizeof(float)) == 0);
        if (lut.size > 0) {
            const std::size_t n = static_cast<std::size_t>(lut.size) * lut.size * lut.size * 4;
            assert(std::memcmp(other.data, lut.data, n * sizeof(float)) == 0);
        }
        other.release();
    }
}

}  // namespace

void cubeReader(const std::uint8_t* data, std::size_t size) {
    if (declaresLargeGrid(data, size, 64)) return;
    writeScratch(data, size);
    for (const bool skip : {false, true}) {
        std::string blob = "untouched";
        Lut lut = Lut::loadFromFileCUBE(scratchPath(), blob, skip);
        readsAlike(lut, blob, data, size, [skip](const LutText& text, std::string& otherBlob) {
            return qv::lut::readCube(text, scratchPath(), otherBlob, skip);
        });
        checkAndRelease(lut);
    }
}

void hvtReader(const std::uint8_t* data, std::size_t size) {
    if (hasLongValueLine(data, size, 64)) return;
    writeScratch(data, size);
    std::string blob = "untouched";
    Lut lut = Lut::loadFromFileHVT(scratchPath(), blob, false);
    readsAlike(lut, blob, data, size, [](const LutText& text, std::string& otherBlob) {
        return qv::lut::readHvt(text, scratchPath(), otherBlob, false);
    });
    checkAndRelease(lut);
}

void blobConstructor(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so any read beyond it is caught.
    unsigned char* copy = new unsigned char[size ? size : 1];
    for (std::size_t i = 0; i < size; ++i) copy[i] = data[i];
    Lut lut(copy, static_cast<int>(size));
    assert(lut.fromBlob);
    checkAndRelease(lut);
    delete[] copy;
}

void cacheFileLoader(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    roundTrip<int>(bytes);
    roundTrip<std::string>(bytes);
}

}  // namespace qv::fuzz
