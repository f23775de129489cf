/*
 * Binds the inference library's flat functions into a table, creates one inference context per
 * loader and loads the embedded model into that context. AIObject builds its loader at
 * construction from the synapsorFlags setting. Under the holder's mutex,
 * PluginVideoEngine::InitModel initializes the loader, runs the library's set-up, restores the
 * stored model bytes, hands them to loadModelEx and, on success, starts a detached update check.
 * The loader's prediction and release wrappers each take the loader's own mutex, after the
 * holder's. Deallocate releases the image and then the model before deleting the loader, and the
 * loader's destructor deletes the context.
 */
#include "AIObject.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "PluginVideoEngine.h"
#include "embedded_model.h"
#include "mac_utils.h"
#include "utils_registry_mac.h"

namespace {

// Upper bound for every error-text buffer: getErrorText clamps any requested size to it and sizes
// its stack buffer by it.
constexpr int kErrorTextLimit = 2048;

// The default "0" makes a missing setting give engine type 0.
int engineTypeSetting() {
    return synapsorEngineType(getFromReg(kProductSection, "synapsorFlags", "0", false, false));
}

}  // namespace

// Appending "0" keeps index 0 valid for an empty string. There is no digit check, so a non-digit
// first character gives its code minus '0'; for example, "a" gives 49.
int synapsorEngineType(const std::string& flags) { return (flags + "0")[0] - '0'; }

// ---- synapsorLoader --------------------------------------------------------

bool synapsorLoader::EntryTable::complete() const {
    // True only when all 17 entries are bound. initialize(false) returns this, so a partly bound
    // table counts as failure.
    return createContext && deleteContext && getNNEngineInformation && getModelInformation && initializeSynapsor &&
           loadModel && loadModelEx && predictByTiles && predictByTilesFloat && predictByTilesImageFloat &&
           predictFloat && predict2InputsFloat && predict3InputsFloat && deallocateModel && deallocateImage &&
           getErrorText && getDeviceNameByIndex;
}

const synapsorLoader::EntryTable& synapsorLoader::linkedLibrary() {
    // A function-local static is built once, with initialization that is thread-safe under C++11
    // rules. It is shared by every loader whose library pointer keeps its default.
    static const EntryTable table{
        &::createContext,      &::deleteContext,       &::getNNEngineInformation,   &::getModelInformation,
        &::initializeSynapsor, &::loadModel,           &::loadModelEx,              &::predictByTiles,
        &::predictByTilesFloat, &::predictByTilesImageFloat, &::predictFloat,       &::predict2InputsFloat,
        &::predict3InputsFloat, &::deallocateModel,    &::deallocateImage,          &::getErrorText,
        &::getDeviceNameByIndex,
    };
    return table;
}

// A null model name becomes an empty string instead of being handed to the std::string
// constructor.
synapsorLoader::synapsorLoader(int engineType_, const char* modelName_, std::string productText_)
    : engineType(engineType_), modelName(modelName_ ? modelName_ : ""), productText(std::move(productText_)) {}

synapsorLoader::~synapsorLoader() {
    // Without a context there is nothing to delete. If initialize never ran, entries is still all
    // null and nothing is freed.
    if (entries.deleteContext && context) {
        entries.deleteContext(context);
        context = nullptr;
    }
}

bool synapsorLoader::initialize(bool anyContext) {
    // The table is copied on every call, so a table swapped into library before initialize changes
    // every entry used afterwards.
    entries = *library;
    // The context is created only once; a repeated initialize keeps the existing one.
    if (!context) {
        char name[256] = {};
        // The buffer is zeroed and the copy limit is 255, so the last byte stays 0. A longer name
        // is cut to 255 characters and still terminated.
        std::strncpy(name, modelName.c_str(), sizeof name - 1);
        context = entries.createContext ? entries.createContext(engineType, name) : nullptr;
    }
    // The failure box carries the library's pending error text, which is "" when that entry is
    // unbound.
    if (!context) {
        showBoxerMessage("Synapsor",
                         "Synapsor libs initialization error: Context creation failed:\n" +
                             getErrorText(kErrorTextLimit) + "\nCode:" + "615" + "\n<" + modelName + ">",
                         "Quorvane Synapsor error");
        return false;
    }
    // With anyContext true, a table with only createContext bound is enough. With false, every
    // entry that complete() checks must also be bound.
    if (anyContext) return true;
    return entries.complete();
}

std::string synapsorLoader::getErrorText(int maximum) {
    // A bound below 1 leaves no room for even the terminator.
    if (!entries.getErrorText || maximum < 1) return "";
    // For example, maximum 1024 gives bound 1024, and maximum 5000 gives 2048, the buffer's size.
    const int bound = std::min(maximum, kErrorTextLimit);
    char buffer[kErrorTextLimit] = {};
    entries.getErrorText(context, buffer, bound);
    // Termination is forced at the last allowed byte even if the library filled the whole bound,
    // so the result holds at most bound - 1 characters.
    buffer[bound - 1] = 0;
    return buffer;
}

const float* synapsorLoader::predictByTilesFloat(const float* data, unsigned int width, unsigned int height,
                                                 unsigned int channels, int tile, int step, int scale,
                                                 SynapsorProgressFunc progress, void* user) {
    // Serialises inference on this context with the two release wrappers below.
    std::lock_guard<std::mutex> lock(mutex);
    // Without a context (its creation failed) there is nothing to run on.
    if (!entries.predictByTilesFloat || !context) return nullptr;
    // The pointer comes straight from the library. PluginVideoEngine::PredictByTilesFloat copies
    // its bytes out before returning.
    return entries.predictByTilesFloat(context, data, width, height, channels, tile, step, scale, progress, user);
}

void synapsorLoader::deallocateImage() {
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.deallocateImage && context) entries.deallocateImage(context);
}

void synapsorLoader::deallocateModel() {
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.deallocateModel && context) entries.deallocateModel(context);
}

// ---- AIObject --------------------------------------------------------------

AIObject::AIObject() : storedModel(segmentationVelmora_v140_final4_simpl_1152) {
    // modelName has its default value by the time the body runs. The loader copies the characters
    // into its own string, so the pointer need not outlive the call.
    loader = new synapsorLoader(engineTypeSetting(), modelName.c_str(), "Quorvane Vlm Premier");
}

AIObject::~AIObject() { Deallocate(); }

void AIObject::Deallocate() {
    // The holder's mutex is taken first, and each loader call then takes the loader's, matching
    // the declared lock order.
    std::lock_guard<std::mutex> lock(mutex);
    if (loader) {
        // The image is released before the model.
        try {
            loader->deallocateImage();
            loader->deallocateModel();
        } catch (...) {
            return;  // the loader stays
        }
    }
    delete loader;
    loader = nullptr;
    // A later InitModel finds modelData null and the loader null, so it reports the load failure.
    modelData = nullptr;
}

// ---- The engine's model start-up ---------------------------------------------

bool PluginVideoEngine::InitModel() {
    AIObject& ai = aiObject;
    std::lock_guard<std::mutex> lock(ai.mutex);
    // A non-null modelData marks a completed load, so repeated calls return at once.
    if (ai.modelData) return true;

    try {
        // With false, the full entry table is required, not just a context.
        if (!ai.loader || !ai.loader->initialize(false)) {
            ai.modelData = nullptr;
            showBoxerMessage(kProductSection, "Failed to load Synapsor library, wrong version:\n", "Error");
            return false;
        }
    } catch (...) {
        showBoxerMessage(kProductSection, "SynapsorLoad error: Exception in loading net.", "Error");
        ai.modelData = nullptr;
        return false;
    }

    synapsorLoader& loader = *ai.loader;
    bool loaded = false;
    try {
        // Receives libraryBuildInfo, the buffer that CheckVersion later reads up to its first zero
        // byte.
        loader.entries.initializeSynapsor(loader.context, kProductSection, engineTypeSetting(), ai.libraryBuildInfo);
        // Set before the load because the restore below reads from it. Each failure path
        // afterwards resets it to null.
        ai.modelData = ai.storedModel;
        ai.modelSize = static_cast<unsigned int>(qv::models::kEmbeddedModelSize);

        const std::function<std::vector<unsigned char>(const unsigned char*, int)> unscramble =
            [](const unsigned char* data, int length) {
                // A negative length gives an empty vector instead of a huge size_t count.
                std::vector<unsigned char> plain(static_cast<std::size_t>(std::max(length, 0)));
                // Each byte is mapped together with its position, so the result depends on byte
                // order as well as value.
                for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = qv::models::scrambleModelByte(data[i], i);
                return plain;
            };
        // The plain bytes live only for the load: the runner keeps its own copy.
        const std::vector<unsigned char> plain = unscramble(ai.modelData, static_cast<int>(ai.modelSize));
        // The size passed is ai.modelSize, which matches plain.size() as long as the embedded size
        // fits in an int.
        loaded = loader.entries.loadModelEx(loader.context, reinterpret_cast<const char*>(plain.data()), ai.modelSize,
                                            ai.secondText.c_str(), ai.thirdText.c_str(), 1, 1);
        if (!loaded) {
            // The error text is read twice: raw into this 1024-byte buffer for Print, and through
            // the loader's wrapper for the box.
            char errorText[1024] = {};
            loader.entries.getErrorText(loader.context, errorText, sizeof errorText);
            Print(errorText);
            showBoxerMessage(kProductSection, "Failed to parse model! Can't continue.\n" + loader.getErrorText(1024),
                             std::string(kProductSection) + " Error");
            ai.modelData = nullptr;
        }
    } catch (...) {
        showBoxerMessage(kProductSection, "Mascora error: Exception in loading net.", "Error");
        ai.modelData = nullptr;
        return false;
    }
    if (!loaded) return false;

    // The update check runs on its own and is never waited for.
    std::thread([this] { CheckVersion(false); }).detach();
    return true;
}
