#pragma once
// Blocking HTTP helpers over libcurl's easy interface. Each call owns its
// transfer handle, so calls from different threads share nothing. Text
// requests report every failure as "0". libcurl's global initialisation is
// the caller's (the online-service client does it).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

using RequestParams = std::map<std::string, std::string>;

// A transfer fails when libcurl reports an error, when the HTTP status lies
// outside 2xx, or when fewer body bytes arrive than Content-Length announced:
// an error page or a cut answer is no answer.
//
// GET host + path + query; ip receives the server's IPv4 address text from a
// header-only probe of host. Returns the body, or "0" on failure, on an empty
// body, or when maxLength is not 0 and the body is maxLength bytes or longer.
std::string getRequestAndIP(std::string app, std::string host, std::string path, std::string& ip,
                            const RequestParams& params, std::size_t maxLength, bool noRevoke);
// GET returning the body as bytes; empty on failure.
std::vector<std::uint8_t> getRequestBinary(std::string app, std::string host, std::string path,
                                           const RequestParams& params, bool noRevoke);
// Form POST (application/x-www-form-urlencoded); the body, or "0" on failure.
std::string postRequest(std::string app, std::string host, std::string path, const RequestParams& params,
                        bool noRevoke);
// Dotted IPv4 address of the peer of a header-only request to url, "Not IPv4
// address" for another family, empty when no connection was attempted.
std::string getIPAddress(std::string url);

// The largest answers the helpers above take; a longer one fails its
// transfer like a network failure does.
inline constexpr std::size_t kMaxTextAnswerBytes = std::size_t(1) << 20;     // text GET and POST
// Byte GET: room for the largest LUT blob, an 88-byte header and 256^3
// four-byte entries (67,108,952 bytes).
inline constexpr std::size_t kMaxBinaryAnswerBytes = 88 + std::size_t(4) * 256 * 256 * 256;

// Sets on curl (a libcurl easy handle) the URL, the whole-transfer timeout,
// no signals, the test root's certificate authority when one is set, peer
// and host verification (without revocation checks when noRevoke), and
// https as the only scheme, redirects included.
void applySecureTransfer(void* curl, const std::string& url, long timeoutMs, bool noRevoke);

// A libcurl write callback (data, size, count, sink) -> bytes taken.
using WriteFunction = std::size_t (*)(char*, std::size_t, std::size_t, void*);

// A write callback and its sink behind a cap on the whole answer: once more
// than maxBytes arrive, the transfer ends with a write error.
// Whatever the callback throws also ends the transfer instead of unwinding
// through libcurl.
struct CappedWrite {
    WriteFunction write;
    void* sink;
    std::size_t maxBytes;
    std::size_t received = 0;
};
// Sets curl's write callback and data so that chunks pass through capped,
// which must outlive the transfer.
void setCappedWrite(void* curl, CappedWrite& capped);

// Appends to a std::string sink; a chunk over 100000 bytes fails the transfer.
std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* sink);
// Appends to a std::vector<std::uint8_t> sink, growing it geometrically; a
// null data or sink fails the transfer.
std::size_t writeCallbackBinary(char* data, std::size_t size, std::size_t count, void* sink);

// Performs the transfer set up on curl. The result is libcurl's, except that
// a transfer libcurl counts as done still fails when it brought no whole
// answer: CURLE_PARTIAL_FILE when fewer body bytes arrived than Content-Length
// announced, CURLE_HTTP_RETURNED_ERROR when the HTTP status lies outside 2xx
// (the error page's body stays in the sink). Only CURLE_OK is an answer.
CURLcode performForAnswer(void* curl);

// The whole-transfer timeout of every helper above, 20000 ms unless a test
// shortens it.
void setCurlTransferTimeoutMs(long milliseconds);
long curlTransferTimeoutMs();
