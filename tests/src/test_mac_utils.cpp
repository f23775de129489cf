// The platform utilities in their Linux form: resources beside the loaded
// image, the run-loop pump over the main queue, the language from the locale
// and the host plug-ins folder helpers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "folder_panel.h"
#include "mac_utils.h"
#include "main_queue.h"
#include "paths.h"
#include "scoped_env.h"
#include "temp_root.h"
#include "test_files.h"
#include "user_defaults.h"

namespace fs = std::filesystem;

namespace {

// getExecPath must name the same file as /proc/self/exe after canonicalisation, and the resource
// helpers look names up in that file's directory. The test therefore writes its resource there,
// with the process id in the name so that parallel runs do not meet.
TEST(MacUtilsResources, ResolveBesideTheLoadedImage) {
    const std::string exec = getExecPath();
    ASSERT_FALSE(exec.empty());
    EXPECT_EQ(fs::canonical(exec), fs::canonical("/proc/self/exe"));

    const std::string name = "qv-resource-" + std::to_string(::getpid());
    const fs::path file = fs::path(exec).parent_path() / (name + ".bin");
    // The string_view carries an explicit length of 6 so the embedded zero bytes are written; a
    // plain C string would stop at the first zero.
    qv::test::writeFile(file, std::string_view("\0\1\2xyz", 6));
    const std::vector<std::uint8_t> expected{0, 1, 2, 'x', 'y', 'z'};
    const char* path = getLibPath(name.c_str(), "bin");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(fs::path(path), file);
    EXPECT_EQ(loadResource(name.c_str(), "bin"), expected);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    // The out-parameter overload hands back a new[] buffer, which the test takes over and frees
    // with delete[] below.
    loadResource(name.c_str(), "bin", data, size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + size), expected);
    delete[] data;
    // Removing the file lets the same name serve as the missing resource in the checks that
    // follow.
    fs::remove(file);

    // A missing resource: null path, empty vector, out-parameters untouched.
    EXPECT_EQ(getLibPath(name.c_str(), "bin"), nullptr);
    EXPECT_TRUE(loadResource(name.c_str(), "bin").empty());
    // The sentinel pointer and the size 99 show that the failing overload leaves both outputs
    // exactly as they were.
    std::uint8_t marker = 7;
    data = &marker;
    size = 99;
    loadResource(name.c_str(), "bin", data, size);
    EXPECT_EQ(data, &marker);
    EXPECT_EQ(size, 99u);
}

// Adds 1 at once and queues a block that adds 10, so a final count of 11 shows that the callback
// ran and that its queued block was served before the run loop returned.
void recordCall(void* data) {
    *static_cast<int*>(data) += 1;
    qv::mainqueue::post([data] { *static_cast<int*>(data) += 10; });
}

TEST(MacUtilsRunLoop, RunsTheCallbackAndServesTheMainQueue) {
    // Draining first keeps blocks left by earlier tests out of this run loop, where they could
    // change the count.
    qv::mainqueue::drain();
    int calls = 0;
    testing::internal::CaptureStdout();
    ExecuteCodeInsideRunLoop(recordCall, &calls);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 11);  // the callback, then the block it queued
    EXPECT_EQ(qv::mainqueue::pending(), 0u);
    EXPECT_NE(out.find("ExecuteCodeInsideRunLoop Execute START calling CALLBACK with USER_DATA\n"
                       "ExecuteCodeInsideRunLoop Execute END calling CALLBACK with USER_DATA\n"),
              std::string::npos);
    EXPECT_NE(out.find("ExecuteCodeInsideRunLoop Main loop exited\n"), std::string::npos);

    testing::internal::CaptureStdout();
    // A null callback prints nothing at all, not even the loop-exit line.
    ExecuteCodeInsideRunLoop(nullptr, &calls);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MacUtilsLanguage, ComesFromTheLocale) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lang;
        std::string expected;
    };
    const std::string longTag(140, 'x');
    // LANGUAGE wins, and only its first colon-separated entry counts, then LC_ALL, then LANG. The
    // underscore becomes a hyphen and the encoding and modifier are dropped. C, POSIX, unset and
    // the overlong tag all fall back to en.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "en"},
        {nullptr, nullptr, "C.UTF-8", "en"},
        {nullptr, nullptr, "POSIX", "en"},
        {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
        {nullptr, "fr_CA.UTF-8@euro", "de_DE.UTF-8", "fr-CA"},
        {"pt_BR:en", "fr_CA.UTF-8", "de_DE", "pt-BR"},
        {nullptr, nullptr, longTag.c_str(), "en"},
    };
    for (const Case& c : cases) {
        // Each ScopedEnv sets its variable, or unsets it for nullptr, for one iteration only.
        // LC_MESSAGES is always cleared so the host's own setting cannot sway the result.
        const qv::test::ScopedEnv language("LANGUAGE", c.language), lcAll("LC_ALL", c.lcAll),
            messages("LC_MESSAGES", nullptr), lang("LANG", c.lang);
        EXPECT_EQ(get_system_language_mac(), c.expected) << (c.lang ? c.lang : "-");
    }
}

class PluginsFolder : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    // Members initialise in declaration order, so the plug-ins folder is computed after root has
    // been constructed.
    fs::path plugins = qv::paths::hostPluginsFolder();
    std::optional<fs::path> answer;
    qv::panel::FolderRequest asked;

    void SetUp() override {
        // The chooser records the request and returns answer; a nullopt answer stands for a
        // cancelled panel.
        qv::panel::setChooser([this](const qv::panel::FolderRequest& r) {
            asked = r;
            return answer;
        });
    }
    // Resetting to an empty chooser stops later tests from calling a lambda that holds this
    // destroyed fixture.
    void TearDown() override { qv::panel::setChooser({}); }

    void makeBundle() {
        const fs::path bundle = qv::paths::applicationFolder() / "Quorvane Orbelle.plugin" / "Contents";
        fs::create_directories(bundle);
        qv::test::writeFile(bundle / "Info.plist", "new");
    }
};

TEST_F(PluginsFolder, PickStoresTheFolderAndCopyInstallsTheBundle) {
    fs::create_directories(plugins);
    answer = plugins;
    std::string error = "untouched";
    // On success the error text is left as it was.
    ASSERT_TRUE(pickAndStoreAdobePluginsFolder(error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(asked.title, "Select Adobe Plug-Ins CC Folder");
    EXPECT_EQ(asked.prompt, "Choose");
    EXPECT_EQ(asked.startFolder, plugins);

    // An older copy is replaced as a whole.
    fs::create_directories(plugins / "Quorvane Orbelle.plugin" / "Stale");
    makeBundle();
    ASSERT_TRUE(copyPluginIntoAdobePluginsFolder(error)) << error;
    EXPECT_FALSE(fs::exists(plugins / "Quorvane Orbelle.plugin" / "Stale"));
    EXPECT_EQ(qv::test::readFile(plugins / "Quorvane Orbelle.plugin" / "Contents" / "Info.plist"), "new");
}

TEST_F(PluginsFolder, PickFailures) {
    std::string error = "untouched";
    answer = std::nullopt;  // cancelled
    EXPECT_FALSE(pickAndStoreAdobePluginsFolder(error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(asked.startFolder, fs::path());  // the plug-ins folder does not exist yet

    fs::create_directories(plugins);
    fs::create_directories(root.path() / "elsewhere");
    // The second wrong path shares the plug-ins folder as a text prefix but is a sibling folder,
    // so a match on the string prefix alone would be rejected.
    for (const fs::path& wrong : {root.path() / "elsewhere", fs::path(plugins.string() + "Other")}) {
        answer = wrong;
        EXPECT_FALSE(pickAndStoreAdobePluginsFolder(error));
        EXPECT_EQ(error, "Wrong folder chosen");
        EXPECT_FALSE(qv::userdefaults::contains("AdobePluginsFolderBookmark"));
    }
}

TEST_F(PluginsFolder, CopyFailures) {
    std::string error = "untouched";
    // No stored folder: false, error text untouched.
    EXPECT_FALSE(copyPluginIntoAdobePluginsFolder(error));
    EXPECT_EQ(error, "untouched");

    // A stored folder that no longer exists.
    fs::create_directories(plugins / "Sub");
    answer = plugins / "Sub";
    ASSERT_TRUE(pickAndStoreAdobePluginsFolder(error));
    // Removing the folder after it was stored leaves a stored location that no longer resolves;
    // rfind at position 0 checks only the message prefix.
    fs::remove(plugins / "Sub");
    EXPECT_FALSE(copyPluginIntoAdobePluginsFolder(error));
    EXPECT_EQ(error.rfind("Failed to resolve bookmark: ", 0), 0u) << error;

    // No bundle to copy.
    fs::create_directories(plugins / "Sub");
    EXPECT_FALSE(copyPluginIntoAdobePluginsFolder(error));
    EXPECT_EQ(error, "Couldn\xE2\x80\x99t find Quorvane Orbelle.plugin in app bundle");
}

}  // namespace
