#pragma once
// Whether two names reach one file, whatever links or second paths to a
// folder (a bind mount, a linked folder) lead there: told by device and
// inode, never by comparing the names' text.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qvhost {

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
};

// The file path leads to, through links; none when nothing is there.
std::optional<FileId> fileIdOf(const std::filesystem::path& path);

// The folder entry path names: the folder it is in, found through links,
// and its own name. None when that folder is missing, or for a name that
// is no entry of its own ("x/", "x/.", "x/..").
struct EntryId {
    FileId folder;
    std::string name;
    bool operator==(const EntryId&) const = default;
};
std::optional<EntryId> entryIdOf(const std::filesystem::path& path);

// The entry writing path takes first: its own, or where its folder is
// missing, that of the first missing level above it. None for a path
// through "..".
std::optional<EntryId> placeIdOf(const std::filesystem::path& path);

}  // namespace qvhost
