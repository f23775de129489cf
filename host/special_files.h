#pragma once
// What the host writes (frames, the diagnostics log) replaces a file; what
// else may sit at a name is told by this.
#include <filesystem>
#include <string>

namespace qvhost {

inline constexpr char kCharacterDevice[] = "a device";

// "a folder", "a device" (a character device), "a block device", "a FIFO",
// "a socket" or "no regular file" for what is at path; empty when there is
// a regular file, a link or nothing. A link is not followed.
std::string specialFileKind(const std::filesystem::path& path);

}  // namespace qvhost
