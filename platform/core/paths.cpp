#include "paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <vector>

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

// A folder the user may make entries in (a link to one counts: TMPDIR is
// often one).
bool usableBase(const std::string& base) {
    struct stat st {};
    return ::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(base.c_str(), W_OK | X_OK) == 0;
}

// Says once per base that it cannot be used.
void sayBaseUnusable(const std::string& base, const std::string& fallback) {
    static auto* said = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(freshMutex());
    if (said->insert(base).second)
        systemLog("systemTemp: TMPDIR " + base + " is not a usable folder – using " + fallback + " instead");
}

// The base TMPDIR names. Under a test root only a TMPDIR inside the root
// counts, so that a test never reaches the machine's folders.
std::string tmpdirBase(const std::string& fallback) {
    const char* tmp = std::getenv("TMPDIR");
    if (!tmp || !*tmp) return fallback;
    const std::filesystem::path root = testRoot();
    if (root.empty()) return tmp;
    const std::string inside = withSlash(root.string());
    return std::string(tmp).rfind(inside, 0) == 0 ? tmp : fallback;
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
    const std::string fallback = place("/tmp").string();
    const std::string base = tmpdirBase(fallback);
    if (base != fallback) {
        if (usableBase(base)) {
            std::string folder = privateFolderUnder(base);
            if (!folder.empty()) return folder;
        } else {
            sayBaseUnusable(base, fallback);
        }
    }
    return privateFolderUnder(fallback);
}

std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (std::size_t(1) << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
    return {};
}

std::string homeVariable() {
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
    if (home.empty()) return {};
    return home / "Library/Preferences/com.quorvane.velmora.plist";
}

}  // namespace qv::paths
