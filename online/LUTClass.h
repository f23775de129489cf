#pragma once
// A 3D colour lookup table and its readers (".cube", ".3dl" and the blob that
// the online LUT service delivers).
//
// Grid layout: entry (r, g, b) lies at index r + size*g + size*size*b, four
// floats each (R, G, B, A = 1). Copies share the grid and nothing frees it on
// destruction: whoever holds the record frees it (release(), or allocate()
// replacing it). copyFrom() makes an independent deep copy.
#include <cstdint>
#include <string>

enum LUTMode : int {
    LUTModeCube = 0,
    LUTMode3dl = 1,
};

class Lut {
public:
    static constexpr int kMaxSize = 256;

    bool fromBlob = false;
    bool valid = false;
    float* data = nullptr;
    float inputMin = 0.0f;
    float inputMax = 1.0f;
    std::int32_t size = 0;
    std::int32_t channels = 0;
    std::int32_t allocatedSize = 0;
    char name[257] = {};

    Lut() = default;
    // Parses a downloaded blob; a rejected blob gives the empty value with
    // fromBlob set.
    Lut(const unsigned char* bytes, int length);
    // Adopts grid (size^3 * 4 floats allocated with new[]).
    Lut(float* grid, int size, float inputMin, float inputMax, std::string name, int channels);

    // Keeps the grid when it already has lutSize points per axis; otherwise
    // frees it and allocates lutSize^3 * 4 uninitialised floats. lutSize <= 256.
    bool allocate(int lutSize);
    // Deep copy of other (own grid).
    void copyFrom(const Lut& other);
    // Frees the grid this record holds and makes it invalid with size 0.
    void release();

    // mode LUTModeCube -> loadFromFileCUBE, LUTMode3dl -> loadFromFileHVT,
    // anything else -> the empty value (blobText untouched).
    static Lut loadFromFile(std::string path, std::string& blobText, bool skipBlob, LUTMode mode);
    static Lut loadFromFileCUBE(std::string path, std::string& blobText, bool skipBlob);
    static Lut loadFromFileHVT(std::string path, std::string& blobText, bool skipBlob);
};

// Removes every occurrence of each character of chars from text.
void RemoveCharsFromString(std::string& text, const char* chars);
