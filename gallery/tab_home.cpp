#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "paths.h"
#include "safe_file.h"
#include "tab.h"

namespace {

constexpr std::string_view kProgramPathKey = "\"ProgramPath\"";
constexpr std::size_t kMaxSettingsBytes = HomeTab::kMaxSettingsBytes;
// A temporary an interrupted rewrite left beside the file is older than
// this; a rewrite in progress elsewhere is never that slow.
constexpr std::chrono::seconds kStaleTemporaryAge{60};
// Only when the file has vanished meanwhile: settings are the user's alone.
constexpr mode_t kNewSettingsFileMode = 0600;

// The presets program's settings, read whole: only a regular file, not
// reached through a link at its own name or its folder's, opened without
// waiting on what is there and read up to the cap. Anything else counts
// as no file.
bool readSettingsFile(const std::string& folder, const std::string& file, std::string& bytes) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string error;
    return qv::files::readRegularFile(file, kMaxSettingsBytes, bytes, error) == qv::files::ReadStatus::Read;
}

// The value of the first line that holds the quoted key: the text after the
// line's first '>' up to the next '<' (empty when the line has no '>').
// Lines end at a line feed, which is not part of the line.
std::optional<std::string> programPathOf(const std::string& bytes) {
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        const std::string_view line(bytes.data() + start, end - start);
        if (line.find(kProgramPathKey) != std::string_view::npos) {
            const std::vector<std::string> pieces = SplitStringByDelimiter(std::string(line), '>');
            if (pieces.size() < 2) return std::string();
            return SplitStringByDelimiter(pieces[1], '<')[0];
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The settings file again with a line end after its last line when it had
// none, through a new file beside it renamed over it, which keeps its mode.
// Nothing is written when that changes no byte or would pass the cap; on
// any failure the file is left as it was.
void rewriteSettingsFile(const std::string& file, std::string bytes) {
    if (bytes.empty() || bytes.back() == '\n' || bytes.size() >= kMaxSettingsBytes) return;
    bytes.push_back('\n');
    qv::files::removeStaleTemporaries({file}, kStaleTemporaryAge);
    std::string error;
    qv::files::replaceFileAtomically(file, bytes, error, kNewSettingsFileMode);
}

// The value of the "ProgramPath" line of the presets program's settings.
// Only a HOME from the root counts: without one there is no settings file
// to read or rewrite, and the tab stays inactive.
std::string readProgramPath() {
    const std::string home = qv::paths::homeVariable();
    if (home.empty() || home[0] != '/') return std::string();
    const std::string folder = home + "/.config/HuevantaMac";
    const std::string file = folder + "/reg.xml";
    std::string bytes;
    if (!readSettingsFile(folder, file, bytes)) return std::string();
    if (auto value = programPathOf(bytes)) return *value;
    rewriteSettingsFile(file, std::move(bytes));
    return std::string();
}

// path holds rootPath, and its ".." steps after the root never climb above it.
bool insideRoot(const std::string& path, const std::string& root, char sep) {
    const std::size_t at = path.find(root);
    if (at == std::string::npos) return false;
    int depth = 0;
    std::size_t start = at + root.size();
    while (start <= path.size()) {
        std::size_t end = path.find(sep, start);
        if (end == std::string::npos) end = path.size();
        const std::string piece = path.substr(start, end - start);
        if (piece == "..") {
            if (--depth < 0) return false;
        } else if (!piece.empty() && piece != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

HomeTab::HomeTab() {
    rememberPath = false;
    const std::string value = readProgramPath();
    rootPath = value;
    if (value.empty()) return;
    separator = separatorOf(value);
    const std::size_t pos = value.rfind(separator);
    if (pos == std::string::npos) return;
    rootPath = value.substr(0, pos) + separator + "Presets";
    currentPath = rootPath;
}

int HomeTab::CheckThis(std::string path, std::string name, char sep) {
    if (rootPath.empty() || !insideRoot(path, rootPath, sep)) return -1;
    ChangePaths(std::move(path), std::move(name), sep);
    return 2;
}

bool HomeTab::IsActive(std::string& message) {
    if (rootPath.empty()) {
        message = "Home path not found!";
        return false;
    }
    return true;
}

void HomeTab::GoBack() {
    if (currentPath == rootPath) return;
    const std::size_t pos = currentPath.rfind(separator);
    if (pos != std::string::npos) currentPath = currentPath.substr(0, pos);
    if (rootPath.empty()) return;
    if (currentPath.size() < rootPath.size() || !insideRoot(currentPath, rootPath, separator)) currentPath = rootPath;
}

void HomeTab::ChangePathName() {
    if (rootPath.size() >= currentPath.size())
        displayName = "Home";
    else
        displayName = "Home" + currentPath.substr(rootPath.size());
}

void HomeTab::SecondTap() { currentPath = rootPath; }

void HomeTab::Preupdate() {
    if (!rootPath.empty() && !insideRoot(currentPath, rootPath, separator)) currentPath = rootPath;
    ChangePathName();
}
