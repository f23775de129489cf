#include "paths.h"

#include <cstdlib>
#include <mutex>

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
    if (!testRoot().empty()) return withSlash(place("/tmp").string());
    const char* tmp = std::getenv("TMPDIR");
    return withSlash(tmp && *tmp ? tmp : "/tmp");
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
