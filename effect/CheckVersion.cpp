// The engine's two update-check operations; the check itself is in update_check.cpp.
#include <cstring>
#include <ctime>

#include "PluginVideoEngine.h"
#include "update_check.h"

void PluginVideoEngine::UpdateMessage() {
    qv::update::updateMessage(productSection, static_cast<std::int64_t>(std::time(nullptr)));
}

std::string PluginVideoEngine::CheckVersion(bool show) {
    const std::string build(aiObject.libraryBuildInfo, strnlen(aiObject.libraryBuildInfo, sizeof aiObject.libraryBuildInfo));
    return qv::update::checkVersion(productSection, InstallationId(), build, show, [this] { UpdateMessage(); });
}
