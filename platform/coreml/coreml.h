#pragma once
// A small stand-in for the parts of CoreML the inference library uses: a model
// loaded from a file, its description (named inputs and outputs, multi-array
// shapes and data types), multi-arrays, a dictionary feature provider and a
// prediction. The model file is an ONNX network run by OpenCV dnn on all cores.
//
// Failures never throw: they return null (or false) and fill the Error given.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv::coreml {

struct Error {
    std::string localizedDescription;
};

// Feature types as CoreML numbers them; only multi-arrays carry data here.
enum class FeatureType : int {
    Invalid = 0,
    Int64 = 1,
    Double = 2,
    String = 3,
    Image = 4,
    MultiArray = 5,
    Dictionary = 6,
    Sequence = 7,
};

// Multi-array element types with CoreML's codes (kind bits | bit width).
enum class MultiArrayDataType : int {
    Float16 = 0x10000 | 16,
    Float32 = 0x10000 | 32,
    Double = 0x10000 | 64,
    Int32 = 0x20000 | 32,
};

struct MultiArrayConstraint {
    std::vector<std::int64_t> shape;  // 0 where the model leaves a size open
    MultiArrayDataType dataType = MultiArrayDataType::Float32;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::Invalid;
    MultiArrayConstraint multiArrayConstraint;  // meaningful for MultiArray only
};

struct ModelDescription {
    // Enumerated in name order, like a dictionary's keys.
    std::map<std::string, FeatureDescription> inputDescriptionsByName;
    std::map<std::string, FeatureDescription> outputDescriptionsByName;
};

// A dense float32 array in row-major order.
class MultiArray {
public:
    // A new zero-filled array. Fails for an empty shape, a size below 1, a
    // count that overflows, a data type other than Float32 or no memory.
    static std::shared_ptr<MultiArray> create(const std::vector<std::int64_t>& shape,
                                              MultiArrayDataType dataType, Error* error);
    // Wraps memory that keeper keeps alive (no copy).
    static std::shared_ptr<MultiArray> wrap(float* data, std::vector<std::int64_t> shape,
                                            std::shared_ptr<void> keeper);

    const std::vector<std::int64_t>& shape() const { return shape_; }
    MultiArrayDataType dataType() const { return MultiArrayDataType::Float32; }
    std::size_t count() const { return count_; }
    float* dataPointer() const { return data_; }

private:
    MultiArray() = default;
    std::vector<std::int64_t> shape_;
    std::size_t count_ = 0;
    float* data_ = nullptr;
    std::shared_ptr<void> keeper_;
};

class FeatureProvider {
public:
    using Dictionary = std::map<std::string, std::shared_ptr<MultiArray>>;
    // Fails for an entry with an empty name or no array.
    static std::shared_ptr<FeatureProvider> create(Dictionary features, Error* error);

    // Null when there is no feature of that name.
    std::shared_ptr<MultiArray> multiArrayValue(const std::string& name) const;
    const Dictionary& features() const { return features_; }

private:
    Dictionary features_;
};

class Model {
public:
    // Stands for compiling: the "compiled model" is the file itself. Returns
    // its path when it is a readable file, else an empty path (the load from
    // it then reports the problem).
    static std::string compileModelAtURL(const std::string& path);

    // Reads and prepares the network. Null with a description when the file
    // is missing, is not a model, is truncated or has no usable inputs.
    static std::shared_ptr<Model> modelWithContentsOfURL(const std::string& path, Error* error);
    // The same from the model file's bytes.
    static std::shared_ptr<Model> modelWithData(const std::string& bytes, Error* error);

    const ModelDescription& modelDescription() const;

    // Runs the network on the provider's multi-arrays, one per multi-array
    // input (shape as declared). The outputs are views valid until the next
    // prediction of this model.
    std::shared_ptr<FeatureProvider> predictionFromFeatures(const FeatureProvider& input, Error* error);

    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

private:
    Model();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Copies count floats, spread over the cores when the block is large.
void copyFloats(float* dst, const float* src, std::size_t count);

}  // namespace qv::coreml
