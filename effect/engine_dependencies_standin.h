// TEMPORARY stand-ins for what the engine needs before the real pieces land:
// the model holder (AIObject.h) and the update check (CheckVersion.cpp).
// Delete this file once both exist; PluginVideoEngine switches by itself.
//
// The stand-in loader has no inference library behind it: every prediction
// fails with a readable error, so frames pass through unchanged.
#include <mutex>
#include <string>

#if !defined(QV_ENGINE_STANDIN_DEFINITIONS)
#ifndef QV_ENGINE_STANDIN_DECLARATIONS
#define QV_ENGINE_STANDIN_DECLARATIONS
class synapsorLoader {
public:
    const float* predictByTilesFloat(const float*, unsigned, unsigned, unsigned, int, int, int,
                                     bool (*)(void*, float), void*) {
        return nullptr;
    }
    std::string getErrorText(int) { return "inference library not linked into this build"; }
};

class AIObject {
public:
    std::mutex mutex;
    synapsorLoader* loader = &standinLoader;

private:
    synapsorLoader standinLoader;
};
#endif
#else
// Definitions of the engine's operations that live with the missing pieces.
#if !__has_include("AIObject.h")
bool PluginVideoEngine::InitModel() { return false; }
#endif
#if !QV_HAVE_CHECKVERSION
void PluginVideoEngine::UpdateMessage() {}
std::string PluginVideoEngine::CheckVersion(bool) { return "0"; }
#endif
#endif
