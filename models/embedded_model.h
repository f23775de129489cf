#pragma once
// The segmentation network embedded in the bundle, stored scrambled.
#include <cstddef>
#include <vector>

// Exported data symbol: kEmbeddedModelSize bytes of the scrambled model.
extern "C" const unsigned char segmentationVelmora_v140_final4_simpl_1152[];

namespace qv::models {

inline constexpr std::size_t kEmbeddedModelSize = 4568760;

// Stored byte i is model byte i XOR the low 8 bits of (i - k); the same step
// undoes itself.
inline constexpr unsigned kModelScrambleKey = 37;

inline unsigned char scrambleModelByte(unsigned char byte, std::size_t position) {
    return static_cast<unsigned char>(byte ^ ((position - kModelScrambleKey) & 0xFFu));
}

// The embedded model's plain bytes (an ONNX file).
inline std::vector<char> unscrambledModel() {
    std::vector<char> bytes(kEmbeddedModelSize);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(scrambleModelByte(segmentationVelmora_v140_final4_simpl_1152[i], i));
    return bytes;
}

}  // namespace qv::models
