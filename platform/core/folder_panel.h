#pragma once
// Stand-in for the open panel that lets the user pick a folder. Without a
// window system the question is asked on the console (standard input); the
// host stand-in and tests may install their own chooser instead.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::panel {

struct FolderRequest {
    std::string title;
    std::string prompt;
    std::filesystem::path startFolder;  // empty: no preference
};

// The chosen folder, or nothing when the user cancelled.
std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request);

using Chooser = std::function<std::optional<std::filesystem::path>(const FolderRequest&)>;
// Replaces the console question; an empty chooser restores it.
void setChooser(Chooser chooser);

}  // namespace qv::panel
