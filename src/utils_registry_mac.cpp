#include "utils_registry_mac.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "exit_guard.h"
#include "file_lock.h"
#include "paths.h"
#include "property_list.h"
#include "safe_file.h"
#include "settings_read_cache.h"
#include "system_log.h"
#include "text_utf8.h"
#include "user_defaults.h"

namespace {

// Holds the login's session: a new file is for its user alone.
constexpr mode_t kNewSettingsFileMode = 0600;
// What a write cut off by a kill left beside the file is older than this;
// a write in progress elsewhere is never that slow.
constexpr std::chrono::seconds kStaleTemporaryAge{60};

std::filesystem::path settingsFolder() { return qv::paths::settingsFile().parent_path(); }

// The settings folder is used when it is a folder, never through a link; a
// missing one is made on the first write.
bool folderUsable(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) != 0 ? errno == ENOENT : S_ISDIR(st.st_mode);
}

// Every read-modify-write of the settings file runs under this lock, which
// also holds between processes: without it two overlapping writers could
// each replace the file with their own view and lose the other's update.
// When it does not hold between processes, nothing may be written.
class SettingsLock {
public:
    SettingsLock() {
        if (folderUsable(settingsFolder())) lock_.emplace(lockFile());
    }

    bool held() const { return lock_ && lock_->held(); }
    std::string failure() const {
        return lock_ ? lock_->failure() : settingsFolder().string() + " is not a folder";
    }

private:
    static std::filesystem::path lockFile() {
        const std::filesystem::path file = qv::paths::settingsFile();
        return file.parent_path() / (file.filename().string() + ".lock");
    }
    std::optional<qv::FileLock> lock_;
};

bool validText(const std::string& text) {
    // Property-list strings end at the first NUL, so a text holding one
    // would be stored as a different, shorter text.
    return text.find('\0') == std::string::npos && qv::utf8::isValid(text);
}

// Makes the settings folder when missing; false (logged) when it cannot be
// made or something else than a folder is there.
bool prepareFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        qv::systemLog("updatePlist: cannot create " + folder.string() + " – " +
                      std::make_error_code(std::errc::not_a_directory).message());
        return false;
    }
    std::error_code createError;
    std::filesystem::create_directories(folder, createError);
    if (createError) {
        qv::systemLog("updatePlist: cannot create " + folder.string() + " – " + createError.message());
        return false;
    }
    return true;
}

bool updatePlistLocked(const std::string& value, const std::string& key, const SettingsLock& lock) {
    const std::filesystem::path file = qv::paths::settingsFile();
    if (!prepareFolder(file.parent_path())) return false;
    if (!lock.held()) {
        qv::systemLog("updatePlist: write failed – " + lock.failure());
        return false;
    }
    // A write cut off by the process's end would leave its temporary behind.
    const qv::ExitGuard guard;
    if (!guard.admitted()) {
        qv::systemLog("updatePlist: write failed – the process is ending");
        return false;
    }

    // Only a file read whole that holds no dictionary is rebuilt: one that
    // cannot be read may well hold settings, so it is never replaced.
    using ReadResult = qv::plist::Dictionary::ReadResult;
    ReadResult result = ReadResult::Missing;
    std::string error;
    auto existing = qv::plist::Dictionary::readFile(file, &result, &error);
    qv::plist::Dictionary dict;
    switch (result) {
    case ReadResult::Parsed: dict = std::move(*existing); break;
    case ReadResult::Missing: break;
    case ReadResult::NotADictionary: qv::systemLog("updatePlist: corrupted plist – will recreate"); break;
    case ReadResult::Unreadable:
        qv::systemLog("updatePlist: write failed – " + file.string() + " cannot be read: " + error);
        return false;
    case ReadResult::Refused:
        // A limit of ours, not damage: the settings in it stay.
        qv::systemLog("updatePlist: write failed – " + file.string() + " cannot be rewritten: " + error);
        return false;
    }

    if (!validText(key) || !validText(value)) {
        qv::systemLog("updatePlist: invalid UTF-8 in key/value");
        return false;
    }
    if (!qv::plist::xmlCanCarry(key) || !qv::plist::xmlCanCarry(value)) {
        qv::systemLog("updatePlist: a character XML cannot carry in key/value");
        return false;
    }
    dict.setString(key, value);

    std::string xml;
    if (!dict.toXml(xml, error)) {
        qv::systemLog("updatePlist: serialisation failed – " + error);
        return false;
    }
    qv::files::removeStaleTemporaries({file}, kStaleTemporaryAge);
    if (!qv::plist::replaceFileAtomically(file, xml, error, kNewSettingsFileMode)) {
        qv::systemLog("updatePlist: write failed – " + error);
        return false;
    }
    return true;
}

std::string keyOf(const std::string& section, const std::string& name) { return section + "_" + name; }

}  // namespace

bool updatePlist(const std::string& value, const std::string& key) {
    const SettingsLock lock;
    return updatePlistLocked(value, key, lock);
}

bool setToReg(std::string section, std::string name, std::string value) {
    return updatePlist(value, keyOf(section, name));
}

bool getFromPlist(const std::string& key, std::string& out) {
    if (!folderUsable(settingsFolder())) return false;
    // A value the system never writes (number, data...) counts as its text
    // form when it has one, else as missing; so does a text no write would
    // have stored.
    const auto text = qv::settings::textInFile(qv::paths::settingsFile(), key);
    if (!text || !validText(*text)) return false;
    out = *text;
    return true;
}

std::string settingOr(const std::string& section, const std::string& name, const std::string& fallback) {
    std::string value;
    if (getFromPlist(keyOf(section, name), value) && !value.empty()) return value;
    return fallback;
}

std::string deleteOldSettings(std::string section, std::string name) {
    const std::string old = qv::userdefaults::takeString(section + name).value_or(std::string());
    return validText(old) ? old : std::string();
}

std::string getFromReg(std::string section, std::string name, std::string defaultValue, bool, bool) {
    const std::string key = keyOf(section, name);
    // Held across lookup and write-back, so a value another writer stores
    // meanwhile is never replaced by this read's default. When it cannot be
    // had in time the read goes on (the file is always whole) and nothing is
    // written back.
    const SettingsLock lock;
    const std::string old = deleteOldSettings(section, name);
    std::string value;
    if (getFromPlist(key, value)) return value;
    if (!old.empty()) {
        updatePlistLocked(old, key, lock);
        return old;
    }
    updatePlistLocked(defaultValue, key, lock);
    return defaultValue;
}

TRegistryParameterInt::TRegistryParameterInt(std::string section, std::string name, int defaultValue) {
    Initialize(std::move(section), std::move(name), defaultValue);
}

void TRegistryParameterInt::Initialize(std::string section, std::string name, int defaultValue) {
    this->section = section;
    this->name = name;
    this->defaultValue = defaultValue;
    const std::string text = getFromReg(section, name, std::to_string(defaultValue), true, false);
    value = defaultValue;
    if (!text.empty()) {
        try {
            value = std::stoi(text, nullptr, 10);
        } catch (const std::exception&) {
            value = defaultValue;
        }
    }
    initialized = true;
}

namespace {

std::string runAndRead(const char* command) {
    std::string out;
    FILE* pipe = ::popen(command, "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
}

std::string osReleaseField(const std::string& content, const std::string& field) {
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        const std::string line = content.substr(pos, end - pos);
        if (line.rfind(field + "=", 0) == 0) {
            std::string v = line.substr(field.size() + 1);
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
            return v;
        }
        pos = end + 1;
    }
    return {};
}

std::string readWhole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string getClipboardText() {
    // The session's clipboard through the usual command-line tools; empty
    // when there is no graphical session or no tool to ask.
    const char* command = nullptr;
    if (std::getenv("WAYLAND_DISPLAY")) {
        command = "wl-paste --no-newline --type text/plain 2>/dev/null";
    } else if (std::getenv("DISPLAY")) {
        command = "xclip -selection clipboard -out 2>/dev/null || xsel --clipboard --output 2>/dev/null";
    }
    if (!command) return {};
    std::string text = runAndRead(command);
    return qv::utf8::isValid(text) ? text : std::string();
}

std::string GetOSInfo() {
    const std::string release = readWhole("/etc/os-release");
    std::string name = osReleaseField(release, "NAME");
    std::string version = osReleaseField(release, "VERSION_ID");
    struct utsname uts {};
    if (name.empty()) name = ::uname(&uts) == 0 ? uts.sysname : "Linux";
    if (version.empty()) version = ::uname(&uts) == 0 ? uts.release : "0";
    std::string model = readWhole("/sys/devices/virtual/dmi/id/product_name");
    while (!model.empty() && (model.back() == '\n' || model.back() == ' ')) model.pop_back();
    return name + " " + version + " " + model;
}
