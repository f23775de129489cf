#pragma once
// What the settings file holds, reused while the file stays the same: a start
// reads dozens of settings, and a file of megabytes is parsed once, not once
// a setting. Writes never use it: each reads the file under its lock.
#include <filesystem>
#include <optional>
#include <string>

namespace qv::settings {

// The text form of key's value in file (see qv::plist::Dictionary::getText);
// nothing when the file holds no dictionary or no such key. The file is
// parsed again whenever its device, inode, size, modification or change
// time differ from those of the last parse; only a parsed dictionary, or a
// file read whole that holds none, is reused.
std::optional<std::string> textInFile(const std::filesystem::path& file, const std::string& key);

}  // namespace qv::settings
