/*
 * Checks whether a folder can take frames by walking up to its nearest existing level, and makes a
 * folder level by level, one mkdir per path part, accepting levels that already exist.
 */
#include "output_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace qvhost {

std::error_code folderRefusal(const fs::path& folder) {
    fs::path at = folder.empty() ? fs::path(".") : folder;
    while (true) {
        struct stat st {};
        if (stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
            if (access(at.c_str(), W_OK | X_OK) != 0) return {errno, std::generic_category()};
            return {};
        }
        if (errno != ENOENT) return {errno, std::generic_category()};
        if (lstat(at.c_str(), &st) == 0) return std::make_error_code(std::errc::not_a_directory);  // a link to nothing
        const fs::path up = at.parent_path();
        if (up == at) return std::make_error_code(std::errc::no_such_file_or_directory);
        // A relative path such as "a/b" climbs to "a", then to ".", since parent_path gives an
        // empty path there; the root is its own parent, which ends the loop at 191.
        at = up.empty() ? fs::path(".") : up;
    }
}

void makeFolder(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    if (folder.empty() || fs::is_directory(folder, ec)) return;
    fs::path level;
    for (const fs::path& part : folder) {
        level /= part;
        // EEXIST also passes when a file holds the name; the check at 207 reports that case.
        if (mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return;
        }
    }
    if (!fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

}  // namespace qvhost
