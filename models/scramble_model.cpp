// Build step: scrambles the generated network into the form the bundle
// embeds. Usage: qv_model_scramble INPUT OUTPUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "embedded_model.h"

// Refuses, before writing anything, a stream failure while reading or any size other than
// kEmbeddedModelSize, since the embedded array is read back with exactly that many bytes.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || bytes.size() != qv::models::kEmbeddedModelSize) {
        std::fprintf(stderr, "%s: expected %zu bytes, read %zu\n", argv[1], qv::models::kEmbeddedModelSize,
                     bytes.size());
        return 1;
    }
    // Each byte is XORed with a value that depends only on its position, so running
    // unscrambledModel over the output gives back the input.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(qv::models::scrambleModelByte(static_cast<unsigned char>(bytes[i]), i));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the data, so a failed write shows in the stream state checked next.
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    return 0;
}
