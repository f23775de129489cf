#include "user_defaults.h"

#include "file_lock.h"
#include "paths.h"
#include "property_list.h"
#include "system_log.h"

namespace qv::userdefaults {
namespace {

std::filesystem::path lockFileOf(const std::filesystem::path& file) {
    std::string name = ".";
    name.append(file.filename().string()).append(".lock");
    return file.parent_path() / name;
}

// Runs change on the current dictionary (empty when missing or not a
// property list) under the lock and writes the result when change returns
// true. Nothing is written without the lock, nor over a file that could not
// be read or that a limit refused.
template <typename Change>
bool modify(Change change) {
    const std::filesystem::path file = qv::paths::userDefaultsFile();
    if (file.empty()) {
        qv::systemLog("user defaults: write failed – there is no home folder");
        return false;
    }
    const FileLock lock(lockFileOf(file));
    if (!lock.held()) {
        qv::systemLog("user defaults: write failed – " + lock.failure());
        return false;
    }
    using ReadResult = qv::plist::Dictionary::ReadResult;
    ReadResult result = ReadResult::Missing;
    std::string error;
    std::optional<qv::plist::Dictionary> read = qv::plist::Dictionary::readFile(file, &result, &error);
    qv::plist::Dictionary dict;
    if (read) dict = std::move(*read);
    if (result == ReadResult::Unreadable) {
        qv::systemLog("user defaults: write failed – " + file.string() + " cannot be read: " + error);
        return false;
    }
    if (result == ReadResult::Refused) {
        qv::systemLog("user defaults: write failed – " + file.string() + " cannot be rewritten: " + error);
        return false;
    }
    if (!change(dict)) return true;
    if (!dict.writeFileAtomically(file, error)) {
        qv::systemLog("user defaults: write failed – " + error);
        return false;
    }
    return true;
}

// Nothing without a home folder: the file's name would be relative.
std::optional<qv::plist::Dictionary> current() {
    const std::filesystem::path file = qv::paths::userDefaultsFile();
    if (file.empty()) return std::nullopt;
    return qv::plist::Dictionary::readFile(file);
}

}  // namespace

bool contains(const std::string& key) {
    auto dict = current();
    return dict && dict->contains(key);
}

std::optional<std::vector<std::uint8_t>> dataForKey(const std::string& key) {
    auto dict = current();
    return dict ? dict->getData(key) : std::nullopt;
}

std::optional<std::string> takeString(const std::string& key) {
    if (!contains(key)) return std::nullopt;  // the common case writes nothing
    std::optional<std::string> taken;
    modify([&](qv::plist::Dictionary& dict) {
        if (!dict.contains(key)) return false;
        taken = dict.getText(key).value_or(std::string());
        dict.remove(key);
        return true;
    });
    return taken;
}

bool setData(const std::string& key, const std::vector<std::uint8_t>& value) {
    return modify([&](qv::plist::Dictionary& dict) {
        dict.setData(key, value);
        return true;
    });
}

}  // namespace qv::userdefaults
