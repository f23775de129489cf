// The presets tab: its root from the presets program's settings file, the
// safe rewrite of that file, and navigation that stays below the root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "bounded_child.h"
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
    fs::path folder = env.home() / ".config/HuevantaMac";
    fs::path settings = folder / "reg.xml";
    fs::path buffer = folder / "reg_buf.xml";
    fs::path log = env.home().parent_path() / "child.log";  // the children's standard error
};

// The file's bytes in one read (files here reach the cap's 16 MiB);
// empty when it cannot be read.
std::string wholeFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return in ? bytes : std::string();
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

// Constructs a HomeTab in a child bounded in time and memory, after prepare
// (when given); the child exits with 0 when the tab is inactive, 1 when not.
qv::test::Bounded constructInChild(const fs::path& log, const std::function<void()>& prepare = {}) {
    return qv::test::runBounded(
        [&] {
            if (prepare) prepare();
            const HomeTab tab;
            return tab.rootPath.empty();
        },
        log);
}

void expectInactive(const qv::test::Bounded& run) {
    ASSERT_EQ(run.outcome, qv::test::Bounded::Exited) << run.describe();
    EXPECT_EQ(run.code, 0) << "the tab is active";
}

// A process that writes zeros into a FIFO for as long as it lives (once
// a reader opens the other end).
class EndlessFeed {
public:
    explicit EndlessFeed(const fs::path& fifo) : pid_(::fork()) {
        if (pid_ != 0) return;
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        static const char zeros[65536] = {};
        while (fd >= 0 && ::write(fd, zeros, sizeof zeros) > 0) {
        }
        ::_exit(0);
    }
    ~EndlessFeed() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    EndlessFeed(const EndlessFeed&) = delete;
    EndlessFeed& operator=(const EndlessFeed&) = delete;

private:
    pid_t pid_;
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

// The rewrite puts a new file beside the settings file and renames it over
// it: the file keeps its mode, and whatever is planted under the old buffer
// file's name is neither written through nor moved.
TEST_F(HomeTabTest, TheRewriteReplacesTheFileThroughANewOne) {
    const std::string original = "<A>1</A>\n<B>2</B>";
    const fs::path victim = env.home() / "victim";
    writeText(victim, "not the settings\n");
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::set<std::string> names;  // the folder's afterwards
    } cases[] = {
        {"nothing beside it", [] {}, {"reg.xml"}},
        {"a link at the buffer's name", [&] { fs::create_symlink(victim, buffer); }, {"reg.xml", "reg_buf.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        writeText(settings, original);
        ASSERT_EQ(::chmod(settings.c_str(), 0640), 0);
        c.plant();
        const HomeTab tab;
        EXPECT_EQ(tab.rootPath, "");
        struct stat st {};
        ASSERT_EQ(::lstat(settings.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0640u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(readFile(settings), original + "\n");
        EXPECT_EQ(namesIn(folder), c.names);
        EXPECT_EQ(readFile(victim), "not the settings\n");
    }
}

// A rewrite that cannot be written whole (here: past the process's file
// size limit) leaves the settings file as it was, and nothing beside it.
TEST_F(HomeTabTest, AFailedRewriteLeavesTheSettingsFileAlone) {
    const std::string original = "<A>keep me</A>\n" + std::string(8192, 'x');
    writeText(settings, original);
    expectInactive(constructInChild(log, [] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }));
    EXPECT_TRUE(readFile(settings) == original);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"reg.xml"});
}

// The cap bounds the read, and no rewrite takes a file past it.
TEST_F(HomeTabTest, TheSizeCapBoundsReadAndRewrite) {
    const std::size_t cap = HomeTab::kMaxSettingsBytes;
    const std::string line = programLine("/opt/Ed/Ed");
    struct Case {
        const char* what;
        std::string file;
        std::string root;
    } cases[] = {
        {"over the cap, the key first", line + "\n" + std::string(cap - line.size(), 'x'), ""},
        {"at the cap, the key last without a line end", std::string(cap - line.size() - 1, 'x') + "\n" + line,
         "/opt/Ed/Presets"},
        {"at the cap, no key and no line end", std::string(cap, 'x'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(settings, c.file);
        const HomeTab tab;
        EXPECT_EQ(tab.rootPath, c.root);
        EXPECT_TRUE(wholeFile(settings) == c.file);
        EXPECT_EQ(namesIn(folder), std::set<std::string>{"reg.xml"});
    }
}

// What is no regular file of its own name, in a folder of its own name, is
// never opened, waited on or read whole: the tab is inactive as without a
// settings file, rewrites nothing, and the planted things stay as they were.
TEST_F(HomeTabTest, UnusualSettingsFilesCountAsMissing) {
    const fs::path elsewhere = env.home() / "elsewhere";
    const fs::path fifo = elsewhere / "fifo";
    const fs::path target = elsewhere / "reg.xml";
    const std::string withKey = programLine("/opt/Ed/Ed") + "\n";
    // No key and no line end: a rewrite would replace the link.
    const std::string overCap = std::string(HomeTab::kMaxSettingsBytes + 1, 'x');
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool feed;  // keep writing into the FIFO
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0); }, false},
        {"a link to a FIFO fed without end",
         [&] {
             ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             fs::create_symlink(fifo, settings);
         },
         true},
        {"a link to a regular file",
         [&] {
             writeText(target, withKey);
             fs::create_symlink(target, settings);
         },
         false},
        {"a link to a file over the cap",
         [&] {
             writeText(target, overCap);
             fs::create_symlink(target, settings);
         },
         false},
        {"the folder is a link",
         [&] {
             writeText(target, withKey);
             fs::remove_all(folder);
             fs::create_directory_symlink(elsewhere, folder);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        fs::create_directories(folder);
        fs::create_directories(elsewhere);
        c.plant();
        const std::string targetBefore = wholeFile(target);
        const std::set<std::string> before = namesIn(folder);
        const fs::file_type typeBefore = fs::symlink_status(settings).type();
        {
            std::optional<EndlessFeed> feed;
            if (c.feed) feed.emplace(fifo);
            expectInactive(constructInChild(log));
        }
        EXPECT_EQ(namesIn(folder), before);
        EXPECT_EQ(fs::symlink_status(settings).type(), typeBefore);
        EXPECT_TRUE(wholeFile(target) == targetBefore);
    }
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
