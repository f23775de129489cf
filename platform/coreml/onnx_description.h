#pragma once
// Reads what a model description needs from an ONNX file's protobuf bytes:
// the graph's real inputs (not its initializers) and its outputs, each with
// its element type and declared shape. A small wire-format walker, so the
// layer needs no protobuf library of its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::coreml::onnx {

// ONNX tensor element types used here.
enum ElementType : int {
    kUndefined = 0,
    kFloat = 1,
    kInt32 = 6,
    kFloat16 = 10,
    kDouble = 11,
};

struct ValueInfo {
    std::string name;
    bool isTensor = false;                // false: sequence, map or no type
    int elementType = kUndefined;
    std::vector<std::int64_t> shape;      // 0 for a symbolic or missing size
};

struct GraphSignature {
    std::vector<ValueInfo> inputs;
    std::vector<ValueInfo> outputs;
};

// Null with a reason when the bytes are not a well-formed ONNX model.
std::optional<GraphSignature> readSignature(std::string_view bytes, std::string* reason);

}  // namespace qv::coreml::onnx
