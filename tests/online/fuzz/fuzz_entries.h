#pragma once
// What each fuzz target does with one input. The libFuzzer targets and the
// ordinary tests (which replay the kept inputs) share these functions. Each
// aborts through the sanitizers or assert() on a fault.
#include <cstddef>
#include <cstdint>

namespace qv::fuzz {

void cubeReader(const std::uint8_t* data, std::size_t size);
void hvtReader(const std::uint8_t* data, std::size_t size);
void blobConstructor(const std::uint8_t* data, std::size_t size);
// Loads the bytes as a cache file into an int-key and a string-key map, then
// checks that what was read saves and reloads unchanged.
void cacheFileLoader(const std::uint8_t* data, std::size_t size);

}  // namespace qv::fuzz
