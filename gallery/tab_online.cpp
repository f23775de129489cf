/*
 * Lists folders of an online service through QorvOnlineAPI and turns its JSON answer into gallery
 * entries. The full listing asks browseFolder for the current folder without its cloud prefix,
 * then sizes the caller's list under LUTListModificationMutex. It splits the elements into ranges
 * from onlineWorkerRanges and parses each range on its own thread. On each thread, ParseLutJson
 * checks names, classifies the element by its id and calls LoadItem to fetch a shared LUT grid or
 * a folder icon. A shared keepGoing flag stops the workers once the progress callback answers
 * false. FavoriteTab reuses this machinery with its own root and path rules.
 */
#include "tab_online.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "icon_png.h"
#include "quorvane_online_api.h"

namespace {

// GetCurrentPath cuts this many characters from the front, so it must equal the length of
// kCloudPrefix.
constexpr std::size_t kCloudPrefixLength = 6;  // "Cloud:"

// A name or folder from the service that holds a ".." step would move the
// tab's path outside the folder it was listed in.
bool climbsOut(const std::string& text) {
    // Pieces are split at both kinds of slash. "a/../b" and "a\.." climb out; "..b" and "" do not.
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of("/\\", start);
        const std::string piece = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (piece == "..") {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// "id" is a string that begins with a decimal int (white space and a sign
// allowed in front, anything after the digits ignored).
int elementId(const nlohmann::json& element) {
    // A missing or non-string "id", or a text without leading digits, throws. Callers treat that
    // as a malformed element.
    const std::string text = element.at("id").get<std::string>();
    return std::stoi(text);
}

// "blocked" read as an int (default 0), not equal to 0. A number outside
// int's range, or a value that is neither a number nor a bool, makes the
// element malformed (as does an element that is not an object).
bool elementBlocked(const nlohmann::json& element) {
    // Checked first, so ParseLutJson rejects a non-object before reading any key.
    if (!element.is_object()) {
        throw std::invalid_argument("listing element is not an object");
    }
    const auto it = element.find("blocked");
    if (it == element.end()) {
        return false;
    }
    const auto outOfRange = [] { return std::out_of_range("\"blocked\" is outside int's range"); };
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // The range test comes before the cast, because converting an out-of-range double to int
        // is undefined. 2147483647.5 passes and truncates to INT_MAX, while NaN fails every
        // comparison and throws.
        if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0)) {
            throw outOfRange();
        }
        return static_cast<int>(value) != 0;
    }
    if (it->is_number_unsigned()) {
        // An unsigned value such as 3000000000 does not fit an int and makes the element
        // malformed.
        if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX)) throw outOfRange();
        return it->get<std::uint64_t>() != 0;
    }
    if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        if (value < INT_MIN || value > INT_MAX) throw outOfRange();
        return value != 0;
    }
    // true reads as 1 and false as 0; a string, array or null throws a type error.
    return it->get<int>() != 0;  // a bool reads as 0 or 1; any other type throws
}

// How many of the listing's elements the tab shows, saying on standard
// output when that is not the whole folder.
std::size_t shownEntries(const FolderListing& listing) {
    if (listing.extent == FolderListing::Extent::TooLarge) {
        std::cout << "The folder is too large to list.\n";
        // A folder that is too large yields zero entries, so the caller's list is emptied.
        return 0;
    }
    if (listing.extent == FolderListing::Extent::FirstEntries) {
        std::cout << "The folder lists more than " << kMaxOnlineFolderEntries << " entries; at most "
                  << kMaxOnlineFolderEntries << " are shown.\n";
    }
    // An answer that is not an array counts as an empty folder.
    return listing.answer.is_array() ? listing.answer.size() : 0;
}

// A name with a NUL would reach the service cut there, as another folder.
std::string safeName(const nlohmann::json& element, const char* key) {
    // A missing key or a non-string value throws before the safety checks run.
    std::string text = element.at(key).get<std::string>();
    if (text.find('\0') != std::string::npos || climbsOut(text)) {
        throw std::runtime_error(std::string("unsafe \"") + key + "\" in listing: " + text);
    }
    return text;
}

void emptyIcon(ListItem& item) {
    item.icon.dispose();
}

}  // namespace

// ---- worker ranges and PNG decoding -------------------------------------------

std::vector<WorkerRange> onlineWorkerRanges(int n) {
    // With n = 10 and 4 workers, chunk is 3, giving [0,3), [3,6), [6,9), [9,10). With n = 9 the
    // last range is [9,9), which its worker skips. When n is below the worker count, each element
    // gets a range of its own.
    std::vector<WorkerRange> ranges;
    if (n <= 0) {
        return ranges;
    }
    const int chunk = n >= kOnlineListingWorkers ? (n + kOnlineListingWorkers - 1) / kOnlineListingWorkers : 1;
    const int workers = std::min(n, kOnlineListingWorkers);
    for (int t = 0; t < workers; ++t) {
        const int begin = std::min(t * chunk, n);
        ranges.push_back({begin, std::min(begin + chunk, n)});
    }
    return ranges;
}

image_template<float> LoadImageFloatFromPNG(const unsigned char* bytes, std::size_t count) {
    image_template<float> image;
    IconPixels pixels;
    // A failed decode or allocation returns an image with no pixels, which LoadItem tests with
    // exists.
    if (!decodeIconPng(bytes, count, pixels)) {
        return image;
    }
    if (!image.allocate(static_cast<int>(pixels.width), static_cast<int>(pixels.height), 4)) {
        return image;
    }
    float* out = image.ptr();
    for (std::size_t i = 0; i < pixels.rgba.size(); ++i) {
        // Each byte maps linearly from 0..255 to 0..1, so 255 gives 1.0 and 128 gives about 0.502.
        out[i] = static_cast<float>(pixels.rgba[i]) / 255.0f;
    }
    return image;
}

// ---- OnlineTab ------------------------------------------------------------------

OnlineTab::OnlineTab() : OnlineTab(kCloudPrefix) {}

OnlineTab::OnlineTab(std::string root) {
    rootPath = std::move(root);
    currentPath = rootPath;
    separator = '/';
    rememberPath = false;
}

int OnlineTab::CheckThis(std::string path, std::string name, char) {
    // An empty root claims every path. The separator argument is ignored and '/' is stored.
    if (!rootPath.empty() && path.find(rootPath) == std::string::npos) {
        return -1;
    }
    ChangePaths(std::move(path), std::move(name), '/');
    return 3;
}

std::string OnlineTab::GetCurrentPath() {
    // "Cloud:a/b" yields "a/b"; a path no longer than the prefix yields an empty folder name.
    return currentPath.size() > kCloudPrefixLength ? currentPath.substr(kCloudPrefixLength) : std::string();
}

void OnlineTab::SetOnlineApi(void* api) {
    // The caller must pass a QorvOnlineAPI or null; with null, listings and loads fail.
    onlineApi = static_cast<QorvOnlineAPI*>(api);
}

void OnlineTab::GoBack() {
    goUp(rootPath);
}

void OnlineTab::goUp(const std::string& top) {
    // "Cloud:a/b" becomes "Cloud:a". "Cloud:a" has no '/' and "/x" empties on erase, so both
    // become top.
    const std::size_t last = currentPath.rfind(separator);
    if (last != std::string::npos) {
        currentPath.erase(last);
    }
    if (last == std::string::npos || currentPath.empty()) {
        currentPath = top;
    }
}

int OnlineTab::stripParentSteps(std::string& s) {
    int steps = 0;
    std::size_t at;
    // Each pass cuts from the last "../" to the end, so anything after it goes too.
    // "Cloud:a/b/../" becomes "Cloud:a/b/" with one step.
    while (!s.empty() && (at = s.rfind("../")) != std::string::npos) {
        s.erase(at);
        ++steps;
    }
    return steps;
}

std::string OnlineTab::resolvedPath(bool rootWhenNoSeparator, int& steps) {
    separator = separatorOf(currentPath);
    std::string s = currentPath;
    steps = stripParentSteps(s);
    // steps + 1 cuts are made because the first removes the trailing separator that "../" leaves.
    // After that, "Cloud:a/b/" becomes "Cloud:a/b", then "Cloud:a".
    for (int i = 0; steps >= 1 && i < steps + 1; ++i) {
        const std::size_t last = s.rfind(separator);
        if (last != std::string::npos) {
            s.erase(last);
        } else if (rootWhenNoSeparator) {
            s = rootPath;
        }
    }
    return s;
}

void OnlineTab::Preupdate() {
    int steps = 0;
    std::string s = resolvedPath(true, steps);
    if (steps >= 1) {
        // Steps never climb above the tab's root.
        if (s.compare(0, rootPath.size(), rootPath) != 0) {
            s = rootPath;
        }
    }
    currentPath = s;
    ChangePathName();
}

void OnlineTab::LoadItem(ListItem& item) {
    if (onlineApi == nullptr) {
        item.loadFailed = true;
        return;
    }
    if (!item.isFolder) {
        // A file entry gets the cache's grid by id and blocked flag, shared rather than owned.
        SharedLut loaded = onlineApi->downloadSharedLut(item.id, item.blocked);
        item.shareLut(loaded.lut, std::move(loaded.grid));
        return;
    }
    // The bytes are copied out inside the callback, then decoded. The first attempt does not
    // refresh, and a second one with refresh runs only when nothing decodes.
    auto iconOf = [&](bool refresh) {
        std::vector<std::uint8_t> bytes;
        onlineApi->withIconFolder(item.path, refresh, [&](const MemoryStruct& icon) { bytes = icon.bytes; });
        return LoadImageFloatFromPNG(bytes.data(), bytes.size());
    };
    image_template<float> image = iconOf(false);
    item.path = kCloudPrefix + item.path;
    if (!image.exists()) {
        image.dispose();
        image = iconOf(true);
    }
    // The old icon is released before the new one is stored or the entry is left without one.
    emptyIcon(item);
    if (image.exists()) {
        item.icon = image;
        item.iconLoaded = true;
    } else {
        image.dispose();
    }
}

void OnlineTab::ParseLutJson(ListItem& item, const nlohmann::json& element, const std::string& parentFolder) {
    // Order matters: blocked rejects a non-object first, then the id decides the kind. -2 is a
    // folder inside the parent, -1 a folder named by its "folder" key, and an id of 1 or more with
    // a URL is a link.
    const bool blocked = elementBlocked(element);
    const int id = elementId(element);
    const bool folderInside = id == -2;
    const bool folderByPath = id == -1;
    std::string name = safeName(element, "lutname");
    // The path of a -2 folder is built from the untrimmed name, so it keeps the character that the
    // name then loses.
    std::string path = folderByPath ? safeName(element, "folder") : kCloudPrefix + parentFolder + name;
    std::string url = element.value("url", std::string());
    const bool isLink = id >= 1 && !url.empty();
    const bool isLut = !folderInside && !folderByPath && !isLink;
    if ((folderInside || folderByPath) && !name.empty()) {
        name.pop_back();
    }
    // Only plain LUTs take the key into account, and any non-null value marks a favourite.
    const bool hasFavorite = isLut && element.contains("favorite");

    item.blocked = blocked;
    item.id = id;
    item.name = std::move(name);
    item.path = std::move(path);
    if (!url.empty()) {
        item.hasUrl = true;
    }
    item.url = std::move(url);
    if (hasFavorite) {
        item.favorite = !element.at("favorite").is_null();
    }
    // isFolder is set before LoadItem because LoadItem branches on it. Its exceptions reach the
    // worker's catch.
    item.isFolder = folderInside || folderByPath;
    LoadItem(item);
}

bool OnlineTab::GetItemsInCurrentFolder(std::vector<ListItem>* items, TabProgress progress) {
    // A path of five characters or fewer cannot hold a folder below the prefix, so it returns to
    // the root.
    if (currentPath.size() <= 5) {
        currentPath = rootPath;
    }
    std::string folder = GetCurrentPath();
    const FolderListing listing =
        onlineApi != nullptr ? onlineApi->browseFolder(folder, kMaxOnlineFolderEntries) : FolderListing{};
    const nlohmann::json& answer = listing.answer;
    const int n = static_cast<int>(shownEntries(listing));
    {
        // The list is only resized, not shrunk; each worker then writes only the entries of its
        // own range.
        std::lock_guard<std::mutex> guard(LUTListModificationMutex);
        items->resize(static_cast<std::size_t>(n));
    }
    if (n == 0) {
        return false;
    }
    separator = separatorOf(folder);
    // The trailing separator lets ParseLutJson append names directly.
    folder = withTrailingSeparator(folder, separator);

    std::atomic<bool> keepGoing{true};
    // Stores the callback's answer and tells whether the flag still says go.
    auto report = [&](int i) {
        bool answerGo = false;
        try {
            // A throwing callback counts as an answer to stop.
            answerGo = progress(i);
        } catch (...) {
            answerGo = false;
        }
        keepGoing.store(answerGo);
        return keepGoing.load();
    };
    // items is captured by value (a pointer), and answer and folder by reference; both outlive the
    // workers because of the joins below.
    auto worker = [&, items](int begin, int end) {
        if (begin >= end || !keepGoing.load()) {
            return;
        }
        for (int i = begin; i < end; ++i) {
            ListItem& item = (*items)[static_cast<std::size_t>(i)];
            try {
                const nlohmann::json element = answer[static_cast<std::size_t>(i)];
                ParseLutJson(item, element, folder);
            } catch (...) {
                // Any failure leaves the entry as a failed file without an icon; the worker goes
                // on with the next index.
                emptyIcon(item);
                item.isFolder = false;
                item.loadFailed = true;
            }
            if (!report(i)) {
                break;
            }
        }
    };

    std::vector<std::thread> workers;
    try {
        for (const WorkerRange& range : onlineWorkerRanges(n)) {
            workers.emplace_back(worker, range.begin, range.end);
            // No further workers start once a callback has said stop.
            if (!keepGoing.load()) {
                break;
            }
        }
    } catch (...) {
        // Starting a thread can throw. The started ones are stopped and joined before rethrowing,
        // because destroying a joinable std::thread terminates the program.
        keepGoing.store(false);
        for (std::thread& t : workers) t.join();
        throw;
    }
    for (std::thread& t : workers) t.join();
    return true;
}

void OnlineTab::GetItemsInCurrentFolder(std::vector<LutInfoItem>* items, int* selected) {
    if (currentPath.size() <= 5) {
        currentPath = rootPath;
    }
    if (onlineApi == nullptr) {
        return;
    }
    const FolderListing listing = onlineApi->browseFolder(GetCurrentPath(), kMaxOnlineFolderEntries);
    const nlohmann::json& answer = listing.answer;
    const std::size_t n = shownEntries(listing);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            const nlohmann::json& element = answer[i];
            const int id = elementId(element);
            // The light listing keeps only LUTs, skipping both folder kinds and links.
            if (id == -1 || id == -2) {
                continue;
            }
            if (id >= 1 && !element.value("url", std::string()).empty()) {
                continue;
            }
            const std::string lutname = safeName(element, "lutname");
            bool favorite = false;
            // Here only a boolean favourite counts, and its value is used.
            if (element.is_object() && element.contains("favorite") && element.at("favorite").is_boolean()) {
                favorite = element.at("favorite").get<bool>();
            }
            // Negative ids collapse to -1, so -5 is stored as -1.
            items->push_back(LutInfoItem{false, currentPath + separator + lutname, id < 0 ? -1 : id, 100.0f, true,
                                         favorite, true});
            // The index counts entries already in items, unlike LocalTab's.
            if (lutname == selectedName && selected != nullptr) {
                *selected = static_cast<int>(items->size()) - 1;
            }
        }
    } catch (const std::exception& error) {
        // A malformed element ends the listing; entries before it are kept. The answer is dumped
        // with invalid UTF-8 replaced, so the dump itself does not throw.
        std::cout << error.what() << "\n"
                  << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
}

// ---- FavoriteTab ----------------------------------------------------------------

FavoriteTab::FavoriteTab() : OnlineTab(kFavoritesRoot) {}

int FavoriteTab::CheckThis(std::string path, std::string name, char separatorGiven) {
    // The root only has to appear somewhere in the path, and the given separator is kept.
    if (path.find(rootPath) == std::string::npos) {
        return -1;
    }
    ChangePaths(std::move(path), std::move(name), separatorGiven);
    return 3;
}

std::string FavoriteTab::GetCurrentPath() {
    // The text after the last cloud prefix is the service folder; a path without the prefix is
    // sent whole.
    const std::size_t at = currentPath.rfind(kCloudPrefix);
    return at == std::string::npos ? currentPath : currentPath.substr(at + kCloudPrefixLength);
}

void FavoriteTab::GoBack() {
    // Climbing past the top lands on "/" rather than the favourites root.
    goUp("/");
}

void FavoriteTab::ChangePathName() {
    displayName = rootPath;
}

void FavoriteTab::SecondTap() {
    currentPath = rootPath;
}

void FavoriteTab::Preupdate() {
    int steps = 0;
    std::string s = resolvedPath(false, steps);
    // Unlike OnlineTab, the root check runs even when no "../" step was removed.
    if (!rootPath.empty() && s.find(rootPath) == std::string::npos) {
        s = rootPath;
    }
    currentPath = s;
    ChangePathName();
}
