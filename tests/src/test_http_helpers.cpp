// The HTTP helpers against real HTTP and HTTPS servers on the loopback interface.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_curl.h"

using qv::test::Family;
using qv::test::LoopbackServer;
using qv::test::Tls;

namespace {

// Fixture for the helper tests: libcurl's global setup runs once for the whole suite and is undone
// once at its end, and each test gets servers from serveBasics or its own routes.
class HttpHelpers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }
    // Puts the transfer timeout back to 20000 ms after every test, because SlowServersTimeOut and
    // CutAnswersAndErrorPagesFail lower it and the next test should not inherit the shorter limit.
    void TearDown() override { setCurlTransferTimeoutMs(20000); }

    // A server whose "/echo" answers with the raw request target and whose
    // "/body" answers with the body given.
    static void serveBasics(LoopbackServer& server, std::string body = "hello") {
        // Echoing req.target returns the path and query exactly as they arrived on the wire, so
        // the query test can compare the percent-encoding byte for byte.
        server.http().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.target, "text/plain");
        });
        // The body is captured by value, so each handler keeps its own copy after serveBasics
        // returns and the caller's string goes away.
        server.http().Get("/body", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "text/plain");
        });
        server.http().Post("/body", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "text/plain");
        });
        // The root gets a handler too, since the helpers send an address probe to "/" before the
        // real request (see RequestsCarryTheUserAgentAndTheProbeComesFirst).
        server.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("root", "text/plain");
        });
        // Started only after every route is registered.
        server.start();
    }
};

// Parameters given out of order come out sorted by key and joined with '&'. When the path already
// has a query, they follow it after '&', as in "/echo?x=9&a=1&b=2". Space becomes %20, not '+'.
// Reserved characters are percent-encoded, while -_.~ stay as they are. An empty value still keeps
// its "e=".
TEST_F(HttpHelpers, QueryIsBuiltInKeyOrderWithTheRightSeparators) {
    LoopbackServer server;
    serveBasics(server);
    struct Case {
        const char* path;
        RequestParams params;
        const char* expectedTarget;
    };
    const Case cases[] = {
        {"/echo", {}, "/echo"},
        {"/echo", {{"b", "2"}, {"a", "1"}, {"c", "3"}}, "/echo?a=1&b=2&c=3"},
        {"/echo?x=9", {{"b", "2"}, {"a", "1"}}, "/echo?x=9&a=1&b=2"},
        {"/echo", {{"q", "two words"}}, "/echo?q=two%20words"},
        {"/echo", {{"k&=", "v&w=x"}}, "/echo?k%26%3D=v%26w%3Dx"},
        {"/echo", {{"t", "a-b.c_d~e/f?g"}}, "/echo?t=a-b.c_d~e%2Ff%3Fg"},
        {"/echo", {{"u", "\xC3\xA9"}}, "/echo?u=%C3%A9"},
        {"/echo", {{"e", ""}}, "/echo?e="},
    };
    for (const Case& c : cases) {
        std::string ip;
        // A limit of 0 means no length limit (see BodyLengthLimitAndEmptyBodies), and the last
        // argument is the noRevoke flag.
        const std::string body = getRequestAndIP("Tester", server.baseUrl(), c.path, ip, c.params, 0, false);
        EXPECT_EQ(body, c.expectedTarget) << c.path;
        // Every loopback request should report the IPv4 loopback address through the out
        // parameter.
        EXPECT_EQ(ip, "127.0.0.1");
    }
}

// The server records exactly two requests. The first is a HEAD probe to "/" with a fixed
// User-Agent. The second is the GET, whose User-Agent is the caller's name followed by " MacOS".
TEST_F(HttpHelpers, RequestsCarryTheUserAgentAndTheProbeComesFirst) {
    LoopbackServer server;
    serveBasics(server);
    std::string ip;
    ASSERT_EQ(getRequestAndIP("Quorvane Velmora", server.baseUrl(), "/body", ip, {}, 0, false), "hello");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "Quorvane Series");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].headers.find("User-Agent")->second, "Quorvane Velmora MacOS");
}

// For getRequestAndIP a body of at least maxLength yields "0", its failure value: 10 bytes against
// a limit of 10 fails, while 9 bytes passes. A limit of 0 means no limit, and an empty body also
// yields "0". postRequest and getRequestBinary take no limit and return the body as it is,
// including empty.
TEST_F(HttpHelpers, BodyLengthLimitAndEmptyBodies) {
    struct Case {
        std::string body;
        std::size_t maxLength;
        std::string expected;
    };
    const Case cases[] = {
        {"0123456789", 10, "0"},
        {"012345678", 10, "012345678"},
        {"0123456789", 0, "0123456789"},
        {"", 0, "0"},
    };
    for (const Case& c : cases) {
        // A new server for each case, because serveBasics binds that case's body into its routes.
        LoopbackServer server;
        serveBasics(server, c.body);
        std::string ip;
        EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/body", ip, {}, c.maxLength, false), c.expected)
            << c.body << " / " << c.maxLength;
        EXPECT_EQ(postRequest("T", server.baseUrl(), "/body", {}, false), c.body);
        const auto bytes = getRequestBinary("T", server.baseUrl(), "/body", {}, false);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.body);
    }
}

// 300000 bytes cycling through the alphabet, so a dropped or reordered chunk changes the content
// and not only the length.
TEST_F(HttpHelpers, LargeBodiesArriveWhole) {
    std::string big(300000, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    LoopbackServer server;
    serveBasics(server, big);
    std::string ip;
    EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/body", ip, {}, 0, false), big);
    const auto bytes = getRequestBinary("T", server.baseUrl(), "/body", {}, false);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big);
}

// Answers past their cap fail like a network failure; at the cap they arrive.
TEST_F(HttpHelpers, OversizedAnswersFail) {
    // Each route is named after its size: one exactly at kMaxTextAnswerBytes and one a byte over,
    // for both GET and POST.
    LoopbackServer server;
    for (const std::size_t size : {kMaxTextAnswerBytes, kMaxTextAnswerBytes + 1}) {
        server.http().Get("/text" + std::to_string(size), [size](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(size, 'v'), "text/plain");
        });
        server.http().Post("/text" + std::to_string(size), [size](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(size, 'v'), "text/plain");
        });
    }
    // Only an over-cap binary route here; the at-cap binary case has its own test below.
    server.http().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(kMaxBinaryAnswerBytes + 1, 'b'), "application/octet-stream");
    });
    server.start();
    const std::string atCap = "/text" + std::to_string(kMaxTextAnswerBytes);
    const std::string overCap = "/text" + std::to_string(kMaxTextAnswerBytes + 1);
    std::string ip;
    EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), atCap, ip, {}, 0, false).size(), kMaxTextAnswerBytes);
    // One byte over the cap gives "0", the same value as a network failure. The binary helper
    // gives an empty vector instead.
    EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), overCap, ip, {}, 0, false), "0");
    EXPECT_EQ(postRequest("T", server.baseUrl(), atCap, {}, false).size(), kMaxTextAnswerBytes);
    EXPECT_EQ(postRequest("T", server.baseUrl(), overCap, {}, false), "0");
    EXPECT_TRUE(getRequestBinary("T", server.baseUrl(), "/bytes", {}, false).empty());
}

// A binary answer at its cap arrives whole.
TEST_F(HttpHelpers, BinaryAnswerAtTheCapArrivesWhole) {
    LoopbackServer server;
    // Zero bytes with one byte at the start of every 4096-byte page set to the page number, so a
    // misplaced chunk shows up in the comparison.
    std::string body(kMaxBinaryAnswerBytes, '\0');
    for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i / 4096);
    server.http().Get("/bytes", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    const auto bytes = getRequestBinary("T", server.baseUrl(), "/bytes", {}, false);
    ASSERT_EQ(bytes.size(), body.size());
    // The comparison is done as unsigned bytes, because the result holds std::uint8_t while char
    // may be signed.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), body.begin(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// Growing the byte answer by just each chunk would copy the whole answer
// again for every chunk: 8 MiB in libcurl's 16 KiB chunks must grow the
// buffer a few dozen times, not once per chunk.
TEST(HttpWriteCallback, ByteAnswerGrowsGeometrically) {
    // 8 MiB in 16 KiB chunks is 512 calls. Doubling from 16 KiB reaches 8 MiB in about ten
    // growths, so fewer than 64 shows the growth is not per chunk.
    constexpr std::size_t kTotal = std::size_t(8) << 20;
    std::vector<char> chunk(16 * 1024, 'c');
    std::vector<std::uint8_t> sink;
    int growths = 0;
    while (sink.size() < kTotal) {
        const std::size_t capacity = sink.capacity();
        ASSERT_EQ(writeCallbackBinary(chunk.data(), 1, chunk.size(), &sink), chunk.size());
        // Counts the calls that changed the capacity, i.e. the reallocations.
        growths += sink.capacity() != capacity;
    }
    EXPECT_EQ(sink.size(), kTotal);
    EXPECT_LT(growths, 64);
    // Unlike writeCallback (see the last test), null data or a null sink returns 0 here, which
    // tells libcurl the write failed.
    EXPECT_EQ(writeCallbackBinary(nullptr, 1, 1, &sink), 0u);
    EXPECT_EQ(writeCallbackBinary(chunk.data(), 1, 1, nullptr), 0u);
}

// Only http and https: an address never reaches a local file.
TEST_F(HttpHelpers, OtherSchemesAreRefused) {
    qv::test::TempRoot root;
    const std::filesystem::path file = root.path() / "local.txt";
    qv::test::writeFile(file, "local text");
    const std::string local = "file://" + file.string();
    std::string ip;
    // All three helpers give their failure value: "0" for the text helpers, empty for the binary
    // one.
    EXPECT_EQ(getRequestAndIP("T", local, "", ip, {}, 0, false), "0");
    EXPECT_EQ(postRequest("T", local, "", {}, false), "0");
    EXPECT_TRUE(getRequestBinary("T", local, "", {}, false).empty());
}

// A cut answer or an error page is no answer, however good its body looks;
// any 2xx status is an answer.
TEST_F(HttpHelpers, CutAnswersAndErrorPagesFail) {
    // The body looks like a plausible answer: a version-like prefix plus 4000 filler bytes.
    const std::string body = "1.040 " + std::string(4000, 'v');
    for (Tls tls : {Tls::None, Tls::Trusted}) {
        for (qv::test::Spoil how : qv::test::kAllSpoils) {
            SCOPED_TRACE(std::string(qv::test::spoilName(how)) + (tls == Tls::None ? " over http" : " over https"));
            // CutStall leaves the connection hanging, so only the transfer timeout ends it. 1500
            // ms keeps the test short, while the other spoils keep the default.
            setCurlTransferTimeoutMs(how == qv::test::Spoil::CutStall ? 1500 : 20000);
            // A fresh server for each spoil and transport pair, since routes are registered per
            // server.
            LoopbackServer server({.tls = tls});
            auto spoiled = [&server, &body, how](const httplib::Request& req, httplib::Response& res) {
                server.spoil(req, res, body, how);
            };
            server.http().Get("/spoiled", spoiled);
            server.http().Post("/spoiled", spoiled);
            server.start();
            std::string ip;
            EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/spoiled", ip, {}, 0, false), "0");
            EXPECT_TRUE(getRequestBinary("T", server.baseUrl(), "/spoiled", {}, false).empty());
            EXPECT_EQ(postRequest("T", server.baseUrl(), "/spoiled", {}, false), "0");
        }
    }
    LoopbackServer server;
    // Statuses chosen around the 2xx boundary. 201, 203 and 299 count as answers. 302, 304 and the
    // 4xx codes give "0" or an empty vector, even though each carries a page.
    for (int status : {201, 203, 299, 302, 304, 400, 401, 404}) {
        server.http().Get("/status" + std::to_string(status), [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(std::to_string(status) + " page", "text/plain");
        });
    }
    server.start();
    for (int status : {201, 203, 299, 302, 304, 400, 401, 404}) {
        SCOPED_TRACE(status);
        const bool answer = status >= 200 && status <= 299;
        const std::string page = std::to_string(status) + " page";
        std::string ip;
        EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/status" + std::to_string(status), ip, {}, 0, false),
                  answer ? page : "0");
        EXPECT_EQ(getRequestBinary("T", server.baseUrl(), "/status" + std::to_string(status), {}, false).size(),
                  answer ? page.size() : 0u);
    }
}

TEST_F(HttpHelpers, PostSendsAnEscapedFormInKeyOrder) {
    LoopbackServer server;
    // Replies with the request's Content-Type and raw body joined by '|', so one string checks
    // both.
    server.http().Post("/form", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server.start();
    // Keys given as z, a, m must arrive as a, m, z. '&', '=' and space become %26, %3D and %20,
    // and each UTF-8 byte of the euro sign is percent-encoded.
    const RequestParams params{{"z", "last"}, {"a", "x&y=1 2"}, {"m", "\xE2\x82\xAC"}};
    EXPECT_EQ(postRequest("T", server.baseUrl(), "/form", params, false),
              "application/x-www-form-urlencoded|a=x%26y%3D1%202&m=%E2%82%AC&z=last");
}

TEST_F(HttpHelpers, BinaryBodiesKeepEveryByte) {
    std::string bytes;
    // All 256 byte values, NUL and the high bytes included, to catch any text handling of the
    // binary path.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    LoopbackServer server;
    server.http().Get("/blob", [bytes](const httplib::Request& req, httplib::Response& res) {
        res.set_content(bytes + req.get_param_value("n"), "application/octet-stream");
    });
    server.start();
    // The "n" parameter shows that query parameters also reach the binary GET.
    const auto got = getRequestBinary("T", server.baseUrl(), "/blob", {{"n", "7"}}, false);
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes + "7");
}

TEST_F(HttpHelpers, HttpsWithTheTestAuthorityIsTrusted) {
    // Trusted means the server's certificate comes from the test authority. Both noRevoke values
    // must succeed.
    LoopbackServer server({.tls = Tls::Trusted});
    serveBasics(server);
    for (bool noRevoke : {false, true}) {
        std::string ip;
        EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/body", ip, {{"a", "1"}}, 0, noRevoke), "hello");
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(postRequest("T", server.baseUrl(), "/body", {}, noRevoke), "hello");
        EXPECT_EQ(getRequestBinary("T", server.baseUrl(), "/body", {}, noRevoke).size(), 5u);
    }
    std::string ip;
    // The same request also works through baseUrlWithName.
    EXPECT_EQ(getRequestAndIP("T", server.baseUrlWithName(), "/body", ip, {}, 0, false), "hello");
}

TEST_F(HttpHelpers, CertificateFailuresFailTheRequest) {
    // Untrusted covers a certificate from an unknown issuer, and WrongName one that does not match
    // the host.
    for (Tls tls : {Tls::Untrusted, Tls::WrongName}) {
        LoopbackServer server({.tls = tls});
        serveBasics(server);
        std::string ip;
        // noRevoke is true here and the request still fails, so the flag does not bypass the
        // certificate check.
        EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/body", ip, {}, 0, true), "0");
        // The probe fails its handshake too, but the address is still known.
        EXPECT_EQ(ip, "127.0.0.1");
        EXPECT_EQ(postRequest("T", server.baseUrl(), "/body", {}, false), "0");
        EXPECT_TRUE(getRequestBinary("T", server.baseUrl(), "/body", {}, false).empty());
        // Only the handshakes happened; no request reached a handler.
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(HttpHelpers, IPv6ServerLeavesNoIPv4Address) {
    // Skipped where the machine has no IPv6 loopback, rather than reported as a failure.
    if (!LoopbackServer::ipv6Available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    for (Tls tls : {Tls::None, Tls::Trusted}) {
        LoopbackServer server({.tls = tls, .family = Family::IPv6});
        serveBasics(server);
        std::string ip;
        EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/echo", ip, {{"k", "v"}}, 0, false), "/echo?k=v");
        // Over IPv6 the out parameter holds the text "Not IPv4 address", not an empty string.
        EXPECT_EQ(ip, "Not IPv4 address");
        EXPECT_EQ(getIPAddress(server.baseUrl()), "Not IPv4 address");
    }
}

TEST_F(HttpHelpers, AddressProbe) {
    LoopbackServer server;
    // The root answers 403.
    server.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
    server.start();
    // A refusing server still yields its address.
    EXPECT_EQ(getIPAddress(server.baseUrl()), "127.0.0.1");
    // An unresolvable name gives an empty string from getIPAddress, unlike the "0" the request
    // helpers return.
    EXPECT_EQ(getIPAddress("http://name-that-does-not-resolve.invalid/"), "");
}

TEST_F(HttpHelpers, UnresolvableNameAndClosedPortFail) {
    std::string ip;
    EXPECT_EQ(getRequestAndIP("T", "http://name-that-does-not-resolve.invalid", "/x", ip, {}, 0, false), "0");
    EXPECT_EQ(ip, "");
    EXPECT_EQ(postRequest("T", "https://name-that-does-not-resolve.invalid", "/x", {}, false), "0");
    EXPECT_TRUE(getRequestBinary("T", "http://name-that-does-not-resolve.invalid", "/x", {}, false).empty());

    // The port comes from a server that is started and then destroyed at the end of the block, so
    // nothing listens on it afterwards.
    int closedPort;
    {
        LoopbackServer gone;
        gone.start();
        closedPort = gone.port();
    }
    const std::string host = "http://127.0.0.1:" + std::to_string(closedPort);
    EXPECT_EQ(getRequestAndIP("T", host, "/x", ip, {}, 0, false), "0");
    EXPECT_EQ(ip, "127.0.0.1");  // a connection was attempted
}

TEST_F(HttpHelpers, SlowServersTimeOut) {
    // A 700 ms limit against handlers that sleep 10 s. Three requests finishing within 8 s shows
    // each one was cut off by the timeout.
    setCurlTransferTimeoutMs(700);
    LoopbackServer server;
    server.http().Get("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        server.sleepUnlessStopping(std::chrono::seconds(10));
        res.set_content("late", "text/plain");
    });
    server.http().Post("/slow", [&server](const httplib::Request&, httplib::Response& res) {
        server.sleepUnlessStopping(std::chrono::seconds(10));
        res.set_content("late", "text/plain");
    });
    server.start();
    const auto start = std::chrono::steady_clock::now();
    std::string ip;
    EXPECT_EQ(getRequestAndIP("T", server.baseUrl(), "/slow", ip, {}, 0, false), "0");
    EXPECT_EQ(postRequest("T", server.baseUrl(), "/slow", {}, false), "0");
    EXPECT_TRUE(getRequestBinary("T", server.baseUrl(), "/slow", {}, false).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(HttpWriteCallback, GuardsAgainstEmptyNullAndOversizedChunks) {
    std::string sink;
    char data[8] = "abcdefg";
    EXPECT_EQ(writeCallback(data, 1, 3, &sink), 3u);
    EXPECT_EQ(sink, "abc");
    // A null data pointer or a null sink still reports the full size, so the transfer goes on and
    // nothing is stored.
    EXPECT_EQ(writeCallback(nullptr, 1, 3, &sink), 3u);
    EXPECT_EQ(writeCallback(data, 1, 3, nullptr), 3u);
    // Captures stdout so the two error messages can be checked at the end of the test.
    testing::internal::CaptureStdout();
    // A zero-length chunk returns 0 and prints "zero contents".
    EXPECT_EQ(writeCallback(data, 1, 0, &sink), 0u);
    // A chunk too big to keep fails the transfer rather than leave a hole.
    std::string big(100001, 'b');
    EXPECT_EQ(writeCallback(big.data(), 1, big.size(), &sink), 0u);
    // A chunk of 1 × 100000 is accepted, so the per-chunk limit sits between 100000 and 100001
    // bytes.
    EXPECT_EQ(writeCallback(big.data(), 1, 100000, &sink), 100000u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "writeCallback error : zero contents\nwriteCallbackError : size too big 1 x 100001\n");
    // The sink holds only the first three bytes and the 100000-byte chunk; the refused chunk added
    // nothing.
    EXPECT_EQ(sink.size(), 3u + 100000u);
}

}  // namespace
