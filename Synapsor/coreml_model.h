#pragma once
// The CoreML runner: hands a model given as bytes to CoreML and runs it on
// float arrays. CoreMLModel is the library's contract; CoreMLWrapper is the
// glue that talks to CoreML (here the platform stand-in, qv::coreml).
// Diagnostics go to standard output, one line each.
#include <memory>
#include <string>

#include "coreml.h"

class CoreMLWrapper {
public:
    // Writes the bytes to "model.mlmodel" in the temporary folder, compiles
    // and loads it, then describes it (printModelInfo).
    bool loadModelFromBytes(const char* bytes, unsigned long size);
    // Loads an already compiled model; does not describe it.
    bool loadModel(const std::string& path);
    // Prints the inputs and outputs and rebuilds the input array.
    bool printModelInfo();
    // Copies size floats into the input array, predicts, and copies the whole
    // output into *output, reallocating it when its count differs from
    // *outputSize. Throws std::bad_alloc when that allocation fails.
    bool runModel(const float* input, unsigned long size, float** output, unsigned long* outputSize);

    const std::shared_ptr<qv::coreml::Model>& model() const { return _model; }
    void setModel(std::shared_ptr<qv::coreml::Model> model) { _model = std::move(model); }
    const std::string& inputName() const { return _inputName; }
    void setInputName(std::string name) { _inputName = std::move(name); }
    const std::string& outputName() const { return _outputName; }
    void setOutputName(std::string name) { _outputName = std::move(name); }
    const std::shared_ptr<qv::coreml::MultiArray>& inputArray() const { return _inputArray; }
    void setInputArray(std::shared_ptr<qv::coreml::MultiArray> array) { _inputArray = std::move(array); }
    int* shape() { return _shape; }

private:
    std::shared_ptr<qv::coreml::Model> _model;
    std::string _inputName;
    std::string _outputName;
    std::shared_ptr<qv::coreml::MultiArray> _inputArray;
    int _shape[4] = {0, 0, 0, 0};
};

class CoreMLModel {
public:
    CoreMLModel() = default;
    ~CoreMLModel() { release(); }
    CoreMLModel(const CoreMLModel&) = delete;
    CoreMLModel& operator=(const CoreMLModel&) = delete;

    // A failed load keeps the model loaded before, if any.
    bool loadModelFromBytes(const char* bytes, unsigned long size);
    bool loadModel(const char* path);
    void printModelInfo();
    // The input's four declared dimensions (valid while the model is held)
    // and count 4; without a model both arguments stay as they were.
    void getShape(int*& dimensions, int& count);
    bool runModel(const float* input, unsigned long size, float*& output, unsigned long& outputSize);
    void release();

private:
    std::unique_ptr<CoreMLWrapper> wrapper;
};
