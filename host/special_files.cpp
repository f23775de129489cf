/*
 * Reports what lstat finds at a path without following links. A failed lstat, a regular file or a
 * link gives an empty answer, so callers may replace it.
 */
#include "special_files.h"

#include <sys/stat.h>

namespace qvhost {

std::string specialFileKind(const std::filesystem::path& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISCHR(st.st_mode)) return kCharacterDevice;
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "no regular file";
}

}  // namespace qvhost
