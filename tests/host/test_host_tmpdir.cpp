// A frame through the host comes out retouched whatever TMPDIR is: the
// effect's model does not depend on a temporary folder it cannot have.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "host_test_support.h"
#include "offline_services.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

TEST(HostTmpdir, FramesAreRetouchedWhateverTmpdirIs) {
    struct Case {
        const char* what;
        // plant receives the path that TMPDIR will name and the case's root, and shapes what is
        // there before the host runs: nothing, a plain file, a folder without write access, or a
        // file where root / "tmp" was.
        std::function<void(const fs::path& given, const fs::path& root)> plant;
    };
    const Case cases[] = {
        {"TMPDIR missing", [](const fs::path&, const fs::path&) {}},
        {"TMPDIR a file", [](const fs::path& given, const fs::path&) { qv::test::writeFile(given, "x"); }},
        {"TMPDIR closed to writes",
         [](const fs::path& given, const fs::path&) {
             fs::create_directory(given);
             // Mode 0555 keeps read and search for everyone but no write bit, so the folder exists
             // yet cannot take new files; a failed chmod ends only this lambda.
             ASSERT_EQ(::chmod(given.c_str(), 0555), 0);
         }},
        {"no temporary folder at all",
         [](const fs::path&, const fs::path& root) {
             fs::remove_all(root / "tmp");
             qv::test::writeFile(root / "tmp", "not a folder");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root and offline engine for each case, so a planted file or locked folder cannot
        // reach the next case.
        const qv::test::TempRoot root;
        qv::test::prepareOfflineEngine();
        const fs::path work = root.path() / "work";
        fs::create_directories(work);
        const RgbaImage original = hosttest::testImage(24, 20, 8);
        std::string error;
        ASSERT_TRUE(writePngAtomically((work / "in.png").string(), original, error)) << error;
        const fs::path given = root.path() / "given";
        // given is never created beforehand, so in the first case TMPDIR names a path that does
        // not exist.
        c.plant(given, root.path());

        // The mask shown in place of the frame: only the model makes one.
        const auto r = hosttest::runHost({"--show-diagnostics", "--param", "Show Mask=on", (work / "in.png").string(),
                                          (work / "out.png").string()},
                                         work, {"TMPDIR=" + given.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string said = r.out + r.err;
        // The parse failure must never appear in either stream, and the predict greeting must, so
        // the model both loaded and ran.
        EXPECT_EQ(said.find("Failed to parse model"), std::string::npos) << said;
        EXPECT_NE(said.find("HELLO FROM PREDICT: "), std::string::npos) << said;
        RgbaImage out;
        ASSERT_TRUE(readPng((work / "out.png").string(), out, error)) << error;
        ASSERT_EQ(out.pixels.size(), original.pixels.size());
        // Same count of values but different content; equal vectors would mean the mask never
        // replaced the frame.
        EXPECT_NE(out.pixels, original.pixels) << "the frame came out as it went in";
    }
}

}  // namespace
