// The local tab on real folders: scan, order, loading on the worker,
// progress and stopping, navigation and the remembered folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "gallery_test_support.h"
#include "tab.h"
#include "utils_registry_mac.h"

namespace fs = std::filesystem;
using qv::test::writeText;

namespace {

// Collects the names in listing order, so a whole order can be checked with one comparison.
std::vector<std::string> namesOf(const std::vector<ListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// Each test gets a temporary home holding a LUTs folder. The folder has two LUT files with
// different extension case, a PNG, a hidden LUT, two folders differing in case and a hidden
// folder. The expected listings below depend on exactly this set.
class LocalTabTest : public ::testing::Test {
protected:
    qv::test::TempHome env;
    fs::path luts = env.home() / "LUTs";

    void SetUp() override {
        // The hidden entries and the PNG are there only to show that listings leave them out.
        writeText(luts / "b.CUBE", qv::test::cubeText(0.5f));
        writeText(luts / "a.3dl", qv::test::hvtText(1023));
        writeText(luts / "c.png", "not a lut");
        writeText(luts / ".hidden.cube", qv::test::cubeText(0.1f));
        fs::create_directories(luts / "Zed");
        fs::create_directories(luts / "alpha");
        fs::create_directories(luts / ".git");
    }

    // Points a fresh tab at the folder with no selected name and '/' as separator; later tests
    // call it after adding files, so it sees them.
    LocalTab tabAt(const fs::path& folder) {
        LocalTab tab;
        tab.ChangePaths(folder.string(), "", '/');
        return tab;
    }
};

TEST_F(LocalTabTest, FullListingOrderAndLoading) {
    // Folders come first, then files, each group sorted without regard to case. The hidden entries
    // and c.png are absent, which leaves four names.
    LocalTab tab = tabAt(luts);
    std::vector<ListItem> items;
    std::mutex m;
    std::vector<int> reported;
    std::set<std::thread::id> threads;
    // The callback takes a mutex because the listing calls it from a thread other than this one.
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, [&](int i) {
        std::lock_guard<std::mutex> g(m);
        reported.push_back(i);
        threads.insert(std::this_thread::get_id());
        return true;
    }));
    EXPECT_EQ(namesOf(items), (std::vector<std::string>{"alpha", "Zed", "a.3dl", "b.CUBE"}));
    // One report per listed entry, in listing order.
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);  // on the worker

    EXPECT_TRUE(items[0].isFolder);
    EXPECT_EQ(items[0].path, (luts / "alpha").string());
    // A folder entry carries no LUT.
    EXPECT_FALSE(items[0].lut.valid);
    for (int i : {2, 3}) {
        SCOPED_TRACE(items[i].name);
        EXPECT_FALSE(items[i].isFolder);
        EXPECT_FALSE(items[i].loadFailed);
        EXPECT_EQ(items[i].path, (luts / items[i].name).string());
        ASSERT_TRUE(items[i].lut.valid);
    }
    // The 3dl values are divided by 1023, so 1023 reads as 1.0; the same holds for 512 in
    // EntriesThatDoNotLoad.
    EXPECT_EQ(items[2].lut.size, 6);
    EXPECT_FLOAT_EQ(items[2].lut.data[0], 1.0f);
    EXPECT_EQ(items[3].lut.size, 2);
    // A size-2 grid has 2*2*2 = 8 cells of 4 floats each, so offset 7*4 = 28 is the first channel
    // of the last cell.
    EXPECT_FLOAT_EQ(items[3].lut.data[7 * 4], 0.5f);

    // The same grids as reading each file on this thread.
    for (int i : {2, 3}) {
        std::string blob;
        // Item 2 is a.3dl and item 3 is b.CUBE, so the index picks the mode; blob is only scratch
        // for the loader.
        Lut direct = Lut::loadFromFile(items[i].path, blob, false, i == 2 ? LUTMode3dl : LUTModeCube);
        // The count of floats to compare, e.g. 2*2*2*4 = 32 for the cube grid.
        const std::size_t n = std::size_t(direct.size) * direct.size * direct.size * 4;
        EXPECT_EQ(0, std::memcmp(direct.data, items[i].lut.data, n * sizeof(float)));
        // Frees only the grid loaded here; the grids held by the items are left alone.
        direct.release();
    }
}

TEST_F(LocalTabTest, LightListingHasLutFilesOnly) {
    LocalTab tab = tabAt(luts);
    tab.selectedName = "b.CUBE";
    // Because of the one element already present, the listed files land at indices 1 and 2.
    std::vector<LutInfoItem> items(1);  // appended to, not cleared
    int selected = -7;
    tab.GetItemsInCurrentFolder(&items, &selected);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].path, (luts / "a.3dl").string());
    EXPECT_EQ(items[2].path, (luts / "b.CUBE").string());
    // a.3dl is listed name 0 and b.CUBE is name 1, while b.CUBE sits at index 2 of items.
    EXPECT_EQ(selected, 1);  // index among the listed names
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(items[i].id, -1);
        EXPECT_FALSE(items[i].online);
        EXPECT_FALSE(items[i].favorite);
        EXPECT_TRUE(items[i].reservedMark);
        EXPECT_EQ(items[i].reservedValue, 100.0f);
    }

    // A selected name that is not in the folder leaves the out-value untouched.
    tab.selectedName = "nothing";
    selected = -7;
    std::vector<LutInfoItem> more;
    tab.ChangePaths(luts.string() + "/", "nothing", '/');  // a trailing separator is not doubled
    tab.GetItemsInCurrentFolder(&more, &selected);
    EXPECT_EQ(selected, -7);
    ASSERT_EQ(more.size(), 2u);
    // The expected path is the same as without the trailing separator.
    EXPECT_EQ(more[0].path, (luts / "a.3dl").string());
}

TEST_F(LocalTabTest, EntriesThatDoNotLoad) {
    const fs::path odd = env.home() / "odd";
    // Every entry below carries a LUT extension except "loop" and "up", which are therefore not
    // listed.
    fs::create_directories(odd / "x.cube");                       // a folder with a LUT name
    writeText(odd / "bad.cube", "no size line\n1 2 3\n");         // malformed
    writeText(odd / "tiny.3dl", "0 1 2 3 4 5\n");                 // under 200 bytes
    fs::create_symlink(odd / "missing.cube", odd / "dangling.cube");  // cannot be opened
    fs::create_symlink(odd / "loop", odd / "loop");               // a symlink loop
    fs::create_symlink(odd, odd / "up");                          // a link to a folder is not one
    writeText(odd / "UPPER.3DL", qv::test::hvtText(512));

    LocalTab tab = tabAt(odd);
    std::vector<ListItem> items;
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, [](int) { return true; }));
    EXPECT_EQ(namesOf(items), (std::vector<std::string>{"x.cube", "bad.cube", "dangling.cube", "tiny.3dl",
                                                        "UPPER.3DL", "x.cube"}));
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        // Each listed entry is treated as a file whatever it points to.
        EXPECT_FALSE(item.isFolder);  // decided by the name
        // Only UPPER.3DL loads, which shows the extension is matched without regard to case; the
        // others end as failed entries, not as errors of the listing.
        EXPECT_EQ(item.loadFailed, item.name != "UPPER.3DL");
    }
    // Index 4 is UPPER.3DL, written with the value 512.
    EXPECT_NEAR(items[4].lut.data[0], 512 / 1023.0f, 1e-6);
}

// FIFOs and devices behind LUT names fail like unreadable files, and the
// listing finishes. Opening the FIFO without a writer would block; the two
// with a writer that never writes would block the first read; /dev/zero and
// /dev/urandom never end.
TEST_F(LocalTabTest, SpecialFilesFailWithoutBlocking) {
    const fs::path odd = env.home() / "special";
    writeText(odd / "a.cube", qv::test::cubeText(0.5f));
    writeText(odd / "z.3dl", qv::test::hvtText(1023));
    // Holds the descriptors that keep a writer open on each FIFO until they are closed after the
    // first wait.
    std::vector<int> writers;
    for (const char* fifo : {"x.cube", "y.3dl"}) {
        ASSERT_EQ(::mkfifo((odd / fifo).c_str(), 0600), 0);
        writers.push_back(::open((odd / fifo).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(writers.back(), 0);
    }
    // This FIFO never gets a writer.
    ASSERT_EQ(::mkfifo((odd / "w.cube").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", odd / "zero.cube");
    fs::create_symlink("/dev/zero", odd / "zero.3dl");
    fs::create_symlink("/dev/urandom", odd / "random.cube");

    LocalTab tab = tabAt(odd);
    std::vector<ListItem> items;
    std::promise<bool> done;
    std::future<bool> listed = done.get_future();
    // The listing runs on its own thread so this thread can time it out instead of hanging.
    std::thread lister([&] { done.set_value(tab.GetItemsInCurrentFolder(&items, [](int) { return true; })); });
    // Records whether the listing returned within one second, before the writers are closed.
    const bool finished = listed.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    // Closing the writers ends a blocked read; an endless device does not end.
    for (int fd : writers) ::close(fd);
    // A thread still reading cannot be joined, and destroying a joinable std::thread calls
    // std::terminate. The process therefore reports and exits at once.
    if (listed.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::fprintf(stderr, "the listing is still reading a special file\n");
        std::_Exit(1);
    }
    lister.join();
    ASSERT_TRUE(finished) << "the listing blocked on a special file";
    ASSERT_TRUE(listed.get());

    // Sorted without regard to case, so "zero.3dl" comes before "zero.cube".
    EXPECT_EQ(namesOf(items), (std::vector<std::string>{"a.cube", "random.cube", "w.cube", "x.cube", "y.3dl",
                                                        "z.3dl", "zero.3dl", "zero.cube"}));
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(item.isFolder);
        // Only the two regular files load; every FIFO and device entry fails.
        const bool ordinary = item.name == "a.cube" || item.name == "z.3dl";
        EXPECT_EQ(item.loadFailed, !ordinary);
        EXPECT_EQ(item.lut.valid, ordinary);
    }
}

TEST_F(LocalTabTest, ProgressFalseStopsAfterThatEntry) {
    // Adds three LUT files so that the folder lists seven entries.
    for (int i = 0; i < 3; ++i) writeText(luts / ("z" + std::to_string(i) + ".cube"), qv::test::cubeText(0.2f));
    // Now 7 names: alpha, Zed, a.3dl, b.CUBE, z0, z1, z2.
    LocalTab tab = tabAt(luts);
    // The list starts with seven entries, and one of them is marked, to show which entries the
    // stopped listing leaves unwritten.
    std::vector<ListItem> items(7);
    items[5].name = "previous";
    std::vector<int> reported;
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, [&](int i) {
        reported.push_back(i);
        // Answers false for index 2 only; the listing still returns true.
        return i != 2;
    }));
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2}));
    // The entry that received false was loaded before it was reported.
    EXPECT_EQ(items[2].name, "a.3dl");
    EXPECT_TRUE(items[2].lut.valid);
    EXPECT_EQ(items[3].name, "");
    EXPECT_TRUE(items[3].isFolder);
    // The entries after the stop keep what was there before the call.
    EXPECT_EQ(items[5].name, "previous");
}

TEST_F(LocalTabTest, FolderThatCannotBeOpened) {
    // The folder does not exist, so every listing call below finds nothing to read.
    LocalTab tab = tabAt(env.home() / "no-such-folder");
    std::vector<ListItem> items(3);
    bool called = false;
    // The full listing returns false, clears the three old entries and never calls progress.
    EXPECT_FALSE(tab.GetItemsInCurrentFolder(&items, [&](int) { return called = true; }));
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(called);
    std::vector<LutInfoItem> light;
    int selected = 0;
    tab.GetItemsInCurrentFolder(&light, &selected);
    EXPECT_TRUE(light.empty());
    // The lower-level folder search gives nothing for the missing folder either.
    EXPECT_TRUE(FindFiltersAndFolders((env.home() / "no-such-folder").string(), {".cube"}).empty());
}

TEST_F(LocalTabTest, RootComesFromTheSettingOrHome) {
    {
        LocalTab tab;  // the setting is empty: the home folder
        EXPECT_EQ(tab.rootPath, env.home().string());
        EXPECT_EQ(tab.currentPath, tab.rootPath);
        EXPECT_TRUE(tab.rememberPath);
        EXPECT_EQ(tab.separator, '/');
        std::vector<ListItem> items;
        tab.GetItemsInCurrentFolder(&items, [](int) { return true; });
        // A full listing stores the folder it listed under this key.
        EXPECT_EQ(getFromReg(kGallerySection, kLastLocalPathKey, "", false, false), env.home().string());
        // The second listing overwrites the stored folder with luts.
        tab.ChangePaths(luts.string(), "", '/');
        tab.GetItemsInCurrentFolder(&items, [](int) { return true; });
    }
    // A tab built after the block reads the stored folder back as both root and current path.
    LocalTab next;  // the folder listed last
    EXPECT_EQ(next.rootPath, luts.string());
    EXPECT_EQ(next.currentPath, luts.string());
}

// The home folder is HOME as it is set, never the one the password database
// gives; without HOME the root is empty.
TEST_F(LocalTabTest, HomeIsTheVariableAsSet) {
    // The password database is pointed at the LUTs folder, so a root equal to it would show the
    // database had been read.
    const qv::test::PasswordHome database((env.home() / "LUTs").string());
    // An unset variable, an empty one and a relative one; each is taken as it stands.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(home ? home : "(unset)");
        const qv::test::ScopedEnv variable("HOME", home);
        LocalTab tab;
        EXPECT_EQ(tab.rootPath, home ? home : "");
        EXPECT_EQ(tab.currentPath, tab.rootPath);
    }
}

TEST(LocalTabNavigation, GoBackAndCheckThis) {
    qv::test::TempHome env;
    LocalTab tab;
    struct {
        const char* from;
        const char* to;
    } back[] = {
        {"/Users/name/LUTs", "/Users/name"},
        {"/Users", "/"},
        {"/", "/"},
        {"LUTs", "LUTs"},
        {"C:\\LUTs\\Film", "C:\\LUTs"},
    };
    // GoBack drops the last component. One step under "/" leaves "/", a root or a bare name stays
    // as it is, and backslashes also separate.
    for (const auto& c : back) {
        tab.currentPath = c.from;
        tab.GoBack();
        EXPECT_EQ(tab.currentPath, c.to) << c.from;
    }
    // With '/' a backslash path is refused (-1); with '\\' it is accepted (1), as is "/x" with
    // '/'.
    EXPECT_EQ(tab.CheckThis("C:\\LUTs", "", '/'), -1);
    EXPECT_EQ(tab.CheckThis("C:\\LUTs", "", '\\'), 1);
    EXPECT_EQ(tab.CheckThis("/x", "", '/'), 1);
    EXPECT_EQ(tab.currentPath, "C:\\LUTs");  // CheckThis changes nothing

    tab.currentPath = "/some/where";
    // For the local tab the display name is the whole current path.
    tab.Preupdate();
    EXPECT_EQ(tab.displayName, "/some/where");
    std::string message = "m";
    // The local tab reports itself active and leaves the message unchanged.
    EXPECT_TRUE(tab.IsActive(message));
    EXPECT_EQ(message, "m");
}

TEST(GalleryStrings, EndsWithAndSort) {
    struct {
        const char* text;
        const char* suffix;
        bool want;
    } ends[] = {
        {"a.CUBE", ".cube", true}, {"a.cube", ".CuBe", true}, {"a.3dl", ".cube", false},
        {"cube", ".cube", false},  {"x", "", true},            {"", "", true},
    };
    // The comparison ignores case. An empty suffix always matches, and a suffix longer than the
    // text never does ("cube" against ".cube").
    for (const auto& c : ends) EXPECT_EQ(EndsWith(c.text, c.suffix), c.want) << c.text << " " << c.suffix;

    // The first name starts with bytes at or above 0x80.
    std::vector<std::string> names = {"b", "\xc3\xa9t\xc3\xa9", "Abc", "ab", "a", "B2", "_x", "Zed", "alpha"};
    sortStringVector(names);
    // Case-insensitive, a prefix first, bytes 0x80.. before ASCII.
    EXPECT_EQ(names, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9", "_x", "a", "ab", "Abc", "alpha", "b", "B2", "Zed"}));

    // A trailing delimiter gives a final empty part, an empty text gives one empty part, and a
    // text without the delimiter comes back whole.
    EXPECT_EQ(SplitStringByDelimiter("a>b>", '>'), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(SplitStringByDelimiter("", '>'), (std::vector<std::string>{""}));
    EXPECT_EQ(SplitStringByDelimiter("abc", '>'), (std::vector<std::string>{"abc"}));
}

}  // namespace
