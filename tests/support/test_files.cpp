/*
 * Whole-file helpers built on binary fstreams. readFile pulls every byte through stream iterators,
 * and the byte-vector overloads convert between char and uint8_t around the string versions.
 * writeFile truncates before it writes.
 */
#include "test_files.h"

#include <fstream>
#include <iterator>

namespace qv::test {

// A stream that failed to open yields equal iterators at once, so a missing file gives an empty
// string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    const std::string bytes = readFile(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qv::test
