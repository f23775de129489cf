/*
 * Lists a local folder's LUT files and loads them into gallery entries. FindFiltersAndFolders
 * reads one directory and returns subfolders first, then files whose names match an extension
 * filter. Each group is sorted with the same signed-char case folding that EndsWith uses. LocalTab
 * builds on it in two ways: the light listing turns names into LutInfoItem paths, and the full
 * listing resizes the caller's ListItem list under LUTListModificationMutex, then fills each entry
 * through LoadItem on a worker thread, reporting every index to the progress callback. The base
 * Tab methods are defaults that derived tabs override.
 */
#include "tab.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "paths.h"
#include "utils_registry_mac.h"

// Defined once here; the local and online listings lock it only around resizing the caller's list,
// not while entries are filled.
std::mutex LUTListModificationMutex;

namespace {

// tolower of a byte taken as a signed char, as the C locale does it (bytes
// 0x80..0xFF stay negative and unchanged).
int lowerSigned(char c) {
    // Only ASCII letters fold: 'Q' (0x51) becomes 'q', while byte 0xC3 becomes -61 and stays so,
    // which sorts it before every ASCII character.
    const int v = static_cast<signed char>(c);
    return (v >= 'A' && v <= 'Z') ? v + ('a' - 'A') : v;
}

// A symbolic link to a folder counts as a link, not a folder.
bool isDirectoryEntry(const std::string& folder, const dirent* entry) {
    if (entry->d_type == DT_DIR) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    // Some file systems do not report types: ask for the entry itself (a
    // symbolic link counts as a link, as the listing would report it).
    struct stat st;
    // The name is joined to folder with '/' unless folder is empty or already ends in one.
    const std::string full = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + entry->d_name;
    return ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- free functions ----

bool EndsWith(std::string text, std::string suffix) {
    // Both parameters are copies, so lowering them leaves the caller's strings alone; "Look.CUBE"
    // matches ".cube".
    for (char& c : text) c = static_cast<char>(lowerSigned(c));
    for (char& c : suffix) c = static_cast<char>(lowerSigned(c));
    // Checked before subtracting so the unsigned start position cannot wrap around.
    if (suffix.size() > text.size()) return false;
    return text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void sortStringVector(std::vector<std::string>& names) {
    // On a shared prefix the shorter name comes first, so "abc" sorts before "ABCD". Names equal
    // apart from case compare equal, and std::sort leaves their order unspecified.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const int ca = lowerSigned(a[i]), cb = lowerSigned(b[i]);
            if (ca != cb) return ca < cb;
        }
        return a.size() < b.size();
    });
}

std::vector<std::string> FindFiltersAndFolders(std::string path, std::vector<std::string> filters) {
    std::vector<std::string> folders, files;
    DIR* dir = ::opendir(path.c_str());
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    if (!dir) return {};
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Skips ".", ".." and hidden names.
        if (name.empty() || name[0] == '.') continue;
        if (isDirectoryEntry(path, entry)) folders.push_back(name);
        for (const auto& filter : filters) {
            if (EndsWith(name, filter)) {
                files.push_back(name);
                break;
            }
        }
    }
    ::closedir(dir);
    sortStringVector(folders);
    sortStringVector(files);
    // Folders come before files, so a caller can treat the list as two sorted runs.
    folders.insert(folders.end(), files.begin(), files.end());
    return folders;
}

// "a,,b" gives "a", "", "b". An empty text or a trailing delimiter yields a final empty piece.
std::vector<std::string> SplitStringByDelimiter(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == delimiter) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

char separatorOf(const std::string& path) { return path.find('\\') != std::string::npos ? '\\' : '/'; }

std::string withTrailingSeparator(std::string folder, char separator) {
    // An empty folder stays empty instead of becoming a bare root separator.
    if (!folder.empty() && folder.back() != separator) folder += separator;
    return folder;
}

// ---- Tab ----

void Tab::ChangePaths(std::string path, std::string name, char sep) {
    currentPath = std::move(path);
    selectedName = std::move(name);
    separator = sep;
}
// The base tab claims no path; derived tabs return their kind number.
int Tab::CheckThis(std::string, std::string, char) { return -1; }
void Tab::GetItemsInCurrentFolder(std::vector<LutInfoItem>*, int*) {}
// The base tab lists nothing and reports that with false.
bool Tab::GetItemsInCurrentFolder(std::vector<ListItem>*, TabProgress) { return false; }
bool Tab::IsActive(std::string&) { return true; }
void Tab::GoBack() {}
void Tab::ChangePathName() { displayName = currentPath; }
void Tab::SecondTap() {}
void Tab::Preupdate() { ChangePathName(); }
void Tab::SetOnlineApi(void*) {}
void Tab::LoadItem(ListItem&) {}

// ---- LocalTab ----

LocalTab::LocalTab() {
    rememberPath = true;
    separator = '/';
    rootPath = getFromReg(kGallerySection, kLastLocalPathKey, "", false, false);
    if (rootPath.empty()) rootPath = qv::paths::homeVariable();  // empty when HOME is unset
    currentPath = rootPath;
}

// Any path that holds the separator is claimed as local (kind 1).
int LocalTab::CheckThis(std::string path, std::string, char sep) {
    return path.find(sep) != std::string::npos ? 1 : -1;
}

void LocalTab::GetItemsInCurrentFolder(std::vector<LutInfoItem>* items, int* selected) {
    const std::string folder = withTrailingSeparator(currentPath, separator);
    std::vector<std::string> names = FindFiltersAndFolders(folder, {".3dl", ".cube"});
    // Keeps only names with a LUT extension, which drops the folders that FindFiltersAndFolders
    // put first.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return !EndsWith(n, ".cube") && !EndsWith(n, ".3dl"); }),
                names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The position is within this call's names, so it matches an index in items only when
        // items started empty.
        if (names[i] == selectedName) *selected = static_cast<int>(i);
        LutInfoItem info;
        info.reservedFlag = false;
        info.path = folder + names[i];
        info.id = -1;
        info.reservedValue = 100.0f;
        info.online = false;
        info.favorite = false;
        info.reservedMark = true;
        items->push_back(std::move(info));
    }
}

bool LocalTab::GetItemsInCurrentFolder(std::vector<ListItem>* items, TabProgress progress) {
    // The folder is saved before the scan, so it is remembered even when the scan finds nothing.
    if (rememberPath && !currentPath.empty()) setToReg(kGallerySection, kLastLocalPathKey, currentPath);
    const std::vector<std::string> names = FindFiltersAndFolders(currentPath, {".3dl", ".cube"});
    const int n = static_cast<int>(names.size());
    {
        std::lock_guard<std::mutex> lock(LUTListModificationMutex);
        // Resizing default-constructs new entries (folders with id -1) and destroys surplus ones.
        // It happens under the lock because a drawing thread may read the list.
        items->resize(names.size());
        items->shrink_to_fit();
    }
    // An empty folder leaves the caller's list empty.
    if (n == 0) return false;

    separator = separatorOf(currentPath);
    const std::string folder = withTrailingSeparator(currentPath, separator);

    std::atomic<bool> keepGoing{true};
    // The worker captures locals by reference, which is valid only because join follows at once.
    // The call therefore blocks until every entry is loaded or the listing stops.
    std::thread worker([&] {
        for (int i = 0; i < n && keepGoing.load(); ++i) {
            ListItem& item = (*items)[static_cast<std::size_t>(i)];
            try {
                item.path = folder + names[static_cast<std::size_t>(i)];
                item.name = names[static_cast<std::size_t>(i)];
                LoadItem(item);
            } catch (...) {
                // Loading ran out of memory or similar: this entry failed and
                // the listing ends here.
                item.loadFailed = true;
                keepGoing = false;
            }
            // An empty callback means keep going. A false answer stops before the next entry, and
            // the entries after it stay default.
            const bool more = progress ? progress(i) : true;
            keepGoing = keepGoing.load() && more;
        }
    });
    worker.join();
    return true;
}

void LocalTab::GoBack() {
    separator = separatorOf(currentPath);
    const std::size_t pos = currentPath.rfind(separator);
    if (pos == std::string::npos) return;
    // "/a/b" becomes "/a", and "/a" becomes "/". A path without a separator is left as it is.
    currentPath = pos == 0 ? std::string("/") : currentPath.substr(0, pos);
}

void LocalTab::SecondTap() {}

void LocalTab::LoadItem(ListItem& item) {
    LUTMode mode;
    // The extension alone decides the kind; any other name is treated as a folder and nothing is
    // loaded.
    if (EndsWith(item.name, ".cube")) {
        mode = LUTModeCube;
    } else if (EndsWith(item.name, ".3dl")) {
        mode = LUTMode3dl;
    } else {
        item.isFolder = true;
        return;
    }
    item.isFolder = false;
    std::string blobText;  // not used by the gallery
    const Lut loaded = Lut::loadFromFile(item.path, blobText, false, mode);
    // A size of 0 marks a file that did not load. Otherwise the entry takes ownership of the
    // loaded grid.
    if (loaded.size != 0) {
        item.adoptLut(loaded);
    } else {
        item.loadFailed = true;
    }
}
