#pragma once
// An in-process HTTP or HTTPS server on the loopback interface, for tests.
//
//   qv::test::TempRoot root;                       // if the code under test reads settings
//   qv::test::LoopbackServer server(qv::test::LoopbackServer::Options{.tls = qv::test::Tls::Trusted});
//   server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("hi", "text/plain");
//   });
//   server.start();                                // after registering handlers
//   std::string url = server.baseUrl() + "/hello"; // "https://127.0.0.1:PORT/hello"
//   ... run the code under test ...
//   auto seen = server.requests();                 // method, path, raw target, params, headers, body
//
// Trusted HTTPS: a certificate authority made at test time (once per process)
// signs a certificate for 127.0.0.1, ::1 and localhost. Constructing a TLS
// server calls qv::paths::setCaBundleOverride(caFile()) so every libcurl
// handle of the system trusts that authority. Tls::Untrusted serves a
// certificate from another authority that is not in the CA file;
// Tls::WrongName one from the trusted authority naming only "wrong.invalid".
// Child processes can be given the CA file through QV_CA_BUNDLE=caFile().
// Slow handlers should wait with sleepUnlessStopping() so that stopping the
// server does not wait for them.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

enum class Tls { None, Trusted, Untrusted, WrongName };
enum class Family { IPv4, IPv6 };

struct RecordedRequest {
    std::string method;
    std::string path;    // decoded path without the query
    std::string target;  // the request target exactly as sent (path and raw query)
    httplib::Params params;
    httplib::Headers headers;
    std::string body;
    std::string remoteAddr;
};

class LoopbackServer {
public:
    struct Options {
        Tls tls = Tls::None;
        Family family = Family::IPv4;
    };

    LoopbackServer();
    explicit LoopbackServer(Options options);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Register handlers here before start().
    httplib::Server& http() { return *server_; }

    // Binds an ephemeral port and serves on a background thread. Throws when
    // the address cannot be bound (IPv6 disabled, for instance).
    void start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:PORT", "https://[::1]:PORT" and so on, no trailing slash.
    std::string baseUrl() const;
    // The same with "localhost" as host name.
    std::string baseUrlWithName() const;

    std::vector<RecordedRequest> requests() const;
    void clearRequests();
    // Waits until at least count requests were recorded; false on timeout.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Sleeps for duration or until the server stops; true when it slept fully.
    bool sleepUnlessStopping(std::chrono::milliseconds duration);

    // The PEM file of the trusted test certificate authority.
    static std::string caFile();
    // Whether this machine can bind [::1].
    static bool ipv6Available();

private:
    Options options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    bool stopping_ = false;
};

}  // namespace qv::test
