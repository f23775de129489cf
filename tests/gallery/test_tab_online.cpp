// The online and favourites tabs: navigation on "Cloud:" and "favorites"
// paths, and listings against the loopback LUT service (entries, icons,
// worker ranges, progress, cancellation, unsafe names).
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "../online/online_test_service.h"
#include "capture_stdout.h"
#include "icon_png.h"
#include "quorvane_online_api.h"
#include "tab_online.h"
#include "temp_root.h"

namespace {

using qv::test::kTestDevice;
using qv::test::kTestSection;

// ---- worker ranges and navigation (no service) -------------------------------

TEST(OnlineWorkers, RangesSplitTheListInUpToFourParts) {
    // Each case gives a list length and the begin/end pairs expected for it.
    struct Case {
        int n;
        std::vector<std::pair<int, int>> ranges;
    };
    // There are min(n, 4) ranges of ceil(n/4) entries each, the ends clamped to n. For example, 5
    // gives sizes 2, 2, 1, 0, so the last range can be empty, while 3 gives only three ranges.
    const Case cases[] = {
        {0, {}},
        {1, {{0, 1}}},
        {3, {{0, 1}, {1, 2}, {2, 3}}},
        {4, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
        {5, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
        {9, {{0, 3}, {3, 6}, {6, 9}, {9, 9}}},
        {10, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const WorkerRange& r : onlineWorkerRanges(c.n)) got.emplace_back(r.begin, r.end);
        EXPECT_EQ(got, c.ranges) << "n=" << c.n;
    }
}

struct PathCase {
    const char* before;
    const char* after;
};

TEST(OnlineNavigation, PreupdateResolvesParentStepsWithinTheRoot) {
    // Each "../" drops the component before it, and the trailing separator goes. Anything written
    // before "Cloud:" is discarded, so a path never resolves above the root.
    const PathCase cases[] = {
        {"Cloud:A/B/../", "Cloud:A"},
        {"Cloud:A/../", "Cloud:"},
        {"Cloud:../", "Cloud:"},
        {"Cloud:A/B", "Cloud:A/B"},
        {"Cloud:A/../../../../", "Cloud:"},
        {"xxxxxxxx/Cloud:A/../", "Cloud:"},  // never above the root
    };
    for (const PathCase& c : cases) {
        OnlineTab tab;
        tab.currentPath = c.before;
        tab.Preupdate();
        EXPECT_EQ(tab.currentPath, c.after) << c.before;
        EXPECT_EQ(tab.displayName, c.after);
    }
}

TEST(OnlineNavigation, FavoritesPreupdateStaysUnderFavorites) {
    // Stepping out of the folder, or "/", resolves to "favorites". A doubled "Cloud:" prefix is
    // kept, and the display name stays "favorites" in every case.
    const PathCase cases[] = {
        {"favorites/A/../", "favorites"},
        {"favorites/A/B", "favorites/A/B"},
        {"Cloud:Cloud:favorites/Sub/../", "Cloud:Cloud:favorites"},
        {"x/../", "favorites"},
        {"/", "favorites"},
    };
    for (const PathCase& c : cases) {
        FavoriteTab tab;
        tab.currentPath = c.before;
        tab.Preupdate();
        EXPECT_EQ(tab.currentPath, c.after) << c.before;
        EXPECT_EQ(tab.displayName, "favorites");
    }
}

TEST(OnlineNavigation, GoBackAndCurrentPath) {
    OnlineTab online;
    EXPECT_EQ(online.rootPath, "Cloud:");
    EXPECT_EQ(online.currentPath, "Cloud:");
    EXPECT_FALSE(online.rememberPath);
    online.currentPath = "Cloud:A/B";
    // GetCurrentPath gives the path without the "Cloud:" prefix.
    EXPECT_EQ(online.GetCurrentPath(), "A/B");
    online.GoBack();
    EXPECT_EQ(online.currentPath, "Cloud:A");
    online.GoBack();
    EXPECT_EQ(online.currentPath, "Cloud:");
    EXPECT_EQ(online.GetCurrentPath(), "");
    online.SecondTap();  // nothing for the online tab
    EXPECT_EQ(online.currentPath, "Cloud:");

    FavoriteTab favorites;
    favorites.currentPath = "favorites/A";
    favorites.GoBack();
    EXPECT_EQ(favorites.currentPath, "favorites");
    favorites.GoBack();
    // Going back from "favorites" leaves "/", which the following Preupdate turns back into
    // "favorites".
    EXPECT_EQ(favorites.currentPath, "/");
    favorites.Preupdate();
    EXPECT_EQ(favorites.currentPath, "favorites");
    favorites.currentPath = "Cloud:Cloud:favorites/Sub/";
    // Both "Cloud:" prefixes are removed here.
    EXPECT_EQ(favorites.GetCurrentPath(), "favorites/Sub/");
    favorites.SecondTap();
    // SecondTap returns the favourites tab to its root, unlike the online tab.
    EXPECT_EQ(favorites.currentPath, "favorites");
}

TEST(OnlineNavigation, CheckThisAdoptsOwnPaths) {
    OnlineTab online;
    // A path outside the service is refused, and the tab keeps its path.
    EXPECT_EQ(online.CheckThis("/Users/me/LUTs", "x", '/'), -1);
    EXPECT_EQ(online.currentPath, "Cloud:");
    // A "Cloud:" path is adopted along with the selected name, but the online tab keeps '/' as
    // separator whatever it is given.
    EXPECT_EQ(online.CheckThis("Cloud:A/B", "lut", '\\'), 3);
    EXPECT_EQ(online.currentPath, "Cloud:A/B");
    EXPECT_EQ(online.selectedName, "lut");
    EXPECT_EQ(online.separator, '/');

    FavoriteTab favorites;
    // The favourites tab refuses a service path outside favorites, accepts one inside, and takes
    // the given separator.
    EXPECT_EQ(favorites.CheckThis("Cloud:A", "x", '/'), -1);
    EXPECT_EQ(favorites.CheckThis("Cloud:favorites/S", "n", '\\'), 3);
    EXPECT_EQ(favorites.separator, '\\');
    EXPECT_EQ(favorites.currentPath, "Cloud:favorites/S");
}

// ---- PNG decoding ------------------------------------------------------------------

std::vector<unsigned char> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(OnlineIcons, DecodesPngToRgbaFloats) {
    // makePng(3, 2, 5) yields a 3 x 2 image with generator value 5; the expected colour of each
    // pixel is set out in the comment below.
    const auto png = bytesOf(qv::test::makePng(3, 2, 5));
    image_template<float> image = LoadImageFloatFromPNG(png.data(), png.size());
    ASSERT_TRUE(image.exists());
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.numChannels, 4);
    // Pixel (2, 1): (2*40 + 5, 40, 200, 255).
    const float* p = image.ptr() + (1 * 3 + 2) * 4;
    EXPECT_FLOAT_EQ(p[0], 85 / 255.0f);
    EXPECT_FLOAT_EQ(p[1], 40 / 255.0f);
    EXPECT_FLOAT_EQ(p[2], 200 / 255.0f);
    EXPECT_FLOAT_EQ(p[3], 1.0f);
    image.dispose();

    // A grey PNG still comes out as four channels.
    std::vector<unsigned char> grey{0, 128, 255, 64}, encoded;
    ASSERT_EQ(lodepng::encode(encoded, grey, 2, 2, LCT_GREY, 8), 0u);
    image = LoadImageFloatFromPNG(encoded.data(), encoded.size());
    ASSERT_TRUE(image.exists());
    EXPECT_EQ(image.numChannels, 4);
    // Index 4 is the red channel of the second pixel, grey 128; index 7 is its alpha, filled in as
    // 1.0.
    EXPECT_FLOAT_EQ(image.ptr()[4], 128 / 255.0f);
    EXPECT_FLOAT_EQ(image.ptr()[7], 1.0f);
    image.dispose();
}

TEST(OnlineIcons, RefusesWhatDoesNotDecode) {
    const std::string text = "not a png at all";
    EXPECT_FALSE(LoadImageFloatFromPNG(reinterpret_cast<const unsigned char*>(text.data()), text.size()).exists());
    EXPECT_FALSE(LoadImageFloatFromPNG(nullptr, 0).exists());
    auto png = bytesOf(qv::test::makePng(4, 4));
    png.resize(png.size() / 2);  // truncated
    EXPECT_FALSE(LoadImageFloatFromPNG(png.data(), png.size()).exists());

    // A header claiming 60000 x 60000 pixels: too big for the image type,
    // refused before anything is inflated.
    png = bytesOf(qv::test::makePng(1, 1));
    // The IHDR chunk follows the 8-byte signature, and inside it a 4-byte length and a 4-byte type
    // come before the width and height fields.
    unsigned char* ihdr = png.data() + 8;
    for (int i = 0; i < 2; ++i) {
        unsigned char* field = ihdr + 8 + 4 * i;
        field[0] = 0, field[1] = 0, field[2] = 0xEA, field[3] = 0x60;
    }
    // The chunk CRC is recomputed so that only the claimed size can be the reason for refusal.
    lodepng_chunk_generate_crc(ihdr);
    EXPECT_FALSE(LoadImageFloatFromPNG(png.data(), png.size()).exists());
}

TEST(OnlineIcons, SidesUpToTheBoundDecode) {
    // kMaxIconSide itself decodes in either direction, and one more pixel does not.
    for (const auto& [width, height, decodes] : {std::tuple{kMaxIconSide, 1u, true}, std::tuple{1u, kMaxIconSide, true},
                                                  std::tuple{kMaxIconSide + 1, 1u, false},
                                                  std::tuple{1u, kMaxIconSide + 1, false}}) {
        const auto png = bytesOf(qv::test::makePng(width, height));
        image_template<float> image = LoadImageFloatFromPNG(png.data(), png.size());
        EXPECT_EQ(image.exists(), decodes) << width << " x " << height;
        image.dispose();
    }
}

// ---- listings against the service ---------------------------------------------------

class OnlineListing : public qv::test::OnlineServiceTest {
protected:
    // One client, built on the test section and device, serves both tabs.
    void SetUp() override {
        OnlineServiceTest::SetUp();
        client = std::make_unique<QorvOnlineAPI>(kTestSection, kTestSection, kTestDevice);
        tab.SetOnlineApi(client.get());
        favorites.SetOnlineApi(client.get());
    }
    // A listing of count LUTs with ids from firstId on, each blob served.
    std::string lutListing(int firstId, int count) {
        // Ids run from firstId and names are "N0", "N1" and so on. Each blob is seeded with the
        // entry's index, so its first value is index/255.
        std::string listing = "[";
        for (int i = 0; i < count; ++i) {
            service.setBlob(firstId + i, qv::test::makeLutBlob(2, i));
            listing += std::string(i ? "," : "") + R"({"id":")" + std::to_string(firstId + i) + R"(","lutname":"N)" +
                       std::to_string(i) + "\"}";
        }
        return listing + "]";
    }

    // Records each index the listing reports, from any worker.
    TabProgress recorder(std::function<bool(int)> answer = [](int) { return true; }) {
        // The mutex is needed because workers report at the same time; the answer function decides
        // whether each worker goes on.
        return [this, answer](int i) {
            std::lock_guard<std::mutex> lock(progressMutex);
            reported.push_back(i);
            return answer(i);
        };
    }

    std::unique_ptr<QorvOnlineAPI> client;
    OnlineTab tab;
    FavoriteTab favorites;
    std::vector<ListItem> items;
    std::mutex progressMutex;
    std::vector<int> reported;
};

// By index: 0 folder inside, 1 folder by path, 2 link, 3 and 4 LUTs, 5 negative id, 6 numeric id,
// 7 name with "..", 8 folder path with "..", and 9 blocked.
const char* kMixedListing = R"([
  {"id":"-2","lutname":"Sub/","url":""},
  {"id":"-1","lutname":"Shared/","folder":"packs/Shared/"},
  {"id":"7","lutname":"Shop","url":"https://shop.example/x"},
  {"id":"11","lutname":"Warm","favorite":false,"blocked":0},
  {"id":" 12xyz","lutname":"Cold","favorite":null},
  {"id":"-5","lutname":"Odd"},
  {"id":13,"lutname":"NumberId"},
  {"id":"14","lutname":"../escape"},
  {"id":"-1","lutname":"Evil/","folder":"packs/../../etc/"},
  {"id":"15","lutname":"Blocked","blocked":1}
])";

TEST_F(OnlineListing, FullListingBuildsEveryKindOfEntry) {
    service.setListing("Top", kMixedListing);
    service.setIcon("Cloud:Top/Sub/", qv::test::makePng(2, 2, 1));
    service.setIcon("packs/Shared/", qv::test::makePng(2, 2, 2));
    // Only these ids have blobs to download.
    for (int id : {7, 11, 12, 15}) service.setBlob(id, qv::test::makeLutBlob(2, id));

    tab.currentPath = "Cloud:Top";
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, recorder()));
    ASSERT_EQ(items.size(), 10u);
    // Sorted because workers report out of order.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // once per entry

    const ListItem& sub = items[0];
    EXPECT_TRUE(sub.isFolder);
    EXPECT_EQ(sub.name, "Sub");
    // A folder with id -2 gets "Cloud:" added before the current path and its name, while its icon
    // is asked for under the folder path set above.
    EXPECT_EQ(sub.path, "Cloud:Cloud:Top/Sub/");
    EXPECT_TRUE(sub.iconLoaded);
    EXPECT_EQ(sub.icon.width, 2);
    EXPECT_FLOAT_EQ(sub.icon.ptr()[0], 1 / 255.0f);

    const ListItem& shared = items[1];
    EXPECT_TRUE(shared.isFolder);
    EXPECT_EQ(shared.name, "Shared");
    // A folder with id -1 takes its "folder" field, with "Cloud:" added in front, as its path.
    EXPECT_EQ(shared.path, "Cloud:packs/Shared/");
    EXPECT_TRUE(shared.iconLoaded);

    const ListItem& link = items[2];
    EXPECT_FALSE(link.isFolder);
    EXPECT_TRUE(link.hasUrl);
    EXPECT_EQ(link.url, "https://shop.example/x");
    EXPECT_EQ(link.path, "Cloud:Top/Shop");
    EXPECT_TRUE(link.lut.valid);  // its LUT is requested with its id

    const ListItem& warm = items[3];
    EXPECT_FALSE(warm.isFolder);
    EXPECT_TRUE(warm.favorite);  // any non-null value, false included
    EXPECT_TRUE(warm.lut.valid);
    EXPECT_FLOAT_EQ(warm.lut.data[0], 11 / 255.0f);
    EXPECT_FALSE(items[4].favorite);  // null
    // " 12xyz" is read as 12, ignoring the leading space and the trailing text.
    EXPECT_EQ(items[4].id, 12);
    EXPECT_TRUE(items[4].lut.valid);

    EXPECT_EQ(items[5].id, -5);  // a LUT: negative ids download nothing
    EXPECT_FALSE(items[5].isFolder);
    EXPECT_FALSE(items[5].lut.valid);
    EXPECT_FALSE(items[5].loadFailed);

    // A listing problem in one entry marks only that entry failed, with no path and no icon.
    for (int failed : {6, 7, 8}) {  // number id, name and folder with ".."
        SCOPED_TRACE(failed);
        EXPECT_TRUE(items[failed].loadFailed);
        EXPECT_FALSE(items[failed].isFolder);
        EXPECT_FALSE(items[failed].icon.exists());
        EXPECT_EQ(items[failed].path, "");
    }

    EXPECT_TRUE(items[9].blocked);
    EXPECT_TRUE(items[9].lut.valid);
    const auto loads = service.requestsTo("/lutload.php");
    // The blocked LUT is still downloaded, exactly once.
    EXPECT_EQ(std::count_if(loads.begin(), loads.end(), [](auto& r) { return qv::test::param(r, "id") == "15"; }), 1);

    // Every entry path stays on the service.
    for (const ListItem& item : items)
        if (!item.path.empty()) {
            EXPECT_EQ(item.path.rfind("Cloud:", 0), 0u) << item.path;
        }
}

// Entries keep the grids of the LUTs they show while the bounded cache drops
// those LUTs; the grids go with the entries.
TEST_F(OnlineListing, EntriesKeepTheirGridsPastTheCacheBound) {
    constexpr int kLuts = 6;
    service.setListing("Top", lutListing(100, kLuts));
    const std::string blob = qv::test::makeLutBlob(2, 0);
    MemoryStruct sample;
    sample.bytes.assign(blob.begin(), blob.end());
    // Room for two records of this blob size, so the cache can hold at most two LUTs.
    client->cache.blobCacheMap.capacity = 2 * CacheMap<int>::recordBytes(sample);

    tab.currentPath = "Cloud:Top";
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, recorder()));
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kLuts));
    EXPECT_LE(client->cache.luts.size(), 2u);
    for (const ListItem& item : items) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(item.lut.valid);
        // "N3" gives seed 3, and the blob seeded 3 starts with 3/255.
        const int seed = std::stoi(item.name.substr(1));  // "N3"
        EXPECT_FLOAT_EQ(item.lut.data[0], seed / 255.0f);
    }
    // All six grids stay alive while the entries hold them; clearing the list leaves only those
    // the cache still keeps.
    EXPECT_EQ(client->cache.liveGrids(), static_cast<std::size_t>(kLuts));
    items.clear();
    EXPECT_EQ(client->cache.liveGrids(), client->cache.luts.size());
}

TEST_F(OnlineListing, MatchesASingleThreadedListing) {
    // Thirteen LUTs, each with index 0, 4, 8 or 12 followed by a folder with its own icon, make 17
    // entries across four worker ranges.
    std::string listing = "[";
    for (int i = 0; i < 13; ++i) {
        const int id = 100 + i;
        service.setBlob(id, qv::test::makeLutBlob(2, id));
        listing += std::string(i ? "," : "") + R"({"id":")" + std::to_string(id) + R"(","lutname":"L)" +
                   std::to_string(i) + "\"}";
        if (i % 4 == 0) {
            listing += R"(,{"id":"-2","lutname":"D)" + std::to_string(i) + "/\"}";
            service.setIcon("Cloud:F/D" + std::to_string(i) + "/", qv::test::makePng(1, 1, static_cast<unsigned char>(i)));
        }
    }
    listing += "]";
    service.setListing("F", listing);
    tab.currentPath = "Cloud:F";
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, recorder()));

    const nlohmann::json answer = nlohmann::json::parse(listing);
    ASSERT_EQ(items.size(), answer.size());
    for (std::size_t i = 0; i < answer.size(); ++i) {
        ListItem expected;
        // The same JSON is parsed on this thread, one element at a time, with the same folder
        // prefix.
        tab.ParseLutJson(expected, answer[i], "F/");
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(items[i].id, expected.id);
        EXPECT_EQ(items[i].name, expected.name);
        EXPECT_EQ(items[i].path, expected.path);
        EXPECT_EQ(items[i].isFolder, expected.isFolder);
        // The grid pointers are compared, so both parses must share one cached grid.
        EXPECT_EQ(items[i].lut.data, expected.lut.data);  // the same cached grid
        EXPECT_EQ(items[i].iconLoaded, expected.iconLoaded);
        ASSERT_EQ(items[i].icon.exists(), expected.icon.exists());
        if (expected.icon.exists()) {
            EXPECT_EQ(items[i].icon.ptr()[0], expected.icon.ptr()[0]);
        }
    }
}

TEST_F(OnlineListing, IconThatDoesNotDecodeIsAskedOnceMoreWithRefresh) {
    // Both folder icons first come back as bytes that do not decode.
    service.setListing("F", R"([{"id":"-2","lutname":"A/"},{"id":"-2","lutname":"B/"}])");
    service.setIcon("Cloud:F/A/", "garbage");
    // The retry for A is served a valid PNG under this second folder key.
    service.setIcon("Cloud:Cloud:F/A/", qv::test::makePng(1, 1, 9));
    service.setIcon("Cloud:F/B/", "garbage");
    tab.currentPath = "Cloud:F";
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, recorder()));
    EXPECT_TRUE(items[0].iconLoaded);
    EXPECT_FLOAT_EQ(items[0].icon.ptr()[0], 9 / 255.0f);
    EXPECT_FALSE(items[1].iconLoaded);
    EXPECT_FALSE(items[1].icon.exists());
    EXPECT_FALSE(items[1].loadFailed);
    // Two icon requests per folder: the first one and one retry, whether or not the retry decodes.
    EXPECT_EQ(service.requestsTo("/luticon.php").size(), 4u);
}

// A current path of five characters or fewer is the root in both listings.
TEST_F(OnlineListing, ShortPathsListTheRoot) {
    // Each case lists a path on one of the two tabs, with the folder the service should be asked
    // for and the path the tab should hold afterwards.
    struct Case {
        bool favoritesTab;
        const char* path;
        const char* browsed;  // the folder asked for
        const char* after;    // the tab's current path afterwards
    };
    // "Cloud" and "abcde" are five characters and list the root, giving "" for the online tab and
    // "favorites" for favourites; six characters are browsed as written.
    const Case cases[] = {
        {false, "Cloud", "", "Cloud:"},
        {true, "/", "favorites", "favorites"},
        {true, "abcde", "favorites", "favorites"},
        {true, "abcdef", "abcdef", "abcdef"},
    };
    for (const Case& c : cases) {
        for (bool full : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.path << (full ? " full" : " light") << " listing");
            OnlineTab& which = c.favoritesTab ? favorites : tab;
            which.currentPath = c.path;
            if (full) {
                which.GetItemsInCurrentFolder(&items, recorder());
            } else {
                std::vector<LutInfoItem> light;
                int selected = -1;
                which.GetItemsInCurrentFolder(&light, &selected);
            }
            // Only the last browse request belongs to this case.
            const auto browses = service.requestsTo("/lutbrowse.php");
            ASSERT_FALSE(browses.empty());
            EXPECT_EQ(qv::test::param(browses.back(), "folder"), c.browsed);
            EXPECT_EQ(which.currentPath, c.after);
        }
    }
}

TEST_F(OnlineListing, NoAnswerEmptiesTheListAndFailureLeavesItAlone) {
    // The old entries show what each outcome does to the list.
    items.resize(3);
    items[0].name = "kept";
    tab.currentPath = "Cloud:";  // the root browses the empty folder text
    // The service has no answer for the root folder, so the listing returns false and empties the
    // list.
    EXPECT_FALSE(tab.GetItemsInCurrentFolder(&items, recorder()));
    EXPECT_TRUE(items.empty());
    const auto browses = service.requestsTo("/lutbrowse.php");
    ASSERT_FALSE(browses.empty());
    EXPECT_EQ(qv::test::param(browses.back(), "folder"), "");

    items.resize(2);
    items[0].name = "kept";
    // Port 1 on loopback refuses the connection.
    client->lutBrowseUrl = "127.0.0.1:1/lutbrowse.php";  // refused
    tab.currentPath = "Cloud:G";
    // An unreachable service throws and leaves the old list as it was.
    EXPECT_THROW(tab.GetItemsInCurrentFolder(&items, recorder()), NetworkUnavailableException);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "kept");
    std::vector<LutInfoItem> light;
    // The light listing throws the same way, even with no selected out-value.
    EXPECT_THROW(tab.GetItemsInCurrentFolder(&light, nullptr), NetworkUnavailableException);
}

TEST_F(OnlineListing, FalseFromProgressStopsTheWorkers) {
    // Eight entries split into ranges 0-2, 2-4, 4-6 and 6-8.
    service.setListing("F", lutListing(200, 8));
    tab.currentPath = "Cloud:F";
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, recorder([](int) { return false; })));
    // Each started worker stops after its first entry: ranges start at 0, 2, 4, 6.
    ASSERT_GE(reported.size(), 1u);
    ASSERT_LE(reported.size(), 4u);
    // Only the first entry of each range can be reported.
    for (int i : reported) EXPECT_EQ(i % 2, 0) << i;
    for (int i = 0; i < 8; ++i) {
        const bool done = std::find(reported.begin(), reported.end(), i) != reported.end();
        // An entry is filled exactly when it was reported, so no worker goes past its false.
        EXPECT_EQ(items[i].name.empty(), !done) << i;
    }
}

TEST_F(OnlineListing, TabAndListGoAwayRightAfterAListing) {
    // The listing joins every worker before it returns, also when stopped
    // early: destroying the tab and the list at once is safe (a late worker
    // would show under the sanitizers).
    service.setListing("F", lutListing(300, 12));
    // The first two answers are true. Each of the four workers over twelve entries stops at its
    // first false, which allows at most 2 + 4 = 6 calls.
    std::atomic<int> calls{0};
    {
        auto tab2 = std::make_unique<OnlineTab>();
        tab2->SetOnlineApi(client.get());
        tab2->currentPath = "Cloud:F";
        auto list = std::make_unique<std::vector<ListItem>>();
        ASSERT_TRUE(tab2->GetItemsInCurrentFolder(list.get(), [&](int) { return ++calls < 3; }));
    }
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 6);
}

TEST_F(OnlineListing, LightListingSkipsFoldersAndLinks) {
    service.setListing("Top", R"([
      {"id":"-2","lutname":"Sub/"},
      {"id":"-1","lutname":"P/","folder":"p/"},
      {"id":"7","lutname":"Shop","url":"u"},
      {"id":"8","lutname":"Linkless","url":""},
      {"id":"11","lutname":"Warm","favorite":false},
      {"id":"12","lutname":"Fav","favorite":true},
      {"id":"-5","lutname":"Odd","favorite":"yes"}
    ])");
    // The light listing drops folders (ids -2 and -1) and entries with a non-empty url; an empty
    // url is kept.
    tab.currentPath = "Cloud:Top";
    tab.selectedName = "Fav";
    std::vector<LutInfoItem> light;
    int selected = -7;
    tab.GetItemsInCurrentFolder(&light, &selected);
    ASSERT_EQ(light.size(), 4u);
    EXPECT_EQ(light[0].path, "Cloud:Top/Linkless");
    EXPECT_EQ(light[0].id, 8);
    EXPECT_TRUE(light[0].online);
    EXPECT_TRUE(light[0].reservedMark);
    EXPECT_FLOAT_EQ(light[0].reservedValue, 100.0f);
    EXPECT_FALSE(light[1].favorite);  // false stays false here
    EXPECT_TRUE(light[2].favorite);
    // A negative id is stored as -1, and a text "yes" does not count as favourite.
    EXPECT_EQ(light[3].id, -1);  // -5
    EXPECT_FALSE(light[3].favorite);
    // Fav is the third kept entry.
    EXPECT_EQ(selected, 2);
}

TEST_F(OnlineListing, LightListingStopsAtAMalformedElement) {
    // The second element has a numeric id, so the light listing stops after A.
    service.setListing("F", R"([{"id":"1","lutname":"A"},{"id":2,"lutname":"B"},{"id":"3","lutname":"C"}])");
    tab.currentPath = "Cloud:F";
    std::vector<LutInfoItem> light;
    int selected = -1;
    testing::internal::CaptureStdout();
    tab.GetItemsInCurrentFolder(&light, &selected);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(light.size(), 1u);
    EXPECT_EQ(light[0].path, "Cloud:F/A");
    // The whole answer text is printed when the listing stops.
    EXPECT_NE(out.find(R"([{"id":"1","lutname":"A"},{"id":2,"lutname":"B"},{"id":"3","lutname":"C"}])"),
              std::string::npos);
}

// A name with a ".." step, or with a NUL anywhere (cut there on its way to
// the service, it would name another folder), is a malformed element in both
// listings: the full listing marks its entry failed and goes on, the light
// one ends there.
TEST_F(OnlineListing, UnsafeNamesAreMalformedInBothListings) {
    // Names as the JSON text writes them (a backslash escaped).
    const char* const names[] = {"../B",           R"(x\\..\\..\\B)", "..",          R"(\u0000..)",
                                 R"(.\u0000.)",    R"(..\u0000)",       R"(..\u0000/)", R"(Cloud:..\u0000)",
                                 R"(A\u0000)",     R"(\u0000)",         R"(A\u0000B/)"};
    // Each kind gives the JSON that comes before the name and whether the light listing reads that
    // element at all.
    struct Kind {
        const char* what;
        const char* before;  // the element up to the name
        bool lightListingReadsIt;
    };
    const Kind kinds[] = {
        {"LUT", R"({"id":"2","lutname":")", true},
        {"folder inside", R"({"id":"-2","lutname":")", false},
        {"folder by path", R"({"id":"-1","lutname":"P/","folder":")", false},
    };
    for (const Kind& kind : kinds) {
        for (const char* name : names) {
            SCOPED_TRACE(testing::Message() << kind.what << " " << name);
            // A and C have ids that download nothing and frame the element under test.
            const std::string listing = std::string(R"([{"id":"-3","lutname":"A"},)") + kind.before + name +
                                        R"("},{"id":"-3","lutname":"C"}])";
            service.setListing("F", listing);
            // Cleared so each pass fetches the listing just set instead of a cached one.
            client->cache.InvalidateLutBrowseContents();
            tab.currentPath = "Cloud:F";
            ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, recorder()));
            ASSERT_EQ(items.size(), 3u);
            EXPECT_FALSE(items[0].loadFailed);
            EXPECT_TRUE(items[1].loadFailed);
            EXPECT_FALSE(items[1].isFolder);
            EXPECT_EQ(items[1].path, "");
            EXPECT_FALSE(items[2].loadFailed);
            EXPECT_EQ(items[2].path, "Cloud:F/C");
            items.clear();

            std::vector<LutInfoItem> light;
            int selected = -1;
            const std::string out = qv::test::captureStdout([&] { tab.GetItemsInCurrentFolder(&light, &selected); });
            // The light listing skips folder elements without checking their names, so it keeps
            // both A and C and prints nothing; for a LUT name it stops after A.
            ASSERT_EQ(light.size(), kind.lightListingReadsIt ? 1u : 2u) << out;
            EXPECT_EQ(light[0].path, "Cloud:F/A");
            EXPECT_EQ(out.find("lutname") != std::string::npos, kind.lightListingReadsIt) << out;
        }
    }
    EXPECT_EQ(service.count("/luticon.php"), 0u);  // no folder of these was asked for
}

// A listing of count LUT entries that download nothing (negative ids).
std::string quietListing(std::size_t count) {
    // Id -3 entries need no download, so only the listing size matters.
    std::string listing = "[";
    for (std::size_t i = 0; i < count; ++i) {
        listing += std::string(i ? "," : "") + R"({"id":"-3","lutname":"L)" + std::to_string(i) + "\"}";
    }
    return listing + "]";
}

// Printed once by each listing that cuts a folder short.
const std::string kFirstEntriesNote = "The folder lists more than 10000 entries; at most 10000 are shown.\n";

// What both listings of one folder gave.
struct BothListings {
    // Whether the full listing returned true.
    bool listed = false;
    std::vector<ListItem> full;
    std::vector<LutInfoItem> light;
    std::string out;    // standard output of both
    std::string error;  // what escaped the listings
};

// Runs the full listing and then the light one on the same path and captures their output. An
// exception is stored as text, and the light listing is skipped if the full one throws.
BothListings listBoth(OnlineTab& tab, const std::string& path) {
    BothListings got;
    got.out = qv::test::captureStdout([&] {
        try {
            tab.currentPath = path;
            got.listed = tab.GetItemsInCurrentFolder(&got.full, [](int) { return true; });
            int selected = -1;
            tab.GetItemsInCurrentFolder(&got.light, &selected);
        } catch (const std::exception& e) {
            got.error = e.what();
        }
    });
    return got;
}

// A folder longer than the bound shows its first entries in both listings,
// and says so.
TEST_F(OnlineListing, LargeFolderShowsItsFirstEntries) {
    // One entry past the bound.
    service.setListing("Big", quietListing(kMaxOnlineFolderEntries + 1));
    const std::string last = "L" + std::to_string(kMaxOnlineFolderEntries - 1);
    const BothListings got = listBoth(tab, "Cloud:Big");
    EXPECT_EQ(got.error, "");
    // One note from each of the two listings.
    EXPECT_EQ(got.out, kFirstEntriesNote + kFirstEntriesNote);
    ASSERT_TRUE(got.listed);
    ASSERT_EQ(got.full.size(), kMaxOnlineFolderEntries);
    EXPECT_EQ(got.full.back().name, last);
    EXPECT_EQ(std::count_if(got.full.begin(), got.full.end(), [](const ListItem& item) { return item.loadFailed; }),
              0);
    ASSERT_EQ(got.light.size(), kMaxOnlineFolderEntries);
    EXPECT_EQ(got.light.back().path, "Cloud:Big/" + last);
}

// An answer cut or spoiled before its first 10000 entries are complete is no
// answer; once they are, the rest is not read, so a cut there is not seen.
TEST_F(OnlineListing, LargeFoldersCutShortOfOrPastTheEntriesShown) {
    using qv::test::Spoil;
    // Bounds how long the stalled cut can hold each request.
    client->requestTimeoutMs = 2000;  // the stalled cut
    // The cuts send 60 % of the answer: 7200 or 12000 entries.
    service.setListing("Inside", quietListing(12000));
    service.setListing("After", quietListing(20000));
    for (Spoil how : qv::test::kAllSpoils) {
        SCOPED_TRACE(qv::test::spoilName(how));
        service.spoil("/lutbrowse.php", how);
        // Only the three cuts deliver a partial answer; every other spoil gives nothing usable.
        const bool cut = how == Spoil::CutClose || how == Spoil::CutReset || how == Spoil::CutStall;

        // 60 % of 12000 is 7200, fewer than 10000, so nothing is shown; only the stall comes out
        // as an error.
        const BothListings inside = listBoth(tab, "Cloud:Inside");
        EXPECT_EQ(inside.error, how == Spoil::CutStall ? "Internet connection is not available." : "");
        EXPECT_FALSE(inside.listed);
        EXPECT_TRUE(inside.full.empty());
        EXPECT_TRUE(inside.light.empty());
        EXPECT_EQ(inside.out, "");

        // 60 % of 20000 is 12000, so a cut still holds the first 10000 entries, and they are shown
        // with the note.
        const BothListings after = listBoth(tab, "Cloud:After");
        EXPECT_EQ(after.error, "");
        EXPECT_EQ(after.listed, cut);
        EXPECT_EQ(after.full.size(), cut ? kMaxOnlineFolderEntries : 0u);
        EXPECT_EQ(after.light.size(), cut ? kMaxOnlineFolderEntries : 0u);
        EXPECT_EQ(after.out, cut ? kFirstEntriesNote + kFirstEntriesNote : "");
        // Not even a partial answer is kept in the cache.
        EXPECT_TRUE(client->cache.getLutBrowse("After").empty()) << "a cut answer was stored";
    }
}

// When the first 10000 entries do not fit the answer's cap, nothing is shown
// and the tab says why.
TEST_F(OnlineListing, FolderWhoseFirstEntriesPassTheCapIsTooLarge) {
    service.setListing("Big", quietListing(kMaxOnlineFolderEntries + 1));
    // Caps the answer at 100000 bytes, below what the first 10000 entries need.
    client->answerLimits.listing = 100000;  // about 3500 of these entries
    const BothListings got = listBoth(tab, "Cloud:Big");
    EXPECT_EQ(got.error, "");
    EXPECT_FALSE(got.listed);
    EXPECT_TRUE(got.full.empty());
    EXPECT_TRUE(got.light.empty());
    // Each listing prints the reason once.
    EXPECT_EQ(got.out, "The folder is too large to list.\nThe folder is too large to list.\n");
}

TEST_F(OnlineListing, FavoritesFolderOpensOnTheService) {
    // A fresh favourites tab lists "favorites" without setting a path.
    service.setListing("favorites", R"([{"id":"-2","lutname":"Sub/"}])");
    service.setListing("favorites/Sub/", R"([{"id":"21","lutname":"Inner"}])");
    service.setBlob(21, qv::test::makeLutBlob(2, 21));
    ASSERT_TRUE(favorites.GetItemsInCurrentFolder(&items, recorder()));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "Sub");
    EXPECT_EQ(items[0].path, "Cloud:Cloud:favorites/Sub/");
    const auto icons = service.requestsTo("/luticon.php");
    ASSERT_FALSE(icons.empty());
    // The icon is asked for with one "Cloud:" prefix, while the entry path has two.
    EXPECT_EQ(qv::test::param(icons.front(), "folder"), "Cloud:favorites/Sub/");

    // Opening the entry adopts its path; Preupdate then resolves it, and the listing of the inner
    // folder follows.
    ASSERT_EQ(favorites.CheckThis(items[0].path, "", '/'), 3);
    favorites.Preupdate();
    std::vector<ListItem> inner;
    ASSERT_TRUE(favorites.GetItemsInCurrentFolder(&inner, recorder()));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].name, "Inner");
    EXPECT_TRUE(inner[0].lut.valid);
}

}  // namespace
