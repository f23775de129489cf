// The user's private temporary folder, with other users able to plant things
// under its name in the shared base folder.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "paths.h"
#include "scoped_env.h"
#include "temp_root.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const uid_t kOtherUser = 4242;

std::string uidName() { return std::to_string(::geteuid()); }

// A folder the current user alone can use, reached without a link.
::testing::AssertionResult isPrivateFolder(const std::string& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return ::testing::AssertionFailure() << folder << " is missing";
    if (!S_ISDIR(st.st_mode)) return ::testing::AssertionFailure() << folder << " is not a folder";
    if (st.st_uid != ::geteuid()) return ::testing::AssertionFailure() << folder << " belongs to " << st.st_uid;
    if ((st.st_mode & 077) != 0) return ::testing::AssertionFailure() << folder << " has mode " << std::oct << st.st_mode;
    return ::testing::AssertionSuccess();
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(PrivateTemp, IsTheUsersOwnFolderUnderTheBase) {
    const qv::test::TempRoot root;
    const std::string expected = (root.path() / "tmp" / uidName()).string() + "/";
    EXPECT_EQ(qv::paths::systemTemp(), expected);
    EXPECT_TRUE(isPrivateFolder(expected));
    // Found again, not made anew.
    qv::test::writeFile(expected + "kept", "x");
    EXPECT_EQ(qv::paths::systemTemp(), expected);
    EXPECT_TRUE(fs::exists(expected + "kept"));
}

TEST(PrivateTemp, FollowsTmpdirOutsideATestRoot) {
    const qv::test::TempRoot root;
    const fs::path base = root.path() / "elsewhere";
    fs::create_directories(base);
    const qv::test::ScopedEnv tmpdir("TMPDIR", base.c_str());
    struct NoTestRoot {
        fs::path kept = qv::paths::testRoot();
        NoTestRoot() { qv::paths::setTestRoot({}); }
        ~NoTestRoot() { qv::paths::setTestRoot(kept); }
    };
    std::string temp;
    {
        const NoTestRoot outside;
        temp = qv::paths::systemTemp();
    }
    EXPECT_EQ(temp, (base / uidName()).string() + "/");
    EXPECT_TRUE(isPrivateFolder(temp));
}

// Whatever holds the name, the folder in use is a fresh private one, and the
// log says so once.
TEST(PrivateTemp, ATakenNameGivesAFreshFolderSaidOnce) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& name, const fs::path& root)> plant;
    };
    const Case cases[] = {
        {"another user's folder",
         [](const fs::path& name, const fs::path&) {
             fs::create_directory(name);
             ASSERT_EQ(::chmod(name.c_str(), 0700), 0);
             ASSERT_EQ(::chown(name.c_str(), kOtherUser, kOtherUser), 0);
         }},
        {"a link to a private folder",
         [](const fs::path& name, const fs::path& root) {
             fs::create_directory(root / "target");
             ASSERT_EQ(::chmod((root / "target").c_str(), 0700), 0);
             fs::create_directory_symlink(root / "target", name);
         }},
        {"the user's own folder open to all",
         [](const fs::path& name, const fs::path&) {
             fs::create_directory(name);
             ASSERT_EQ(::chmod(name.c_str(), 0777), 0);
         }},
        {"the user's own folder open to the group",
         [](const fs::path& name, const fs::path&) {
             fs::create_directory(name);
             ASSERT_EQ(::chmod(name.c_str(), 0750), 0);
         }},
        {"a file", [](const fs::path& name, const fs::path&) { qv::test::writeFile(name, "junk"); }},
        {"a FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qv::test::TempRoot root;
        const fs::path name = root.path() / "tmp" / uidName();
        c.plant(name, root.path());
        struct stat before {};
        ASSERT_EQ(::lstat(name.c_str(), &before), 0);

        testing::internal::CaptureStderr();
        const std::string first = qv::paths::systemTemp();
        const std::string second = qv::paths::systemTemp();
        const std::string log = testing::internal::GetCapturedStderr();

        EXPECT_EQ(first.rfind(name.string() + "-", 0), 0u) << first;
        EXPECT_TRUE(isPrivateFolder(first));
        EXPECT_EQ(second, first);
        EXPECT_EQ(count(log, name.string() + " is not a private folder of this user"), 1u) << log;
        EXPECT_NE(log.find(first.substr(0, first.size() - 1)), std::string::npos) << log;
        // What was planted is left as it was.
        struct stat after {};
        ASSERT_EQ(::lstat(name.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

// Runs body in a forked child (as user when it is not the current one), with
// standard error going to logFile; true when body returned true.
bool inChild(uid_t user, const fs::path& logFile, const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        bool ok = log >= 0 && ::dup2(log, STDERR_FILENO) >= 0;
        if (ok && user != ::geteuid())
            ok = ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
        ::_exit(ok && body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A TMPDIR that is missing, a file or closed to the user gives way to the
// private folder under the usual base, and the log says why, once.
TEST(PrivateTemp, AnUnusableTmpdirFallsBackToTheUsualBase) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& given)> plant;
        bool closed;  // the user may not make entries in it
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, false},
        {"a file", [](const fs::path& given) { qv::test::writeFile(given, "x"); }, false},
        {"a folder the user may not write in",
         [](const fs::path& given) {
             fs::create_directory(given);
             ASSERT_EQ(::chmod(given.c_str(), 0555), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qv::test::TempRoot root;
        const fs::path given = root.path() / "given";
        c.plant(given);
        // Root writes anywhere: the closed folder is tried by another user.
        const uid_t user = c.closed && ::geteuid() == 0 ? kOtherUser : ::geteuid();
        if (user != ::geteuid()) {
            ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
            ASSERT_EQ(::chmod((root.path() / "tmp").c_str(), 01777), 0);
        }
        const qv::test::ScopedEnv tmpdir("TMPDIR", given.c_str());
        const fs::path logFile = root.path() / "child.log";
        const std::string expected = (root.path() / "tmp" / std::to_string(user)).string() + "/";
        EXPECT_TRUE(inChild(user, logFile, [&] {
            const std::string first = qv::paths::systemTemp();
            return first == expected && qv::paths::systemTemp() == expected && isPrivateFolder(first);
        })) << qv::test::readFile(logFile);
        const std::string log = qv::test::readFile(logFile);
        EXPECT_EQ(count(log, "TMPDIR " + given.string() + " is not a usable folder"), 1u) << log;
        EXPECT_FALSE(fs::is_directory(given / std::to_string(user)));
    }
}

// Under a test root a TMPDIR inside the root is followed, one outside it is
// not: a test never reaches the machine's folders.
TEST(PrivateTemp, FollowsTmpdirOnlyInsideATestRoot) {
    const qv::test::TempRoot root;
    const fs::path inside = root.path() / "inside";
    fs::create_directories(inside);
    {
        const qv::test::ScopedEnv tmpdir("TMPDIR", inside.c_str());
        EXPECT_EQ(qv::paths::systemTemp(), (inside / uidName()).string() + "/");
    }
    const qv::test::TempRoot other;
    const qv::test::ScopedEnv tmpdir("TMPDIR", inside.c_str());  // outside the root now in force
    EXPECT_EQ(qv::paths::systemTemp(), (other.path() / "tmp" / uidName()).string() + "/");
}

TEST(PrivateTemp, EmptyWhenNoFolderCanBeMade) {
    const qv::test::TempRoot root;
    fs::remove_all(root.path() / "tmp");
    qv::test::writeFile(root.path() / "tmp", "not a folder");
    testing::internal::CaptureStderr();
    EXPECT_EQ(qv::paths::systemTemp(), "");
    EXPECT_EQ(qv::paths::systemTemp(), "");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "no other could be made"), 1u) << log;
}

}  // namespace
