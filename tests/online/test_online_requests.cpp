// Requests to the LUT service against a loopback HTTPS service: query fields
// and signatures, the LUT cache, sign-out on 401, network failures and
// concurrent downloads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listing_scanner.h"
#include "online_test_service.h"
#include "quorvane_online_api.h"
#include "target_program.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_registry_mac.h"

namespace {

using qv::test::expectedSignature;
using qv::test::FakeOnlineService;
using qv::test::kTestDevice;
using qv::test::kTestSection;

// Every test starts signed in with a session and an email, which requests then sign and send.
class LutService : public qv::test::OnlineServiceTest {
protected:
    void SetUp() override {
        OnlineServiceTest::SetUp();
        setToReg(kTestSection, "session", "SESSION-1");
        setToReg(kTestSection, "email", "user@example.com");
    }

    std::unique_ptr<QorvOnlineAPI> makeClient() {
        auto client = std::make_unique<QorvOnlineAPI>(kTestSection, kTestSection, kTestDevice);
        // The directory fetch at construction is recorded before the test looks.
        service.server().waitForRequests(1, std::chrono::seconds(5));
        return client;
    }
};

TEST_F(LutService, BrowseSendsSignedFieldsInOrder) {
    service.setListing("My Folder/sub", R"([{"id":"3","lutname":"A"}])");
    auto client = makeClient();
    const nlohmann::json answer = client->lutBrowse("My Folder/sub");
    ASSERT_TRUE(answer.is_array());
    EXPECT_EQ(answer[0]["lutname"], "A");

    // settled returns the requests to this path that the service has finished, so the list holds
    // exactly the one browse.
    const auto requests = settled("/lutbrowse.php");
    ASSERT_EQ(requests.size(), 1u);
    // The signature covers the raw session followed by the unescaped folder, here "SESSION-1" plus
    // "My Folder/sub".
    const std::string signature = expectedSignature("SESSION-1My Folder/sub");
    // Browse sends email, desktop=1, application, deviceid, the signature as session, and the
    // escaped folder, in that order. The raw session never appears.
    EXPECT_EQ(requests[0].target, "/lutbrowse.php?email=user@example.com&desktop=1"
                                  "&application=Quorvane+Velmora+Premiere&deviceid=" + std::string(kTestDevice) +
                                      "&session=" + signature + "&folder=My%20Folder%2Fsub");
    EXPECT_EQ(requests[0].target.find("SESSION-1"), std::string::npos);
}

TEST_F(LutService, DownloadAndIconSendTheirFields) {
    service.setBlob(5, qv::test::makeLutBlob());
    service.setIcon("Fo lder", qv::test::makePng());
    auto client = makeClient();
    ASSERT_TRUE(client->downloadLut(5, false)->valid);
    ASSERT_FALSE(client->downloadIconFolder("Fo lder", false)->bytes.empty());

    const auto loads = settled("/lutload.php");
    ASSERT_EQ(loads.size(), 1u);
    // lutload uses a different order and signs the session followed by the decimal id, here
    // "SESSION-1" plus "5".
    EXPECT_EQ(loads[0].target, "/lutload.php?email=user@example.com&session=" + expectedSignature("SESSION-15") +
                                   "&application=Quorvane+Velmora+Premiere&deviceid=" + kTestDevice + "&id=5");
    const auto icons = service.requestsTo("/luticon.php");
    ASSERT_EQ(icons.size(), 1u);
    // The icon request sends only email, signature and folder; the signature covers the unescaped
    // folder name.
    EXPECT_EQ(icons[0].target, "/luticon.php?email=user@example.com&session=" +
                                   expectedSignature("SESSION-1Fo lder") + "&folder=Fo%20lder");
}

TEST_F(LutService, WithoutSessionTheEmailIsOnlySentForIcons) {
    // With an empty session the signature covers the folder or id alone, e.g. "F" or "9".
    setToReg(kTestSection, "session", "");
    service.setListing("F", "[]");
    service.setBlob(9, qv::test::makeLutBlob());
    service.setIcon("F", qv::test::makePng());
    auto client = makeClient();
    client->lutBrowse("F");
    client->downloadLut(9, false);
    client->downloadIconFolder("F", false);

    const auto browse = settled("/lutbrowse.php");
    ASSERT_EQ(browse.size(), 1u);
    EXPECT_EQ(qv::test::param(browse[0], "email"), "");
    EXPECT_EQ(qv::test::param(browse[0], "session"), expectedSignature("F"));
    const auto load = service.requestsTo("/lutload.php");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(qv::test::param(load[0], "email"), "");
    EXPECT_EQ(qv::test::param(load[0], "session"), expectedSignature("9"));
    const auto icon = service.requestsTo("/luticon.php");
    ASSERT_EQ(icon.size(), 1u);
    // Icons still carry the email when there is no session, unlike browse and load.
    EXPECT_EQ(qv::test::param(icon[0], "email"), "user@example.com");
}

// ---- listing scanner (no service) ---------------------------------------------------

// The same outcome whatever the chunks the text arrives in: strings, escapes
// and nesting carry over from one chunk to the next.
TEST(ListingScanner, CutsAfterTheFirstEntriesInEveryChunking) {
    using State = ListingScanner::State;
    struct Case {
        const char* text;
        std::size_t maxEntries;
        std::size_t maxBytes;
        State state;
        const char* kept;  // null: the whole text
    };
    const Case cases[] = {
        {"[1,2]", 3, 100, State::Reading, nullptr},
        {"[1,2,3]", 3, 100, State::Reading, nullptr},
        {"[1,2,3,4]", 3, 100, State::FirstEntries, "[1,2,3]"},
        {"[1,2,3 ,\n 4", 3, 100, State::FirstEntries, "[1,2,3 ]"},
        // Commas and brackets inside strings and nested values are no ends.
        {R"([ {"a":"x,]\"y"} , "q,\\" , [1,[2,3]] ,{"b":1}])", 3, 100, State::FirstEntries,
         R"([ {"a":"x,]\"y"} , "q,\\" , [1,[2,3]] ])"},
        {R"(["\\\",\\",0,"]",1])", 2, 100, State::FirstEntries, R"(["\\\",\\",0])"},
        // Only an array's own elements count.
        {R"({"a":[1,2,3,4,5]})", 3, 100, State::Reading, nullptr},
        {"[1][2,3,4,5]", 3, 100, State::Reading, nullptr},
        // A comma followed by no element: kept whole for the parser to refuse.
        {"[1,2,3,]", 3, 100, State::Reading, nullptr},
        // The cap counts the bytes before the cut only.
        {"[1,2,3,4,5,6]", 3, 7, State::FirstEntries, "[1,2,3]"},
        {"[1,2,3,4,5,6]", 5, 10, State::TooLarge, nullptr},
        {"[1,2,3,4]", 10, 9, State::Reading, nullptr},
        {"[1,2,3,4] ", 10, 9, State::TooLarge, nullptr},
        // Nesting past the bound ends the reading; strings do not nest.
        {"[[[[0]]]]", 10, 100, State::TooDeep, nullptr},
        {R"(["[[[[[["])", 10, 100, State::Reading, nullptr},
    };
    for (const Case& c : cases) {
        // Chunks of 1, 2 and 5 bytes split the texts inside strings, escapes and numbers; 1000
        // feeds each text whole.
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(1000)}) {
            SCOPED_TRACE(testing::Message() << c.text << " in chunks of " << chunk);
            ListingScanner scanner(c.maxEntries, c.maxBytes, 3);
            const std::string text = c.text;
            for (std::size_t at = 0; at < text.size(); at += chunk) {
                const std::size_t n = std::min(chunk, text.size() - at);
                // feed returns how many bytes it took; fewer than offered means the scanner has
                // stopped, so no more is fed.
                if (scanner.feed(text.data() + at, n) < n) break;
            }
            EXPECT_EQ(scanner.state(), c.state);
            // Kept text is only defined for the two states that produce a usable listing.
            if (c.state == State::Reading || c.state == State::FirstEntries) {
                EXPECT_EQ(scanner.takeText(), c.kept != nullptr ? c.kept : c.text);
            }
        }
    }
}

// A stored answer longer than the entries shown is cut like one from the
// service, and a cut answer is never stored.
TEST_F(LutService, BrowsedFoldersAreCutFromTheCacheAndNeverCachedCut) {
    service.setListing("F", "[1,2,3,4,5]");
    auto client = makeClient();
    // The whole five-entry listing comes back and is stored.
    ASSERT_EQ(client->lutBrowse("F").size(), 5u);  // whole, and stored
    // Asking for two entries is served by cutting the stored answer, so no second request is made.
    FolderListing cut = client->browseFolder("F", 2);
    EXPECT_EQ(cut.answer, nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(cut.extent, FolderListing::Extent::FirstEntries);
    EXPECT_EQ(settled("/lutbrowse.php").size(), 1u);

    service.setListing("G", "[1,2,3]");
    // G is not stored yet, so this request is cut at two entries and the cut answer must not be
    // stored.
    cut = client->browseFolder("G", 2);
    EXPECT_EQ(cut.answer, nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(cut.extent, FolderListing::Extent::FirstEntries);
    EXPECT_EQ(client->cache.getLutBrowse("G"), "");
    // Asking for all three entries sees no fourth, so the answer is whole and is stored.
    const FolderListing whole = client->browseFolder("G", 3);
    EXPECT_EQ(whole.answer.size(), 3u);
    EXPECT_EQ(whole.extent, FolderListing::Extent::Whole);
    EXPECT_EQ(client->cache.getLutBrowse("G"), "[1,2,3]");
}

TEST_F(LutService, BrowseAnswersComeFromTheCacheWhenStored) {
    service.setListing("F", R"([{"id":"1","lutname":"x"}])");
    auto client = makeClient();
    const nlohmann::json first = client->lutBrowse("F");
    // With caching off the stored answer is neither read nor added to.
    service.setListing("G", "[2]");
    client->cachingEnabled = false;
    // With caching off, both G and the stored F go to the service, making three requests in total.
    client->lutBrowse("G");
    client->lutBrowse("F");
    EXPECT_EQ(settled("/lutbrowse.php").size(), 3u);
    client->cachingEnabled = true;

    // Once the server stops, only stored answers can still be served.
    service.server().stop();  // the network is gone
    EXPECT_EQ(client->lutBrowse("F"), first);
    // G was never stored, so browsing it needs the network and throws. The request log stays at
    // three because nothing reached the service.
    EXPECT_THROW(client->lutBrowse("G"), NetworkUnavailableException);
    EXPECT_EQ(service.requestsTo("/lutbrowse.php").size(), 3u);
}

TEST_F(LutService, AnswersThatAreNotJsonAreNotCached) {
    service.setListing("F", "<html>oops</html>");
    auto client = makeClient();
    // An answer that does not parse comes back as a discarded value. It is not stored, so the
    // second call asks again.
    EXPECT_TRUE(client->lutBrowse("F").is_discarded());
    EXPECT_TRUE(client->lutBrowse("F").is_discarded());
    EXPECT_EQ(settled("/lutbrowse.php").size(), 2u);
    // An empty answer (404) is the number 0.
    const nlohmann::json none = client->lutBrowse("missing");
    EXPECT_TRUE(none.is_number_integer());
    EXPECT_EQ(none, 0);
}

TEST_F(LutService, Status401SignsOut) {
    struct Case {
        const char* name;
        const char* body;
        bool signsOut;
    };
    // Only a top-level "status" of 401, as a number or a quoted number, signs out. Signs, trailing
    // letters, nesting and values outside the int range do not.
    const Case cases[] = {
        {"number", R"({"status":401,"message":"bad"})", true},
        {"quoted", R"({"status": "401"})", true},
        {"negative", R"({"status":-401})", false},
        {"trailingLetter", R"({"status":"401a"})", false},
        {"ok", R"({"status":200})", false},
        {"numberBeforeTheBrace", R"({"status":401})", true},
        {"spacedMembers", R"({ "status" : 401 })", true},
        {"insideAnElement", R"([{"id":"1","meta":{"status":401}}])", false},
        {"insideAMember", R"({"data":{"status":401},"status":200})", false},
        {"beyondInt", R"({"status":4294967697})", false},  // 401 + 2^32
        {"beyondIntQuoted", R"({"status":"4294967697"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restores what a sign-out changes, because the previous case may have cleared
        // the session and written the event and update time.
        setToReg(kTestSection, "session", "SESSION-1");
        setToReg(kTestSection, "model_update_time", "12345");
        setToReg(kTestSection, "last_event", "");
        service.setListing("cached", "[1]");
        service.setListing("F", c.body);
        auto client = makeClient();
        ASSERT_TRUE(client->loginState.value);
        // Browsing "cached" first leaves a stored answer that a sign-out must drop.
        client->lutBrowse("cached");
        int observed = 0;
        // The observer counts loginState notifications, so exactly one is expected per sign-out.
        ObserverBool observer([&] { ++observed; });
        client->loginState.RegisterObserver(&observer);

        const nlohmann::json answer = client->lutBrowse("F");
        if (c.signsOut) {
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(client->session, "");
            EXPECT_FALSE(client->loginState.value);
            EXPECT_EQ(observed, 1);
            // A sign-out clears the stored session, resets the model update time to "0" and
            // records the event text naming the request.
            EXPECT_EQ(getFromReg(kTestSection, "session", "x", true, false), "");
            EXPECT_EQ(getFromReg(kTestSection, "model_update_time", "x", true, false), "0");
            EXPECT_EQ(getFromReg(kTestSection, "last_event", "x", true, false),
                      "Logged out because of invalid session in lutbrowse");
            // The stored answers were dropped: the cached folder is asked again.
            const std::size_t before = service.requestsTo("/lutbrowse.php").size();
            client->lutBrowse("cached");
            EXPECT_EQ(settled("/lutbrowse.php").size(), before + 1);
            // A second 401 finds no session: only the event is written again.
            setToReg(kTestSection, "last_event", "");
            EXPECT_EQ(client->lutBrowse("F"), 0);
            EXPECT_EQ(observed, 1);
            EXPECT_EQ(getFromReg(kTestSection, "last_event", "x", true, false),
                      "Logged out because of invalid session in lutbrowse");
        } else {
            EXPECT_NE(answer, 0);
            EXPECT_EQ(client->session, "SESSION-1");
            EXPECT_TRUE(client->loginState.value);
            EXPECT_EQ(observed, 0);
            EXPECT_EQ(getFromReg(kTestSection, "last_event", "x", true, false), "");
        }
        // The observer lives on this iteration's stack, so it is unregistered before it goes away.
        client->loginState.UnregisterObserver(&observer);
    }
}

// A port on 127.0.0.1 that accepts connections (the kernel completes the
// handshake) but never answers.
class SilentPort {
public:
    SilentPort() {
        // The socket listens but never accepts, so connections complete in the kernel's backlog of
        // 8 and then see silence.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding to port 0 lets the kernel choose a free port, which getsockname reads back.
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 8);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // Closing the socket in the destructor drops the listener and any queued connections.
    ~SilentPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 with nothing listening.
int refusedPort() {
    // Binding to port 0 and reading the port back finds one the kernel considered free. Closing
    // without listen leaves nothing there, so connections are refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

TEST_F(LutService, UnreachableServiceThrowsFromBrowseOnly) {
    SilentPort silent;
    // A 70-letter label cannot be resolved; the resolver refuses it locally.
    const std::string unresolvable = std::string(70, 'a') + ".invalid";
    struct Case {
        const char* name;
        std::string host;
    };
    const Case cases[] = {
        {"refused", "127.0.0.1:" + std::to_string(refusedPort())},
        {"unresolvable", unresolvable},
        {"timeout", "127.0.0.1:" + std::to_string(silent.port())},
    };
    auto client = makeClient();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client->lutBrowseUrl = c.host + "/lutbrowse.php";
        client->lutLoadUrl = c.host + "/lutload.php";
        try {
            client->lutBrowse("F");
            ADD_FAILURE() << "no exception";
        } catch (const NetworkUnavailableException& error) {
            EXPECT_STREQ(error.what(), "Internet connection is not available.");
        }
        // Each failure is checked on both browse and download, except the timeout case, where only
        // browse is checked.
        if (std::string(c.name) != "timeout") {  // one 5 s wait is enough
            const Lut* lut = client->downloadLut(4, false);
            // Unlike browse, a failed download does not throw; it hands out the client's empty
            // Lut.
            EXPECT_EQ(lut, &client->emptyLut);
        }
    }
}

TEST_F(LutService, TlsFailureIsAnEmptyAnswer) {
    FakeOnlineService untrusted(qv::test::Tls::Untrusted);
    untrusted.setListing("F", "[1,2]");
    untrusted.setBlob(3, qv::test::makeLutBlob());
    auto client = makeClient();
    // The untrusted service's certificate does not verify, so both requests fail at the TLS layer
    // and give empty results.
    client->lutBrowseUrl = untrusted.host() + "/lutbrowse.php";
    client->lutLoadUrl = untrusted.host() + "/lutload.php";
    EXPECT_EQ(client->lutBrowse("F"), 0);
    EXPECT_EQ(client->downloadLut(3, false), &client->emptyLut);
}

// An address that merely contains "https://" is kept as it is; the transfer
// itself allows https only, so neither a local file nor plain http is reached.
TEST_F(LutService, AddressesWithOtherSchemesAreNotFetched) {
    const std::string secretFile = (root.path() / "secret.json").string();
    qv::test::writeFile(secretFile, R"([{"id":1,"lutname":"local secret"}])");
    qv::test::LoopbackServer plain;
    plain.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"([{"id":2,"lutname":"over plain http"}])", "application/json");
    });
    plain.start();
    for (const std::string& address : {"file://" + secretFile + "#https://", plain.baseUrl() + "/x#https://"}) {
        SCOPED_TRACE(address);
        std::string directory = "{";
        for (const char* key : {"lutbrowse", "lutload", "lutfavorite", "luticon", "modelupdate"})
            directory += std::string(directory.size() > 1 ? "," : "") + "\"" + key + "\":\"" + address + "\"";
        // The cache file is written before construction and is fresh, so its addresses are used
        // without a directory fetch.
        WriteCacheFile(QorvOnlineAPI::endpointCachePath(), directory + "}", qv::online::endpointCacheKey());
        QorvOnlineAPI client(kTestSection, kTestSection, kTestDevice);
        ASSERT_EQ(client.getEndpoint(QorvOnlineAPI::RequestLutBrowse), address);
        EXPECT_EQ(client.lutBrowse("F"), 0);
        EXPECT_EQ(client.downloadLut(1, false), &client.emptyLut);
        EXPECT_TRUE(client.downloadIconFolder("F", false)->bytes.empty());
    }
    // Neither the plain server nor the directory saw a request; the file's content could only have
    // reached the client by reading it.
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(service.requestsTo("/getendpoints.php").empty());
}

// Answers past their cap count as no answer, and the transfer stops there.
// (Small caps: the real ones would not arrive within the 5 s timeout on a
// loaded machine under the sanitizers.)
TEST_F(LutService, OversizedAnswersAreNoAnswer) {
    // The cap is 1 MiB, 1048576 bytes; the oversized answers are one byte longer.
    constexpr std::size_t kCap = std::size_t(1) << 20;
    qv::test::LoopbackServer big({.tls = qv::test::Tls::Trusted});
    // serveBytes answers with a body of total bytes, all blanks, sent from a shared 1 MiB block in
    // pieces of at most its size.
    auto serveBytes = [](std::size_t total) {
        return [total](const httplib::Request&, httplib::Response& res) {
            auto block = std::make_shared<std::string>(std::size_t(1) << 20, ' ');
            res.set_content_provider(total, "application/octet-stream",
                                     [block](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                         return sink.write(block->data(), std::min(length, block->size()));
                                     });
        };
    };
    big.http().Get("/lutbrowse.php", serveBytes(kCap + 1));
    big.http().Get("/lutload.php", serveBytes(kCap + 1));
    big.http().Get("/luticon.php", serveBytes(kCap + 1));
    big.http().Get("/exact/lutbrowse.php", serveBytes(kCap));
    big.start();
    const std::string host = big.baseUrl().substr(big.baseUrl().find("://") + 3);
    auto client = makeClient();
    // The limits start at the client's constants and are then lowered to the small cap for this
    // test.
    EXPECT_EQ(client->answerLimits.listing, QorvOnlineAPI::kMaxListingAnswerBytes);
    EXPECT_EQ(client->answerLimits.download, QorvOnlineAPI::kMaxDownloadBytes);
    client->answerLimits.listing = client->answerLimits.download = kCap;
    client->lutBrowseUrl = host + "/lutbrowse.php";
    client->lutLoadUrl = host + "/lutload.php";
    client->lutIconUrl = host + "/luticon.php";
    EXPECT_EQ(client->lutBrowse("F"), 0);
    EXPECT_EQ(client->downloadLut(1, false), &client->emptyLut);
    EXPECT_TRUE(client->downloadIconFolder("F", false)->bytes.empty());
    // At the cap the answer arrives (blanks: not JSON, so no listing).
    client->lutBrowseUrl = host + "/exact/lutbrowse.php";
    EXPECT_TRUE(client->lutBrowse("G").is_discarded());
}

// A LUT, icon or listing cut short or sent with an error status is no
// answer: nothing is handed out or cached, so a later offline run has
// nothing either. A whole answer still is both.
TEST_F(LutService, CutOrErrorAnswersAreNeitherUsedNorCached) {
    using qv::test::Spoil;
    // makeLutBlob(8, 3) gives 8^3 = 512 entries. The data holds 4 floats per entry, so index 4 *
    // 511 is the first float of the last entry, expected (3 + 511) % 256 / 255, that is 2/255.
    const std::string blob = qv::test::makeLutBlob(8, 3);
    const std::string png = qv::test::makePng(16, 16);
    service.setBlob(5, blob);
    service.setIcon("F", png);
    service.setListing("F", R"([{"id":"5","lutname":"A"}])");
    const char* const paths[] = {"/lutload.php", "/luticon.php", "/lutbrowse.php"};
    // A client of the cache files with the service out of reach.
    auto offlineClient = [&] {
        auto client = makeClient();
        const std::string gone = "127.0.0.1:" + std::to_string(refusedPort());
        client->lutLoadUrl = gone + "/lutload.php";
        client->lutIconUrl = gone + "/luticon.php";
        return client;
    };
    for (Spoil how : qv::test::kAllSpoils) {
        SCOPED_TRACE(qv::test::spoilName(how));
        for (const char* path : paths) service.spoil(path, how);
        {
            auto client = makeClient();
            EXPECT_EQ(client->downloadLut(5, false), &client->emptyLut);
            EXPECT_TRUE(client->downloadIconFolder("F", false)->bytes.empty());
            // The stalling cut ends in a timeout on browse, which throws; the other spoils give 0.
            if (how == Spoil::CutStall) {
                EXPECT_THROW(client->lutBrowse("F"), NetworkUnavailableException);
            } else {
                EXPECT_EQ(client->lutBrowse("F"), 0);
            }
            // The cache is checked right after the failures, in the same client that received the
            // spoiled answers.
            EXPECT_EQ(client->cache.getLut(5), nullptr);
            EXPECT_EQ(client->cache.getIcon("F"), nullptr);
            EXPECT_EQ(client->cache.getLutBrowse("F"), "");
        }
        // The second client, with nothing reachable, shows that no spoiled answer reached the
        // cache files either.
        auto offline = offlineClient();
        EXPECT_EQ(offline->downloadLut(5, false), &offline->emptyLut);
        EXPECT_TRUE(offline->downloadIconFolder("F", false)->bytes.empty());
    }
    for (const char* path : paths) service.unspoil(path);
    {
        auto client = makeClient();
        const Lut* lut = client->downloadLut(5, false);
        ASSERT_TRUE(lut->valid);
        EXPECT_EQ(lut->size, 8);
        EXPECT_FLOAT_EQ(lut->data[4 * 511], (3 + 511) % 256 / 255.0f);
        EXPECT_EQ(client->downloadIconFolder("F", false)->bytes.size(), png.size());
        EXPECT_TRUE(client->lutBrowse("F").is_array());
    }
    // After the whole answers were received and cached, a client with the service out of reach
    // still gets the LUT and icon.
    auto offline = offlineClient();
    const Lut* lut = offline->downloadLut(5, false);
    ASSERT_TRUE(lut->valid);
    EXPECT_FLOAT_EQ(lut->data[4 * 511], (3 + 511) % 256 / 255.0f);
    EXPECT_EQ(offline->downloadIconFolder("F", false)->bytes.size(), png.size());
}

// An error page is no listing, but one whose own status is 401 still tells
// that the session is no longer valid.
TEST_F(LutService, ErrorPageWithStatus401StillSignsOut) {
    service.setListing("F", R"({"status":401})");
    // A 503 with this body must still sign out even though the listing itself is refused.
    service.spoil("/lutbrowse.php", qv::test::Spoil::Status503);
    auto client = makeClient();
    EXPECT_EQ(client->lutBrowse("F"), 0);
    EXPECT_EQ(client->session, "");
    EXPECT_FALSE(client->loginState.value);
}

// Hundreds of distinct downloads in one session: the grids behind the LUTs
// follow the bound of the blob file instead of piling up. Shares (a gallery
// entry's) keep the grids they hold, until they go.
TEST_F(LutService, GridsFollowTheCacheBoundOverManyDownloads) {
    constexpr int kDownloads = 200, kShown = 3;
    constexpr std::size_t kKeptBlobs = 10;
    for (int id = 1; id <= kDownloads; ++id) service.setBlob(id, qv::test::makeLutBlob(4, id));
    auto client = makeClient();
    MemoryStruct sample;
    const std::string first = qv::test::makeLutBlob(4, 1);
    sample.bytes.assign(first.begin(), first.end());
    // All blobs made with size 4 have the same length, so one sample record's byte count times ten
    // sets a capacity that holds exactly ten of them.
    client->cache.blobCacheMap.capacity = kKeptBlobs * CacheMap<int>::recordBytes(sample);

    std::vector<SharedLut> shown;
    for (int id = 1; id <= kDownloads; ++id) {
        // The first three shares are kept alive across the later downloads; the rest are dropped
        // at once.
        SharedLut lut = client->downloadSharedLut(id, false);
        ASSERT_TRUE(lut.lut.valid) << id;
        if (id <= kShown) shown.push_back(std::move(lut));
    }
    // The kept LUTs stay within the ten-record bound, and LUT 1 has been evicted from the cache.
    const std::size_t kept = client->cache.luts.size();
    EXPECT_LE(kept, kKeptBlobs);
    EXPECT_LE(client->cache.blobCacheMap.storedBytes(), client->cache.blobCacheMap.capacity);
    EXPECT_EQ(client->cache.getLut(1), nullptr);
    // Each kept LUT and each held share accounts for one live grid, so the three shares add to the
    // cache's count.
    EXPECT_EQ(client->cache.liveGrids(), kept + kShown);
    // makeLutBlob(4, id) starts with id, so the shares for ids 1 to 3 still read 1/255, 2/255 and
    // 3/255.
    for (int i = 0; i < kShown; ++i) EXPECT_FLOAT_EQ(shown[i].lut.data[0], (i + 1) / 255.0f);
    shown.clear();
    // Dropping the shares frees their grids, leaving only the cache's own.
    EXPECT_EQ(client->cache.liveGrids(), kept);
}

TEST_F(LutService, DownloadedLutsAreCached) {
    service.setBlob(5, qv::test::makeLutBlob(2, 10));
    auto client = makeClient();
    const Lut* lut = client->downloadLut(5, false);
    ASSERT_TRUE(lut->valid);
    EXPECT_EQ(lut->size, 2);
    // makeLutBlob(2, 10) starts with 10, so the first float is 10/255.
    EXPECT_FLOAT_EQ(lut->data[0], 10 / 255.0f);
    // A second call returns the same cached pointer without a request.
    EXPECT_EQ(client->downloadLut(5, false), lut);
    EXPECT_EQ(settled("/lutload.php").size(), 1u);

    // Negative ids: the empty value, no request.
    const Lut* none = client->downloadLut(-3, false);
    EXPECT_FALSE(none->valid);
    EXPECT_EQ(none->data, nullptr);
    // Nothing delivered: emptyLut.
    EXPECT_EQ(client->downloadLut(77, false), &client->emptyLut);
    EXPECT_EQ(settled("/lutload.php").size(), 2u);
}

// The largest blob with four-byte entries: 256 points, 88 + 4 x 256^3 bytes.
// Entry k holds the three low bytes of k.
TEST_F(LutService, LargestFourByteBlobDownloads) {
    // Emulated, 64 MiB through TLS take minutes: the cap is the same there.
    if (std::string(QV_TEST_TARGET_LAUNCHER) != "") GTEST_SKIP() << "too slow under emulation";
    constexpr int kPoints = 256;
    constexpr std::size_t kEntries = std::size_t(kPoints) * kPoints * kPoints;
    // 88 + 4 * 256^3 = 88 + 67108864 = 67108952 bytes, the value asserted below.
    auto blob = std::make_shared<std::string>(88 + 4 * kEntries, '\0');
    ASSERT_EQ(blob->size(), 67108952u);
    // The point count is written little-endian at byte offset 12, so 256 becomes the bytes 0, 1,
    // 0, 0.
    for (int b = 0; b < 4; ++b) (*blob)[12 + b] = static_cast<char>((kPoints >> (8 * b)) & 0xFF);
    for (std::size_t k = 0; k < kEntries; ++k) {
        // Entry k starts at byte 88 + 4k; its first three bytes hold k's low bytes and the fourth
        // stays zero.
        for (int c = 0; c < 3; ++c) (*blob)[88 + 4 * k + c] = static_cast<char>((k >> (8 * c)) & 0xFF);
    }
    qv::test::LoopbackServer big({.tls = qv::test::Tls::Trusted});
    big.http().Get("/lutload.php", [blob](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(blob->size(), "application/octet-stream",
                                 [blob](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // Each call sends the piece starting at the offset httplib
                                     // asks for, so the body is streamed straight from the shared
                                     // blob.
                                     return sink.write(blob->data() + offset, length);
                                 });
    });
    big.start();
    auto client = makeClient();
    client->lutLoadUrl = big.baseUrl() + "/lutload.php";
    // The size is under test, not the speed of a sanitised build.
    client->requestTimeoutMs = 120000;
    const Lut* lut = client->downloadLut(9, false);
    ASSERT_TRUE(lut->valid);
    ASSERT_EQ(lut->size, kPoints);
    for (const std::size_t k : {std::size_t(0), std::size_t(0x123456), kEntries - 1}) {
        SCOPED_TRACE(k);
        // For k = 0x123456 the three floats are 0x56, 0x34 and 0x12 over 255, that is 86/255,
        // 52/255 and 18/255.
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(lut->data[4 * k + c], ((k >> (8 * c)) & 0xFF) / 255.0f);
    }
}

TEST_F(LutService, SharedSlotKeepsTheFirstValidLut) {
    service.setBlob(5, qv::test::makeLutBlob(2, 10));
    service.setBlob(6, qv::test::makeLutBlob(2, 60));
    auto client = makeClient();
    const Lut* first = client->downloadLut(5, true);
    ASSERT_TRUE(first->valid);
    // The shared slot already holds a valid LUT, so asking with true for id 6 returns it unchanged
    // and sends no request.
    const Lut* second = client->downloadLut(6, true);
    EXPECT_EQ(second, first);
    EXPECT_FLOAT_EQ(second->data[0], 10 / 255.0f);
    const auto loads = settled("/lutload.php");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(qv::test::param(loads[0], "id"), "5");
}

TEST_F(LutService, InvalidBlobIsStoredButDownloadedAgain) {
    // 500 bytes that do not form a LUT are still stored as an invalid Lut from a blob, not
    // replaced by the empty Lut.
    service.setBlob(8, std::string(500, 'x'));
    auto client = makeClient();
    const Lut* lut = client->downloadLut(8, false);
    EXPECT_NE(lut, &client->emptyLut);
    EXPECT_FALSE(lut->valid);
    EXPECT_TRUE(lut->fromBlob);
    // The invalid Lut is not served from the cache, so the same id is requested again.
    client->downloadLut(8, false);
    EXPECT_EQ(settled("/lutload.php").size(), 2u);
}

TEST_F(LutService, IconsAreCachedAndRefreshed) {
    const std::string png = qv::test::makePng();
    service.setIcon("F", png);
    auto client = makeClient();
    const MemoryStruct* icon = client->downloadIconFolder("F", false);
    EXPECT_EQ(std::string(icon->bytes.begin(), icon->bytes.end()), png);
    client->downloadIconFolder("F", false);
    EXPECT_EQ(settled("/luticon.php").size(), 1u);

    const std::string newer = qv::test::makePng(3, 1);
    service.setIcon("F", newer);
    // Passing true fetches again even though the folder's icon is cached, and hands out the newer
    // image.
    const MemoryStruct* refreshed = client->downloadIconFolder("F", true);
    EXPECT_EQ(std::string(refreshed->bytes.begin(), refreshed->bytes.end()), newer);
    EXPECT_EQ(settled("/luticon.php").size(), 2u);

    EXPECT_TRUE(client->downloadIconFolder("none", false)->bytes.empty());
}

TEST_F(LutService, IconsThatCannotBeKeptAreHandedOutUncached) {
    const std::string png = qv::test::makePng();
    // Their keys would change in the cache file: cut, or ended at the zero.
    const std::string folders[] = {std::string(300, 'f'), std::string("Warm\0x", 6)};
    for (const std::string& folder : folders) service.setIcon(folder, png);
    // An answer that is not a PNG is handed out as empty bytes.
    service.setIcon("Junk", "not a png");
    auto client = makeClient();
    for (int round = 0; round < 2; ++round) {
        for (const std::string& folder : folders) {
            const MemoryStruct* icon = client->downloadIconFolder(folder, false);
            EXPECT_EQ(std::string(icon->bytes.begin(), icon->bytes.end()), png) << folder.size();
        }
        EXPECT_TRUE(client->downloadIconFolder("Junk", false)->bytes.empty());
    }
    // Two rounds of three folders, all fetched both times: 6 requests and no stored icon.
    EXPECT_EQ(settled("/luticon.php").size(), 6u);  // nothing was cached
    EXPECT_TRUE(client->cache.iconCacheMap.entries.empty());
}

TEST_F(LutService, FourThreadsDownloadAtOnce) {
    constexpr int kIds = 24;
    for (int id = 1; id <= kIds; ++id) {
        service.setBlob(id, qv::test::makeLutBlob(2, id));
        // Six icon folders F0 to F5 are shared among the ids; for each, the image set last stays
        // in place.
        service.setIcon("F" + std::to_string(id % 6), qv::test::makePng(2, 2, static_cast<unsigned char>(id)));
    }
    service.setListing("F", R"([{"id":"1","lutname":"x"}])");
    auto client = makeClient();
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so the counters need no lock.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int id = 1; id <= kIds; ++id) {
                // mine = (id + 5t) % 24 + 1 shifts each thread's sequence by five, e.g. thread 1
                // at id 1 asks for 7, so the threads overlap on ids.
                const int mine = (id + t * 5) % kIds + 1;  // overlapping ids
                client->withDownloadedLut(mine, false, [&](const Lut& lut) {
                    // A LUT made with makeLutBlob(2, mine) starts with mine/255, so another id's
                    // data in this slot counts as a failure.
                    if (!lut.valid || lut.data[0] != static_cast<float>(mine) / 255.0f) ++failures[t];
                });
                // Every id divisible by five forces a fresh icon download in the middle of the
                // others' cached reads.
                client->withIconFolder("F" + std::to_string(mine % 6), mine % 5 == 0,
                                       [&](const MemoryStruct& icon) { failures[t] += icon.bytes.empty(); });
                // Every eighth step also browses, so listings run alongside the downloads.
                if (id % 8 == 0 && !client->lutBrowse("F").is_array()) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // Each LUT was downloaded at least once; cached ones were not fetched again
    // and no more than one download per thread and id happened.
    const std::size_t loads = settled("/lutload.php").size();
    EXPECT_GE(loads, static_cast<std::size_t>(kIds));
    EXPECT_LE(loads, static_cast<std::size_t>(4 * kIds));
}

}  // namespace
