#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "paths.h"
#include "tab.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramPathKey = "\"ProgramPath\"";

// The settings file again with a line end after every line (the last line
// gets one when it had none). The original is replaced only by a complete,
// flushed and checked copy, renamed over it in one step; on any failure it is
// left untouched and the buffer file removed.
void rewriteSettingsFile(const std::string& settings, const std::string& buffer) {
    std::ifstream in(settings, std::ios::binary);
    if (!in) return;
    std::uintmax_t expected = 0;
    bool ok = true;
    {
        std::ofstream out(buffer, std::ios::binary | std::ios::trunc);
        if (!out) return;
        std::string line;
        while (std::getline(in, line)) {
            out << line << '\n';
            expected += line.size() + 1;
        }
        ok = !in.bad() && static_cast<bool>(out.flush());
        out.close();
        ok = ok && !out.fail();
    }
    std::error_code ec;
    ok = ok && fs::file_size(buffer, ec) == expected && !ec;
    if (ok) {
        // Keep the original's access rights.
        const auto perms = fs::status(settings, ec).permissions();
        if (!ec) fs::permissions(buffer, perms, ec);
        ok = !ec;
    }
    if (ok) {
        fs::rename(buffer, settings, ec);
        ok = !ec;
    }
    if (!ok) fs::remove(buffer, ec);
}

// The value of the "ProgramPath" line of the presets program's settings.
// Only a HOME from the root counts: without one there is no settings file
// to read or rewrite, and the tab stays inactive.
std::string readProgramPath() {
    const std::string home = qv::paths::homeVariable();
    if (home.empty() || home[0] != '/') return std::string();
    const std::string settings = home + "/.config/HuevantaMac/reg.xml";
    {
        std::ifstream in(settings, std::ios::binary);
        if (in) {
            std::string line;
            while (std::getline(in, line)) {
                if (line.find(kProgramPathKey) == std::string::npos) continue;
                const std::vector<std::string> pieces = SplitStringByDelimiter(line, '>');
                if (pieces.size() < 2) return std::string();
                return SplitStringByDelimiter(pieces[1], '<')[0];
            }
        }
    }
    rewriteSettingsFile(settings, home + "/.config/HuevantaMac/reg_buf.xml");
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
