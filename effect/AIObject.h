#pragma once
// The model holder: owns the inference loader, the state of the embedded
// model and the library's build text. The loader binds the inference
// library's flat functions by address, holds the context and serialises every
// prediction and release call with its own mutex.
//
// Lock order: the holder's mutex, then the loader's.
#include <mutex>
#include <string>

#include "Synapsor.h"

// Engine type from the "synapsorFlags" setting: the first character of the
// value with "0" appended, minus '0' ("" gives 0, "12" gives 1, "2x" gives 2).
int synapsorEngineType(const std::string& flags);

class synapsorLoader {
public:
    // The library's entries, in the table's order.
    struct EntryTable {
        decltype(&::createContext) createContext = nullptr;
        decltype(&::deleteContext) deleteContext = nullptr;
        decltype(&::getNNEngineInformation) getNNEngineInformation = nullptr;
        decltype(&::getModelInformation) getModelInformation = nullptr;
        decltype(&::initializeSynapsor) initializeSynapsor = nullptr;
        decltype(&::loadModel) loadModel = nullptr;
        decltype(&::loadModelEx) loadModelEx = nullptr;
        decltype(&::predictByTiles) predictByTiles = nullptr;
        decltype(&::predictByTilesFloat) predictByTilesFloat = nullptr;
        decltype(&::predictByTilesImageFloat) predictByTilesImageFloat = nullptr;
        decltype(&::predictFloat) predictFloat = nullptr;
        decltype(&::predict2InputsFloat) predict2InputsFloat = nullptr;
        decltype(&::predict3InputsFloat) predict3InputsFloat = nullptr;
        decltype(&::deallocateModel) deallocateModel = nullptr;
        decltype(&::deallocateImage) deallocateImage = nullptr;
        decltype(&::getErrorText) getErrorText = nullptr;
        decltype(&::getDeviceNameByIndex) getDeviceNameByIndex = nullptr;

        bool complete() const;
    };

    // The entries of the library linked into this bundle.
    static const EntryTable& linkedLibrary();

    synapsorLoader(int engineType, const char* modelName, std::string productText);
    ~synapsorLoader();
    synapsorLoader(const synapsorLoader&) = delete;
    synapsorLoader& operator=(const synapsorLoader&) = delete;

    // Binds the entries and creates the context once. With anyContext true it
    // succeeds as soon as a context exists.
    bool initialize(bool anyContext);
    // The library's pending error text, at most min(maximum, 2048) - 1
    // characters. Takes no lock.
    std::string getErrorText(int maximum);
    const float* predictByTilesFloat(const float* data, unsigned int width, unsigned int height,
                                     unsigned int channels, int tile, int step, int scale,
                                     SynapsorProgressFunc progress, void* user);
    void deallocateImage();
    void deallocateModel();

    EntryTable entries;
    void* context = nullptr;
    std::mutex mutex;
    int engineType = 0;
    std::string modelName;
    std::string productText;
    // Where initialize binds from: the linked library, or a test's table.
    const EntryTable* library = &linkedLibrary();
};

class AIObject {
public:
    AIObject();
    virtual ~AIObject();
    AIObject(const AIObject&) = delete;
    AIObject& operator=(const AIObject&) = delete;

    // Releases the library's output image and model, then the loader.
    void Deallocate();

    std::mutex mutex;
    synapsorLoader* loader = nullptr;
    std::string modelName = "segmentationVelmora";
    unsigned int modelSize = 0;
    std::string firstText;
    std::string secondText;
    std::string thirdText;
    char libraryBuildInfo[1024] = {};
    // Non-null while a model is loaded: the embedded model's stored bytes.
    const unsigned char* modelData = nullptr;
    // The scrambled model InitModel loads: the bundle's embedded data, or a
    // test's copy of the same size.
    const unsigned char* storedModel;
};
