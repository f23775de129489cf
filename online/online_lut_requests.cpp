// Requests to the online LUT service: folder listings, LUT blobs and folder
// icons, each signed with an HMAC of the session and the requested item.
#include <cassert>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include "icon_png.h"
#include "online_config.h"
#include "quorvane_online_api.h"
#include "utils_curl.h"

namespace {

constexpr const char* kNoNetwork = "Internet connection is not available.";

// The answer's own "status", from its top level only: an integer, or a text
// of digits with an optional leading "-" ("401", "-401"; "+401", "401a" give
// 0). Anything that does not fit an int gives 0.
int answerStatus(const nlohmann::json& answer) {
    if (!answer.is_object()) {
        return 0;
    }
    const auto it = answer.find("status");
    if (it == answer.end()) {
        return 0;
    }
    if (it->is_number_unsigned()) {
        const std::uint64_t value = it->get<std::uint64_t>();
        return value <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<int>(value) : 0;
    }
    if (it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0;
    }
    if (!it->is_string()) {
        return 0;
    }
    const std::string& text = it->get_ref<const std::string&>();
    int status = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return status;
}

// Whether no array or object in text lies more than maxDepth levels deep:
// one pass over the text, so a hostile nesting is refused before the parser
// builds it (and before anything copies or prints it recursively).
bool nestingWithin(const std::string& text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string sign(std::string text) {
    const std::string key = qv::online::requestSigningKey();
    CryptoPP::HMAC<CryptoPP::SHA512> hmac(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::string signature;
    CryptoPP::StringSource pump(
        text, true,
        new CryptoPP::HashFilter(hmac, new CryptoPP::HexEncoder(new CryptoPP::StringSink(signature), true)));
    return signature;
}

size_t QorvOnlineAPIwriteCallbackDownload(char* data, size_t size, size_t count, void* userp) {
    auto* buffer = static_cast<MemoryStruct*>(userp);
    const size_t n = size * count;
    try {
        buffer->bytes.insert(buffer->bytes.end(), data, data + n);
    } catch (...) {
        std::cout << "not enough memory (realloc returned NULL)" << std::endl;
        buffer->bytes.clear();
        buffer->bytes.shrink_to_fit();
        return 0;
    }
    return n;
}

CURLcode QorvOnlineAPI::perform(CURL* handle, const std::string& url, CappedWrite& answer) {
    applySecureTransfer(handle, url, requestTimeoutMs, curlNoRevoke.value != 0);
    setCappedWrite(handle, answer);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, appName.c_str());
    const CURLcode result = performForAnswer(handle);
    curl_easy_cleanup(handle);
    return result;
}

CURLcode QorvOnlineAPI::fetch(CURL* handle, const std::string& url, std::string& answer, std::size_t maxBytes) {
    CappedWrite capped{WriteCallback, &answer, maxBytes};
    const CURLcode result = perform(handle, url, capped);
    if (result != CURLE_OK && result != CURLE_HTTP_RETURNED_ERROR) answer.clear();
    return result;
}

CURLcode QorvOnlineAPI::fetch(CURL* handle, const std::string& url, MemoryStruct& answer, std::size_t maxBytes) {
    CappedWrite capped{QorvOnlineAPIwriteCallbackDownload, &answer, maxBytes};
    const CURLcode result = perform(handle, url, capped);
    if (result != CURLE_OK && result != CURLE_HTTP_RETURNED_ERROR) answer.bytes.clear();
    return result;
}

nlohmann::json QorvOnlineAPI::lutBrowse(const char* folderText) {
    const std::string folder = folderText != nullptr ? folderText : "";
    if (cachingEnabled) {
        std::string stored;
        {
            std::lock_guard<std::recursive_mutex> guard(mutex);
            stored = cache.getLutBrowse(folder);
        }
        if (!stored.empty()) {
            return nlohmann::json::parse(stored, nullptr, false);
        }
    }

    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        return 0;
    }
    std::string sessionNow, emailSent;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        sessionNow = session;
        emailSent = session.empty() ? "" : email;
    }
    const std::string url = getEndpoint(RequestLutBrowse) + "?email=" + emailSent + "&desktop=1" +
                            "&application=" + application + "&deviceid=" + deviceId +
                            "&session=" + sign(sessionNow + folder) + "&folder=" + curlEasyEscape(handle, folder);
    std::string answer;
    const CURLcode result = fetch(handle, url, answer, answerLimits.listing);
    if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
        result == CURLE_OPERATION_TIMEDOUT) {
        throw NetworkUnavailableException(kNoNetwork);
    }
    if (answer.empty()) {
        return 0;
    }
    if (!nestingWithin(answer, kMaxListingDepth)) {
        std::cerr << "Ignoring a folder listing nested deeper than " << kMaxListingDepth << " levels\n";
        return 0;
    }
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (answerStatus(parsed) == 401) {
        signOutInvalidSession();
        return 0;
    }
    if (result != CURLE_OK) {
        return 0;  // an error page is no listing, though its 401 above counts
    }
    if (cachingEnabled && !parsed.is_null() && !parsed.is_discarded()) {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        cache.addLutBrowse(folder, answer);
    }
    return parsed;
}

void QorvOnlineAPI::signOutInvalidSession() {
    std::lock_guard<std::recursive_mutex> guard(mutex);
    if (!session.empty()) {
        if (section.empty()) {
            std::fprintf(stderr, "Assertion failed: storageRegistryFolder.size() > 0\n");
            std::abort();
        }
        if (setToReg(section, "session", "")) {
            session.clear();
            if (getFromReg(section, "session", "", true, false).empty()) {
                cache.InvalidateLutBrowseContents();
                ResetModelUpdateTimeout();
                loginState = !session.empty() && !email.empty();
            }
        }
    }
    setToReg(section, "last_event", "Logged out because of invalid session in lutbrowse");
}

Lut* QorvOnlineAPI::downloadLutLocked(int id, bool sharedSlot, std::unique_lock<std::recursive_mutex>& lock) {
    lock.lock();
    if (id < 0) {
        return &emptyLut;
    }
    const int key = sharedSlot ? -1 : id;
    Lut* stored = cache.getLut(key);
    if (stored != nullptr && stored->size > 0 && stored->data != nullptr && stored->valid) {
        return stored;
    }
    const std::string sessionNow = session;
    const std::string emailSent = session.empty() ? "" : email;
    lock.unlock();

    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        lock.lock();
        return &emptyLut;
    }
    const std::string idText = std::to_string(id);
    const std::string url = getEndpoint(RequestLutLoad) + "?email=" + emailSent + "&session=" +
                            sign(sessionNow + idText) + "&application=" + application + "&deviceid=" + deviceId +
                            "&id=" + idText;
    MemoryStruct blob;
    const CURLcode result = fetch(handle, url, blob, answerLimits.download);
    lock.lock();
    if (result != CURLE_OK || blob.bytes.empty()) {
        return &emptyLut;
    }
    return cache.addLut(key, blob);
}

MemoryStruct* QorvOnlineAPI::downloadIconLocked(const std::string& folder, bool refresh,
                                                std::unique_lock<std::recursive_mutex>& lock) {
    lock.lock();
    if (refresh) {
        cache.deleteIcon(folder);
    }
    if (MemoryStruct* stored = cache.getIcon(folder)) {
        return stored;
    }
    const std::string sessionNow = session;
    const std::string emailSent = email;
    lock.unlock();

    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        lock.lock();
        return &emptyBuffer_;
    }
    const std::string url = getEndpoint(RequestLutIcon) + "?email=" + emailSent + "&session=" +
                            sign(sessionNow + folder) + "&folder=" + curlEasyEscape(handle, folder);
    MemoryStruct icon;
    const CURLcode result = fetch(handle, url, icon, answerLimits.download);
    // What does not decode is no icon: neither handed out nor cached.
    IconPixels pixels;
    const bool decodes = result == CURLE_OK && decodeIconPng(icon.bytes.data(), icon.bytes.size(), pixels);
    lock.lock();
    if (!decodes) {
        return &emptyBuffer_;
    }
    if (MemoryStruct* stored = cache.addIcon(folder, icon)) {
        return stored;
    }
    uncachedIcon_ = std::move(icon);  // the cache refused it (key or size)
    return &uncachedIcon_;
}

Lut* QorvOnlineAPI::downloadLut(int id, bool sharedSlot) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    return downloadLutLocked(id, sharedSlot, lock);
}

MemoryStruct* QorvOnlineAPI::downloadIconFolder(std::string folder, bool refresh) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    return downloadIconLocked(folder, refresh, lock);
}

void QorvOnlineAPI::withDownloadedLut(int id, bool sharedSlot, const std::function<void(const Lut&)>& use) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    const Lut* lut = downloadLutLocked(id, sharedSlot, lock);
    use(*lut);
}

SharedLut QorvOnlineAPI::downloadSharedLut(int id, bool sharedSlot) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    return cache.share(*downloadLutLocked(id, sharedSlot, lock));
}

void QorvOnlineAPI::withIconFolder(std::string folder, bool refresh,
                                   const std::function<void(const MemoryStruct&)>& use) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    const MemoryStruct* icon = downloadIconLocked(folder, refresh, lock);
    use(*icon);
}
