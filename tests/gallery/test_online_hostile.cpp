// Hostile answers from the online service, served by the loopback service:
// each row runs in a child process (this program again, started afresh), so a
// crash, a hang or a huge allocation shows as that row's failure (exit status,
// alarm, its own peak memory). The child measures its peak itself: the
// usage wait4 reports for a spawned child includes the parent's peak, which
// the largest rows' answers raise.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../online/online_test_service.h"
#include "icon_png.h"
#include "quorvane_online_api.h"
#include "tab_online.h"
#include "temp_root.h"
#include "utils_registry_mac.h"

namespace {

using qv::test::kTestDevice;
using qv::test::kTestSection;

constexpr long kMaxChildPeakKb = 300 * 1024;
constexpr unsigned kChildSeconds = 30;
// What a listing can need; a longer answer is no answer.
constexpr std::size_t kListingCap = std::size_t(8) << 20;
constexpr const char* kRowVariable = "QV_HOSTILE_ROW";
constexpr const char* kHostVariable = "QV_HOSTILE_HOST";

struct ChildOutcome {
    int status = -1;
};

// This process's peak resident memory (VmHWM), in kB; -1 when unknown.
long ownPeakKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Runs the row in this program started again (a fork of a process with
// threads could inherit a lock held by one of them).
ChildOutcome runRowInChild(const std::string& row, const std::string& host) {
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
    variables.push_back(std::string(kRowVariable) + "=" + row);
    variables.push_back(std::string(kHostVariable) + "=" + host);
    variables.push_back("QV_CA_BUNDLE=" + qv::test::LoopbackServer::caFile());
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=HostileChild.RunsTheRowNamedInItsEnvironment";
    char* argv[] = {self.data(), filter.data(), nullptr};

    std::fflush(nullptr);
    ChildOutcome outcome;
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return outcome;
    if (waitpid(pid, &outcome.status, 0) != pid) outcome.status = -1;
    return outcome;
}

// ---- hostile PNGs ----------------------------------------------------------------

void appendBigEndian(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, static_cast<std::uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    appendBigEndian(out, static_cast<std::uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A 1-bit grey PNG of width x height whose image data is zlib over
// inflatedBytes zero bytes (the right amount for the size, or far more).
std::string zeroPng(std::uint32_t width, std::uint32_t height, std::uint64_t inflatedBytes) {
    std::string ihdr;
    appendBigEndian(ihdr, width);
    appendBigEndian(ihdr, height);
    ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // bit depth 1, grey, deflate, filter 0, no interlace
    z_stream zs{};
    deflateInit(&zs, Z_BEST_SPEED);
    std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 16);
    std::string idat;
    std::uint64_t left = inflatedBytes;
    int flush = Z_NO_FLUSH;
    do {
        const std::uint64_t take = std::min<std::uint64_t>(left, zeros.size());
        left -= take;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(take);
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            deflate(&zs, flush);
            idat.append(reinterpret_cast<char*>(out.data()), out.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&zs);

    std::string png = "\x89PNG\r\n\x1a\n";
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", idat);
    appendChunk(png, "IEND", "");
    return png;
}

// ---- the rows ----------------------------------------------------------------------

// What a child has: its own settings root, a client on the loopback service
// and a tab on that client.
struct ChildWorld {
    explicit ChildWorld(const std::string& host) {
        qv::test::pointServiceAt(host, host);
        setToReg(kTestSection, "session", "SESSION-1");
        setToReg(kTestSection, "email", "user@example.com");
        client = std::make_unique<QorvOnlineAPI>(kTestSection, kTestSection, kTestDevice);
        tab.SetOnlineApi(client.get());
    }
    bool fullListing(const std::string& folder, std::vector<ListItem>& items) {
        tab.currentPath = std::string(kCloudPrefix) + folder;
        return tab.GetItemsInCurrentFolder(&items, [](int) { return true; });
    }
    std::vector<LutInfoItem> lightListing(const std::string& folder) {
        tab.currentPath = std::string(kCloudPrefix) + folder;
        std::vector<LutInfoItem> items;
        int selected = -1;
        tab.GetItemsInCurrentFolder(&items, &selected);
        return items;
    }

    qv::test::TempRoot root;
    std::unique_ptr<QorvOnlineAPI> client;
    OnlineTab tab;
};

bool report(bool ok, const std::string& what) {
    if (!ok) std::cerr << "row check failed: " << what << "\n";
    return ok;
}

struct HostileRow {
    const char* name;
    std::function<void(qv::test::FakeOnlineService&)> serve;
    std::function<bool(ChildWorld&)> check;
};

std::string folderOfIcon(const char* folder) {
    return std::string(R"([{"id":"-1","lutname":"Icons/","folder":")") + folder + "\"}]";
}

// An icon that must come out as a failed icon (no pixels, not loaded) and stay
// out of the cache.
bool iconFails(ChildWorld& world, const char* folder) {
    std::vector<ListItem> items;
    return report(world.fullListing("IconFolder", items), "listing") &&
           report(items.size() == 1 && !items[0].iconLoaded && !items[0].icon.exists(), "icon refused") &&
           report(world.client->cache.iconCacheMap.entries.count(folder) == 0, "icon not cached");
}

// A LUT entry as a real folder lists it (a negative id: nothing to download).
std::string ordinaryEntry(std::size_t i) {
    char name[16];
    std::snprintf(name, sizeof name, "%06zu", i);
    return std::string(R"({"id":"-3","lutname":"Warm film emulation, soft print contrast #)") + name +
           R"x( (v2)","favorite":false,"blocked":0,"url":""})x";
}

std::string shortEntry(std::size_t i) { return R"({"id":"-3","lutname":")" + std::to_string(i % 10) + "\"}"; }

// A listing of count entries made by entry, which must pass the listing cap.
std::string listingOf(std::size_t count, std::string (*entry)(std::size_t)) {
    std::string listing = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) listing += ',';
        listing += entry(i);
    }
    listing += ']';
    EXPECT_GT(listing.size(), kListingCap);
    return listing;
}

// Both listings show the folder's first entries and say so; nothing else
// comes out (no network failure, no message).
bool firstEntriesShown(ChildWorld& w, const std::string& folder) {
    std::vector<ListItem> items;
    std::vector<LutInfoItem> light;
    bool listed = false;
    std::string error;
    testing::internal::CaptureStdout();
    try {
        listed = w.fullListing(folder, items);
        light = w.lightListing(folder);
    } catch (const std::exception& e) {
        error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string note = "The folder lists more than 10000 entries; at most 10000 are shown.\n";
    bool loaded = items.size() == kMaxOnlineFolderEntries;
    for (const ListItem& item : items) loaded = loaded && !item.loadFailed;
    return report(error.empty(), "no failure: " + error) &&
           report(listed && loaded, "the first entries of the full listing") &&
           report(light.size() == kMaxOnlineFolderEntries, "the first entries of the light listing") &&
           report(out == note + note, "says so: " + out);
}

const std::vector<HostileRow>& hostileRows() {
    static const std::vector<HostileRow> rows = {
        {"DeepNesting",  // 200,000 levels: recursion in the copy and the dump
         [](auto& s) { s.setListing("Deep", std::string(200000, '[') + std::string(200000, ']')); },
         [](ChildWorld& w) {
             std::vector<ListItem> items;
             return report(!w.fullListing("Deep", items) && items.empty(), "full listing refused") &&
                    report(w.lightListing("Deep").empty(), "light listing refused");
         }},
        {"NestingUpToTheListingCap",  // an unbalanced answer just under the cap
         [](auto& s) { s.setListing("Brackets", std::string(kListingCap - 1, '[')); },
         [](ChildWorld& w) { return report(w.client->lutBrowse("Brackets") == 0, "no answer"); }},
        {"AnswerOverTheListingCap",  // flat and well formed, one byte too long
         [](auto& s) {
             std::string body = "[0";
             while (body.size() + 2 < kListingCap) body += ",0";
             s.setListing("Long", body + std::string(kListingCap - body.size(), ' ') + "]");
         },
         [](ChildWorld& w) { return report(w.client->lutBrowse("Long") == 0, "no answer"); }},
        {"MillionEntries",  // 2 MB of zeros: one entry each
         [](auto& s) {
             std::string body = "[0";
             for (int i = 1; i < 1000000; ++i) body += ",0";
             s.setListing("Many", body + "]");
         },
         [](ChildWorld& w) {
             std::vector<ListItem> items(2);
             testing::internal::CaptureStdout();
             const bool listed = w.fullListing("Many", items);
             const bool lightEmpty = w.lightListing("Many").empty();  // ends at its first element
             const std::string out = testing::internal::GetCapturedStdout();
             bool allFailed = items.size() == kMaxOnlineFolderEntries;
             for (const ListItem& item : items) allFailed = allFailed && item.loadFailed;
             return report(listed && allFailed, "the first entries shown, each malformed") &&
                    report(out.find("lists more than 10000 entries; at most 10000 are shown") != std::string::npos,
                           "says so") &&
                    report(lightEmpty, "light listing stopped");
         }},
        {"OrdinaryEntriesPastTheListingCap",  // 76,000 entries, 8.7 MB
         [](auto& s) { s.setListing("Ordinary", listingOf(76000, ordinaryEntry)); },
         [](ChildWorld& w) { return firstEntriesShown(w, "Ordinary"); }},
        {"MillionShortEntries",  // 26 MB
         [](auto& s) { s.setListing("Short", listingOf(1000000, shortEntry)); },
         [](ChildWorld& w) { return firstEntriesShown(w, "Short"); }},
        {"IconDeclaring20000Square",
         [](auto& s) {
             s.setListing("IconFolder", folderOfIcon("huge/"));
             s.setIcon("huge/", zeroPng(20000, 20000, std::uint64_t(20000) * (20000 / 8 + 1)));
         },
         [](ChildWorld& w) { return iconFails(w, "huge/"); }},
        {"IconInflatingFarPastItsSize",  // 1024 x 1024 declared, 400 MB of image data
         [](auto& s) {
             s.setListing("IconFolder", folderOfIcon("bomb/"));
             s.setIcon("bomb/", zeroPng(1024, 1024, std::uint64_t(400) << 20));
         },
         [](ChildWorld& w) { return iconFails(w, "bomb/"); }},
        {"IconsThatDoNotDecode",  // 4 x 3 MB of something else
         [](auto& s) {
             std::string listing = "[";
             for (int i = 0; i < 4; ++i) {
                 const std::string folder = "junk" + std::to_string(i) + "/";
                 listing += std::string(i ? "," : "") + R"({"id":"-1","lutname":"J/","folder":")" + folder + "\"}";
                 s.setIcon(folder, std::string(3 << 20, static_cast<char>('a' + i)));
             }
             s.setListing("Junk", listing + "]");
         },
         [](ChildWorld& w) {
             std::vector<ListItem> items;
             w.fullListing("Junk", items);
             bool none = items.size() == 4;
             for (const ListItem& item : items) none = none && !item.iconLoaded;
             return report(none, "no icons") && report(w.client->cache.iconCacheMap.entries.empty(), "none cached");
         }},
        {"BlockedOutOfIntRange",
         [](auto& s) { s.setListing("Blocked", R"([{"id":"5","lutname":"B","blocked":1e10}])"); },
         [](ChildWorld& w) {
             std::vector<ListItem> items;
             w.fullListing("Blocked", items);
             return report(items.size() == 1 && items[0].loadFailed && !items[0].blocked, "malformed entry");
         }},
        {"StatusInsideAnElement",
         [](auto& s) { s.setListing("Meta", R"([{"id":"-1","lutname":"M/","folder":"m/","meta":{"status":401}}])"); },
         [](ChildWorld& w) {
             const nlohmann::json answer = w.client->lutBrowse("Meta");
             return report(answer.is_array() && answer.size() == 1, "listing kept") &&
                    report(w.client->session == "SESSION-1" && w.client->loginState.value, "still signed in");
         }},
    };
    return rows;
}

void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

class HostileAnswers : public qv::test::OnlineServiceTest, public testing::WithParamInterface<HostileRow> {};

TEST_P(HostileAnswers, NeitherCrashNorExhaustTheProcess) {
    const HostileRow& row = GetParam();
    row.serve(service);
    const ChildOutcome outcome = runRowInChild(row.name, service.host());
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "child ended by signal " << WTERMSIG(outcome.status);
    EXPECT_EQ(WEXITSTATUS(outcome.status), 0) << "the row's check failed (see its output above)";
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileAnswers, testing::ValuesIn(hostileRows()),
                         [](const testing::TestParamInfo<HostileRow>& info) { return info.param.name; });

// The child's side: runs only when started by the rows above.
TEST(HostileChild, RunsTheRowNamedInItsEnvironment) {
    const char* name = std::getenv(kRowVariable);
    const char* host = std::getenv(kHostVariable);
    if (name == nullptr || host == nullptr) GTEST_SKIP() << "started by the rows of HostileAnswers only";
    alarm(kChildSeconds);
    for (const HostileRow& row : hostileRows()) {
        if (row.name != std::string(name)) continue;
        ChildWorld world(host);
        EXPECT_TRUE(row.check(world));
        const long peakKb = ownPeakKb();
        EXPECT_GT(peakKb, 0) << "no peak memory in /proc/self/status";
        EXPECT_LT(peakKb, kMaxChildPeakKb) << "peak " << peakKb << " kB";
        return;
    }
    ADD_FAILURE() << "no row named " << name;
}

}  // namespace
