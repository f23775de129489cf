#pragma once
// Stand-in for the standard user defaults of the running application: a
// per-user property list (qv::paths::userDefaultsFile()). There is no cache,
// so values written by other processes are always seen; every change is a
// locked read-modify-write with an atomic replace.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::userdefaults {

bool contains(const std::string& key);
// Reads the key as text and removes it in one locked step. Nothing when the
// key was absent; an entry without a text form is removed and gives "".
std::optional<std::string> takeString(const std::string& key);
std::optional<std::vector<std::uint8_t>> dataForKey(const std::string& key);
bool setData(const std::string& key, const std::vector<std::uint8_t>& value);

}  // namespace qv::userdefaults
