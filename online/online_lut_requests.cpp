// Requests to the online LUT service: folder listings, LUT blobs and folder
// icons, each signed with an HMAC of the session and the requested item.
#include <cassert>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include "icon_png.h"
#include "listing_scanner.h"
#include "online_config.h"
#include "quorvane_online_api.h"
#include "utils_curl.h"

namespace {

// Message of the NetworkUnavailableException that browseFolder throws when the host cannot be
// resolved or reached, or the transfer times out.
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
    // Unsigned values are checked first, because nlohmann stores non-negative integers as
    // unsigned. For example, 3000000000 is above INT_MAX and gives 0 rather than wrapping.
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
    // from_chars accepts a leading '-' but not '+', and reports an error for values beyond int.
    // Requiring end to reach the text's end rejects trailing characters.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return 0;
    }
    return status;
}

// A listing chunk into its scanner; fewer bytes taken end the transfer.
std::size_t scanListingChunk(char* data, std::size_t size, std::size_t count, void* scanner) {
    // size * count is the chunk length libcurl hands over. Returning less makes libcurl stop with
    // CURLE_WRITE_ERROR, which perform then judges through sinkEnded.
    return static_cast<ListingScanner*>(scanner)->feed(data, size * count);
}

// What a scan that ended short of a listing gives.
FolderListing refusedListing(const ListingScanner& scanner) {
    // The default listing has answer 0 and Extent::Whole. Only TooLarge changes the extent,
    // TooDeep only logs, and any other state gives the default silently.
    FolderListing listing;
    if (scanner.state() == ListingScanner::State::TooLarge) {
        listing.extent = FolderListing::Extent::TooLarge;
    } else if (scanner.state() == ListingScanner::State::TooDeep) {
        std::cerr << "Ignoring a folder listing nested deeper than " << QorvOnlineAPI::kMaxListingDepth
                  << " levels\n";
    }
    return listing;
}

// Reading (the text so far) and FirstEntries (cut after maxEntries elements) are the only states
// that still carry usable text.
bool scanEndedShort(const ListingScanner& scanner) {
    return scanner.state() != ListingScanner::State::Reading &&
           scanner.state() != ListingScanner::State::FirstEntries;
}

// The parsed text and whether it is the folder's first entries only.
FolderListing parsedListing(nlohmann::json parsed, const ListingScanner& scanner) {
    FolderListing listing;
    listing.answer = std::move(parsed);
    // A failed parse yields a discarded value, which never gets FirstEntries, so callers see it as
    // Whole.
    if (scanner.state() == ListingScanner::State::FirstEntries && !listing.answer.is_discarded()) {
        listing.extent = FolderListing::Extent::FirstEntries;
    }
    return listing;
}

}  // namespace

std::string sign(std::string text) {
    // The key is fetched on every call. StringSource with pumpAll true runs text through the HMAC
    // and the upper-case hex encoder at once and owns the new'd filters. A SHA-512 MAC gives 128
    // hex characters.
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
        // If insert throws, everything gathered so far is released and 0 is returned. libcurl
        // treats that as a write error, so fetch reports failure instead of keeping a partial
        // blob.
        buffer->bytes.insert(buffer->bytes.end(), data, data + n);
    } catch (...) {
        std::cout << "not enough memory (realloc returned NULL)" << std::endl;
        buffer->bytes.clear();
        buffer->bytes.shrink_to_fit();
        return 0;
    }
    return n;
}

CURLcode QorvOnlineAPI::perform(CURL* handle, const std::string& url, CappedWrite& answer,
                                const std::function<bool()>& sinkEnded) {
    // This function always releases the handle, so callers of perform or fetch must not use it
    // afterwards.
    applySecureTransfer(handle, url, requestTimeoutMs, curlNoRevoke.value != 0);
    setCappedWrite(handle, answer);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, appName.c_str());
    CURLcode result = performForAnswer(handle);
    // When the sink stopped on purpose, the HTTP status is read before the handle is cleaned up.
    // For example, 200 gives CURLE_OK, while 404 or an unreadable status gives
    // CURLE_HTTP_RETURNED_ERROR.
    if (result == CURLE_WRITE_ERROR && sinkEnded && sinkEnded()) {
        long status = 0;
        const bool known = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
        result = known && status >= 200 && status <= 299 ? CURLE_OK : CURLE_HTTP_RETURNED_ERROR;
    }
    curl_easy_cleanup(handle);
    return result;
}

CURLcode QorvOnlineAPI::fetch(CURL* handle, const std::string& url, std::string& answer, std::size_t maxBytes) {
    CappedWrite capped{WriteCallback, &answer, maxBytes};
    const CURLcode result = perform(handle, url, capped);
    // Only an error page is kept for the caller. Any other failure, including an answer over
    // maxBytes, clears what arrived.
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
    // A null folder means the root "". With no entry cap the scanner never cuts the answer. Only
    // the JSON is returned, so TooLarge shows up as answer 0, and NetworkUnavailableException
    // passes to the caller.
    return browseFolder(folderText != nullptr ? folderText : "", std::numeric_limits<std::size_t>::max()).answer;
}

FolderListing QorvOnlineAPI::browseFolder(const std::string& folder, std::size_t maxEntries) {
    // One scanner enforces the entry cap, the byte cap answerLimits.listing and the depth limit on
    // both a cached text and a fresh download.
    ListingScanner scanner(maxEntries, answerLimits.listing, kMaxListingDepth);
    if (cachingEnabled) {
        std::string stored;
        {
            std::lock_guard<std::recursive_mutex> guard(mutex);
            stored = cache.getLutBrowse(folder);
        }
        // An empty cache entry counts as a miss. A hit is rescanned outside the lock, so a smaller
        // maxEntries still cuts it.
        if (!stored.empty()) {
            scanner.feed(stored.data(), stored.size());
            if (scanEndedShort(scanner)) {
                return refusedListing(scanner);
            }
            return parsedListing(nlohmann::json::parse(scanner.takeText(), nullptr, false), scanner);
        }
    }

    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        return {};
    }
    std::string sessionNow, emailSent;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        // Both are copied under the lock because signOutInvalidSession may clear them meanwhile.
        // The e-mail is sent only together with a session.
        sessionNow = session;
        emailSent = session.empty() ? "" : email;
    }
    // The signature covers the session followed by the unescaped folder, e.g. session "s1" and
    // folder "A/B" sign "s1A/B". Only the folder is URL-escaped in the query.
    const std::string url = getEndpoint(RequestLutBrowse) + "?email=" + emailSent + "&desktop=1" +
                            "&application=" + application + "&deviceid=" + deviceId +
                            "&session=" + sign(sessionNow + folder) + "&folder=" + curlEasyEscape(handle, folder);
    // The scanner holds the cap itself: a chunk that passes it may still
    // complete the entries shown.
    CappedWrite capped{scanListingChunk, &scanner, std::numeric_limits<std::size_t>::max()};
    const CURLcode result =
        perform(handle, url, capped, [&scanner] { return scanner.state() != ListingScanner::State::Reading; });
    // Only these three codes count as no network; every other failure returns an empty listing.
    if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
        result == CURLE_OPERATION_TIMEDOUT) {
        throw NetworkUnavailableException(kNoNetwork);
    }
    if (result != CURLE_OK && result != CURLE_HTTP_RETURNED_ERROR) {
        return {};  // cut, refused or not stored
    }
    if (scanEndedShort(scanner)) {
        // A short scan reports its reason only with a successful status; after an error status it
        // gives the default listing.
        return result == CURLE_OK ? refusedListing(scanner) : FolderListing{};
    }
    const std::string answer = scanner.takeText();
    if (answer.empty()) {
        return {};
    }
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    // answerStatus gives 0 for a discarded or non-object parse, so a malformed body never signs
    // the user out.
    if (answerStatus(parsed) == 401) {
        signOutInvalidSession();
        return {};
    }
    if (result != CURLE_OK) {
        return {};  // an error page is no listing, though its 401 above counts
    }
    // A cut answer is not the service's: only a whole one is kept.
    if (cachingEnabled && scanner.state() == ListingScanner::State::Reading && !parsed.is_null() &&
        !parsed.is_discarded()) {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        // The raw text is stored rather than the parsed JSON, so a later cache hit goes through
        // the scanner again.
        cache.addLutBrowse(folder, answer);
    }
    return parsedListing(std::move(parsed), scanner);
}

void QorvOnlineAPI::signOutInvalidSession() {
    // The in-memory session is cleared only if the registry write succeeded. The cache is
    // invalidated and the model-update time reset only if the registry then reads back empty.
    // Since session was just cleared, loginState becomes false. last_event is written even when
    // there was no session.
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
    // Entered with the lock released and returns with it held on every path, so with* callers can
    // use the result under the lock. sharedSlot stores under key -1, so every shared-slot id uses
    // one cache key.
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
    // The lock is dropped for the transfer so other cache users are not blocked. The cache may
    // change meanwhile, which is why the add happens after relocking.
    lock.unlock();

    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        lock.lock();
        return &emptyLut;
    }
    const std::string idText = std::to_string(id);
    // The signature covers the session and the decimal id, e.g. "s1" and 42 sign "s142".
    const std::string url = getEndpoint(RequestLutLoad) + "?email=" + emailSent + "&session=" +
                            sign(sessionNow + idText) + "&application=" + application + "&deviceid=" + deviceId +
                            "&id=" + idText;
    MemoryStruct blob;
    const CURLcode result = fetch(handle, url, blob, answerLimits.download);
    lock.lock();
    // An error page or an empty body gives emptyLut, and nothing is cached.
    if (result != CURLE_OK || blob.bytes.empty()) {
        return &emptyLut;
    }
    return cache.addLut(key, blob);
}

MemoryStruct* QorvOnlineAPI::downloadIconLocked(const std::string& folder, bool refresh,
                                                std::unique_lock<std::recursive_mutex>& lock) {
    lock.lock();
    // refresh drops the cached icon so it is fetched again.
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
    // Decoding runs before relocking. The pixels are thrown away; decoding only tests whether the
    // bytes form a PNG.
    const bool decodes = result == CURLE_OK && decodeIconPng(icon.bytes.data(), icon.bytes.size(), pixels);
    lock.lock();
    if (!decodes) {
        return &emptyBuffer_;
    }
    if (MemoryStruct* stored = cache.addIcon(folder, icon)) {
        return stored;
    }
    // One slot serves all refused icons, so the next refused icon overwrites what this pointer
    // shows.
    uncachedIcon_ = std::move(icon);  // the cache refused it (key or size)
    return &uncachedIcon_;
}

Lut* QorvOnlineAPI::downloadLut(int id, bool sharedSlot) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    // The unique_lock is destroyed on return, so the caller uses the pointer without the lock.
    return downloadLutLocked(id, sharedSlot, lock);
}

MemoryStruct* QorvOnlineAPI::downloadIconFolder(std::string folder, bool refresh) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    return downloadIconLocked(folder, refresh, lock);
}

void QorvOnlineAPI::withDownloadedLut(int id, bool sharedSlot, const std::function<void(const Lut&)>& use) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    const Lut* lut = downloadLutLocked(id, sharedSlot, lock);
    // use runs while the recursive lock is held, so it may call back into the client on the same
    // thread. The lock is released when the function returns.
    use(*lut);
}

SharedLut QorvOnlineAPI::downloadSharedLut(int id, bool sharedSlot) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    // The copy is made while the lock is still held.
    return cache.share(*downloadLutLocked(id, sharedSlot, lock));
}

void QorvOnlineAPI::withIconFolder(std::string folder, bool refresh,
                                   const std::function<void(const MemoryStruct&)>& use) {
    std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
    // Same locking as withDownloadedLut: use runs with the lock held.
    const MemoryStruct* icon = downloadIconLocked(folder, refresh, lock);
    use(*icon);
}
