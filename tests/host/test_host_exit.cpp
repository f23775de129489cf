// Short runs of the host end while the update check's thread may still be
// writing the settings: the exit waits for that write, so no half-made copy
// of the settings file is ever left beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_test_support.h"
#include "offline_services.h"
#include "paths.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

TEST(HostExit, ShortRunsLeaveNoTemporaryOfTheSettings) {
    const qv::test::TempRoot root;
    qv::test::prepareOfflineEngine();
    const fs::path folder = qv::paths::settingsFile().parent_path();
    const std::vector<std::vector<std::string>> runs = {{"--about"}, {"--list-params"}, {"--about"}, {"--list-params"}};
    for (const auto& args : runs) {
        const auto r = hosttest::runHost(args, root.path());
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().rfind(".Quorvane.plist.", 0), std::string::npos)
                << args[0] << " left " << entry.path() << "\n" << r.log;
    }
}

}  // namespace
