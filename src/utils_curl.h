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

using RequestParams = std::map<std::string, std::string>;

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

// Sets on curl (a libcurl easy handle) the URL, the whole-transfer timeout,
// no signals, the test root's certificate authority when one is set, and
// peer and host verification (without revocation checks when noRevoke).
void applySecureTransfer(void* curl, const std::string& url, long timeoutMs, bool noRevoke);

// Appends to a std::string sink; chunks over 100000 bytes are dropped.
std::size_t writeCallback(void* data, std::size_t size, std::size_t count, void* sink);

// The whole-transfer timeout of every helper above, 20000 ms unless a test
// shortens it.
void setCurlTransferTimeoutMs(long milliseconds);
long curlTransferTimeoutMs();
