#pragma once
// The online-service client: who we are (application, device id), who is
// signed in (e-mail, session), where the service lives (endpoint directory
// and its cache file) and the signed requests to the online LUT service,
// answered from the LUT cache when it already holds the item.
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "LUTClass.h"
#include "json_text_lookup.h"
#include "lut_cache.h"
#include "utils_curl.h"
#include "utils_registry_mac.h"

class ObserverBool;

// A bool that notifies its observers, then its callbacks, when it changes.
// No lock: callers serialise assignment and (un)registration.
class ObservableBool {
public:
    bool value = false;
    std::vector<ObserverBool*> observers;
    std::vector<std::function<void()>> callbacks;

    ObservableBool() = default;
    explicit ObservableBool(bool initial) : value(initial) {}
    ~ObservableBool();
    ObservableBool(const ObservableBool&) = delete;
    ObservableBool& operator=(const ObservableBool&) = delete;

    ObservableBool& operator=(bool v);
    operator bool() const { return value; }

    // Appends o and links it to this observable (a null o changes nothing).
    void RegisterObserver(ObserverBool* o);
    void RegisterCallback(std::function<void()> callback);
    void UnregisterObserver(ObserverBool* o);
};

class ObserverBool {
public:
    std::function<void()> callback;
    ObservableBool* source = nullptr;
    bool value = false;

    ObserverBool() = default;
    explicit ObserverBool(std::function<void()> cb) : callback(std::move(cb)) {}
    // Unlinks itself so the observable never calls a destroyed observer.
    ~ObserverBool();
    ObserverBool(const ObserverBool&) = delete;
    ObserverBool& operator=(const ObserverBool&) = delete;
};

namespace quor {

// Addresses of the account site's OAuth flow (code verifier). Only filled;
// nothing reads it yet.
class TOAuthAuthentication {
public:
    struct Profile {
        std::string id;
        std::string email;
        std::string name;
        std::string picture;
        long long expires = 0;
        std::string plan;
        std::string status;
        std::vector<std::string> products;
    };

    std::string clientId;
    std::string clientSecret;
    std::string baseUrl;
    std::string authorizePath = "api/v1/authorize";
    std::string redirectPath = "api/v1/redirect";
    std::string tokenPath = "api/v1/tokenByCodeVerifier";
    std::string profilePath = "api/v1/profile";
    Profile profile;
    std::string codeVerifier;
    std::string accessToken;
    std::string refreshToken;
    long long tokenExpires = 0;
    std::string state;
    std::mutex mutex;

    explicit TOAuthAuthentication(std::string base);
};

}  // namespace quor

// A folder listing as the gallery shows it.
struct FolderListing {
    enum class Extent {
        Whole,         // the answer as the service gave it, or no answer
        FirstEntries,  // an array of the folder's first entries: it holds more
        TooLarge,      // no answer: the answer passed its byte cap before any cut
    };
    nlohmann::json answer = 0;
    Extent extent = Extent::Whole;
};

// Thrown by lutBrowse when the service cannot be reached at all.
class NetworkUnavailableException : public std::runtime_error {
public:
    explicit NetworkUnavailableException(const std::string& message) : std::runtime_error(message) {}
    ~NetworkUnavailableException() override;
};

class QorvOnlineAPI {
public:
    enum QorvRequest {
        RequestEndpoints,
        RequestLutBrowse,
        RequestLutLoad,
        RequestLutIcon,
        RequestModelUpdate,
        RequestLutFavorite,
    };

    // The largest answers taken; a longer one counts as no answer.
    static constexpr std::size_t kMaxDirectoryAnswerBytes = std::size_t(1) << 20;
    static constexpr std::size_t kMaxListingAnswerBytes = std::size_t(8) << 20;
    static constexpr std::size_t kMaxDownloadBytes = kMaxBinaryAnswerBytes;  // LUT blobs and icons
    // A listing is an array of flat objects; one nested deeper counts as no answer.
    static constexpr int kMaxListingDepth = 16;
    struct AnswerLimits {
        std::size_t directory = kMaxDirectoryAnswerBytes;
        std::size_t listing = kMaxListingAnswerBytes;
        std::size_t download = kMaxDownloadBytes;
    };

    ObservableBool loginState;
    std::string application;
    std::string email;
    std::string deviceId;
    std::string session;
    std::string section;
    std::string appName;
    bool initialized = false;
    bool cachingEnabled = true;
    AnswerLimits answerLimits;
    // Every request to the services gives up after this long. Tests of the
    // largest answers lengthen it: instrumented builds move bytes slowly.
    static constexpr long kRequestTimeoutMs = 5000;
    long requestTimeoutMs = kRequestTimeoutMs;
    LutManagerCache cache;
    quor::TOAuthAuthentication oauth;
    Lut emptyLut;
    std::string lutBrowseUrl;
    std::string lutLoadUrl;
    std::string lutFavoriteUrl;
    std::string lutIconUrl;
    std::string modelUpdateUrl;
    TRegistryParameterInt curlNoRevoke;

    // Serialises every cache operation, the sign-out, endpoint reloads and
    // the reads of the session fields; the transfers run outside it.
    // Recursive: a reload asks getEndpoint for the directory's own address.
    std::recursive_mutex mutex;

    // Throws std::runtime_error on an empty device id (before anything else).
    QorvOnlineAPI(std::string section, std::string appName, std::string deviceId);
    ~QorvOnlineAPI();
    QorvOnlineAPI(const QorvOnlineAPI&) = delete;
    QorvOnlineAPI& operator=(const QorvOnlineAPI&) = delete;

    void initialize(std::string section, std::string appName, std::string deviceId);
    bool ResetModelUpdateTimeout();
    std::string curlEasyEscape(CURL* handle, std::string text);

    // Endpoint directory.
    bool GetEndpoints(bool useCache);
    bool SetEndpoints(std::string answer);
    void SetDefaultEndpoints(std::string base);
    std::string getEndpoint(QorvRequest kind);

    // LUT service. The returned pointers are kept by the client and stay
    // valid until the entry is replaced or dropped; see the with* forms for
    // use from several threads.
    nlohmann::json lutBrowse(const char* folder);
    // lutBrowse's answer cut after its first maxEntries elements once more
    // follow: the rest is not read, and a cut answer is not cached.
    FolderListing browseFolder(const std::string& folder, std::size_t maxEntries);
    Lut* downloadLut(int id, bool sharedSlot);
    MemoryStruct* downloadIconFolder(std::string folder, bool refresh);

    // The same requests, handing the result to use while the client's lock
    // is held, so a concurrent request for the same item cannot replace it
    // while use copies it.
    void withDownloadedLut(int id, bool sharedSlot, const std::function<void(const Lut&)>& use);
    // downloadLut's result as a copy that keeps its grid for the holder,
    // also after the cache replaced or dropped the LUT.
    SharedLut downloadSharedLut(int id, bool sharedSlot);
    void withIconFolder(std::string folder, bool refresh, const std::function<void(const MemoryStruct&)>& use);

    // "/private/tmp/" + "/endpoints_cache.txt" (the doubled slash stays).
    static std::string endpointCachePath();
    // "https://" + API host + "/getendpoints.php".
    static std::string directoryAddress();
    // "https://" + LUT web host.
    static std::string defaultBase();

private:
    void signOutInvalidSession();
    // Set the options every request shares (https only, TLS verification on,
    // the test CA when one is set), perform the GET and release the handle.
    // Only CURLE_OK is an answer (see performForAnswer). A failed transfer
    // leaves the answer empty, except that an error status keeps its page
    // (CURLE_HTTP_RETURNED_ERROR); one longer than maxBytes, or one that
    // could not be stored, is a write error.
    CURLcode fetch(CURL* handle, const std::string& url, std::string& answer, std::size_t maxBytes);
    CURLcode fetch(CURL* handle, const std::string& url, MemoryStruct& answer, std::size_t maxBytes);
    // A transfer that the sink ended (a write error while sinkEnded holds)
    // counts by its HTTP status alone.
    CURLcode perform(CURL* handle, const std::string& url, CappedWrite& answer,
                     const std::function<bool()>& sinkEnded = nullptr);
    Lut* downloadLutLocked(int id, bool sharedSlot, std::unique_lock<std::recursive_mutex>& lock);
    MemoryStruct* downloadIconLocked(const std::string& folder, bool refresh,
                                     std::unique_lock<std::recursive_mutex>& lock);

    MemoryStruct emptyBuffer_;
    // The last downloaded icon that the cache would not keep.
    MemoryStruct uncachedIcon_;
};

// Upper-case hex HMAC-SHA512 of text under the request-signing key.
std::string sign(std::string text);
size_t QorvOnlineAPIwriteCallbackDownload(char* data, size_t size, size_t count, void* userp);

// Endpoint directory helpers.
std::string XorEncryptDecrypt(const std::string& text, const std::string& key);
void WriteCacheFile(const std::string& path, const std::string& text, const std::string& key);
size_t WriteCallback(char* data, size_t size, size_t count, void* userp);
