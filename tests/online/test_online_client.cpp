// The client's construction and its endpoint directory with the cache file,
// against a loopback HTTPS directory.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "online_test_service.h"
#include "quorvane_online_api.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_registry_mac.h"

namespace {

using qv::test::FakeOnlineService;
using qv::test::kTestDevice;
using qv::test::kTestSection;

using qv::test::readFile;
using qv::test::writeFile;

// Both the access and the modification time are set to now minus seconds, truncated to whole
// seconds. A negative value puts the file in the future: -3600 dates it one hour ahead.
void setAge(const std::string& path, double seconds) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double then = now - seconds;
    timeval times[2];
    // The cast drops the fraction and tv_usec is zero. An age of 86401 therefore lands at least
    // 86401 seconds back, never a little less.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(then);
    times[0].tv_usec = times[1].tv_usec = 0;
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Runs body on a thread of its own that lacks the capabilities letting root
// read any file (capabilities belong to each thread), so that a file of mode
// 000 cannot be opened there, whoever runs the tests.
void withoutReadOverride(const std::function<void()>& body) {
    // The lambda captures body by reference. This holds because join() returns before
    // withoutReadOverride does, so body outlives the thread.
    std::thread thread([&] {
        // Version 3 of the capability interface spreads the sets over two 32-bit words, hence
        // data[2]. A pid of 0 in the header means the calling thread, so only this new thread
        // loses the capabilities.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // If capget fails, body still runs with whatever capabilities the thread has. The caller's
        // own open check then reports that the file is readable after all.
        if (syscall(SYS_capget, &header, data) == 0) {
            // Each capability number maps to word cap / 32 and bit cap % 32; for example
            // CAP_DAC_READ_SEARCH, number 2, is bit 2 of word 0. Only the effective set is
            // cleared.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
            // A failed ASSERT returns from this lambda, so body is skipped rather than run with
            // the read override still in force.
            ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        }
        body();
    });
    thread.join();
}

// The setting's value is discarded; only whether "<section>_<name>" exists is reported, e.g.
// "..._session" for the session.
bool settingPresent(const std::string& section, const std::string& name) {
    std::string value;
    return getFromPlist(section + "_" + name, value);
}

// The fixture takes the cache path and scramble key from the client's own static functions. Tests
// therefore follow the client's choice of file and key instead of repeating them.
class OnlineClient : public qv::test::OnlineServiceTest {
protected:
    std::unique_ptr<QorvOnlineAPI> makeClient(const std::string& appName = kTestSection) {
        // Constructing a client fetches the directory unless a fresh cache file exists. Most tests
        // count that request through directoryRequestsSettled.
        return std::make_unique<QorvOnlineAPI>(kTestSection, appName, kTestDevice);
    }
    std::string cachePath() const { return QorvOnlineAPI::endpointCachePath(); }
    std::string key() const { return qv::online::endpointCacheKey(); }
    std::size_t directoryRequestsSettled() { return settled("/getendpoints.php").size(); }
    std::string base() const { return "https://" + service.host(); }
    // The default addresses are set, and recorded as an empty cache file.
    void expectDefaultsRecorded(const QorvOnlineAPI& client) {
        EXPECT_EQ(client.lutIconUrl, base() + "/luticon.php");
        EXPECT_EQ(client.modelUpdateUrl, base() + "/modelupdate.php");
        ASSERT_TRUE(std::filesystem::exists(cachePath()));
        // A zero-length cache file is how the client records that it fell back to its defaults.
        EXPECT_EQ(std::filesystem::file_size(cachePath()), 0u);
    }
};

// The device id is checked before anything else. The expectations after the catch show that no
// session was written, no directory was requested and no cache file was created.
TEST_F(OnlineClient, EmptyDeviceIdThrowsBeforeReadingTheSection) {
    setToReg(kTestSection, "email", "a@b.c");
    try {
        QorvOnlineAPI client(kTestSection, kTestSection, "");
        // FAIL() ends the test here if the constructor returned normally.
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Can not access Palettra: device id is empty!");
    }
    EXPECT_FALSE(settingPresent(kTestSection, "session"));
    EXPECT_EQ(directoryRequestsSettled(), 0u);
    EXPECT_FALSE(std::filesystem::exists(cachePath()));
}

TEST_F(OnlineClient, IdentityAndLoginStateFromSettings) {
    struct Case {
        const char* session;
        const char* email;
        bool loggedIn;
    };
    // Four session and email combinations: only the one where both are non-empty counts as logged
    // in.
    for (const Case& c : {Case{"S", "e@x", true}, Case{"S", "", false}, Case{"", "e@x", false}, Case{"", "", false}}) {
        setToReg(kTestSection, "session", c.session);
        setToReg(kTestSection, "email", c.email);
        // A new client per case reads the settings just written. "My  App Name" has two adjacent
        // spaces, and each space becomes its own '+', giving "My++App+Name", while appName keeps
        // the raw text.
        auto client = makeClient("My  App Name");
        EXPECT_EQ(client->loginState.value, c.loggedIn) << c.session << "/" << c.email;
        EXPECT_EQ(client->session, c.session);
        EXPECT_EQ(client->email, c.email);
        EXPECT_EQ(client->application, "My++App+Name");
        EXPECT_EQ(client->appName, "My  App Name");
        EXPECT_EQ(client->deviceId, kTestDevice);
        EXPECT_EQ(client->oauth.baseUrl, qv::online::kDefaultAccountBaseUrl);
    }
}

TEST_F(OnlineClient, SecondInitializeChangesNothingAndFetchesNothing) {
    auto client = makeClient();
    const std::size_t fetched = directoryRequestsSettled();
    EXPECT_EQ(fetched, 1u);
    // Removing the cache file would force a fetch if initialize did any work again. An unchanged
    // request count therefore shows that the second call was ignored.
    std::filesystem::remove(cachePath());
    client->initialize("Other", "Other App", "OTHER");
    EXPECT_EQ(client->section, kTestSection);
    // The application value is still the one derived from the first construction's name, not from
    // "Other App".
    EXPECT_EQ(client->application, "Quorvane+Velmora+Premiere");
    EXPECT_EQ(client->deviceId, kTestDevice);
    EXPECT_EQ(directoryRequestsSettled(), fetched);
}

TEST_F(OnlineClient, FetchesTheDirectoryAndCachesItScrambled) {
    auto client = makeClient();
    // The directory request is sent during construction; waiting up to five seconds makes sure the
    // server has recorded it before it is inspected.
    ASSERT_TRUE(service.server().waitForRequests(1, std::chrono::seconds(5)));
    const auto requests = service.requestsTo("/getendpoints.php");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              "/getendpoints.php?application=Quorvane+Velmora+Premiere&deviceid=" + std::string(kTestDevice) + "&json=1");
    auto agent = requests[0].headers.find("User-Agent");
    ASSERT_NE(agent, requests[0].headers.end());
    EXPECT_EQ(agent->second, kTestSection);

    EXPECT_EQ(client->lutBrowseUrl, service.host() + "/lutbrowse.php");
    EXPECT_EQ(client->lutIconUrl, service.host() + "/luticon.php");
    EXPECT_EQ(client->modelUpdateUrl, service.host() + "/modelupdate.php");
    const std::string onDisk = readFile(cachePath());
    // The XOR scramble keeps the length, so the file matches the answer in size but not in
    // content. Applying the same key again restores it.
    EXPECT_EQ(onDisk.size(), service.standardDirectory().size());
    EXPECT_NE(onDisk, service.standardDirectory());
    EXPECT_EQ(XorEncryptDecrypt(onDisk, key()), service.standardDirectory());
}

TEST_F(OnlineClient, FreshCacheFileIsUsedWithoutRequest) {
    const std::string answer = R"({"lutbrowse":"b.example\/lb","lutload":"b.example\/ll","lutfavorite":"b.example\/lf",)"
                               R"("luticon":"b.example\/li","modelupdate":"https:\/\/m.example\/mu"})";
    // The answer uses JSON-escaped slashes. "b.example\/ll" is read as "b.example/ll", which is
    // what lutLoadUrl holds.
    WriteCacheFile(cachePath(), answer, key());
    // Well inside the 24 hours: a loaded machine may take a second or more
    // to construct the client.
    setAge(cachePath(), 86390);
    auto client = makeClient();
    EXPECT_EQ(directoryRequestsSettled(), 0u);
    EXPECT_EQ(client->lutLoadUrl, "b.example/ll");
    EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestLutIcon), "https://b.example/li");
    EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestModelUpdate), "https://m.example/mu");
}

TEST_F(OnlineClient, StaleCacheFileLeadsToAFetch) {
    WriteCacheFile(cachePath(), R"({"luticon":"old.example\/li"})", key());
    // One second past the 24-hour limit, so the client fetches and rewrites the file with the new
    // answer.
    setAge(cachePath(), 86401);
    auto client = makeClient();
    EXPECT_EQ(directoryRequestsSettled(), 1u);
    EXPECT_EQ(client->lutIconUrl, service.host() + "/luticon.php");
    EXPECT_EQ(XorEncryptDecrypt(readFile(cachePath()), key()), service.standardDirectory());
}

TEST_F(OnlineClient, CacheFileFromTheFutureCountsAsFresh) {
    WriteCacheFile(cachePath(), R"({"luticon":"future.example\/li"})", key());
    // A modification time in the future gives a negative age, which the client treats as within
    // the limit.
    setAge(cachePath(), -3600);
    auto client = makeClient();
    EXPECT_EQ(directoryRequestsSettled(), 0u);
    EXPECT_EQ(client->lutIconUrl, "future.example/li");
}

// A cache file that cannot be opened still ages: while fresh it stands for
// the defaults, once stale the directory is fetched and the file replaced.
TEST_F(OnlineClient, UnopenableCacheFileStillAges) {
    struct Case {
        const char* what;
        double age;
        bool fetched;
    };
    for (const Case& c : {Case{"fresh", 60, false}, Case{"stale", 86401, true}}) {
        SCOPED_TRACE(c.what);
        // Each case starts with no file, then writes, locks and dates it in that order.
        std::filesystem::remove(cachePath());
        WriteCacheFile(cachePath(), R"({"luticon":"old.example\/li"})", key());
        // Mode 000 is set after writing; the test's own thread may still read it later only
        // through root's override.
        ASSERT_EQ(::chmod(cachePath().c_str(), 0), 0);
        setAge(cachePath(), c.age);
        // Clearing the log lets the count below reflect only this case's client.
        service.server().clearRequests();
        withoutReadOverride([&] {
            // The check that the file cannot be opened here guards the test itself. Without it, a
            // kept override would let the client read the file and the case would test nothing.
            const int fd = ::open(cachePath().c_str(), O_RDONLY);
            if (fd >= 0) ::close(fd);
            ASSERT_LT(fd, 0) << "the file is readable here after all";
            auto client = makeClient();
            EXPECT_EQ(directoryRequestsSettled(), c.fetched ? 1u : 0u);
            EXPECT_EQ(client->lutIconUrl, c.fetched ? service.host() + "/luticon.php" : base() + "/luticon.php");
        });
        if (c.fetched) {
            // This read runs on the test's own thread, after the client replaced the locked file
            // with its own answer.
            EXPECT_EQ(XorEncryptDecrypt(readFile(cachePath()), key()), service.standardDirectory());
        }
    }
}

TEST_F(OnlineClient, FreshEmptyCacheFileMeansDefaultsWithoutRequest) {
    // An empty file written just now is fresh and stands for the defaults.
    writeFile(cachePath(), "");
    auto client = makeClient();
    EXPECT_EQ(directoryRequestsSettled(), 0u);
    EXPECT_EQ(client->lutBrowseUrl, base() + "/lutbrowse.php");
    EXPECT_EQ(client->lutFavoriteUrl, base() + "/lutfavorite.php");
    // GetEndpoints(true) reports success from the empty file without any request, just as
    // construction did.
    EXPECT_TRUE(client->GetEndpoints(true));
    EXPECT_EQ(directoryRequestsSettled(), 0u);
}

TEST_F(OnlineClient, DamagedCacheFileLeadsToAFetch) {
    // Scrambled with another key: unscrambles to text without "luticon".
    WriteCacheFile(cachePath(), service.standardDirectory(), "another key of 24 chars!");
    // The unscrambled text is unusable, so the client fetches once despite the file being fresh.
    auto client = makeClient();
    EXPECT_EQ(directoryRequestsSettled(), 1u);
    EXPECT_EQ(client->lutIconUrl, service.host() + "/luticon.php");
}

TEST_F(OnlineClient, UnusableDirectoryGivesDefaultsAndAnEmptyCacheFile) {
    struct Case {
        const char* name;
        std::string answer;  // empty: the directory answers 404 with no body
    };
    // An answer past its cap counts as none, however usable its start.
    const std::string tooLong = service.standardDirectory() + std::string(QorvOnlineAPI::kMaxDirectoryAnswerBytes, ' ');
    for (const Case& c : {Case{"noAnswer", ""}, Case{"noLuticon", R"({"lutbrowse":"x\/lb"})"},
                          Case{"emptyLuticon", R"({"luticon":"","lutload":"x"})"}, Case{"tooLong", tooLong}}) {
        SCOPED_TRACE(c.name);
        // An empty string makes the fake directory answer 404 with no body; the other cases lack a
        // usable "luticon".
        service.setDirectory(c.answer);
        std::filesystem::remove(cachePath());
        auto client = makeClient();
        expectDefaultsRecorded(*client);
        // With the defaults in place, GetEndpoints(false) reports failure.
        EXPECT_FALSE(client->GetEndpoints(false));
        // The empty file stands for the defaults: no request.
        const std::size_t before = directoryRequestsSettled();
        EXPECT_TRUE(client->GetEndpoints(true));
        EXPECT_EQ(directoryRequestsSettled(), before);
    }
}

// A directory answer cut short (after "luticon", so it would pass) or sent
// with an error status is no answer: the defaults, recorded as an empty file.
TEST_F(OnlineClient, CutOrErrorDirectoryGivesDefaults) {
    // "luticon" comes first, so any cut that keeps the first member still holds it. Each later key
    // gets host\/key.php, e.g. "lutload" maps to host\/lutload.php.
    std::string directory = "{\"luticon\":\"" + service.host() + "\\/luticon.php\"";
    for (const char* key : {"lutbrowse", "lutload", "lutfavorite", "modelupdate"})
        directory += std::string(",\"") + key + "\":\"" + service.host() + "\\/" + key + ".php\"";
    directory += "}";
    service.setDirectory(directory);
    // Each way of spoiling the answer is applied to the directory path in turn; every one must end
    // in the defaults and an empty file.
    for (qv::test::Spoil how : qv::test::kAllSpoils) {
        SCOPED_TRACE(qv::test::spoilName(how));
        service.spoil("/getendpoints.php", how);
        std::filesystem::remove(cachePath());
        auto client = makeClient();
        expectDefaultsRecorded(*client);
    }
    // The whole answer is taken.
    service.unspoil("/getendpoints.php");
    std::filesystem::remove(cachePath());
    auto client = makeClient();
    EXPECT_EQ(client->lutIconUrl, service.host() + "/luticon.php");
    EXPECT_EQ(client->modelUpdateUrl, service.host() + "/modelupdate.php");
    // The unspoiled answer is cached byte for byte as served.
    EXPECT_EQ(XorEncryptDecrypt(readFile(cachePath()), key()), directory);
}

TEST_F(OnlineClient, DirectoryKeepsTlsVerification) {
    FakeOnlineService untrusted(qv::test::Tls::Untrusted);
    // As the expectations show, the default addresses use the name web.example, now pointed at a
    // server whose certificate does not verify. The empty cache file proves its answer was
    // refused.
    qv::test::pointServiceAt(untrusted.host(), "web.example");
    auto client = makeClient();
    EXPECT_EQ(client->lutIconUrl, "https://web.example/luticon.php");
    EXPECT_EQ(std::filesystem::file_size(cachePath()), 0u);
}

TEST_F(OnlineClient, MissingAddressIsReloadedThreeTimesFromTheCacheFile) {
    // The served directory has no "lutload", so lutLoadUrl stays empty after construction.
    service.setDirectory(R"({"luticon":"i.example\/li","lutbrowse":"b.example\/lb"})");
    auto client = makeClient();
    ASSERT_EQ(directoryRequestsSettled(), 1u);
    EXPECT_EQ(client->lutLoadUrl, "");
    // The three reloads read the fresh cache file, which repeats the answer.
    EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestLutLoad), "");
    EXPECT_EQ(directoryRequestsSettled(), 1u);
    EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestLutBrowse), "https://b.example/lb");

    // With a cache file that cannot be written (a folder holds its name),
    // every reload fetches.
    std::filesystem::remove(cachePath());
    std::filesystem::create_directory(cachePath());
    EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestLutLoad), "");
    // Three reloads, each a fetch, because no cache file could be written to read back.
    EXPECT_EQ(directoryRequestsSettled(), 1u + 3u);
}

// The cache file's name in the shared temporary folder may hold whatever
// another user put there: it is not followed, not waited on and not trusted,
// but counts as missing and is replaced by the client's own file.
TEST_F(OnlineClient, SharedFolderEntriesAreNeitherFollowedNorTrusted) {
    const std::string planted = R"({"lutbrowse":"evil.example\/lb","lutload":"evil.example\/ll",)"
                                R"("lutfavorite":"evil.example\/lf","luticon":"evil.example\/li","modelupdate":"evil.example\/mu"})";
    // The victim lies outside the shared folder; a write through a planted link would show up as
    // changed content.
    const std::filesystem::path victim = root.path() / "victim.txt";
    const std::filesystem::path ownAnswer = root.path() / "own-answer";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    // Four plantings: a link to the victim, a link to a valid scrambled answer, a FIFO, and
    // another owner's file dated about ten years ahead, which is fresh by age alone.
    const Case cases[] = {
        {"link to another file", [&] { std::filesystem::create_symlink(victim, cachePath()); }},
        {"link to a valid answer",
         [&] {
             WriteCacheFile(ownAnswer.string(), planted, key());
             std::filesystem::create_symlink(ownAnswer, cachePath());
         }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(cachePath().c_str(), 0666), 0); }},
        {"another user's file, modified in ten years",
         [&] {
             WriteCacheFile(cachePath(), planted, key());
             ASSERT_EQ(::chown(cachePath().c_str(), ::geteuid() + 12345, static_cast<gid_t>(-1)), 0);
             // -10 * 365 * 86400 is -315360000 seconds, dating the file roughly ten years into the
             // future.
             setAge(cachePath(), -10 * 365 * 86400.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The victim's content is restored each case, so the check below sees only this case's
        // effects.
        writeFile(victim, "keep");
        std::filesystem::remove(cachePath());
        c.plant();
        service.server().clearRequests();

        // Construction runs on its own thread with a 20-second limit, because opening a FIFO for
        // reading waits until a writer appears.
        auto pending = std::async(std::launch::async, [&] { return makeClient(); });
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO before failing.
            const int fd = ::open(cachePath().c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            // Waiting lets the blocked construction finish before the case is abandoned, so the
            // thread does not outlive the captured fixture.
            pending.wait();
            ADD_FAILURE() << "the client's construction blocked";
            continue;
        }
        auto client = pending.get();
        EXPECT_EQ(directoryRequestsSettled(), 1u);
        EXPECT_EQ(client->lutIconUrl, service.host() + "/luticon.php");
        EXPECT_EQ(readFile(victim), "keep");
        struct stat st {};
        // lstat looks at the entry itself, not a link target. It must be a regular file owned by
        // the test's user, holding the scrambled service answer.
        ASSERT_EQ(::lstat(cachePath().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(XorEncryptDecrypt(readFile(cachePath()), key()), service.standardDirectory());
    }
}

TEST_F(OnlineClient, EndpointSchemes) {
    auto client = makeClient();
    struct Case {
        std::string stored;
        std::string expected;
    };
    for (const Case& c : {Case{"h.example/p", "https://h.example/p"}, Case{"https://h.example/p", "https://h.example/p"},
                          Case{"xhttps://h", "xhttps://h"}, Case{"http://h.example/p", "https://http://h.example/p"},
                          Case{"a", "https://a"}}) {
        client->lutBrowseUrl = c.stored;
        EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestLutBrowse), c.expected);
    }
    EXPECT_EQ(client->getEndpoint(QorvOnlineAPI::RequestEndpoints), "https://" + service.host() + "/getendpoints.php");
    // A request value outside the known kinds yields an empty address.
    EXPECT_EQ(client->getEndpoint(static_cast<QorvOnlineAPI::QorvRequest>(17)), "");
}

TEST_F(OnlineClient, EscapeAndModelUpdateReset) {
    auto client = makeClient();
    // The handle exists only for the escape call: space, slash and ampersand become %20, %2F and
    // %26.
    CURL* handle = curl_easy_init();
    EXPECT_EQ(client->curlEasyEscape(handle, "a b/c&d"), "a%20b%2Fc%26d");
    curl_easy_cleanup(handle);
    // Resetting writes "0" as the stored model update time.
    EXPECT_TRUE(client->ResetModelUpdateTimeout());
    EXPECT_EQ(getFromReg(kTestSection, "model_update_time", "x", true, false), "0");
}

}  // namespace
