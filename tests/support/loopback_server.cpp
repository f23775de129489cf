/*
 * Runs an httplib server, plain or TLS, on a loopback port in a background thread, and records
 * every routed request under a mutex. A condition variable wakes both request waiters and sleeping
 * handlers at stop. TLS servers take their certificate from one process-wide Material, which
 * generates two self-signed authorities and three leaf certificates in memory and writes only the
 * trusted authority to a PEM file in a fresh temporary folder. spoil() answers a handler's request
 * with an error status or a body cut off at 60 %. A reset cut finds the server's own socket by
 * scanning this process's descriptors.
 */
#include "loopback_server.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "paths.h"

namespace qv::test {
namespace {

// Deleters so Key and Cert release OpenSSL objects with their own free functions.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

// An elliptic-curve key on the P-256 curve; check throws runtime_error on failure.
Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context names issuer and subject, so values such as "hash" and "keyid" are computed from
// those certificates. The extension is appended at the end of the list.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subjectKey named commonName, signed by issuerKey (and
// issued by issuer; self-signed when issuer is null).
Cert makeCert(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
              const char* altNames, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // Version field 2 is X.509 v3, which the extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour before now until seven days after.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), subjectKey);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A null issuer makes the certificate its own signer: the issuer name and the key identifiers
    // then come from itself.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Authorities get CA:TRUE and certificate-signing usage. Leaves get an authority key
    // identifier linking them to the signer, CA:FALSE, serverAuth and the given subject
    // alternative names.
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    // X509_sign returns the signature size, so 0 or less means failure.
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

// A key and the certificate for it: an authority or a server's.
struct Credential {
    Key key;
    Cert cert;
};

// The process's test authorities and server certificates, made once.
struct Material {
    std::filesystem::path folder;
    std::string caFile;
    Credential trusted;
    // So a leaf it signs has no chain to the CA file and fails verification as Tls::Untrusted.
    Credential stranger;  // never written to the CA file
    Credential trustedLeaf;
    Credential untrustedLeaf;
    Credential wrongNameLeaf;

    // Order matters: the folder must exist before the CA file, and the authorities before the
    // leaves they sign. Serials 1, 2, 10, 11 and 12 keep every certificate distinct.
    Material() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvca-XXXXXX").string();
        check(mkdtemp(pattern.data()) != nullptr, "temporary folder");
        folder = pattern;
        caFile = (folder / "ca.pem").string();

        auto authority = [](const char* cn, long serial) {
            Credential a{newKey(), nullptr};
            a.cert = makeCert(a.key.get(), cn, nullptr, a.key.get(), true, nullptr, serial);
            return a;
        };
        trusted = authority("Quorvane Test Authority", 1);
        stranger = authority("Quorvane Stranger Authority", 2);
        // Each leaf names "localhost" and is signed by the key of the credential passed in.
        auto leaf = [](Credential& by, const char* altNames, long serial) {
            Credential l{newKey(), nullptr};
            l.cert = makeCert(l.key.get(), "localhost", by.cert.get(), by.key.get(), false, altNames, serial);
            return l;
        };
        // Covers both hosts baseUrl uses and the one baseUrlWithName uses.
        const char* loopback = "DNS:localhost,IP:127.0.0.1,IP:::1";
        trustedLeaf = leaf(trusted, loopback, 10);
        untrustedLeaf = leaf(stranger, loopback, 11);
        wrongNameLeaf = leaf(trusted, "DNS:wrong.invalid", 12);

        FILE* out = std::fopen(caFile.c_str(), "w");
        check(out != nullptr, "writing the CA file");
        // PEM_write_X509 returns 1 on success; the file is closed before the result is checked.
        const bool written = PEM_write_X509(out, trusted.cert.get()) == 1;
        std::fclose(out);
        check(written, "writing the CA file");
    }

    ~Material() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(folder, ec);
    }
};

Material& material() {
    // Built on first use and destroyed at process exit, which removes the folder.
    static Material m;
    return m;
}

// Other address families give -1, which never equals the bound port.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The server's side of the connection from peerPort to localPort: a socket
// of this process, found through its open descriptors. -1 when none.
// Other threads (the client under test) open and close descriptors
// meanwhile: looking at one of theirs only reads its addresses, so the raw
// system calls keep ThreadSanitizer from taking the look for a use. The
// socket found is the calling handler's own, which nobody closes meanwhile.
int connectionSocket(int localPort, int peerPort) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        // Skips standard input, output and error, and the descriptor of the directory listing
        // itself.
        if (fd <= 2 || fd == ::dirfd(fds)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // Descriptors that are not connected sockets fail one of these calls and are passed over.
        if (::syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::syscall(SYS_getpeername, fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue;
        // Matching both the server's port and the client's port picks the one connection among any
        // others open to the same server.
        if (portOf(local) == localPort && portOf(peer) == peerPort) {
            found = fd;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Resets the connection once what was sent has left (so the cut comes after
// the bytes sent, not before): disconnecting an established TCP socket sends
// a reset, and the server closes the descriptor as usual afterwards.
bool resetConnection(int localPort, int peerPort) {
    // Returns false when no matching socket is found or the disconnect fails.
    const int fd = connectionSocket(localPort, peerPort);
    if (fd < 0) return false;
    // Polls the unsent byte count once per millisecond for at most about two seconds; an ioctl
    // error ends the wait early.
    for (int waited = 0; waited < 2000; ++waited) {
        int unsent = 0;
        if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return ::connect(fd, &unspecified, sizeof unspecified) == 0;
}


}  // namespace

// Delegates to the Options constructor: plain HTTP over IPv4.
LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) : options_(options) {
    if (options_.tls == Tls::None) {
        server_ = std::make_unique<httplib::Server>();
    } else {
        Material& m = material();
        // WrongName is the remaining case, so any other value selects wrongNameLeaf.
        const Credential& leaf = options_.tls == Tls::Trusted     ? m.trustedLeaf
                                 : options_.tls == Tls::Untrusted ? m.untrustedLeaf
                                                                  : m.wrongNameLeaf;
        server_ = std::make_unique<httplib::SSLServer>(leaf.cert.get(), leaf.key.get());
        if (!server_->is_valid()) throw std::runtime_error("TLS server set-up failed");
        // Every TLS server sets the same CA file, so constructing more than one is harmless.
        qv::paths::setCaBundleOverride(m.caFile);
    }
    // Recorded before the response goes out, so a client that has its answer
    // always finds its request in the record.
    server_->set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // Copies what tests compare, so records outlive the request object.
        RecordedRequest r{req.method, req.path, req.target, req.params, req.headers, req.body, req.remote_addr};
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
        // Wakes waitForRequests.
        changed_.notify_all();
    });
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
    // A second start() while the server thread exists does nothing.
    if (thread_.joinable()) return;
    const char* host = options_.family == Family::IPv4 ? "127.0.0.1" : "::1";
    // The family must be set before binding, or "::1" would not resolve to an IPv6 socket.
    if (options_.family == Family::IPv6) server_->set_address_family(AF_INET6);
    // Port 0 is never asked for: httplib picks a free port and returns it, or a value of 0 or less
    // on failure.
    port_ = server_->bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error(std::string("cannot bind ") + host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only takes effect once the accept loop runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to ten seconds, then throws.
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("loopback server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Setting stopping_ first lets handlers sleeping in sleepUnlessStopping return, so join does not
// wait out their sleep. Calling stop() again finds the thread already joined.
void LoopbackServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::baseUrl() const {
    const std::string scheme = options_.tls == Tls::None ? "http://" : "https://";
    // IPv6 literals need brackets in a URL.
    const std::string host = options_.family == Family::IPv4 ? "127.0.0.1" : "[::1]";
    return scheme + host + ":" + std::to_string(port_);
}

// Uses the one name in the certificates' alternative names that is a DNS name rather than an IP
// address.
std::string LoopbackServer::baseUrlWithName() const {
    const std::string scheme = options_.tls == Tls::None ? "http://" : "https://";
    return scheme + "localhost:" + std::to_string(port_);
}

// Returns a copy, taken under the lock, so callers read it while handlers keep appending.
std::vector<RecordedRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void LoopbackServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

bool LoopbackServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts every recorded request, including earlier ones; call clearRequests first to wait only
    // for new ones.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

bool LoopbackServer::sleepUnlessStopping(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is true once stopping, so the result is true only when the full duration
    // passed.
    return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void LoopbackServer::spoil(const httplib::Request& req, httplib::Response& res, const std::string& body, Spoil how) {
    // 0 marks the three cuts, which fall through to the content provider.
    const int status = how == Spoil::Status404 ? 404 : how == Spoil::Status500 ? 500 : how == Spoil::Status503 ? 503 : 0;
    if (status != 0) {
        res.status = status;
        res.set_content(body, "text/plain");
        return;
    }
    auto text = std::make_shared<std::string>(body);
    // Integer arithmetic: a 1000-byte body sends 600 bytes, a 7-byte body sends 4 (42 / 10).
    const std::size_t sent = body.size() * 6 / 10;
    // Taken now so the provider can find this connection later by the client's port.
    const int peerPort = req.remote_port;
    res.set_content_provider(
        body.size(), "application/octet-stream",
        [this, text, sent, how, peerPort](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Never writes past the cut. For 1000 bytes with offset 0, it writes up to 600; the
            // next call, at offset 600, reaches the cut.
            if (offset < sent) return sink.write(text->data() + offset, std::min(length, sent - offset));
            // port_ is the server's local side of the connection.
            if (how == Spoil::CutReset && !resetConnection(port_, peerPort)) {
                std::fprintf(stderr, "loopback server: no connection from port %d to reset\n", peerPort);
            }
            // Holds the connection open for up to ten minutes, or until stop().
            if (how == Spoil::CutStall) sleepUnlessStopping(std::chrono::minutes(10));
            return false;  // the server drops the connection
        });
}

const char* spoilName(Spoil how) {
    switch (how) {
        case Spoil::CutClose: return "cut, closed";
        case Spoil::CutReset: return "cut, reset";
        case Spoil::CutStall: return "cut, stalled";
        case Spoil::Status404: return "404 page";
        case Spoil::Status500: return "500 page";
        case Spoil::Status503: return "503 page";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string errorPage(Spoil how) {
    switch (how) {
        case Spoil::Status404: return "404 page not found";
        case Spoil::Status500: return "500 internal server error";
        case Spoil::Status503: return "503 service unavailable";
        default: return {};
    }
}

// Calling it creates the authorities and the CA file if no TLS server has yet.
std::string LoopbackServer::caFile() { return material().caFile; }

// Binds port 0 on [::1] (addr is zeroed) and closes the socket at once, so no port stays taken.
bool LoopbackServer::ipv6Available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace qv::test
