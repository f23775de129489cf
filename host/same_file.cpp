/*
 * Files are compared by the device and inode that stat reports, and stat follows links. entryIdOf
 * pairs a name with the identity of the folder holding it. placeIdOf climbs from a path to the
 * first level whose folder exists, which lets callers compare where a write would land even before
 * anything is there.
 */
#include "same_file.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace qvhost {

std::optional<FileId> fileIdOf(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

std::optional<EntryId> entryIdOf(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto folder = fileIdOf(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!folder) return std::nullopt;
    return EntryId{*folder, name.string()};
}

std::optional<EntryId> placeIdOf(const fs::path& path) {
    for (fs::path at = path;;) {
        if (at.filename() == "..") return std::nullopt;
        if (const auto entry = entryIdOf(at)) return entry;
        // "x/" and "x/." name x itself; below a missing folder, the folder
        // is what a write makes first.
        const fs::path up = at.parent_path();
        // For example, take "a/b/c" where "a" is missing. The path "a/b/c" fails because "a/b" is
        // missing, and so does "a/b". The walk then gives ("."'s id, "a"). The walk stops at "."
        // or at a root, because neither has a level above it.
        if (!at.has_relative_path() || (up.empty() && at == ".")) return std::nullopt;
        at = up.empty() ? fs::path(".") : up;
    }
}

}  // namespace qvhost
