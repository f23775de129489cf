// The update check against a loopback HTTPS server standing in for the
// maker's update server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <string>

#include "boxer.h"
#include "capture_stdout.h"
#include "installation_id.h"
#include "loopback_server.h"
#include "main_queue.h"
#include "offline_services.h"
#include "PluginVideoEngine.h"
#include "paths.h"
#include "temp_root.h"
#include "update_check.h"
#include "utils_curl.h"
#include "utils_registry_mac.h"

using qv::test::LoopbackServer;
using qv::test::Tls;

namespace {

// Settings for the product are written with setToReg under this section and read back with
// getFromPlist under the section name joined to the key with an underscore, as in
// "_update_message_time". Every box message starts with the section name and a colon-newline.
const std::string kSection = "Quorvane Velmora Premiere";

// Each test starts with an empty main queue and no recorded boxes, and holds its own TempRoot for
// the whole test.
class UpdateCheck : public ::testing::Test {
protected:
    // curl's global state is set up once, before any transfer in the suite, and torn down after
    // the last one.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    void SetUp() override {
        // Draining before clearing runs anything a previous test left queued, so the boxes that
        // work shows are then cleared instead of counting against this test.
        qv::mainqueue::drain();
        qv::boxer::clearShownBoxes();
    }
    // Some tests shorten the transfer timeout, so the 20000 ms value is put back after every test.
    void TearDown() override { setCurlTransferTimeoutMs(20000); }

    // Serves reply at the update path and points the product's setting at it.
    void serve(LoopbackServer& server, std::string reply) {
        // The reply is captured by value because the handler runs on the server's thread after
        // serve has returned.
        server.http().Get("/qorvcheckupdate.php", [reply](const httplib::Request&, httplib::Response& res) {
            res.set_content(reply, "text/plain");
        });
        server.start();
        // The server picks its own port, so the host setting is written only after start. A
        // failing ASSERT here returns from serve alone, not from the calling test.
        ASSERT_TRUE(setToReg(kSection, qv::update::kServerHostSetting, "127.0.0.1:" + std::to_string(server.port())));
    }

    // Runs the check the way the background thread does; counts the notices asked for.
    int noticesAskedFor(const std::string& reply) {
        // Every call gets a fresh trusted server, so each case starts without earlier requests.
        // checkVersion must give back the reply text unchanged (for example "  1.1\n"), or "0"
        // when the reply is empty.
        LoopbackServer server({.tls = Tls::Trusted});
        serve(server, reply);
        int asked = 0;
        EXPECT_EQ(qv::update::checkVersion(kSection, "id", "build", false, [&] { ++asked; }), reply.empty() ? "0" : reply);
        return asked;
    }

    std::vector<qv::boxer::ShownBox> shownBoxes() {
        // Draining first lets anything posted to the main queue run before the recorded boxes are
        // read. Output written during the drain is captured.
        qv::test::captureStdout([] { qv::mainqueue::drain(); });
        return qv::boxer::shownBoxes();
    }

    qv::test::TempRoot root;
};

// A check makes exactly two requests: a HEAD probe at "/" and then the GET. In the id, backspace,
// space, tab, newline and carriage return are dropped, so "A\bB \t\n\r" is sent as the hex of
// "AB", which is 4142. The build text loses its spaces and goes out twice: once as it is and once
// percent-encoded, with "(", ")" and "&" becoming %28, %29 and %26.
TEST_F(UpdateCheck, SendsTheProbeAndTheExactRequest) {
    LoopbackServer server({.tls = Tls::Trusted});
    serve(server, "1.037");
    qv::update::checkVersion(kSection, "A\bB \t\n\r", "Synapsor 2.1 (x86) build&7", false, nullptr);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/");
    EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "Quorvane Series");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target,
              "/qorvcheckupdate.php?id=4142&version=1.037&synapsorbuild=Synapsor2.1(x86)build&7"
              "&synapsorbuild=Synapsor2.1%28x86%29build%267");
    EXPECT_EQ(requests[1].headers.find("User-Agent")->second, "Quorvane Velmora Premiere MacOS");
    std::string version;
    ASSERT_TRUE(getFromPlist(kSection + "_Version", version));
    EXPECT_EQ(version, "1.037");
}

TEST_F(UpdateCheck, IdentifierIsUpperCaseHexOfEveryByte) {
    LoopbackServer server({.tls = Tls::Trusted});
    serve(server, "1.0");
    // Each byte becomes two upper-case hex digits, and \xFF is read as 255, so "z\x01\xFF\v-9"
    // gives 7A 01 FF 0B 2D 39. An empty build leaves both synapsorbuild values empty.
    qv::update::checkVersion(kSection, "z\x01\xFF\v-9", "", false, nullptr);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Vertical tab is not among the blanks removed.
    EXPECT_EQ(requests[1].target, "/qorvcheckupdate.php?id=7A01FF0B2D39&version=1.037&synapsorbuild=&synapsorbuild=");
}

// The plugin's own version is 1.037, as the request target shows. A reply is newer only if its
// leading number is above that. Non-numbers, NaN, negatives and the empty reply never ask for the
// notice. The callback only counts, so no box may appear.
TEST_F(UpdateCheck, OnlyANewerVersionAsksForTheNotice) {
    struct Case {
        std::string reply;
        int expected;
    };
    const Case cases[] = {
        {"1.040", 1}, {"1.05 beta", 1}, {"  1.1\n", 1}, {"2", 1},
        // Compared in single precision: 1.03699999 is the same float as 1.037,
        // while 1.0370001 is the next float up and so a newer version.
        {"1.037", 0}, {"1.03699999", 0}, {"1.0370001", 1}, {"1.036", 0}, {"0", 0},
        {"", 0},      {"letters", 0},   {"nan", 0},   {"-5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(noticesAskedFor(c.reply), c.expected) << '"' << c.reply << '"';
    EXPECT_TRUE(shownBoxes().empty());
}

TEST_F(UpdateCheck, FailuresShowNothing) {
    // 700 ms is well below the slow handler's 10 s sleep, so that case fails fast.
    setCurlTransferTimeoutMs(700);
    int asked = 0;
    auto check = [&] { return qv::update::checkVersion(kSection, "id", "b", false, [&] { ++asked; }); };

    // An untrusted certificate, a certificate for another name, plain HTTP, a stalled reply and a
    // host under .invalid (which never resolves) must each give "0". None of them may call the
    // callback, show a box or store a notice time.
    for (Tls tls : {Tls::Untrusted, Tls::WrongName}) {
        LoopbackServer server({.tls = tls});
        serve(server, "9.0");
        EXPECT_EQ(check(), "0");
    }
    {
        LoopbackServer plain;  // no TLS where TLS is expected
        serve(plain, "9.0");
        EXPECT_EQ(check(), "0");
    }
    {
        LoopbackServer slow({.tls = Tls::Trusted});
        slow.http().Get("/qorvcheckupdate.php", [&slow](const httplib::Request&, httplib::Response& res) {
            slow.sleepUnlessStopping(std::chrono::seconds(10));
            res.set_content("9.0", "text/plain");
        });
        slow.start();
        ASSERT_TRUE(setToReg(kSection, qv::update::kServerHostSetting, "127.0.0.1:" + std::to_string(slow.port())));
        EXPECT_EQ(check(), "0");
    }
    ASSERT_TRUE(setToReg(kSection, qv::update::kServerHostSetting, "update-server.invalid"));
    EXPECT_EQ(check(), "0");

    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(shownBoxes().empty());
    std::string stored;
    EXPECT_FALSE(getFromPlist(kSection + "_update_message_time", stored));
}

// An error page or a cut reply that begins with a higher number is still no
// reply: neither mode announces a new version, and no notice time is stored.
TEST_F(UpdateCheck, ErrorPagesAndCutRepliesAnnounceNothing) {
    // Each spoil is tried in both modes, the silent check and the shown one. The cut spoils send a
    // body that starts with "9.0" and goes on with 200 nines, so a partial read would look like a
    // newer version. CutStall uses a 1500 ms timeout so the stall ends quickly.
    for (qv::test::Spoil how : qv::test::kAllSpoils) {
        SCOPED_TRACE(qv::test::spoilName(how));
        setCurlTransferTimeoutMs(how == qv::test::Spoil::CutStall ? 1500 : 20000);
        const std::string page = how == qv::test::Spoil::CutClose || how == qv::test::Spoil::CutReset ||
                                         how == qv::test::Spoil::CutStall
                                     ? "9.0 is the newest version, " + std::string(200, '9')
                                     : qv::test::errorPage(how);
        LoopbackServer server({.tls = Tls::Trusted});
        server.http().Get("/qorvcheckupdate.php", [&server, &page, how](const httplib::Request& req,
                                                                         httplib::Response& res) {
            server.spoil(req, res, page, how);
        });
        server.start();
        ASSERT_TRUE(setToReg(kSection, qv::update::kServerHostSetting, "127.0.0.1:" + std::to_string(server.port())));
        // The real notice is used here, so if the check wrongly asks for it, a box and a stored
        // time would show up.
        auto notice = [] { qv::update::updateMessage(kSection, static_cast<std::int64_t>(std::time(nullptr))); };
        EXPECT_EQ(qv::update::checkVersion(kSection, "id", "b", false, notice), "0");
        EXPECT_TRUE(shownBoxes().empty());
        std::string stored;
        EXPECT_FALSE(getFromPlist(kSection + "_update_message_time", stored));

        // In the shown mode the same spoiled reply must give exactly one box, with the
        // connect-failure text naming the site address.
        qv::update::checkVersion(kSection, "id", "b", true, notice);
        const auto boxes = shownBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].message, kSection + ":\nFailed to connect to the site (site ip: 127.0.0.1)");
        // Clearing here keeps this spoil's box from counting against the next spoil.
        qv::boxer::clearShownBoxes();
    }
}

TEST_F(UpdateCheck, NoticeAtMostOnceIn30Days) {
    // 2592000 is 30 × 86400. A notice is shown only when strictly more than 30 days have passed
    // since the stored time. So exactly 30 days, yesterday and a future time all hold it back,
    // while 2592001 seconds shows it. A missing time, "0" and "soon" all read as 0 and show it.
    const std::int64_t now = 1800000000;
    struct Case {
        const char* what;
        std::string stored;  // empty: missing
        bool shown;
    };
    const Case cases[] = {
        {"never shown", "", true},
        {"stored 0", "0", true},
        {"not a number reads as 0", "soon", true},
        {"exactly 30 days ago", std::to_string(now - 2592000), false},
        {"30 days and a second ago", std::to_string(now - 2592001), true},
        {"yesterday", std::to_string(now - 86400), false},
        {"in the future", std::to_string(now + 1000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qv::boxer::clearShownBoxes();
        if (c.stored.empty()) {
            ASSERT_TRUE(setToReg(kSection, "other", "x"));  // the file exists, the key not
            std::filesystem::remove(qv::paths::settingsFile());
        } else {
            ASSERT_TRUE(setToReg(kSection, "update_message_time", c.stored));
        }
        qv::update::updateMessage(kSection, now);
        const auto boxes = shownBoxes();
        std::string stored;
        // The time must be present in every case. A shown notice stores now, and a held one leaves
        // the earlier value as it was.
        ASSERT_TRUE(getFromPlist(kSection + "_update_message_time", stored));
        if (c.shown) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].title, "Notification");
            EXPECT_EQ(boxes[0].message, kSection + ":\nNew version of plug-in is available! Please visit " +
                                            qv::update::kDefaultSiteName + " to update.");
            EXPECT_EQ(stored, std::to_string(now));
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(stored, c.stored);
        }
    }
    // A future time holds the notice back until 30 days after it.
    ASSERT_TRUE(setToReg(kSection, "update_message_time", std::to_string(now + 1000)));
    // The stored time is now+1000, so adding 2592000 is exactly 30 days later and still held; one
    // more second shows the notice.
    qv::update::updateMessage(kSection, now + 1000 + 2592000);
    EXPECT_TRUE(shownBoxes().empty());
    qv::update::updateMessage(kSection, now + 1000 + 2592001);
    EXPECT_EQ(shownBoxes().size(), 1u);
}

TEST_F(UpdateCheck, NewerVersionShowsTheNoticeOnceEndToEnd) {
    // The site-name setting replaces kDefaultSiteName in the notice text.
    ASSERT_TRUE(setToReg(kSection, qv::update::kSiteNameSetting, "site.test"));
    LoopbackServer server({.tls = Tls::Trusted});
    serve(server, "1.040");
    auto notice = [] { qv::update::updateMessage(kSection, static_cast<std::int64_t>(std::time(nullptr))); };
    EXPECT_EQ(qv::update::checkVersion(kSection, "id", "b", false, notice), "1.040");
    auto boxes = shownBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].message, kSection + ":\nNew version of plug-in is available! Please visit site.test to update.");
    std::string stored;
    ASSERT_TRUE(getFromPlist(kSection + "_update_message_time", stored));
    // The stored time is compared to the clock with 5 seconds of slack for the time the check
    // takes.
    EXPECT_NEAR(std::stoll(stored), static_cast<long long>(std::time(nullptr)), 5);

    qv::boxer::clearShownBoxes();
    // The version is still reported, but the notice was stored moments ago, so the 30-day rule
    // holds back the box.
    EXPECT_EQ(qv::update::checkVersion(kSection, "id", "b", false, notice), "1.040");
    EXPECT_TRUE(shownBoxes().empty());
}

TEST_F(UpdateCheck, ShownCheckReportsInABoxInstead) {
    struct Case {
        std::string reply;
        bool serverUp;
        std::string message;
    };
    // The shown mode never calls the callback and always shows one "Check version" box. A newer
    // reply prints both versions with six decimals, newest first. Equal or older replies print the
    // own version. A reply with a leading blank and a stopped server both give the failure text
    // with the site address, while a reply with no number gives the short failure text.
    const Case cases[] = {
        {"1.040", true, "New version available: 1.040000 1.037000"},
        {"1.037", true, "You're using the latest version: 1.037000"},
        {"0.9", true, "You're using the latest version: 1.037000"},
        {" 1.5", true, "Failed to connect to the site (site ip: 127.0.0.1)"},
        {"no version in this reply", true, "Failed to connect to the site!"},
        {"", false, "Failed to connect to the site (site ip: 127.0.0.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        qv::boxer::clearShownBoxes();
        int asked = 0;
        LoopbackServer server({.tls = Tls::Trusted});
        serve(server, c.reply);
        // The server is stopped after serve has written its port, so the setting points at a port
        // nobody answers.
        if (!c.serverUp) server.stop();
        qv::update::checkVersion(kSection, "id", "b", true, [&] { ++asked; });
        EXPECT_EQ(asked, 0);
        const auto boxes = shownBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "Check version");
        EXPECT_EQ(boxes[0].message, kSection + ":\n" + c.message);
    }
}

// The engine's operation takes its installation id and the library's build
// text, and asks for the notice through its own (overridable) UpdateMessage.
class NoticeCountingEngine : public PluginVideoEngine {
public:
    // Counting here replaces the engine's own notice, so the test can see the request for it
    // without a box.
    void UpdateMessage() override { ++notices; }
    int notices = 0;
};

TEST_F(UpdateCheck, EngineSendsItsIdentityAndBuild) {
    // Keep the engine's online client on the loopback interface.
    qv::test::keepServicesOnLoopback();
    LoopbackServer server({.tls = Tls::Trusted});
    serve(server, "1.040");
    NoticeCountingEngine engine;
    std::snprintf(engine.aiObject.libraryBuildInfo, sizeof engine.aiObject.libraryBuildInfo, "%s", "Synapsor 1.2 cpu");
    // Only the requests made by the CheckVersion call below are counted.
    server.clearRequests();

    EXPECT_EQ(engine.CheckVersion(false), "1.040");
    EXPECT_EQ(engine.notices, 1);

    std::string id = PluginVideoEngine::InstallationId();
    ASSERT_FALSE(id.empty());
    // The expected id is built the same way as the request: blanks are deleted, then every byte
    // becomes two upper-case hex digits.
    qv::update::deleteSpaceCharacters(&id);
    std::string hex;
    for (unsigned char c : id) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/qorvcheckupdate.php?id=" + hex +
                                      "&version=1.037&synapsorbuild=Synapsor1.2cpu&synapsorbuild=Synapsor1.2cpu");
    EXPECT_EQ(PluginVideoEngine::InstallationId(), PluginVideoEngine::InstallationId());
}

// The machine identifier must not leave the machine: the installation
// identifier is its HMAC-SHA256 under this application's key (checked with
// OpenSSL), stable and never the machine identifier itself.
TEST(InstallationId, IsAKeyedHashOfTheMachineIdentifier) {
    // The key and the machine identifier are run through HMAC-SHA256 with OpenSSL. The 32-byte
    // digest is written in lower-case hex, which gives the 64 characters checked below.
    auto reference = [](const std::string& machineId) {
        const std::string key = qv::installation::kIdentifierKey;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), digest, &length);
        std::string hex;
        for (unsigned i = 0; i < length; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", digest[i]);
            hex += two;
        }
        return hex;
    };
    std::ifstream file("/etc/machine-id");
    std::string machine;
    // The first line of /etc/machine-id is used when it is present and not empty. Otherwise the
    // library's own value is taken, and the next check then compares it with itself.
    if (!std::getline(file, machine) || machine.empty()) machine = qv::installation::machineIdentifier();
    EXPECT_EQ(qv::installation::machineIdentifier(), machine);

    const std::string id = PluginVideoEngine::InstallationId();
    EXPECT_EQ(id, reference(machine));
    EXPECT_EQ(id.size(), 64u);
    // The identifier must not contain the machine identifier anywhere.
    EXPECT_EQ(id.find(machine), std::string::npos);
    EXPECT_EQ(id, PluginVideoEngine::InstallationId());
    EXPECT_EQ(qv::installation::identifierOf("other machine"), reference("other machine"));
    EXPECT_NE(qv::installation::identifierOf("other machine"), id);
}

TEST(UpdateCheckText, LeadingNumberReadsLikeAtof) {
    struct Case {
        const char* text;
        double value;
    };
    // As with atof, leading blanks and one sign are accepted, and whatever follows the number is
    // ignored. Text with no number, or with two signs as in "+-1", reads as 0.
    const Case cases[] = {
        {"1.040", 1.04}, {"  1.05 beta", 1.05}, {"+2.5x", 2.5}, {"-1", -1.0}, {".5", 0.5},
        {"1e1", 10.0},   {"", 0.0},             {"abc", 0.0},   {"+-1", 0.0}, {"0", 0.0},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(qv::update::leadingNumber(c.text), c.value) << c.text;
    // An exponent beyond the range of a double reads as infinity, not as an error.
    EXPECT_TRUE(std::isinf(qv::update::leadingNumber("1e999")));
}

}  // namespace
