// LUT cache saves killed in their course: the staged file such a save leaves
// beside the cache files goes once no running save can own it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lut_cache.h"
#include "paths.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kCacheFiles = {"cachelt", "cacheps", "cacheic"};

// Whatever the cache folder holds besides the cache files: what saves staged.
std::vector<fs::path> stagedFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (kCacheFiles.count(entry.path().filename().string()) == 0) found.push_back(entry.path());
    return found;
}

// Large enough that writing it out takes a while.
MemoryStruct bigBlob() {
    MemoryStruct blob;
    blob.bytes.assign(std::size_t(16) << 20, 0x5a);
    return blob;
}

class CacheStagedFiles : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    fs::path folder = qv::paths::lutCacheFolder();

    // A child process saves the LUT cache over and over and is killed while
    // a staged file is there; true once a kill left one behind.
    bool killSaveMidway() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const pid_t child = ::fork();
            if (child < 0) return false;
            if (child == 0) {
                LutManagerCache cache;
                cache.LoadCache();
                for (;;) cache.blobCacheMap.save();
            }
            // Widely bounded: a loaded machine may take long over a save.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (stagedFiles(folder).empty() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            if (!stagedFiles(folder).empty()) return true;
        }
        return false;
    }

    // Dates the staged files' last change age ago.
    void ageStagedFiles(std::chrono::seconds age) {
        const auto then = std::chrono::system_clock::now() - age;
        const timespec when{std::chrono::system_clock::to_time_t(then), 0};
        const timespec times[2] = {when, when};
        for (const auto& file : stagedFiles(folder)) ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
};

constexpr std::chrono::seconds kOld = LutManagerCache::kStaleStagedFileAge + std::chrono::minutes(1);

// Loading the cache removes an old leftover but keeps a younger one, which a
// save in another process may still be writing; the killed save left the
// cache it was replacing whole.
TEST_F(CacheStagedFiles, LoadingRemovesOldLeftoversOnly) {
    {
        LutManagerCache cache;
        cache.LoadCache();
        MemoryStruct blob = bigBlob();
        cache.addLut(7, blob);
    }
    ASSERT_TRUE(killSaveMidway());
    ageStagedFiles(LutManagerCache::kStaleStagedFileAge - std::chrono::minutes(1));
    {
        LutManagerCache cache;
        cache.LoadCache();
        EXPECT_FALSE(stagedFiles(folder).empty()) << "a staged file younger than the limit was removed";
        EXPECT_EQ(cache.blobCacheMap.entries.at(7).bytes.size(), bigBlob().bytes.size());
        cache.loaded = false;  // nothing written at the end
    }
    ageStagedFiles(kOld);
    LutManagerCache cache;
    cache.LoadCache();
    EXPECT_TRUE(stagedFiles(folder).empty());
}

// A cache loaded before the kill removes the leftover when it saves.
TEST_F(CacheStagedFiles, SavingRemovesOldLeftovers) {
    {
        LutManagerCache cache;
        cache.LoadCache();
        MemoryStruct blob = bigBlob();
        cache.addLut(7, blob);
    }
    {
        LutManagerCache cache;
        cache.LoadCache();
        ASSERT_TRUE(killSaveMidway());
        ageStagedFiles(kOld);
    }
    EXPECT_TRUE(stagedFiles(folder).empty());
}

}  // namespace
