// The presets tab: its root from the presets program's settings file, the
// safe rewrite of that file, and navigation that stays below the root.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "gallery_test_support.h"
#include "tab.h"
#include "utils_registry_mac.h"

namespace fs = std::filesystem;
using qv::test::readFile;
using qv::test::writeText;

namespace {

std::string programLine(const std::string& path) {
    return "<Value Name=\"ProgramPath\" Type=\"string\">" + path + "</Value>";
}

class HomeTabTest : public ::testing::Test {
protected:
    qv::test::TempHome env;
    fs::path settings = env.home() / ".config/HuevantaMac/reg.xml";
    fs::path buffer = env.home() / ".config/HuevantaMac/reg_buf.xml";
};

TEST_F(HomeTabTest, RootFromTheProgramPath) {
    struct Case {
        const char* what;
        std::string file;
        std::string root;
        std::string current;  // empty: the local tab's folder (HOME)
        char separator;
    } cases[] = {
        {"mac program path", "<Settings>\n" + programLine("/Applications/Editor.app/Contents/MacOS/Editor") + "\n</Settings>\n",
         "/Applications/Editor.app/Contents/MacOS/Presets", "/Applications/Editor.app/Contents/MacOS/Presets", '/'},
        {"backslashes", programLine("C:\\Program Files\\Editor\\Editor.exe") + "\n", "C:\\Program Files\\Editor\\Presets",
         "C:\\Program Files\\Editor\\Presets", '\\'},
        {"no separator", programLine("Editor") + "\n", "Editor", "", '/'},
        {"last line without line end", "<A>x</A>\n" + programLine("/opt/Ed/Ed"), "/opt/Ed/Presets", "/opt/Ed/Presets", '/'},
        {"first of two lines counts", programLine("/a/Ed") + "\n" + programLine("/b/Ed") + "\n", "/a/Presets", "/a/Presets", '/'},
        {"CRLF line ends", "<S>\r\n" + programLine("/c/Ed") + "\r\n", "/c/Presets", "/c/Presets", '/'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(settings, c.file);
        HomeTab tab;
        EXPECT_EQ(tab.rootPath, c.root);
        EXPECT_EQ(tab.currentPath, c.current.empty() ? env.home().string() : c.current);
        EXPECT_EQ(tab.separator, c.separator);
        EXPECT_FALSE(tab.rememberPath);
        std::string message;
        EXPECT_TRUE(tab.IsActive(message));
        EXPECT_EQ(readFile(settings), c.file);  // read without a rewrite
        EXPECT_FALSE(fs::exists(buffer));
    }
}

TEST_F(HomeTabTest, NoRootMakesTheTabInactive) {
    struct Case {
        const char* what;
        bool exists;
        std::string file;
        std::string after;  // the settings file afterwards
    } cases[] = {
        {"no settings file", false, "", ""},
        {"key line without '>'", true, "\"ProgramPath\" no value", "\"ProgramPath\" no value"},
        {"empty value", true, programLine("") + "\n", programLine("") + "\n"},
        {"no key: rewritten with a final line end", true, "<A>1</A>\n\n<B>2</B>", "<A>1</A>\n\n<B>2</B>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(settings);
        if (c.exists) writeText(settings, c.file);
        HomeTab tab;
        EXPECT_EQ(tab.rootPath, "");
        std::string message;
        EXPECT_FALSE(tab.IsActive(message));
        EXPECT_EQ(message, "Home path not found!");
        EXPECT_EQ(tab.CheckThis("/any/path", "x", '/'), -1);
        EXPECT_EQ(tab.CheckThis("", "x", '/'), -1);
        EXPECT_EQ(fs::exists(settings), c.exists);
        if (c.exists) {
            EXPECT_EQ(readFile(settings), c.after);
        }
        EXPECT_FALSE(fs::exists(buffer));
    }
}

TEST_F(HomeTabTest, FailedRewriteLeavesTheSettingsFileAlone) {
    const std::string original = "<A>keep me</A>\n<B>and me</B>";
    writeText(settings, original);
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(buffer);  // the buffer file cannot be created
    {
        HomeTab tab;
        EXPECT_EQ(tab.rootPath, "");
    }
    EXPECT_EQ(readFile(settings), original);
    EXPECT_TRUE(fs::is_directory(buffer));

    // Once it can be written, the rewrite keeps the file's access rights.
    fs::remove(buffer);
    HomeTab tab;
    EXPECT_EQ(readFile(settings), original + "\n");
    EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Only a HOME from the root is a home: without one the tab is inactive and
// reads or rewrites no settings file, neither in the home the password
// database gives nor below the working folder.
TEST_F(HomeTabTest, WithoutAHomeFromTheRootTheTabIsInactiveAndTouchesNothing) {
    const fs::path passwordHome = env.home().parent_path() / "password-home";
    const fs::path working = env.home().parent_path() / "working";
    // Either file, once read, would make the tab active.
    const std::string file = programLine("/opt/Ed/Ed") + "\n";
    const fs::path planted[] = {passwordHome / ".config/HuevantaMac/reg.xml",
                                working / "relative/.config/HuevantaMac/reg.xml"};
    for (const fs::path& p : planted) writeText(p, file);
    const qv::test::PasswordHome database(passwordHome.string());
    const struct InWorkingFolder {
        fs::path kept = fs::current_path();
        explicit InWorkingFolder(const fs::path& p) { fs::current_path(p); }
        ~InWorkingFolder() { fs::current_path(kept); }
    } inWorking(working);

    for (const char* home : {static_cast<const char*>(nullptr), "", "relative"}) {
        SCOPED_TRACE(home ? home : "(unset)");
        const qv::test::ScopedEnv variable("HOME", home);
        HomeTab tab;
        EXPECT_EQ(tab.rootPath, "");
        std::string message;
        EXPECT_FALSE(tab.IsActive(message));
        EXPECT_EQ(message, "Home path not found!");
        for (const fs::path& p : planted) {
            EXPECT_EQ(readFile(p), file) << p;
            EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1) << p;
        }
    }
}

TEST_F(HomeTabTest, NavigationStaysBelowTheRoot) {
    writeText(settings, programLine("/Applications/Editor.app/Contents/MacOS/Editor") + "\n");
    HomeTab tab;
    const std::string root = "/Applications/Editor.app/Contents/MacOS/Presets";
    ASSERT_EQ(tab.rootPath, root);

    tab.ChangePathName();
    EXPECT_EQ(tab.displayName, "Home");
    tab.currentPath = root + "/Film";
    tab.ChangePathName();
    EXPECT_EQ(tab.displayName, "Home/Film");

    struct {
        std::string from;
        std::string to;
    } back[] = {
        {root, root},
        {root + "/A/B", root + "/A"},
        {root + "/A", root},
        {"/elsewhere/x", root},
        {"/Applications", root},
    };
    for (const auto& c : back) {
        tab.currentPath = c.from;
        tab.GoBack();
        EXPECT_EQ(tab.currentPath, c.to) << c.from;
    }

    struct {
        std::string path;
        int kind;
    } check[] = {
        {root + "/Film", 2},
        {root, 2},
        {"/other" + root, 2},  // holds the root
        {"/Applications/Editor.app", -1},
        {root + "/../../..", -1},  // ".." above the root
        {root + "/A/../B", 2},
    };
    for (const auto& c : check) {
        tab.currentPath = root;
        EXPECT_EQ(tab.CheckThis(c.path, "n.cube", '/'), c.kind) << c.path;
        EXPECT_EQ(tab.currentPath, c.kind == 2 ? c.path : root) << c.path;
        if (c.kind == 2) {
            EXPECT_EQ(tab.selectedName, "n.cube");
        }
    }

    for (const std::string& outside : {std::string("/elsewhere"), root + "/A/../../x"}) {
        tab.currentPath = outside;
        tab.Preupdate();
        EXPECT_EQ(tab.currentPath, root) << outside;
        EXPECT_EQ(tab.displayName, "Home");
    }
    tab.currentPath = root + "/Film";
    tab.Preupdate();
    EXPECT_EQ(tab.currentPath, root + "/Film");
    tab.SecondTap();
    EXPECT_EQ(tab.currentPath, root);
}

TEST_F(HomeTabTest, ListsLikeTheLocalTabWithoutRememberingTheFolder) {
    const fs::path program = env.home() / "Editor" / "Editor";
    writeText(settings, programLine(program.string()) + "\n");
    writeText(env.home() / "Editor" / "Presets" / "p.cube", qv::test::cubeText(0.3f));
    fs::create_directories(env.home() / "Editor" / "Presets" / "Sub");
    HomeTab tab;
    std::vector<ListItem> items;
    ASSERT_TRUE(tab.GetItemsInCurrentFolder(&items, [](int) { return true; }));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].isFolder);
    EXPECT_EQ(items[1].name, "p.cube");
    EXPECT_TRUE(items[1].lut.valid);
    EXPECT_EQ(getFromReg(kGallerySection, kLastLocalPathKey, "", false, false), "");
}

}  // namespace
