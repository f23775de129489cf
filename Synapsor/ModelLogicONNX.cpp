/*
 * Runs a model through the CoreML runner behind the ModelLogic interface and turns its output into
 * float images or byte buffers. A load stores the caller's bytes and layouts, then the
 * five-argument initModel hands the bytes to the runner and sets loaded and failureCount. Every
 * run goes through runModel(const ImageData*, int). There, placePatch may stage a small patch into
 * a buffer of the model's declared size, and the runner fills coreMLOutput. Then getModelOutput
 * copies one channel, sized by the model's input shape, into an image. Errors are appended to the
 * shared modelLogicErrorMessage and counted in failureCount, which getErrorText resets.
 */
#include "ModelLogicONNX.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <new>

#include "utils_image_cropping.h"

// Shared by every back end and handed out whole by getErrorText; only collectErrorMessage adds to
// it.
std::string modelLogicErrorMessage;

void collectErrorMessage(std::string message) {
    if (!message.empty() && message.back() == '\n') message.push_back('\n');
    modelLogicErrorMessage += message;
}

// Values are read as count / channels pixels of interleaved channels, e.g. count 6 and channels 3
// give two pixels; a pixel {0.1, 0.7, 0.7} gets index 1 because only a strictly larger value
// replaces the best.
void imageCalculateArgMax(const float* values, unsigned char* out, unsigned int count, int channels) {
    if (out == nullptr || channels == 0) return;
    const unsigned int pixels = count / static_cast<unsigned int>(channels);
    for (unsigned int i = 0; i < pixels; ++i) {
        const float* v = values + static_cast<std::size_t>(i) * static_cast<unsigned int>(channels);
        float best = v[0];
        int index = 0;
        for (int k = 0; k < channels; ++k) {
            if (v[k] > best) {
                best = v[k];
                index = k;
            }
        }
        out[i] = static_cast<unsigned char>(index);
    }
}

namespace {

DimLayout knownLayout(DimLayout layout) {
    // Only the two named layouts exist; anything else is read as the default.
    return layout == DimLayoutNCHW ? DimLayoutNCHW : DimLayoutNHWC;
}

}  // namespace

ModelLogicONNX::ModelLogicONNX() = default;
ModelLogicONNX::ModelLogicONNX(int, std::string) {}

ModelLogicONNX::~ModelLogicONNX() {
    std::cout << "Dealloc ModelLogicONNX" << std::endl;
    // The runner's model is released before coreMLOutput is freed, then the two images this back
    // end owns are disposed.
    coreMLModel.release();
    delete[] coreMLOutput;
    coreMLOutput = nullptr;
    outputImage.dispose();
    placedInput.dispose();
}

bool ModelLogicONNX::initModel(const char* bytes, unsigned int size, std::string firstText, std::string secondText) {
    // The plain load keeps the default NHWC layout for both input and output.
    return initModelEx(bytes, size, std::move(firstText), std::move(secondText), DimLayoutNHWC, DimLayoutNHWC);
}

bool ModelLogicONNX::initModelEx(const char* bytes, unsigned int size, std::string firstText, std::string secondText,
                                 DimLayout input, DimLayout output) {
    firstLoadText = firstText;
    secondLoadText = secondText;
    // The bytes are kept by pointer only, so initModelNextDevice can reload only while the caller
    // keeps that buffer alive.
    modelBytes = bytes;
    modelSize = size;
    inputLayout = knownLayout(input);
    outputLayout = knownLayout(output);
    return initModel(bytes, size, firstText, secondText, true);
}

bool ModelLogicONNX::initModelNextDevice() {
    return initModel(modelBytes, modelSize, firstLoadText, secondLoadText, false);
}

bool ModelLogicONNX::initModel(const char* bytes, unsigned int size, std::string, std::string, bool) {
    // Each load starts the count over, so failures of an earlier model are not reported after a
    // new load; exceptions from the runner become collected messages and a false result instead of
    // escaping.
    failureCount = 0;
    try {
        if (!coreMLModel.loadModelFromBytes(bytes, size)) {
            ++failureCount;
            loaded = false;
            collectErrorMessage("Error load model from bytes!");
            return false;
        }
    } catch (const std::exception& e) {
        ++failureCount;
        loaded = false;
        collectErrorMessage(e.what());
        return false;
    }
    coreMLModel.printModelInfo();
    loaded = true;
    return true;
}

// Example: for a model of shape [1, 256, 256, 3] and a 200 x 180 x 3 patch, placedInput becomes
// 256 x 256 x 3, count becomes 196608 and data points at it. A 256 x 256 patch, one with other
// channels, one larger than the model or any NCHW input leaves data and count as they came in.
bool ModelLogicONNX::placePatch(const ImageData& input, const float*& data, std::uint64_t& count) {
    data = input.data;
    int* shape = nullptr;
    int dims = 0;
    coreMLModel.getShape(shape, dims);
    if (shape == nullptr || dims != 4 || inputLayout != DimLayoutNHWC) return true;
    const int modelH = shape[1], modelW = shape[2], modelC = shape[3];
    const int w = input.width, h = input.height, c = input.channels;
    if (shape[0] != 1 || c != modelC || w < 1 || h < 1 || w > modelW || h > modelH) return true;
    if (w == modelW && h == modelH) return true;

    if (!placedInput.realloc(modelW, modelH, modelC)) {
        collectErrorMessage("Error: Not enough memory!");
        return false;
    }
    // The patch at the top left, its last column and row repeated to the right and below.
    const image_float patch(const_cast<float*>(input.data), w, h, c);  // only read
    Image::CutPatchWithPadding(patch, placedInput, 0, 0);
    count = static_cast<std::uint64_t>(modelW) * modelH * modelC;
    data = placedInput.data;
    return true;
}

// Only the first descriptor is checked and run, so the extra inputs of the two- and three-input
// paths never reach the model. n starts as the patch's element count and placePatch may raise it
// to the staged size; a failed staging already has its message, so only the count rises here.
bool ModelLogicONNX::runModel(const ImageData* inputs, int count) {
    if (inputs == nullptr || count < 1 || inputs[0].data == nullptr || inputs[0].width < 0 ||
        inputs[0].height < 0 || inputs[0].channels < 0) {
        ++failureCount;
        collectErrorMessage("Error runModel with CoreML provider!");
        return false;
    }
    const ImageData& input = inputs[0];
    std::uint64_t n = static_cast<std::uint64_t>(input.width) * static_cast<std::uint64_t>(input.height) *
                      static_cast<std::uint64_t>(input.channels);
    const float* data = nullptr;
    if (!placePatch(input, data, n)) {
        ++failureCount;
        return false;
    }
    // The stored output count goes in and the runner's value is written back whether or not the
    // run succeeds.
    unsigned long outputCount = coreMLOutputCount;
    const bool ok = coreMLModel.runModel(data, n, coreMLOutput, outputCount);
    coreMLOutputCount = outputCount;
    if (!ok) {
        ++failureCount;
        collectErrorMessage("Error runModel with CoreML provider!");
        return false;
    }
    return true;
}

// Width and height come from the model's input shape, not the output: NHWC [1, 256, 512, 3] and
// NCHW [1, 3, 256, 512] both give a 512 x 256 image of 131072 values. Too few output values is a
// counted failure that disposes the image, while a shape that is not four-dimensional or an empty
// output returns 0 with no message or count.
template <typename T>
int ModelLogicONNX::getModelOutput(image_template<T>& image, int) {
    int* shape = nullptr;
    int dims = 0;
    coreMLModel.getShape(shape, dims);
    if (shape == nullptr || dims != 4 || coreMLOutput == nullptr) return 0;
    // The output is one value per input pixel in row order; the row length is
    // the input's width, which [N, H, W, C] and [N, C, H, W] keep in different
    // places.
    const int width = outputLayout == DimLayoutNCHW ? shape[3] : shape[2];
    const int height = outputLayout == DimLayoutNCHW ? shape[2] : shape[1];
    const std::uint64_t values = static_cast<std::uint64_t>(std::max(width, 0)) * std::max(height, 0);
    if (values > coreMLOutputCount) {
        ++failureCount;
        collectErrorMessage("Error: model output is smaller than its input!");
        image.dispose();
        return 0;
    }
    if (!image.realloc(width, height, 1)) {
        collectErrorMessage("Error: Not enough memory!");
        ++failureCount;
        return 0;
    }
    qv::coreml::copyFloats(image.data, coreMLOutput, values);
    return static_cast<int>(values);
}

// Needed because the template is defined only in this file, while the header's inline override
// calls the float version.
template int ModelLogicONNX::getModelOutput<float>(image_template<float>&, int);

image_template<float> ModelLogicONNX::runModel(const float* data, unsigned int width, unsigned int height,
                                               unsigned int channels) {
    std::cout << "runModel " << width << " " << height << " " << channels << std::endl;
    const ImageData input{data, static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)};
    // A failed run gives an empty image; otherwise the result describes outputImage, which the
    // next run overwrites.
    if (!runModel(&input, 1)) return image_template<float>();
    std::cout << "getModelOutput OutputSize: " << coreMLOutputCount << " ptr: " << coreMLOutput << std::endl;
    getModelOutput<float>(outputImage, 0);
    std::cout << "getModelOutput " << outputImage.width << " " << outputImage.height << " "
              << outputImage.numChannels << std::endl;
    return outputImage;
}

const float* ModelLogicONNX::runModel2Inputs(const float* first, const float* second, unsigned int width,
                                             unsigned int height, unsigned int channels, int* channelCount) {
    const ImageData inputs[2] = {
        {first, static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)},
        {second, static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)},
    };
    // A run failure or zero copied values gives null and leaves channelCount untouched, which the
    // context reads as failure.
    if (!runModel(inputs, 2) || getModelOutput<float>(outputImage, 0) == 0) return nullptr;
    if (channelCount) *channelCount = outputImage.numChannels;
    return outputImage.data;
}

const float* ModelLogicONNX::runModel3Inputs(image_template<float> first, image_template<float> second,
                                             image_template<float> third, int* channelCount) {
    const ImageData inputs[3] = {
        {first.data, first.width, first.height, first.numChannels},
        {second.data, second.width, second.height, second.numChannels},
        {third.data, third.width, third.height, third.numChannels},
    };
    if (!runModel(inputs, 3) || getModelOutput<float>(outputImage, 0) == 0) return nullptr;
    if (channelCount) *channelCount = outputImage.numChannels;
    return outputImage.data;
}

unsigned char* ModelLogicONNX::runModel(const float* data, unsigned int width, unsigned int height,
                                        unsigned int channels, int* channelCount, bool argmax, float scale) {
    const ImageData input{data, static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels)};
    if (!runModel(&input, 1)) return nullptr;
    image_template<float> values;
    // count is the number of copied values, width times height with one channel, and bounds the
    // conversion loop below.
    const int count = getModelOutput<float>(values, 0);
    if (values.byteSize() == 0) {
        values.dispose();
        return nullptr;
    }
    // The output has one channel: a count below 1 still needs a byte per value.
    const int given = channelCount ? *channelCount : 0;
    const std::size_t pixels = static_cast<std::size_t>(values.width) * values.height;
    unsigned char* out = nullptr;
    if (argmax) {
        // Zero-filled with one byte per pixel; the argmax reads count / given pixels, so given 1
        // yields index 0 for every pixel.
        out = new (std::nothrow) unsigned char[pixels]();
        if (out) imageCalculateArgMax(values.data, out, static_cast<unsigned int>(count), given);
    } else {
        // Sized pixels times the channel count, at least one byte per pixel, and handed to the
        // caller for delete[]. With scale 300, 0.5 gives 150, 1.2 gives 360 clamped to 255 and
        // -0.1 gives 0.
        out = new (std::nothrow) unsigned char[pixels * static_cast<std::size_t>(std::max(given, 1))];
        if (out) {
            for (int i = 0; i < count; ++i) {
                // Truncated toward zero and clamped; NaN gives 0.
                const float v = values.data[i] * scale;
                out[i] = v >= 255.0f ? 255 : v > 0.0f ? static_cast<unsigned char>(v) : 0;
            }
        }
    }
    values.dispose();
    return out;
}

std::string ModelLogicONNX::getNNEngineInformation(const char*, int* value) {
    // value is set to 1 when given; section is ignored.
    if (value) *value = 1;
    return "ONNX";
}

std::string ModelLogicONNX::getErrorText() {
    // Reading the text resets the failure count, but the shared message is returned without being
    // cleared, so later reads repeat it.
    failureCount = 0;
    return modelLogicErrorMessage;
}
