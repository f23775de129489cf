/*
 * Blocking HTTP GET and POST helpers built on libcurl's easy interface. Each call makes its own
 * handle through Handle, builds the URL (or form body) with escaped query pairs, and applies the
 * shared settings through applyRequest. It adds TLS verification when the address starts with
 * https, then runs the transfer through performForAnswer, which also rejects non-2xx statuses and
 * short bodies. Every answer passes through cappedWrite, which counts bytes against the
 * CappedWrite limit before handing chunks to the text or byte sink. getIPAddress records the peer
 * address from the socket-open callback of a body-less request.
 */
#include "utils_curl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "paths.h"

namespace {

// Atomic, so a test can change the timeout while worker threads read it for their transfers.
std::atomic<long> transferTimeoutMs{20000};

// Called by libcurl for each socket it opens, so when several addresses are tried, the last one
// attempted is what stays in result.
curl_socket_t opensocket(void* clientData, curlsocktype, struct curl_sockaddr* address) {
    try {
        auto* result = static_cast<std::string*>(clientData);
        if (address->family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
            // s_addr is in network byte order, so b[0] is the first octet of the dotted form.
            const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr.s_addr);
            *result = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                      std::to_string(b[3]);
        } else {
            *result = "Not IPv4 address";
        }
    } catch (...) {
        // An allocation failure while building the text aborts this connection attempt rather than
        // letting the exception cross libcurl.
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

int curlDebugCallback(CURL*, curl_infotype, char*, std::size_t, void*) { return 0; }

std::size_t cappedWrite(char* data, std::size_t size, std::size_t count, void* userp) {
    auto* capped = static_cast<CappedWrite*>(userp);
    try {
        const std::size_t n = size * count;
        // received never exceeds maxBytes, so the subtraction cannot wrap. With maxBytes 1048576
        // and received 1048000, a 1000-byte chunk exceeds the remaining 576 bytes, and returning 0
        // makes libcurl end with a write error.
        if (n > capped->maxBytes - capped->received) return 0;
        capped->received += n;
        return capped->write(data, size, count, capped->sink);
    } catch (...) {
        return 0;
    }
}

// Owns one easy handle and cleans it up on every return path. Copying is deleted so the handle is
// freed once. curl stays null when initialisation fails, and callers check for that.
struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Settings every transfer shares: the schemes it may use (redirects
// included, so an address never reaches a local file or another protocol),
// timeout, no signals (we run on worker threads) and the test root's
// certificate authority when one is set.
void applyBase(CURL* curl, const std::string& url, long timeoutMs, const char* protocols) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const std::string ca = qv::paths::caBundleOverride();
    if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
}

void applyTls(CURL* curl, bool noRevoke) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes libcurl require that the certificate names the host, not only that it
    // chains to a trusted root.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (noRevoke) curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
}

// The shared settings with this module's timeout and schemes, plus who we
// are and where the answer goes.
void applyRequest(CURL* curl, const std::string& url, const std::string& userAgent, CappedWrite& answer) {
    applyBase(curl, url, transferTimeoutMs.load(), "http,https");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
    setCappedWrite(curl, answer);
}

std::string escaped(CURL* curl, const std::string& text) {
    char* e = curl_easy_escape(curl, text.c_str(), 0);
    // A failed escape yields an empty text, so the pair is sent with an empty key or value.
    if (!e) return {};
    std::string out(e);
    curl_free(e);
    return out;
}

std::string withQuery(CURL* curl, std::string url, const RequestParams& params) {
    for (const auto& [key, value] : params) {
        const char* separator = url.find_first_of("&?") != std::string::npos ? "&" : "?";
        url += separator + escaped(curl, key) + "=" + escaped(curl, value);
    }
    return url;
}

// Fifth character "s" as in "https", before the query is added.
bool secureByFifthChar(const std::string& url) { return url.size() > 4 && url[4] == 's'; }

}  // namespace

void applySecureTransfer(CURL* curl, const std::string& url, long timeoutMs, bool noRevoke) {
    applyBase(curl, url, timeoutMs, "https");
    applyTls(curl, noRevoke);
}

void setCappedWrite(CURL* curl, CappedWrite& capped) {
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, cappedWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &capped);
}

void setCurlTransferTimeoutMs(long milliseconds) { transferTimeoutMs = milliseconds; }
long curlTransferTimeoutMs() { return transferTimeoutMs.load(); }

std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* sink) {
    const std::size_t n = size * count;
    // Null data or sink reports the whole chunk as taken, so the transfer carries on.
    if (!data || !sink) return n;
    if (n == 0) {
        std::fputs("writeCallback error : zero contents\n", stdout);
        return 0;
    }
    if (n <= 100000) {
        try {
            static_cast<std::string*>(sink)->append(data, n);
        } catch (...) {
            return 0;  // out of memory: the transfer fails
        }
        return n;
    }
    std::printf("writeCallbackError : size too big %zu x %zu\n", size, count);
    return 0;  // the answer would lack the chunk: the transfer fails
}

std::size_t writeCallbackBinary(char* data, std::size_t size, std::size_t count, void* sink) {
    if (!data || !sink) return 0;
    try {
        auto* out = static_cast<std::vector<std::uint8_t>*>(sink);
        const std::size_t n = size * count;
        // insert grows the capacity geometrically: reserving just the new
        // size on every chunk would copy the whole answer again each time.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + n);
        return n;
    } catch (...) {
        return 0;  // out of memory: the transfer fails
    }
}

CURLcode performForAnswer(CURL* curl) {
    const CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) return result;
    // libcurl itself notices most cuts; a peer that ends the stream cleanly
    // before the announced length is caught here too.
    curl_off_t announced = -1, arrived = 0;
    // Without both counts, the answer cannot be shown to be whole, so it is treated as cut.
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &arrived) != CURLE_OK) {
        return CURLE_PARTIAL_FILE;
    }
    // An announced length of -1 means none was sent, so this check applies only when
    // Content-Length was present. For example, 500 announced and 300 arrived gives
    // CURLE_PARTIAL_FILE.
    if (announced >= 0 && arrived < announced) return CURLE_PARTIAL_FILE;
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299) {
        return CURLE_HTTP_RETURNED_ERROR;
    }
    return CURLE_OK;
}

std::string getIPAddress(std::string url) {
    std::string result;
    Handle h;
    if (!h.curl) return result;
    std::string scratch;
    CappedWrite answer{writeCallback, &scratch, kMaxTextAnswerBytes};
    applyRequest(h.curl, url, "Quorvane Series", answer);
    curl_easy_setopt(h.curl, CURLOPT_OPENSOCKETFUNCTION, opensocket);
    // The socket callback writes into result, which therefore must outlive curl_easy_perform.
    curl_easy_setopt(h.curl, CURLOPT_OPENSOCKETDATA, &result);
    curl_easy_setopt(h.curl, CURLOPT_DEBUGFUNCTION, curlDebugCallback);
    applyTls(h.curl, true);
    // Asks for headers only, since only the address of the peer is used.
    curl_easy_setopt(h.curl, CURLOPT_NOBODY, 1L);
    curl_easy_perform(h.curl);  // only the address the socket callback saw matters
    return result;
}

std::string getRequestAndIP(std::string app, std::string host, std::string path, std::string& ip,
                            const RequestParams& params, std::size_t maxLength, bool noRevoke) {
    const std::string userAgent = app + " MacOS";
    ip = "Unknown";
    try {
        // host serves as the whole address here, so the probe goes to the host without path or
        // query.
        ip = getIPAddress(host);
    } catch (...) {
        return "0";
    }
    Handle h;
    if (!h.curl) return "0";
    const std::string base = host + path;
    const std::string url = withQuery(h.curl, base, params);
    std::string response;
    CappedWrite answer{writeCallback, &response, kMaxTextAnswerBytes};
    applyRequest(h.curl, url, userAgent, answer);
    // Checked on base, because the query can hold an "s" only after the fifth character.
    if (secureByFifthChar(base)) applyTls(h.curl, noRevoke);
    const CURLcode rc = performForAnswer(h.curl);
    // With maxLength 10, a 10-byte body already counts as too long and returns "0".
    if (rc != CURLE_OK || response.empty() || (maxLength != 0 && response.size() >= maxLength)) return "0";
    return response;
}

std::vector<std::uint8_t> getRequestBinary(std::string app, std::string host, std::string path,
                                           const RequestParams& params, bool noRevoke) {
    const std::string userAgent = app + " MacOS";
    std::vector<std::uint8_t> result;
    Handle h;
    if (!h.curl) return result;
    const std::string base = host + path;
    const std::string url = withQuery(h.curl, base, params);
    CappedWrite answer{writeCallbackBinary, &result, kMaxBinaryAnswerBytes};
    applyRequest(h.curl, url, userAgent, answer);
    if (secureByFifthChar(base)) applyTls(h.curl, noRevoke);
    // The answer is emptied on failure, so a non-2xx error page never reaches the caller as data.
    if (performForAnswer(h.curl) != CURLE_OK) result.clear();
    return result;
}

std::string postRequest(std::string app, std::string host, std::string path, const RequestParams& params,
                        bool noRevoke) {
    const std::string userAgent = app + " MacOS";
    Handle h;
    if (!h.curl) return "0";
    const std::string url = host + path;
    std::string body;
    // Builds key=value pairs joined by "&" in sorted key order. Empty params give an empty body.
    for (const auto& [key, value] : params) {
        if (!body.empty()) body += "&";
        body += escaped(h.curl, key) + "=" + escaped(h.curl, value);
    }
    std::string response;
    CappedWrite answer{writeCallback, &response, kMaxTextAnswerBytes};
    applyRequest(h.curl, url, userAgent, answer);
    // libcurl keeps only the pointer and does not copy the body, so body must stay alive until the
    // perform below finishes.
    curl_easy_setopt(h.curl, CURLOPT_POSTFIELDS, body.c_str());
    // Unlike the GET helpers, this checks the scheme by prefix rather than by the fifth character.
    if (url.rfind("https", 0) == 0) applyTls(h.curl, noRevoke);
    if (performForAnswer(h.curl) != CURLE_OK) return "0";
    return response;
}
