/*
 * Asks for a folder through whichever chooser was installed last, or on the console when none is.
 * The installed chooser sits behind a mutex; chooseFolder copies it out under the lock and calls
 * the copy after releasing it, so a chooser may itself call setChooser without deadlock.
 */
#include "folder_panel.h"

#include <iostream>
#include <mutex>

namespace qv::panel {
namespace {

std::mutex& chooserMutex() {
    static std::mutex m;
    return m;
}

Chooser& installed() {
    static Chooser chooser;
    return chooser;
}

std::optional<std::filesystem::path> askOnConsole(const FolderRequest& request) {
    std::cout << request.title << "\n";
    if (!request.startFolder.empty()) std::cout << "(" << request.startFolder.string() << ")\n";
    std::cout << request.prompt << ": " << std::flush;
    std::string line;
    // End of input or an empty line counts as cancelling.
    if (!std::getline(std::cin, line) || line.empty()) return std::nullopt;
    return std::filesystem::path(line);
}

}  // namespace

std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) {
    Chooser chooser;
    {
        std::lock_guard<std::mutex> lock(chooserMutex());
        chooser = installed();
    }
    return chooser ? chooser(request) : askOnConsole(request);
}

void setChooser(Chooser chooser) {
    std::lock_guard<std::mutex> lock(chooserMutex());
    installed() = std::move(chooser);
}

}  // namespace qv::panel
