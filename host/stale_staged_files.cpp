/*
 * Outputs are grouped by folder, and each folder is listed once. An entry is removed when its name
 * is a staged name of one of that folder's outputs and it passes the type, owner and age checks. A
 * folder that cannot be listed leaves its iterator at the end, so nothing there is removed.
 */
#include "stale_staged_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <map>
#include <set>
#include <string>

namespace qvhost {

namespace {

constexpr std::size_t kStagedSuffix = 10;  // letters and digits after ".NAME."

// The output name whose staged name this is, or empty.
std::string stagedFor(const std::string& entry, const std::set<std::string>& names) {
    // The shortest staged name has 13 bytes: a dot, a one-byte name, a dot and the 10-character
    // suffix. In ".a.png.Ab3dE9fGh1" the dot sits 11 bytes from the end, so the name is "a.png".
    if (entry.size() < 2 + kStagedSuffix + 1 || entry[0] != '.') return {};
    const std::size_t dot = entry.size() - kStagedSuffix - 1;
    if (entry[dot] != '.') return {};
    for (std::size_t i = dot + 1; i < entry.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return {};
    const std::string name = entry.substr(1, dot - 1);
    return names.count(name) ? name : std::string();
}

}  // namespace

std::size_t removeStaleStagedFiles(const std::vector<std::filesystem::path>& outputs, std::chrono::seconds minAge) {
    std::map<std::filesystem::path, std::set<std::string>> byFolder;
    for (const auto& output : outputs)
        byFolder[output.has_parent_path() ? output.parent_path() : std::filesystem::path(".")].insert(
            output.filename().string());
    // Anything changed after this moment is kept. With the default minute, a file written 30
    // seconds ago survives.
    const std::time_t latest = std::time(nullptr) - std::time_t(minAge.count());
    std::size_t removed = 0;
    for (const auto& [folder, names] : byFolder) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            if (stagedFor(entry.path().filename().string(), names).empty()) continue;
            struct stat st {};
            // lstat keeps a link with a staged name from being followed. Only regular files owned
            // by the effective user, and old enough, are unlinked.
            if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
                st.st_mtime > latest)
                continue;
            if (::unlink(entry.path().c_str()) == 0) ++removed;
        }
    }
    return removed;
}

}  // namespace qvhost
