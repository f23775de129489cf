// The endpoint directory: where the LUT service's requests go, fetched from a
// fixed address and kept scrambled for 24 hours in a cache file.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <iostream>

#include "online_config.h"
#include "paths.h"
#include "quorvane_online_api.h"
#include "safe_file.h"

namespace {

constexpr double kCacheLifetimeSeconds = 86400.0;

struct EndpointRow {
    std::string QorvOnlineAPI::*field;
    const char* key;
    const char* defaultPath;
};

// In the order the directory answer is read.
const EndpointRow kEndpointRows[] = {
    {&QorvOnlineAPI::lutBrowseUrl, "lutbrowse", "/lutbrowse.php"},
    {&QorvOnlineAPI::lutLoadUrl, "lutload", "/lutload.php"},
    {&QorvOnlineAPI::lutFavoriteUrl, "lutfavorite", "/lutfavorite.php"},
    {&QorvOnlineAPI::lutIconUrl, "luticon", "/luticon.php"},
    {&QorvOnlineAPI::modelUpdateUrl, "modelupdate", "/modelupdate.php"},
};

// Fresh while now - mtime <= 24 h (a future mtime is fresh).
bool cacheFileFresh(std::int64_t modifiedSeconds) {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now - static_cast<double>(modifiedSeconds) <= kCacheLifetimeSeconds;
}

// The cache file lives in the shared temporary folder, where anyone may put
// something under its name: only the user's own regular file is read, never
// through a link and without blocking. Anything else counts as missing (and
// is replaced by the next write); so does a file larger than any answer.
enum class CacheRead { Missing, Stale, Unreadable, Read };

CacheRead readCacheFile(const std::string& path, const std::string& key, std::string& text) {
    qv::files::OwnFile file;
    switch (qv::files::openOwnFile(path, file)) {
        case qv::files::OpenStatus::Missing:
            return CacheRead::Missing;
        case qv::files::OpenStatus::Foreign:
            std::cerr << "Ignoring endpoint cache file that is not this user's own regular file: " << path << "\n";
            return CacheRead::Missing;
        case qv::files::OpenStatus::Failed: {
            // Its age still counts: a stale file is fetched anew (and
            // replaced) rather than standing for the defaults for good.
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                std::cerr << "Error accessing file: " << path << "\n";
            } else if (!cacheFileFresh(static_cast<std::int64_t>(st.st_mtime))) {
                return CacheRead::Stale;
            }
            std::cerr << "Unable to open file for reading: " << path << "\n";
            return CacheRead::Unreadable;
        }
        case qv::files::OpenStatus::Opened:
            break;
    }
    if (!cacheFileFresh(file.modifiedSeconds)) return CacheRead::Stale;
    std::string scrambled;
    if (!qv::files::readAll(file.fd.get(), QorvOnlineAPI::kMaxDirectoryAnswerBytes, scrambled)) {
        std::cerr << "Ignoring endpoint cache file that cannot be read whole: " << path << "\n";
        return CacheRead::Missing;
    }
    text = XorEncryptDecrypt(scrambled, key);
    return CacheRead::Read;
}

}  // namespace

std::string QorvOnlineAPI::endpointCachePath() {
    return qv::paths::privateTmp() + "/endpoints_cache.txt";
}

std::string QorvOnlineAPI::directoryAddress() {
    return "https://" + qv::online::apiHost() + "/getendpoints.php";
}

std::string QorvOnlineAPI::defaultBase() {
    std::string base = "https://" + qv::online::lutWebHost();
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

bool QorvOnlineAPI::GetEndpoints(bool useCache) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    const std::string path = endpointCachePath();
    const std::string key = qv::online::endpointCacheKey();

    std::string text;
    const CacheRead cached = useCache ? readCacheFile(path, key, text) : CacheRead::Missing;
    if (cached == CacheRead::Read || cached == CacheRead::Unreadable) {
        if (text.empty()) {
            SetDefaultEndpoints(defaultBase());
            return true;
        }
        if (SetEndpoints(text)) {
            return true;
        }
    }

    if (CURL* handle = curl_easy_init()) {
        const std::string url =
            getEndpoint(RequestEndpoints) + "?application=" + application + "&deviceid=" + deviceId + "&json=1";
        std::string answer;
        const CURLcode result = fetch(handle, url, answer, answerLimits.directory);
        if (result == CURLE_OK && !answer.empty() && SetEndpoints(answer)) {
            WriteCacheFile(path, answer, key);
            return true;
        }
    }

    SetDefaultEndpoints(defaultBase());
    WriteCacheFile(path, "", key);
    return false;
}

bool QorvOnlineAPI::SetEndpoints(std::string answer) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (const EndpointRow& row : kEndpointRows) {
        this->*row.field = getStringJsonValueByKey(answer, row.key, "");
    }
    return !lutIconUrl.empty();
}

void QorvOnlineAPI::SetDefaultEndpoints(std::string base) {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    for (const EndpointRow& row : kEndpointRows) {
        this->*row.field = base + row.defaultPath;
    }
}

std::string QorvOnlineAPI::getEndpoint(QorvRequest kind) {
    std::string QorvOnlineAPI::*field = nullptr;
    switch (kind) {
        case RequestEndpoints: break;
        case RequestLutBrowse: field = &QorvOnlineAPI::lutBrowseUrl; break;
        case RequestLutLoad: field = &QorvOnlineAPI::lutLoadUrl; break;
        case RequestLutIcon: field = &QorvOnlineAPI::lutIconUrl; break;
        case RequestModelUpdate: field = &QorvOnlineAPI::modelUpdateUrl; break;
        case RequestLutFavorite: field = &QorvOnlineAPI::lutFavoriteUrl; break;
        default: return {};
    }

    std::string address;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        for (int attempt = 0; attempt < 3; ++attempt) {
            address = field == nullptr ? directoryAddress() : this->*field;
            if (!address.empty()) {
                break;
            }
            GetEndpoints(true);
        }
    }
    if (address.empty()) {
        return {};
    }
    if (address.find("https://") != std::string::npos) {
        return address;
    }
    return "https://" + address;
}

// ---- free helpers ----------------------------------------------------------

std::string XorEncryptDecrypt(const std::string& text, const std::string& key) {
    std::string out(text.size(), '\0');
    if (key.empty()) {
        return text;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        out[i] = static_cast<char>(static_cast<unsigned char>(text[i]) ^
                                   static_cast<unsigned char>(key[i % key.size()]) ^ (i & 0xFF));
    }
    return out;
}

void WriteCacheFile(const std::string& path, const std::string& text, const std::string& key) {
    // A new file renamed over the old one: a link or FIFO planted under the
    // name is replaced, never written through or waited on.
    std::string error;
    if (!qv::files::replaceFileAtomically(path, XorEncryptDecrypt(text, key), error)) {
        std::cerr << "Unable to open file for writing: " << path << "\n";
    }
}

size_t WriteCallback(char* data, size_t size, size_t count, void* userp) {
    const size_t n = size * count;
    try {
        static_cast<std::string*>(userp)->append(data, n);
    } catch (...) {
        return 0;  // out of memory: the transfer fails
    }
    return n;
}
