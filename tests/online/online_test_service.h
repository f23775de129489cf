#pragma once
// A loopback stand-in for the online service (endpoint directory and LUT
// service on one HTTPS server with the test CA) and helpers that point the
// client's configuration at it. Header-only: shared by the client's and the
// gallery's suites.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "loopback_server.h"
#include "online_config.h"
#include "temp_root.h"
#include "utils_registry_mac.h"

namespace qv::test {

inline constexpr const char* kTestSection = "Quorvane Velmora Premiere";
inline constexpr const char* kTestDevice = "DEV-1234";

// HMAC-SHA512 through OpenSSL, upper-case hex: an independent reference for
// the client's request signatures.
inline std::string opensslSignature(const std::string& key, const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        hex += two;
    }
    return hex;
}

inline std::string expectedSignature(const std::string& text) {
    return opensslSignature(qv::online::kDefaultSigningKey, text);
}

// A LUT blob as the service delivers it: N at byte 12, N^3 RGB entries from
// byte 88 with stride length / N^3. Entry k has R = seed + k, G = 2k, B = 255 - k.
inline std::string makeLutBlob(int n = 2, int seed = 0) {
    const int entries = n * n * n;
    int stride = 3;
    std::size_t length = 0;
    for (;; ++stride) {
        length = std::max<std::size_t>(1000, static_cast<std::size_t>(entries) * stride);
        if (length / entries == static_cast<std::size_t>(stride) && 88 + (entries - 1) * stride + 3 <= static_cast<int>(length)) break;
    }
    std::string blob(length, '\0');
    for (int b = 0; b < 4; ++b) blob[12 + b] = static_cast<char>((n >> (8 * b)) & 0xFF);
    for (int k = 0; k < entries; ++k) {
        blob[88 + k * stride] = static_cast<char>((seed + k) & 0xFF);
        blob[89 + k * stride] = static_cast<char>((2 * k) & 0xFF);
        blob[90 + k * stride] = static_cast<char>((255 - k) & 0xFF);
    }
    return blob;
}

// A w x h RGBA PNG whose pixel (x, y) is (x*40 + shade, y*40, 200, 255).
inline std::string makePng(unsigned w = 2, unsigned h = 2, unsigned char shade = 0) {
    std::vector<unsigned char> rgba;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            rgba.push_back(static_cast<unsigned char>(x * 40 + shade));
            rgba.push_back(static_cast<unsigned char>(y * 40));
            rgba.push_back(200);
            rgba.push_back(255);
        }
    std::vector<unsigned char> png;
    lodepng::encode(png, rgba, w, h);
    return std::string(png.begin(), png.end());
}

// Endpoint directory and LUT service on one loopback HTTPS server. Answers
// come from the maps below (guarded by mutex); anything missing gets an
// empty 404.
class FakeOnlineService {
public:
    std::mutex mutex;
    std::string directoryAnswer;                    // served at /getendpoints.php
    std::map<std::string, std::string> listings;    // folder -> body of /lutbrowse.php
    std::map<std::string, std::string> blobs;       // id -> body of /lutload.php
    std::map<std::string, std::string> icons;       // folder -> body of /luticon.php
    std::atomic<int> browseDelayMs{0};
    std::map<std::string, Spoil> spoiled;           // path -> how its answers go wrong

    explicit FakeOnlineService(Tls tls = Tls::Trusted) : server_(LoopbackServer::Options{tls, Family::IPv4}) {
        auto serve = [this](const std::map<std::string, std::string> FakeOnlineService::*table, const char* key) {
            return [this, table, key](const httplib::Request& req, httplib::Response& res) {
                std::string body;
                bool found = false;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    const auto& map = this->*table;
                    auto it = map.find(req.get_param_value(key));
                    if (it != map.end()) {
                        body = it->second;
                        found = true;
                    }
                }
                if (spoilAnswer(req, res, body)) {
                    return;
                }
                if (found) {
                    res.set_content(body, "application/octet-stream");
                } else {
                    res.status = 404;
                }
            };
        };
        server_.http().Get("/getendpoints.php", [this](const httplib::Request& req, httplib::Response& res) {
            std::string body;
            {
                std::lock_guard<std::mutex> lock(mutex);
                body = directoryAnswer;
            }
            if (spoilAnswer(req, res, body)) {
                return;
            }
            if (body.empty()) {
                res.status = 404;
            } else {
                res.set_content(body, "application/json");
            }
        });
        auto browse = serve(&FakeOnlineService::listings, "folder");
        server_.http().Get("/lutbrowse.php", [this, browse](const httplib::Request& req, httplib::Response& res) {
            if (browseDelayMs > 0) server_.sleepUnlessStopping(std::chrono::milliseconds(browseDelayMs.load()));
            browse(req, res);
        });
        server_.http().Get("/lutload.php", serve(&FakeOnlineService::blobs, "id"));
        server_.http().Get("/luticon.php", serve(&FakeOnlineService::icons, "folder"));
        server_.start();
        std::lock_guard<std::mutex> lock(mutex);
        directoryAnswer = standardDirectory();
    }

    LoopbackServer& server() { return server_; }
    // "127.0.0.1:PORT"
    std::string host() const { return server_.baseUrl().substr(server_.baseUrl().find("://") + 3); }

    // All five addresses on this server, without scheme and with escaped slashes.
    std::string standardDirectory() const {
        std::string json = "{\"status\":\"ok\"";
        for (const char* key : {"lutbrowse", "lutload", "lutfavorite", "luticon", "modelupdate"}) {
            json += std::string(",\"") + key + "\":\"" + host() + "\\/" + key + ".php\"";
        }
        return json + "}";
    }

    void setListing(const std::string& folder, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        listings[folder] = body;
    }
    void setBlob(int id, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        blobs[std::to_string(id)] = body;
    }
    void setIcon(const std::string& folder, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        icons[folder] = body;
    }
    void setDirectory(const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex);
        directoryAnswer = body;
    }
    // From now on every answer at path ("/lutload.php") goes wrong as told.
    void spoil(const std::string& path, Spoil how) {
        std::lock_guard<std::mutex> lock(mutex);
        spoiled[path] = how;
    }
    void unspoil(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        spoiled.erase(path);
    }

    std::vector<RecordedRequest> requestsTo(const std::string& path) const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : server_.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    std::size_t count(const std::string& path) const { return requestsTo(path).size(); }

private:
    // Answers with body spoiled when answers at the request's path go wrong.
    bool spoilAnswer(const httplib::Request& req, httplib::Response& res, const std::string& body) {
        Spoil how;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = spoiled.find(req.path);
            if (it == spoiled.end()) return false;
            how = it->second;
        }
        server_.spoil(req, res, body, how);
        return true;
    }

    LoopbackServer server_;
};

inline std::string param(const RecordedRequest& request, const std::string& key) {
    auto it = request.params.find(key);
    return it == request.params.end() ? std::string() : it->second;
}

// Points the client's hosts at host (both the directory and the defaults).
inline void pointServiceAt(const std::string& apiHost, const std::string& webHost) {
    setToReg(qv::online::kCommonSection, qv::online::kApiHostSetting, apiHost);
    setToReg(qv::online::kCommonSection, qv::online::kLutWebHostSetting, webHost);
}

// A temporary root and the loopback service, with the client's hosts pointed
// at the service before each test.
class OnlineServiceTest : public testing::Test {
protected:
    void SetUp() override { pointServiceAt(service.host(), service.host()); }

    // The requests to path, once a request still in flight would have been recorded.
    std::vector<RecordedRequest> settled(const std::string& path) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return service.requestsTo(path);
    }

    TempRoot root;
    FakeOnlineService service;
};

}  // namespace qv::test
