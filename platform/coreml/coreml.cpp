/*
 * Loads an ONNX model and runs predictions on it through OpenCV dnn on the CPU. modelWithData
 * first reads the declared inputs and outputs with onnx::readSignature and turns them into a
 * ModelDescription; it refuses any input that is not a supported tensor type. It then loads the
 * network and, when every input size is fixed, runs it once on zeros. predictionFromFeatures
 * checks each provided array against its declared shape, binds it to the network without copying
 * and runs the network. It then wraps each float output as a MultiArray that shares the output's
 * buffer.
 */
#include "coreml.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "onnx_description.h"

namespace qv::coreml {
namespace {

void setError(Error* error, std::string text) {
    if (error) error->localizedDescription = std::move(text);
}

// Element count of a shape, or 0 when a size is below 1 or the count overflows.
std::size_t elementCount(const std::vector<std::int64_t>& shape) {
    if (shape.empty()) return 0;
    std::size_t n = 1;
    for (std::int64_t d : shape) {
        // The INT_MAX bound lets intSizes later narrow each size to int for cv::Mat. For example,
        // {2,3,4} gives 24, while {2,0} and {} both give 0.
        if (d < 1 || d > INT_MAX || __builtin_mul_overflow(n, static_cast<std::size_t>(d), &n)) return 0;
    }
    return n;
}

std::vector<int> intSizes(const std::vector<std::int64_t>& shape) {
    // Each value fits in int only for a shape that elementCount accepted. Both callers run that
    // check before this conversion.
    return std::vector<int>(shape.begin(), shape.end());
}

// The multi-array types a model input or output may declare.
bool multiArrayType(int onnxElementType, MultiArrayDataType& type) {
    // Other ONNX element types, such as 64-bit integers, return false. describe then leaves the
    // feature type Invalid.
    switch (onnxElementType) {
    case onnx::kFloat: type = MultiArrayDataType::Float32; return true;
    case onnx::kDouble: type = MultiArrayDataType::Double; return true;
    case onnx::kInt32: type = MultiArrayDataType::Int32; return true;
    case onnx::kFloat16: type = MultiArrayDataType::Float16; return true;
    default: return false;
    }
}

FeatureDescription describe(const onnx::ValueInfo& info) {
    FeatureDescription d;
    d.name = info.name;
    // A non-tensor value or an unlisted element type keeps type Invalid and the default
    // constraint. modelWithData rejects such inputs but keeps such outputs.
    if (info.isTensor && multiArrayType(info.elementType, d.multiArrayConstraint.dataType)) {
        d.type = FeatureType::MultiArray;
        d.multiArrayConstraint.shape = info.shape;
    }
    return d;
}

bool readFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching end of file sets only eof and fail, so only bad() marks a real read error.
    return !in.bad();
}

std::string firstLine(const std::string& text) {
    const std::size_t cut = text.find('\n');
    // OpenCV messages can span several lines, so only the first one goes into the error text.
    return cut == std::string::npos ? text : text.substr(0, cut);
}

}  // namespace

// ---- MultiArray ------------------------------------------------------------

std::shared_ptr<MultiArray> MultiArray::create(const std::vector<std::int64_t>& shape,
                                               MultiArrayDataType dataType, Error* error) {
    if (dataType != MultiArrayDataType::Float32) {
        setError(error, "Only float32 multi-arrays are supported.");
        return nullptr;
    }
    const std::size_t count = elementCount(shape);
    if (count == 0) {
        setError(error, "The multi-array shape is invalid.");
        return nullptr;
    }
    // The () zero-fills the array. nothrow turns an allocation failure into a null result, so this
    // path reports the error instead of throwing.
    float* data = new (std::nothrow) float[count]();
    if (!data) {
        setError(error, "Not enough memory for the multi-array.");
        return nullptr;
    }
    // The array deleter matches new[]. The shared_ptr<float> then converts to the shared_ptr<void>
    // keeper that wrap stores.
    std::shared_ptr<float> owner(data, std::default_delete<float[]>());
    return wrap(data, shape, std::move(owner));
}

std::shared_ptr<MultiArray> MultiArray::wrap(float* data, std::vector<std::int64_t> shape,
                                             std::shared_ptr<void> keeper) {
    // new is used because the constructor is private, which make_shared cannot reach.
    std::shared_ptr<MultiArray> array(new MultiArray());
    // The count comes from the shape alone. A wrapped array with an invalid shape gets count 0,
    // and predictionFromFeatures then refuses it as an input.
    array->count_ = elementCount(shape);
    array->shape_ = std::move(shape);
    array->data_ = data;
    array->keeper_ = std::move(keeper);
    return array;
}

// ---- FeatureProvider -------------------------------------------------------

std::shared_ptr<FeatureProvider> FeatureProvider::create(Dictionary features, Error* error) {
    // Every entry is checked before features is moved, so a failure leaves nothing half-built.
    for (const auto& [name, array] : features) {
        if (name.empty() || !array) {
            setError(error, "A feature needs a name and a value.");
            return nullptr;
        }
    }
    auto provider = std::make_shared<FeatureProvider>();
    provider->features_ = std::move(features);
    return provider;
}

std::shared_ptr<MultiArray> FeatureProvider::multiArrayValue(const std::string& name) const {
    const auto it = features_.find(name);
    return it == features_.end() ? nullptr : it->second;
}

// ---- Model -----------------------------------------------------------------

struct Model::Impl {
    cv::dnn::Net net;
    ModelDescription description;
    std::vector<std::string> inputNames;   // multi-array inputs
    std::vector<cv::String> outputNames;   // every output, in the file's order
    std::vector<cv::Mat> outputs;          // kept until the next prediction
};

Model::Model() : impl_(std::make_unique<Impl>()) {}
Model::~Model() = default;

const ModelDescription& Model::modelDescription() const { return impl_->description; }

// Only checks that the file opens; whether it is a model is found out at load time.
std::string Model::compileModelAtURL(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return in ? path : std::string();
}

std::shared_ptr<Model> Model::modelWithContentsOfURL(const std::string& path, Error* error) {
    std::string bytes;
    if (path.empty() || !readFile(path, bytes)) {
        setError(error, "The model file could not be opened.");
        return nullptr;
    }
    return modelWithData(bytes, error);
}

std::shared_ptr<Model> Model::modelWithData(const std::string& bytes, Error* error) {
    std::string reason;
    // The signature is parsed before OpenCV sees the bytes. This gives specific messages for
    // missing inputs or outputs and for non-multi-array inputs.
    const auto signature = onnx::readSignature(bytes, &reason);
    if (!signature) {
        setError(error, "The model could not be read: " + reason + ".");
        return nullptr;
    }
    if (signature->inputs.empty()) {
        setError(error, "The model has no inputs.");
        return nullptr;
    }

    std::shared_ptr<Model> model(new Model());
    Impl& impl = *model->impl_;
    for (const auto& info : signature->inputs) {
        FeatureDescription d = describe(info);
        // A single input that is not a supported multi-array fails the whole load.
        if (d.type != FeatureType::MultiArray) {
            setError(error, "The model input '" + info.name + "' is not a multi-array.");
            return nullptr;
        }
        impl.inputNames.push_back(info.name);
        impl.description.inputDescriptionsByName[info.name] = std::move(d);
    }
    for (const auto& info : signature->outputs) {
        impl.outputNames.push_back(info.name);
        impl.description.outputDescriptionsByName[info.name] = describe(info);
    }
    if (impl.outputNames.empty()) {
        setError(error, "The model has no outputs.");
        return nullptr;
    }

    try {
        // OpenCV's thread count is a process-wide setting, set here to all CPUs.
        cv::setNumThreads(cv::getNumberOfCPUs());
        impl.net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        impl.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        impl.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        if (impl.net.empty()) throw std::runtime_error("empty network");
        // One run on zeros sets the network up now, so the first real
        // prediction is as fast as the others and a network that cannot run
        // fails here.
        std::vector<cv::Mat> warmInputs;
        for (const auto& name : impl.inputNames) {
            const auto& shape = impl.description.inputDescriptionsByName[name].multiArrayConstraint.shape;
            // A 0 in any input shape marks an open size, so zeros of the right size cannot be
            // built. The whole warm-up is then skipped. For example, {1,0,224} gives a count of 0,
            // and the inputs already built are dropped.
            if (elementCount(shape) == 0) {
                warmInputs.clear();
                break;
            }
            const std::vector<int> sizes = intSizes(shape);
            // This builds an n-dimensional CV_32F Mat with every element set to 0.
            warmInputs.emplace_back(static_cast<int>(sizes.size()), sizes.data(), CV_32F, cv::Scalar(0));
        }
        if (!warmInputs.empty()) {
            // warmInputs[i] pairs with inputNames[i] because both follow the same loop order. The
            // clear on a break ensures no partial set is ever bound.
            for (std::size_t i = 0; i < warmInputs.size(); ++i) impl.net.setInput(warmInputs[i], impl.inputNames[i]);
            impl.net.forward(impl.outputs, impl.outputNames);
        }
    } catch (const cv::Exception& e) {
        // cv::Exception::err holds the bare message, while what() adds file and line. what() is
        // used only when err is empty.
        setError(error, "The model could not be prepared: " + firstLine(e.err.empty() ? e.what() : e.err));
        return nullptr;
    } catch (const std::exception& e) {
        setError(error, std::string("The model could not be prepared: ") + e.what());
        return nullptr;
    }
    return model;
}

std::shared_ptr<FeatureProvider> Model::predictionFromFeatures(const FeatureProvider& input, Error* error) {
    Impl& impl = *impl_;
    try {
        for (const auto& name : impl.inputNames) {
            const auto array = input.multiArrayValue(name);
            if (!array) {
                setError(error, "The input feature '" + name + "' is missing.");
                return nullptr;
            }
            const auto& declared = impl.description.inputDescriptionsByName[name].multiArrayConstraint.shape;
            // The ranks must match and the array must be valid, and each declared 0 accepts any
            // size. Declared {1,0,3} accepts {1,7,3} but not {1,7,4}.
            bool fits = array->shape().size() == declared.size() && array->count() > 0;
            for (std::size_t i = 0; fits && i < declared.size(); ++i)
                fits = declared[i] == 0 || declared[i] == array->shape()[i];
            if (!fits) {
                setError(error, "The input feature '" + name + "' does not have the model's shape.");
                return nullptr;
            }
            const std::vector<int> sizes = intSizes(array->shape());
            // The Mat points at the array's own memory without copying. The input provider must
            // keep its arrays alive through forward.
            impl.net.setInput(cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, array->dataPointer()),
                              name);
        }
        impl.net.forward(impl.outputs, impl.outputNames);
    } catch (const cv::Exception& e) {
        setError(error, "The prediction failed: " + firstLine(e.err.empty() ? e.what() : e.err));
        return nullptr;
    } catch (const std::exception& e) {
        setError(error, std::string("The prediction failed: ") + e.what());
        return nullptr;
    }

    FeatureProvider::Dictionary results;
    // Both bounds are checked so that an output list shorter than outputNames cannot be overrun.
    for (std::size_t i = 0; i < impl.outputNames.size() && i < impl.outputs.size(); ++i) {
        cv::Mat& out = impl.outputs[i];
        // Only dense, continuous float32 memory can be exposed through dataPointer as a row-major
        // MultiArray.
        if (out.depth() != CV_32F || !out.isContinuous()) {
            setError(error, "The model output '" + impl.outputNames[i] + "' is not a dense float array.");
            return nullptr;
        }
        std::vector<std::int64_t> shape(out.size.p, out.size.p + out.dims);
        // Channels become a trailing dimension. A 4×5 Mat with 3 channels gives shape {4,5,3}.
        if (out.channels() > 1) shape.push_back(out.channels());
        // The copied Mat header shares the output's reference-counted buffer, which keeps it
        // allocated while the MultiArray lives.
        auto keeper = std::make_shared<cv::Mat>(out);
        results[impl.outputNames[i]] = MultiArray::wrap(out.ptr<float>(), std::move(shape), keeper);
    }
    // create runs its checks again, so an output with an empty name fails the prediction here.
    return FeatureProvider::create(std::move(results), error);
}

void copyFloats(float* dst, const float* src, std::size_t count) {
    constexpr std::size_t kChunk = 1 << 18;  // 1 MiB: below this, one memcpy
    if (count <= kChunk) {
        if (count) std::memcpy(dst, src, count * sizeof(float));
        return;
    }
    // This is the chunk count rounded up. With 600000 floats and chunks of 262144 it gives 3, and
    // the last chunk holds 600000 − 524288 = 75712.
    const int chunks = static_cast<int>((count + kChunk - 1) / kChunk);
    // The chunks are disjoint, so any split of the range across OpenCV's threads copies each
    // element exactly once without locking.
    cv::parallel_for_(cv::Range(0, chunks), [&](const cv::Range& r) {
        for (int c = r.start; c < r.end; ++c) {
            const std::size_t begin = static_cast<std::size_t>(c) * kChunk;
            const std::size_t n = std::min(kChunk, count - begin);
            std::memcpy(dst + begin, src + begin, n * sizeof(float));
        }
    });
}

}  // namespace qv::coreml
