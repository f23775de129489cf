#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "system_log.h"

namespace qv::paths {
namespace {

// These outlive static destruction on purpose: detached threads (the update
// check) may still ask for a path while the process exits.
std::mutex& rootMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::filesystem::path& overrideRoot() {
    static auto* root = [] {
        const char* env = std::getenv("QV_TEST_ROOT");
        return new std::filesystem::path(env && *env ? env : "");
    }();
    return *root;
}

// Maps an absolute system path under the test root when one is set.
std::filesystem::path place(const std::filesystem::path& real) {
    const std::filesystem::path root = testRoot();
    if (root.empty()) return real;
    return root / real.relative_path();
}

std::string withSlash(std::string s) {
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

std::string& caOverride() {
    static auto* file = [] {
        const char* env = std::getenv("QV_CA_BUNDLE");
        return new std::string(env ? env : "");
    }();
    return *file;
}

bool isPrivateFolder(const std::string& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// The fresh folders made when the per-user name under a base was taken,
// by base; an empty entry means none could be made (and that was said).
std::mutex& freshMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::map<std::string, std::string>& freshFolders() {
    static auto* folders = new std::map<std::string, std::string>;
    return *folders;
}

std::string privateFolderUnder(const std::string& base) {
    const std::string named = withSlash(base) + std::to_string(::geteuid());
    // A failure (EEXIST included) shows in the check that follows.
    ::mkdir(named.c_str(), 0700);
    if (isPrivateFolder(named)) return withSlash(named);

    std::lock_guard<std::mutex> lock(freshMutex());
    const bool known = freshFolders().count(base) != 0;
    std::string& fresh = freshFolders()[base];
    if (!fresh.empty() && isPrivateFolder(fresh)) return withSlash(fresh);
    std::string pattern = named + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        if (!known || !fresh.empty()) {
            systemLog("systemTemp: " + named + " is not a private folder of this user and no other could be made");
        }
        fresh.clear();
        return {};
    }
    fresh = pattern;
    systemLog("systemTemp: " + named + " is not a private folder of this user – using " + fresh + " instead");
    return withSlash(fresh);
}

}  // namespace

std::string caBundleOverride() {
    std::lock_guard<std::mutex> lock(rootMutex());
    return caOverride();
}

void setCaBundleOverride(const std::string& file) {
    std::lock_guard<std::mutex> lock(rootMutex());
    caOverride() = file;
}

void setTestRoot(const std::filesystem::path& root) {
    std::lock_guard<std::mutex> lock(rootMutex());
    overrideRoot() = root;
}

std::filesystem::path testRoot() {
    std::lock_guard<std::mutex> lock(rootMutex());
    return overrideRoot();
}

std::filesystem::path settingsFile() {
    return place("/Library/Application Support/Quorvane/Quorvane.plist");
}

std::filesystem::path lutCacheFolder() { return place("/var/tmp/Palettra"); }

std::string privateTmp() { return withSlash(place("/tmp").string()); }

std::string systemTemp() {
    if (!testRoot().empty()) return privateFolderUnder(place("/tmp").string());
    const char* tmp = std::getenv("TMPDIR");
    return privateFolderUnder(tmp && *tmp ? tmp : "/tmp");
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

std::filesystem::path hostPluginsFolder() { return place("/usr/local/lib/Adobe/Plug-Ins/CC"); }

std::filesystem::path applicationFolder() {
    const std::filesystem::path root = testRoot();
    if (!root.empty()) return root / "app";
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

std::filesystem::path userDefaultsFile() {
    // Where macOS keeps a host application's standard user defaults.
    const std::filesystem::path root = testRoot();
    const std::filesystem::path home = root.empty() ? std::filesystem::path(homeFolder()) : root / "home";
    return home / "Library/Preferences/com.quorvane.velmora.plist";
}

}  // namespace qv::paths
