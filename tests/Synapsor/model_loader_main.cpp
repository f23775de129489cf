// Loads a network from bytes through the CoreML runner in a process of its
// own (so that a test can run it as another user) and runs it once:
//   qv_model_loader NETWORK.onnx
// Prints "red" and exits 0 when the network that ran passes the first channel
// of an 8 x 8 image through, as the fixture "red_8x8.onnx" does.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "coreml_model.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CoreMLModel model;
    if (!model.loadModelFromBytes(bytes.data(), bytes.size())) {
        std::puts("not loaded");
        return 1;
    }
    std::vector<float> image(8 * 8 * 3);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(i % 3 == 0 ? i / 3 : 100);
    float* output = nullptr;
    unsigned long outputSize = 0;
    bool red = model.runModel(image.data(), image.size(), output, outputSize) && outputSize == 64;
    for (unsigned long i = 0; red && i < outputSize; ++i) red = output[i] == image[i * 3];
    delete[] output;
    std::puts(red ? "red" : "another network");
    return red ? 0 : 1;
}
