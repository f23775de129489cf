// Short runs of the host end while the update check's thread may still be
// writing the settings: the exit waits for that write, so no half-made copy
// of the settings file is ever left beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "png_io.h"
#include "test_image.h"
#include "offline_services.h"
#include "paths.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

TEST(HostExit, ShortRunsLeaveNoTemporaryOfTheSettings) {
    const qv::test::TempRoot root;
    qv::test::prepareOfflineEngine();
    const fs::path folder = qv::paths::settingsFile().parent_path();
    const std::string in = (root.path() / "in.png").string(), out = (root.path() / "out.png").string();
    std::string error;
    ASSERT_TRUE(writePngAtomically(in, hosttest::testImage(8, 6, 8), error)) << error;
    struct Run {
        std::vector<std::string> args;
        int exitCode;
    };
    const std::vector<Run> runs = {{{"--trace", "--about"}, 0},
                                   {{"--trace", "--list-params"}, 0},
                                   {{"--trace", "--param", "Sensitivity=101", in, out}, 64},
                                   {{"--trace", "--about"}, 0},
                                   {{"--trace", "--list-params"}, 0},
                                   {{"--trace", "--param", "Sensitivity=101", in, out}, 64}};
    for (const auto& [args, exitCode] : runs) {
        const auto r = hosttest::runHost(args, root.path());
        EXPECT_EQ(r.exitCode, exitCode) << args[1] << ": " << r.err;
        // The set-down is where the effect waits for its settings write.
        EXPECT_NE((r.err + r.log).find("[host] GLOBAL_SETDOWN"), std::string::npos) << args[1] << ":\n" << r.err << r.log;
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind(".Quorvane.plist.", 0), std::string::npos)
                << args[1] << " left " << entry.path() << "\n" << r.log;
    }
}

}  // namespace
