/*
 * Loading and running a CoreML model happen in two layers. CoreMLModel holds at most one
 * CoreMLWrapper and forwards every call to it. The wrapper gets its model from bytes or from a
 * path through qv::coreml. printModelInfo records the input and output names and builds a Float32
 * input array shaped like a four-dimensional input. runModel fills that array, predicts, and
 * copies the output into a buffer the caller keeps between calls. Loading from bytes runs
 * printModelInfo by itself. Loading from a path does not, so runModel refuses to run until
 * printModelInfo has been called.
 */
#include "coreml_model.h"

#include <iostream>
#include <string>

#include "paths.h"
#include "safe_file.h"

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

// ---- CoreMLWrapper ---------------------------------------------------------

bool CoreMLWrapper::loadModelFromBytes(const char* bytes, unsigned long size) {
    // Null bytes give an empty model text, whatever size says.
    const std::string model = bytes ? std::string(bytes, size) : std::string();
    qv::coreml::Error error;
    // The copy in the user's private temporary folder is made as a new file,
    // but the model is loaded from memory: nothing there is ever read, so a
    // copy that cannot be written is only noted.
    const std::string folder = qv::paths::systemTemp();
    // This reason is reported only when the folder is empty; otherwise the write call replaces it
    // with its own.
    std::string writeError = "there is no private temporary folder";
    // The copy is written with mode 0600, so only the owner can read or write it.
    if (folder.empty() || !qv::files::replaceFileAtomically(folder + "model.mlmodel", model, writeError, 0600))
        say("The model file could not be written (" + writeError + "); the model is loaded from memory.");
    // The model held before is replaced even when this load fails and yields null.
    setModel(qv::coreml::Model::modelWithData(model, &error));
    if (!_model) {
        say("Ошибка загрузки модели из байтов: " + error.localizedDescription);
        return false;
    }
    say("Модель успешно загружена");
    // The result is ignored, so a model with no four-dimensional input still counts as loaded;
    // runModel then refuses to run it.
    printModelInfo();
    return true;
}

bool CoreMLWrapper::loadModel(const std::string& path) {
    qv::coreml::Error error;
    setModel(qv::coreml::Model::modelWithContentsOfURL(path, &error));
    if (!_model) {
        say("Ошибка загрузки модели: " + error.localizedDescription);
        return false;
    }
    return true;
}

bool CoreMLWrapper::printModelInfo() {
    using qv::coreml::FeatureType;
    if (!_model) {
        say("Ошибка: модель не загружена!");
        return false;
    }
    const auto& description = _model->modelDescription();
    say("Входные параметры модели:");
    // Every MultiArray input overwrites the input name, so with several inputs the last one wins.
    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        if (feature.type != FeatureType::MultiArray) continue;
        const auto& constraint = feature.multiArrayConstraint;
        say(" - Input name:" + name);
        setInputName(name);
        for (std::int64_t d : constraint.shape) say("   Shape:" + std::to_string(static_cast<int>(d)));
        say("   Data Type:" + std::to_string(static_cast<int>(constraint.dataType)));
        // An input without exactly four dimensions is still named, but no array is built for it.
        if (constraint.shape.size() != 4) continue;
        std::string dims;
        for (int i = 0; i < 4; ++i) {
            _shape[i] = static_cast<int>(constraint.shape[i]);
            dims += (i ? " " : "") + std::to_string(_shape[i]);
        }
        say(dims);
        qv::coreml::Error error;
        // For example, shape 1 3 256 256 gives an array of 196608 floats.
        auto array = qv::coreml::MultiArray::create({_shape[0], _shape[1], _shape[2], _shape[3]},
                                                    qv::coreml::MultiArrayDataType::Float32, &error);
        if (!array) {
            say("Ошибка загрузки модели: " + error.localizedDescription);
            return false;
        }
        setInputArray(std::move(array));
    }
    say("Выходные параметры модели:");
    // As with the inputs, the last MultiArray output gives the name that runModel reads.
    for (const auto& [name, feature] : description.outputDescriptionsByName) {
        if (feature.type != FeatureType::MultiArray) continue;
        say(" - Output name:" + name);
        setOutputName(name);
        say("   Data Type:" + std::to_string(static_cast<int>(feature.multiArrayConstraint.dataType)));
    }
    return true;
}

bool CoreMLWrapper::runModel(const float* input, unsigned long size, float** output, unsigned long* outputSize) {
    if (!_model) {
        say("Модель не загружена!");
        return false;
    }
    // Only a four-dimensional input has an array to fill, and a run never
    // writes past it.
    if (!_inputArray) {
        say("Ошибка создания входных данных: the model input is not a four-dimensional multi-array");
        return false;
    }
    // Fewer floats than the array holds are accepted; the rest of the array keeps whatever values
    // it had before.
    if (size > _inputArray->count()) {
        say("Ошибка создания входных данных: " + std::to_string(size) + " values do not fit the model input of " +
            std::to_string(_inputArray->count()));
        return false;
    }
    qv::coreml::copyFloats(_inputArray->dataPointer(), input, size);

    qv::coreml::Error error;
    // The input array is bound under the recorded input name; a different name on the model side
    // makes this step or the prediction fail.
    auto features = qv::coreml::FeatureProvider::create({{_inputName, _inputArray}}, &error);
    if (!features) {
        say("Ошибка создания входных данных: " + error.localizedDescription);
        return false;
    }
    auto prediction = _model->predictionFromFeatures(*features, &error);
    if (!prediction) {
        say("Ошибка выполнения модели: " + error.localizedDescription);
        return false;
    }
    const auto result = prediction->multiArrayValue(_outputName);
    if (!result) {
        say("Ошибка выполнения модели: the model has no multi-array output");
        return false;
    }
    // The caller's buffer is reused only when its recorded size equals the output count. Otherwise
    // it is freed with delete[], so it must come from new[] or be null. For example, the first
    // call with null and 0 and a count of 65536 allocates 65536 floats, and later calls with the
    // same count write into that same buffer.
    const unsigned long count = result->count();
    if (count != *outputSize) {
        delete[] *output;
        *output = nullptr;
    }
    *outputSize = count;
    // A null buffer is allocated even when the sizes already match.
    if (*output == nullptr) *output = new float[count];
    qv::coreml::copyFloats(*output, result->dataPointer(), count);
    return true;
}

// ---- CoreMLModel -----------------------------------------------------------

bool CoreMLModel::loadModelFromBytes(const char* bytes, unsigned long size) {
    // The previous wrapper is destroyed only at the move below, after the new one has loaded.
    auto candidate = std::make_unique<CoreMLWrapper>();
    if (!candidate->loadModelFromBytes(bytes, size)) return false;
    wrapper = std::move(candidate);
    return true;
}

bool CoreMLModel::loadModel(const char* path) {
    auto candidate = std::make_unique<CoreMLWrapper>();
    // A null path becomes an empty one, which the wrapper then fails to load.
    if (!candidate->loadModel(path ? path : "")) return false;
    wrapper = std::move(candidate);
    return true;
}

void CoreMLModel::printModelInfo() {
    if (wrapper) wrapper->printModelInfo();
}

void CoreMLModel::getShape(int*& dimensions, int& count) {
    if (!wrapper) return;
    // The pointer is into the wrapper's own array, so a later successful load or a release leaves
    // it dangling.
    dimensions = wrapper->shape();
    count = 4;
}

bool CoreMLModel::runModel(const float* input, unsigned long size, float*& output, unsigned long& outputSize) {
    if (!wrapper) return false;
    // The output buffer and its size stay with the caller and are reused across calls.
    return wrapper->runModel(input, size, &output, &outputSize);
}

// After this, runModel and printModelInfo do nothing, and getShape leaves its arguments untouched.
void CoreMLModel::release() { wrapper.reset(); }
