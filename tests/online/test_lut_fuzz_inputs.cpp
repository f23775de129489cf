// Replays the kept fuzz inputs (seeds and inputs that once found a fault or
// new behaviour) through the same entries the fuzz targets use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "temp_root.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// Replays every regular file kept under the QV_LUT_FUZZ_DIR folder's "corpus" and "regressions"
// subfolders through one fuzz entry per Target. Each Target pairs a subfolder name with the entry
// that takes a file's bytes, and a file passes when the entry returns. A target fails when neither
// subfolder holds a file for it.
struct Target {
    const char* folder;
    void (*entry)(const std::uint8_t*, std::size_t);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.folder; }

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, ReplayWithoutFault) {
    const char* base = std::getenv("QV_LUT_FUZZ_DIR");
    ASSERT_NE(base, nullptr);
    qv::test::TempRoot root;  // the file readers' scratch file goes under it
    int replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(base) / kind / GetParam().folder;
        // A missing subfolder is not a failure by itself; the count checked at the end catches a
        // target with inputs in neither.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            SCOPED_TRACE(entry.path().string());
            const std::vector<std::uint8_t> bytes = qv::test::readBytes(entry.path());
            GetParam().entry(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0) << "no kept inputs for " << GetParam().folder;
}

// The "3dl" target's tests are named "hvt"; the others keep their folder name.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs,
                         ::testing::Values(Target{"cube", qv::fuzz::cubeReader}, Target{"3dl", qv::fuzz::hvtReader},
                                           Target{"blob", qv::fuzz::blobConstructor},
                                           Target{"cache", qv::fuzz::cacheFileLoader}),
                         [](const auto& info) { return std::string(info.param.folder == std::string("3dl") ? "hvt" : info.param.folder); });

}  // namespace
