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
// server does not wait for them. A handler can answer through spoil() to
// misbehave the way real links and servers do.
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

// Ways a link or a server spoils an answer (LoopbackServer::spoil). The cuts
// announce the whole Content-Length, send the first 60 % of the body and then
// close the connection, reset it, or send nothing more until the server
// stops. The statuses answer the body with that status: an error page, which
// may look like a good answer (errorPage() makes one that begins with the
// status digits, "404 page not found").
enum class Spoil { CutClose, CutReset, CutStall, Status404, Status500, Status503 };
inline constexpr Spoil kAllSpoils[] = {Spoil::CutClose,  Spoil::CutReset,  Spoil::CutStall,
                                       Spoil::Status404, Spoil::Status500, Spoil::Status503};
const char* spoilName(Spoil how);
// "404 page not found", "500 internal server error", "503 service
// unavailable"; empty for the cuts.
std::string errorPage(Spoil how);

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

    // Answers req (from a handler of this server) with body spoiled as told.
    void spoil(const httplib::Request& req, httplib::Response& res, const std::string& body, Spoil how);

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
