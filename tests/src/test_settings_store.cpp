// The settings store over a real property-list file under a temporary root.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <climits>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_child.h"
#include "comma_locale.h"
#include "exit_guard.h"
#include "file_lock.h"
#include "paths.h"
#include "plist_fixtures.h"
#include "property_list.h"
#include "safe_file.h"
#include "scoped_env.h"
#include "target_program.h"
#include "temp_root.h"
#include "test_files.h"
#include "user_defaults.h"
#include "utils_registry_mac.h"

namespace fs = std::filesystem;

namespace {

const std::string kSection = "Quorvane Velmora Premiere";

std::string runCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int rc = ::pclose(pipe);
    if (status) *status = rc;
    return out;
}

// In single quotes: one shell word, or a Python string literal (the texts
// quoted here hold no quote of their own).
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a Python script (written to a file, so it needs no shell quoting) with
// its arguments; throws with its output when it fails.
std::string runPython(const std::string& script, const std::vector<std::string>& arguments) {
    const fs::path scriptFile = fs::path(qv::paths::systemTemp()) / "plist_script.py";
    qv::test::writeFile(scriptFile, script);
    std::string command = "python3 " + quoted(scriptFile.string());
    for (const std::string& argument : arguments) command += " " + quoted(argument);
    int status = 0;
    const std::string out = runCommand(command + " 2>&1", &status);
    if (status != 0) throw std::runtime_error("python3 failed: " + out);
    return out;
}

std::string fromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The settings file as Python's plistlib reads it: an independent reader.
// Throws when the file is not a dictionary of strings.
std::map<std::string, std::string> readWithPlistlib(const fs::path& file) {
    const std::string script =
        "import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "assert isinstance(d,dict)\n"
        "for k,v in d.items():\n"
        "  assert isinstance(v,str)\n"
        "  print(k.encode().hex(), v.encode().hex() or '-')\n";
    const std::string out = runPython(script, {file.string()});
    std::map<std::string, std::string> result;
    std::istringstream lines(out);
    std::string key, value;
    while (lines >> key >> value) result[fromHex(key)] = value == "-" ? "" : fromHex(value);
    return result;
}

// Writes a property list in the given plistlib format (for the other
// encodings and for old per-user defaults as the platform would leave them).
void writeWithPlistlib(const fs::path& file, const std::string& pythonDict, const char* format = "FMT_BINARY") {
    fs::create_directories(file.parent_path());
    const std::string script = "import plistlib,sys\nplistlib.dump(" + pythonDict +
                               ", open(sys.argv[1],'wb'), fmt=plistlib." + format + ")\n";
    runPython(script, {file.string()});
}

class SettingsStore : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    fs::path file = qv::paths::settingsFile();

    std::map<std::string, std::string> fileContents() { return readWithPlistlib(file); }
    void writeFile(const std::string& bytes) {
        fs::create_directories(file.parent_path());
        qv::test::writeFile(file, bytes);
    }
    bool oldDefaultPresent(const std::string& key) {
        auto dict = qv::plist::Dictionary::readFile(qv::paths::userDefaultsFile());
        return dict && dict->contains(key);
    }
};

TEST_F(SettingsStore, FirstReadCreatesFolderAndFileWithTheDefault) {
    ASSERT_FALSE(fs::exists(file.parent_path()));
    EXPECT_EQ(getFromReg(kSection, "update_message_time", "0", true, false), "0");
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    const auto contents = fileContents();
    EXPECT_EQ(contents, (std::map<std::string, std::string>{{kSection + "_update_message_time", "0"}}));
    // The file is XML, as the settings file always was.
    std::ifstream in(file);
    std::string head;
    std::getline(in, head);
    EXPECT_EQ(head.rfind("<?xml", 0), 0u);
}

TEST_F(SettingsStore, WritesAreReadBackByAnIndependentReader) {
    const std::map<std::string, std::string> values = {
        {"plain", "value"},
        {"markup", "<tag attr=\"x\">&amp; 'q' ]]>"},
        {"unicode", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xF0\x9F\x98\x80"},
        {"empty", ""},
        {"lines", "one\ntwo\tthree"},
        {"spaces", "  padded  "},
    };
    for (const auto& [name, value] : values) ASSERT_TRUE(setToReg("Sect ion", name, value)) << name;
    const auto contents = fileContents();
    ASSERT_EQ(contents.size(), values.size());
    for (const auto& [name, value] : values) {
        EXPECT_EQ(contents.at("Sect ion_" + name), value) << name;
        std::string back;
        ASSERT_TRUE(getFromPlist("Sect ion_" + name, back));
        EXPECT_EQ(back, value);
    }
}

TEST_F(SettingsStore, SetReplacesOneKeyAndKeepsTheOthers) {
    ASSERT_TRUE(setToReg("S", "a", "1"));
    ASSERT_TRUE(setToReg("S", "b", "2"));
    ASSERT_TRUE(setToReg("S", "a", "3"));
    EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_a", "3"}, {"S_b", "2"}}));
    EXPECT_EQ(getFromReg("S", "a", "default", true, false), "3");
    // No temporary files are left beside the settings file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Quorvane.plist", "Quorvane.plist.lock"}));
}

TEST_F(SettingsStore, ReadsTheOtherEncodings) {
    writeWithPlistlib(file, "{'S_bin': 'binary', 'S_num': 42}");
    EXPECT_EQ(getFromReg("S", "bin", "d", true, false), "binary");
    std::string out = "untouched";
    EXPECT_FALSE(getFromPlist("S_missing", out));
    EXPECT_EQ(out, "untouched");
    // The write that follows the read of a missing key turns it into XML
    // and keeps what was there.
    EXPECT_EQ(getFromReg("S", "new", "d", true, false), "d");
    auto dict = qv::plist::Dictionary::readFile(file);
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->getString("S_bin"), "binary");
    EXPECT_EQ(dict->getText("S_num"), "42");
    EXPECT_EQ(dict->getString("S_new"), "d");
}

TEST_F(SettingsStore, ACorruptFileIsRecreatedWithOnlyTheKeyRead) {
    for (const std::string bytes : {"not a property list", "<?xml version=\"1.0\"?><plist><array><string>x</string></array></plist>", ""}) {
        writeFile(bytes);
        std::string out;
        EXPECT_FALSE(getFromPlist(kSection + "_x", out));
        testing::internal::CaptureStderr();
        EXPECT_EQ(getFromReg(kSection, "x", "7", true, false), "7");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("updatePlist: corrupted plist \xE2\x80\x93 will recreate"), std::string::npos) << log;
        EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{kSection + "_x", "7"}}));
        fs::remove(file);
    }
}

TEST_F(SettingsStore, InvalidTextIsRefusedAndNothingIsWritten) {
    ASSERT_TRUE(setToReg("S", "keep", "kept"));
    const std::string before = qv::test::readFile(file);
    const char* invalid = "updatePlist: invalid UTF-8 in key/value";
    const char* notXml = "updatePlist: a character XML cannot carry in key/value";
    struct Case {
        std::string name;
        std::string value;
        const char* said;
    };
    const Case cases[] = {
        {"bad\xFF", "v", invalid},
        {"k", "truncated \xE2\x82", invalid},
        {"k", "overlong \xC0\xAF", invalid},
        {"k", "surrogate \xED\xA0\x80", invalid},
        {"k", "beyond \xF4\x90\x80\x80", invalid},
        {"k", std::string("nul\0inside", 10), invalid},
        {std::string("nu\0l", 4), "v", invalid},
        {"k", "control \x01", notXml},
        {"k", "noncharacter \xEF\xBF\xBE", notXml},
        {"unit separator \x1F", "v", notXml},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(setToReg("S", c.name, c.value));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
    }
    EXPECT_EQ(qv::test::readFile(file), before);
}

TEST_F(SettingsStore, FolderThatCannotBeCreatedFailsTheWrite) {
    // A file where a parent folder should be.
    fs::create_directories(file.parent_path().parent_path().parent_path());
    qv::test::writeFile(file.parent_path().parent_path(), "in the way");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setToReg("S", "a", "1"));
    // The caller still gets its default.
    EXPECT_EQ(getFromReg("S", "a", "dflt", true, false), "dflt");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("updatePlist: cannot create " + file.parent_path().string() + " \xE2\x80\x93 "), std::string::npos)
        << log;
}

TEST_F(SettingsStore, WriteFailureKeepsThePreviousState) {
    // The settings path is taken by a folder: it cannot be read nor replaced.
    fs::create_directories(file / "inside");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setToReg("S", "a", "1"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("updatePlist: write failed \xE2\x80\x93 "), std::string::npos) << log;
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".Quorvane.plist."), std::string::npos) << entry.path();
}

TEST_F(SettingsStore, OldPerUserValuesAreMigratedOnce) {
    struct Case {
        const char* what;
        const char* oldValue;      // nullptr: no old entry
        const char* fileValue;     // nullptr: key not in the file
        std::string expected;
    };
    const Case cases[] = {
        {"old value moves into the file", "from-defaults", nullptr, "from-defaults"},
        {"the file wins over an old value", "from-defaults", "from-file", "from-file"},
        {"an empty old value counts as absent", "", nullptr, "dflt"},
        {"nothing anywhere gives the default", nullptr, nullptr, "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        fs::remove(qv::paths::userDefaultsFile());
        const std::string oldEntry = c.oldValue ? quoted(kSection + "name") + ": " + quoted(c.oldValue) + ", " : "";
        writeWithPlistlib(qv::paths::userDefaultsFile(), "{" + oldEntry + "'Unrelated': 'stays'}");
        if (c.fileValue) {
            ASSERT_TRUE(setToReg(kSection, "name", c.fileValue));
        }

        EXPECT_EQ(getFromReg(kSection, "name", "dflt", true, false), c.expected);
        EXPECT_EQ(fileContents().at(kSection + "_name"), c.expected);
        EXPECT_FALSE(oldDefaultPresent(kSection + "name"));
        EXPECT_TRUE(oldDefaultPresent("Unrelated"));
        // A second read finds the file's value; the old entry is gone for good.
        EXPECT_EQ(getFromReg(kSection, "name", "other", true, false), c.expected);
    }
}

TEST_F(SettingsStore, DeleteOldSettingsTakesTheValueOut) {
    writeWithPlistlib(qv::paths::userDefaultsFile(), "{'SecName': 'v', 'SecNum': 5}");
    EXPECT_EQ(deleteOldSettings("Sec", "Name"), "v");
    EXPECT_EQ(deleteOldSettings("Sec", "Name"), "");
    EXPECT_EQ(deleteOldSettings("Sec", "Num"), "5");
    EXPECT_EQ(deleteOldSettings("Sec", "Missing"), "");
    auto dict = qv::plist::Dictionary::readFile(qv::paths::userDefaultsFile());
    ASSERT_TRUE(dict);
    EXPECT_EQ(dict->size(), 0u);
    EXPECT_FALSE(fs::exists(file));  // the settings file is not touched
}

TEST_F(SettingsStore, IntegerParameterParsesLikeTheOriginal) {
    struct Case {
        const char* stored;  // nullptr: missing
        int defaultValue;
        int expected;
    };
    const Case cases[] = {
        {"12abc", 0, 12}, {" 7", 0, 7},   {"-3", 0, -3}, {"abc", 0, 0},
        {"", 0, 0},       {"99999999999", 0, 0},          {"+5", 1, 5}, {"2147483647", 0, INT_MAX},
        {"-2147483648", 0, INT_MIN}, {"2147483648", 4, 4}, {nullptr, 25, 25},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "p" + std::to_string(i++);
        if (c.stored) {
            ASSERT_TRUE(setToReg("Ints", name, c.stored));
        }
        TRegistryParameterInt p("Ints", name, c.defaultValue);
        EXPECT_TRUE(p.initialized);
        EXPECT_EQ(p.value, c.expected) << (c.stored ? c.stored : "(missing)");
        EXPECT_EQ(p.defaultValue, c.defaultValue);
        EXPECT_EQ(p.section, "Ints");
        EXPECT_EQ(p.name, name);
    }
    // A missing setting is written as its decimal default.
    EXPECT_EQ(fileContents().at("Ints_p10"), "25");
}

TEST_F(SettingsStore, ConcurrentWritersInThreadsLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int k = 0; k < kKeys; ++k) {
                const std::string name = "t" + std::to_string(t) + "_" + std::to_string(k);
                if (k % 2) {
                    EXPECT_TRUE(setToReg("Threads", name, "v" + std::to_string(k)));
                } else {
                    EXPECT_EQ(getFromReg("Threads", name, "v" + std::to_string(k), true, false), "v" + std::to_string(k));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto contents = fileContents();
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(kThreads * kKeys));
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeys; ++k)
            EXPECT_EQ(contents.at("Threads_t" + std::to_string(t) + "_" + std::to_string(k)), "v" + std::to_string(k));
}

TEST_F(SettingsStore, ReadersNeverSeeAPartialFile) {
    ASSERT_TRUE(setToReg("S", "anchor", "here"));
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!done) {
            std::string value;
            if (!getFromPlist("S_anchor", value) || value != "here") ++misses;
        }
    });
    const std::string bulk(20000, 'x');
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(setToReg("S", "bulk" + std::to_string(i % 5), bulk + std::to_string(i)));
    done = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
}

// Bytes this process has taken in through read calls so far.
long long bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string name;
    long long value = 0;
    while (io >> name >> value)
        if (name == "rchar:") return value;
    return -1;
}

void setModified(const fs::path& file, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// File times move in coarse ticks: what was just written is only reused once
// it has settled.
void letSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

// A start reads an unchanged settings file once; a file replaced, rewritten
// in place or touched is read again, even with the size and modification
// time it had; one that is gone or no longer holds a dictionary is never
// taken for the one read before.
TEST_F(SettingsStore, AnUnchangedFileIsReadOnceAndAChangedOneAgain) {
    const std::string pad(1 << 20, 'p');  // so that each read of the file shows
    const auto fileWith = [&](const std::string& value) {
        return plistfixture::xmlDict({{"S_k", value}, {"S_pad", pad}});
    };
    constexpr std::time_t kLongAgo = 1500000000;
    writeFile(fileWith("one"));
    setModified(file, kLongAgo);
    letSettle();
    std::string value;
    ASSERT_TRUE(getFromPlist("S_k", value));
    EXPECT_EQ(value, "one");
    long long before = bytesReadSoFar();
    ASSERT_TRUE(getFromPlist("S_k", value));
    ASSERT_TRUE(getFromPlist("S_pad", value));
    EXPECT_LT(bytesReadSoFar() - before, static_cast<long long>(pad.size())) << "an unchanged file was read again";

    const fs::path other = root.path() / "other.plist";
    struct Change {
        const char* what;
        std::function<void(const std::string& bytes)> apply;
        const char* value;  // nothing: the key reads as missing
    };
    const Change changes[] = {
        {"replaced by a file of the same size and time",
         [&](const std::string& bytes) {
             qv::test::writeFile(other, bytes);
             setModified(other, kLongAgo);
             fs::rename(other, file);
         },
         "two"},
        {"rewritten in place with the same size and time",
         [&](const std::string& bytes) {
             std::ofstream(file, std::ios::binary | std::ios::in) << bytes;
             setModified(file, kLongAgo);
         },
         "six"},
        {"touched", [&](const std::string&) { setModified(file, kLongAgo + 1); }, "six"},
        {"grown", [&](const std::string& bytes) { qv::test::writeFile(file, bytes + " "); }, "ten"},
        {"removed", [&](const std::string&) { fs::remove(file); }, nullptr},
        {"replaced by a link to a file of the same contents",
         [&](const std::string& bytes) {
             qv::test::writeFile(other, bytes);
             fs::create_symlink(other, file);
         },
         nullptr},
        {"replaced by a file that is no property list",
         [&](const std::string& bytes) {
             fs::remove(file);
             qv::test::writeFile(file, std::string(bytes.size(), 'x'));
         },
         nullptr},
    };
    std::string previous = "one";
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply(fileWith(c.value ? c.value : previous));
        letSettle();
        before = bytesReadSoFar();
        value = "unset";
        EXPECT_EQ(getFromPlist("S_k", value), c.value != nullptr);
        if (c.value) {
            EXPECT_EQ(value, c.value);
            EXPECT_GE(bytesReadSoFar() - before, static_cast<long long>(pad.size())) << "a changed file was not read";
            previous = c.value;
        }
    }
}

// A write reads the file itself under its lock, whatever a read kept: what
// another process wrote meanwhile stays.
TEST_F(SettingsStore, AWriteReadsTheFileItReplaces) {
    ASSERT_TRUE(setToReg("S", "a", "1"));
    letSettle();
    std::string value;
    ASSERT_TRUE(getFromPlist("S_a", value));
    const pid_t child = ::fork();
    if (child == 0) ::_exit(setToReg("S", "b", "2") ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(setToReg("S", "c", "3"));
    EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_a", "1"}, {"S_b", "2"}, {"S_c", "3"}}));
    ASSERT_TRUE(getFromPlist("S_b", value));
    EXPECT_EQ(value, "2");
}

TEST_F(SettingsStore, ConcurrentWritersInProcessesLoseNothing) {
    const std::string writer = (fs::read_symlink("/proc/self/exe").parent_path() / "qv_settings_writer").string();
    ASSERT_TRUE(fs::exists(writer)) << writer;
    constexpr int kKeys = 20;
    struct Child {
        std::string mode;
        std::string prefix;
        FILE* pipe;
    };
    std::vector<Child> children;
    // Children inherit QV_TEST_ROOT from the temporary root.
    for (int p = 0; p < 4; ++p) {
        const std::string mode = p % 2 ? "get" : "set";
        const std::string prefix = "p" + std::to_string(p) + "_";
        FILE* pipe = ::popen((qv::test::targetProgramShellCommand(writer) + " " + mode + " " + prefix + " " + std::to_string(kKeys)).c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        children.push_back({mode, prefix, pipe});
    }
    // This process writes too, meanwhile.
    std::thread local([] {
        for (int k = 0; k < kKeys; ++k) EXPECT_TRUE(setToReg("Writer", "self_" + std::to_string(k), "s"));
    });
    for (auto& c : children) EXPECT_EQ(::pclose(c.pipe), 0) << c.prefix;
    local.join();

    const auto contents = fileContents();
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(5 * kKeys));
    for (const auto& c : children) {
        for (int k = 0; k < kKeys; ++k) {
            const std::string key = "Writer_" + c.prefix + std::to_string(k);
            ASSERT_TRUE(contents.count(key)) << key;
            EXPECT_EQ(contents.at(key), (c.mode == "set" ? "v" : "d") + std::to_string(k));
        }
    }
}

// The file holds the account session: a new file is its user's alone, a mode
// chosen by its owner survives a rewrite, and another user's file passes on
// only its restrictions.
TEST_F(SettingsStore, RewriteKeepsTheModeItShould) {
    const mode_t previousMask = ::umask(027);
    struct Case {
        const char* what;
        bool exists;
        uid_t owner;  // of the existing file
        mode_t mode;  // of the existing file
        mode_t expected;
    };
    const uid_t me = ::geteuid(), other = me + 12345;
    const Case cases[] = {
        {"new file: for its user alone", false, me, 0, 0600},
        {"own file narrowed to 0600", true, me, 0600, 0600},
        {"own file opened to the group", true, me, 0664, 0664},
        {"another user's 0600 file", true, other, 0600, 0600},
        {"another user's 0666 file", true, other, 0666, 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        if (c.exists) {
            ASSERT_TRUE(setToReg("S", "before", "1"));
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        ASSERT_TRUE(setToReg("S", "session", "secret"));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, me);
        EXPECT_EQ(getFromReg("S", "session", "", true, false), "secret");
    }
    ::umask(previousMask);
}

// A user rewriting their own file whose group they are not in: the new file
// gets the user's group, without the old group's rights.
TEST_F(SettingsStore, RewriteWithoutTheOldGroupDropsTheGroupRights) {
    const uid_t user = 23456;
    const gid_t foreignGroup = 34567;
    ASSERT_TRUE(setToReg("S", "before", "1"));
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // let the user reach the folder
    ASSERT_EQ(::chown(file.parent_path().c_str(), user, user), 0);
    ASSERT_EQ(::chown(file.c_str(), user, foreignGroup), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0 &&
                        qv::files::replaceFileAtomically(file, "rewritten", error);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_gid, user);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
}

// Forks a process that runs hold, and returns its id once hold has called
// holding() (-1 when it never does); hold's result is the exit status.
pid_t startHolder(const std::function<bool(const std::function<void()>& holding)>& hold) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        const bool ok = hold([&] { (void)!::write(ready[1], "1", 1); });
        ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    char started = 0;
    const bool holding = child > 0 && ::read(ready[0], &started, 1) == 1;
    ::close(ready[0]);
    if (child > 0 && !holding) ::waitpid(child, nullptr, 0);
    return holding ? child : -1;
}

// Anyone who can read the lock file can hold its advisory lock for ever: a
// read then waits a bounded time, once, and goes on without it, while no
// write is made without it.
TEST_F(SettingsStore, LockHeldForEverDelaysReadsOnceAndRefusesWrites) {
    ASSERT_TRUE(setToReg("S", "kept", "v"));
    const fs::path lockFile = file.parent_path() / (file.filename().string() + ".lock");
    const pid_t holder = startHolder([&](const std::function<void()>& holding) {
        const int fd = ::open(lockFile.c_str(), O_RDONLY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
        holding();
        ::pause();
        return true;
    });
    ASSERT_GT(holder, 0);

    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(getFromReg("S", "kept", "d", true, false), "v");
    const auto first = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(setToReg("S", "written", "w"));
    EXPECT_EQ(getFromReg("S", "missing", "d", true, false), "d");
    EXPECT_EQ(getFromReg("S", "kept", "d", true, false), "v");
    const auto later = std::chrono::steady_clock::now() - start;
    const std::string log = testing::internal::GetCapturedStderr();

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_GE(first, std::chrono::milliseconds(1500));
    EXPECT_LT(first, qv::FileLock::kDefaultMaxWait + std::chrono::milliseconds(1500));
    EXPECT_LT(later, std::chrono::seconds(1));
    const std::string refused = "updatePlist: write failed \xE2\x80\x93 " + lockFile.string() + " is held by another process";
    std::size_t refusals = 0;
    for (std::size_t at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++refusals;
    EXPECT_EQ(refusals, 2u) << log;
    EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_kept", "v"}}));
    // Once the holder is gone writes go through again, without the wait.
    start = std::chrono::steady_clock::now();
    bool written = false;
    while (!written && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
        written = setToReg("S", "after", "a");
    }
    EXPECT_TRUE(written);
}

// A thread that is never joined (the update check) may still use the store
// while the process runs its static destructors.
TEST_F(SettingsStore, UseDuringExitIsSafe) {
    const std::string writer = (fs::read_symlink("/proc/self/exe").parent_path() / "qv_settings_writer").string();
    int status = 0;
    const std::string out = runCommand(qv::test::targetProgramShellCommand(writer) + " exit-race x 1 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_NE(out.find("exiting"), std::string::npos) << out;
}

// Runs body in a forked child as another user, with standard error going to
// logFile; true when body returned true.
bool asOtherUser(uid_t user, const fs::path& logFile, const std::function<bool()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const bool ok = log >= 0 && ::dup2(log, STDERR_FILENO) >= 0 && ::setgroups(0, nullptr) == 0 &&
                        ::setgid(user) == 0 && ::setuid(user) == 0 && body();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs f on a thread; false when it has not ended within a few seconds, and
// then the FIFO it is stuck on is opened at its other end, so that it can.
bool finishesPromptly(const std::function<void()>& f, const fs::path& fifo) {
    auto done = std::async(std::launch::async, f);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    const int otherEnd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (otherEnd >= 0) ::close(otherEnd);
    return false;
}

// Whatever another user puts at the settings file's name is never followed,
// waited on or read beyond a cap: it counts as no file, and a write puts a
// new file in its place.
TEST_F(SettingsStore, PlantedLinksAndSpecialFilesCountAsMissing) {
    const fs::path secret = root.path() / "secret.plist";
    writeWithPlistlib(secret, "{'S_token': 'private'}", "FMT_XML");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string secretBytes = qv::test::readFile(secret);
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
        {"a link to a private file", [&] { fs::create_symlink(secret, file); }},
        {"a dangling link", [&] { fs::create_symlink(root.path() / "nowhere", file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        c.plant();
        std::string value = "untouched";
        bool found = true;
        std::string defaulted;
        bool written = false;
        ASSERT_TRUE(finishesPromptly(
            [&] {
                found = getFromPlist("S_token", value);
                defaulted = getFromReg("S", "token", "d", true, false);
                written = setToReg("S", "other", "o");
            },
            file));
        EXPECT_FALSE(found);
        EXPECT_EQ(value, "untouched");
        EXPECT_EQ(defaulted, "d");
        EXPECT_TRUE(written);
        // The name now holds a new file of this user alone; what the link
        // pointed at is as it was.
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_token", "d"}, {"S_other", "o"}}));
        EXPECT_EQ(qv::test::readFile(secret), secretBytes);
        EXPECT_FALSE(fs::exists(root.path() / "nowhere"));
    }
}

TEST_F(SettingsStore, ALinkedFolderIsNotUsed) {
    const fs::path elsewhere = root.path() / "elsewhere";
    fs::create_directories(elsewhere);
    writeWithPlistlib(elsewhere / file.filename(), "{'S_a': 'planted'}", "FMT_XML");
    fs::create_directories(file.parent_path().parent_path());
    fs::create_directory_symlink(elsewhere, file.parent_path());
    std::string value;
    EXPECT_FALSE(getFromPlist("S_a", value));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setToReg("S", "b", "1"));
    EXPECT_EQ(getFromReg("S", "a", "d", true, false), "d");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("updatePlist: cannot create " + file.parent_path().string() + " \xE2\x80\x93 "), std::string::npos)
        << log;
    // Nothing was made or changed behind the link.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{file.filename().string()}));
}

// A settings file too large to be one is not read, and not replaced either.
TEST_F(SettingsStore, AnOversizedFileIsNeitherReadNorReplaced) {
    std::string huge = "<?xml version=\"1.0\"?><plist><dict><key>S_a</key><string>";
    huge.append(qv::plist::Dictionary::kMaxFileBytes, 'x');
    huge += "</string></dict></plist>";
    writeFile(huge);
    std::string value;
    EXPECT_FALSE(getFromPlist("S_a", value));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setToReg("S", "b", "1"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("updatePlist: write failed \xE2\x80\x93 " + file.string() + " cannot be read: larger than"),
              std::string::npos)
        << log;
    EXPECT_EQ(fs::file_size(file), huge.size());
}

// Another user's settings file they cannot read: reads give defaults, and
// neither a write nor a read of a missing key replaces it.
TEST_F(SettingsStore, AFileThatCannotBeReadIsNeverReplaced) {
    const uid_t user = 23456;
    ASSERT_TRUE(setToReg("S", "mine", "private"));
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::string before = qv::test::readFile(file);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);  // a shared, writable folder
    const fs::path log = root.path() / "child.log";
    const bool ok = asOtherUser(user, log, [&] {
        std::string value;
        return !getFromPlist("S_mine", value) && !setToReg("S", "theirs", "x") &&
               getFromReg("S", "missing", "d", true, false) == "d";
    });
    EXPECT_TRUE(ok) << qv::test::readFile(log);
    EXPECT_EQ(qv::test::readFile(file), before);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const std::string childLog = qv::test::readFile(log);
    EXPECT_NE(childLog.find("updatePlist: write failed \xE2\x80\x93 " + file.string() + " cannot be read: Permission denied"),
              std::string::npos)
        << childLog;
    EXPECT_EQ(childLog.find("will recreate"), std::string::npos) << childLog;
}

// Another process that takes the lock again and again, 0.1 s at a time, with
// a write of its own each time: no write of either side is lost, and every
// write that reports success is in the file.
TEST_F(SettingsStore, ABusyLockHolderLosesNothingAndNorDoWe) {
    constexpr int kHolds = 30;
    constexpr int kWrites = 20;
    ASSERT_TRUE(setToReg("S", "seed", "1"));
    const fs::path lockFile = file.parent_path() / (file.filename().string() + ".lock");
    const pid_t holder = startHolder([&](const std::function<void()>& holding) {
        for (int i = 0; i < kHolds; ++i) {
            const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return false;
            auto dict = qv::plist::Dictionary::readFile(file);
            if (!dict) return false;
            if (i == 0) holding();
            dict->setString("Holder_" + std::to_string(i), "h");
            ::usleep(100000);
            std::string error;
            if (!dict->writeFileAtomically(file, error)) return false;
            ::close(fd);
        }
        return true;
    });
    ASSERT_GT(holder, 0);

    testing::internal::CaptureStderr();
    std::vector<bool> written;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kWrites; ++k) written.push_back(setToReg("Mine", std::to_string(k), "v"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string log = testing::internal::GetCapturedStderr();
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const auto contents = fileContents();
    for (int i = 0; i < kHolds; ++i) EXPECT_EQ(contents.count("Holder_" + std::to_string(i)), 1u) << i;
    int succeeded = 0;
    for (int k = 0; k < kWrites; ++k) {
        if (!written[k]) continue;
        ++succeeded;
        EXPECT_EQ(contents.count("Mine_" + std::to_string(k)), 1u) << k;
    }
    // A refused write says so; the host is never held up for long.
    const std::size_t refusals = std::count(written.begin(), written.end(), false);
    std::size_t lines = 0;
    for (std::size_t at = log.find("updatePlist: write failed"); at != std::string::npos;
         at = log.find("updatePlist: write failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, refusals) << log;
    EXPECT_LT(elapsed, std::chrono::seconds(kHolds / 10 + 3));
    // The wait is queued, so the holder's short gaps are enough for most.
    EXPECT_GE(succeeded, kWrites / 2);
}

// A lock file that cannot be opened (a link planted at its name, or another
// user's file closed to us) means no write; it never means no lock.
TEST_F(SettingsStore, ALockFileThatCannotBeOpenedRefusesWrites) {
    ASSERT_TRUE(setToReg("S", "kept", "v"));
    const fs::path lockFile = file.parent_path() / (file.filename().string() + ".lock");
    const fs::path target = root.path() / "made-through-a-link";
    fs::remove(lockFile);
    fs::create_symlink(target, lockFile);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setToReg("S", "a", "1"));
    EXPECT_EQ(getFromReg("S", "kept", "d", true, false), "v");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("updatePlist: write failed \xE2\x80\x93 " + lockFile.string() + " cannot be opened: "),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(lockFile));

    // Another user's lock file that this user may not even read.
    const uid_t user = 23456;
    fs::remove(lockFile);
    qv::test::writeFile(lockFile, "");
    ASSERT_EQ(::chown(lockFile.c_str(), user + 1, user + 1), 0);
    ASSERT_EQ(::chmod(lockFile.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    const fs::path childLog = root.path() / "child.log";
    EXPECT_TRUE(asOtherUser(user, childLog, [&] {
        std::string value;
        return !setToReg("S", "b", "1") && getFromPlist("S_kept", value) && value == "v";
    })) << qv::test::readFile(childLog);
    EXPECT_NE(qv::test::readFile(childLog).find(lockFile.string() + " cannot be opened: Permission denied"),
              std::string::npos)
        << qv::test::readFile(childLog);
    EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_kept", "v"}}));
}

// What a killed writer left beside the file goes at the next write, as long
// as it is this user's and too old to belong to a write in progress.
TEST_F(SettingsStore, StaleTemporariesAreRemovedAtTheNextWrite) {
    ASSERT_TRUE(setToReg("S", "a", "1"));
    const fs::path folder = file.parent_path();
    const auto plant = [&](const std::string& name, int ageSeconds, uid_t owner) {
        const fs::path p = folder / name;
        qv::test::writeFile(p, "left over");
        const std::time_t when = std::time(nullptr) - ageSeconds;
        const struct timeval times[2] = {{when, 0}, {when, 0}};
        EXPECT_EQ(::utimes(p.c_str(), times), 0);
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        return p;
    };
    const uid_t me = ::geteuid();
    const auto staged = [&](const std::string& randomPart) { return qv::files::temporaryNameFor(file, randomPart); };
    const fs::path stale = plant(staged("AbCdEfGh12"), 120, me);
    const fs::path fresh = plant(staged("ZyXwVuTs98"), 5, me);
    const fs::path foreign = plant(staged("Foreign123"), 120, me + 23456);
    const fs::path otherName = plant(staged("toolong12345"), 120, me);
    const fs::path otherFile = plant(qv::files::temporaryNameFor(folder / "Other.plist", "AbCdEfGh12"), 120, me);
    const fs::path lookAlike = plant(".Quorvane.plist.AbCdEfGh12", 120, me);  // the user's, not a staged name
    ASSERT_TRUE(setToReg("S", "b", "2"));
    EXPECT_FALSE(fs::exists(stale));
    for (const fs::path& kept : {fresh, foreign, otherName, otherFile, lookAlike}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

// A process that exits while a thread of its own is writing (the update
// check's settings write) waits for that write instead of cutting it off.
TEST_F(SettingsStore, ExitWaitsForAWriteInProgress) {
    const std::string writer = (fs::read_symlink("/proc/self/exe").parent_path() / "qv_settings_writer").string();
    const fs::path marker = root.path() / "marker";
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = runCommand(
        qv::test::targetProgramShellCommand(writer) + " exit-during-work " + quoted(marker.string()) + " 1 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(qv::test::readFile(marker), "done");
    EXPECT_LT(std::chrono::steady_clock::now() - start, qv::ExitGuard::kMaxWait + std::chrono::seconds(2));
}

// ---- Damaged, deep and unusual files ------------------------------------

using qv::test::Bounded;
using qv::test::runBounded;
using qv::plist::kMaxDepth;
const plistfixture::Entries kKeep = {{"S_keep", "kept"}};

// A file shaped to make parsing explode never hangs or crashes a read or a
// write. One that is well-formed but beyond a limit is kept as it is (its
// settings may well matter) and writes fail saying why; one that is no
// property list at all is recreated with the key read alone.
TEST_F(SettingsStore, FilesThatWouldExplodeAreKeptAndDamagedOnesRecreated) {
    struct Case {
        const char* what;
        std::function<std::string()> bytes;
        bool kept;
    };
    const Case cases[] = {
        {"40 arrays each listing the next twice", [] { return plistfixture::referenceExplosion("S_b", 40, kKeep); }, true},
        {"a binary chain 100000 deep", [] { return plistfixture::binaryChain("S_b", 100000, 1, kKeep); }, true},
        {"a binary chain one level too deep", [] { return plistfixture::binaryChain("S_b", kMaxDepth + 1, 1, kKeep); },
         true},
        {"XML nested 1000000 deep", [] { return plistfixture::xmlChain("S_b", 1000000); }, true},
        {"XML one level too deep", [] { return plistfixture::xmlChain("S_b", kMaxDepth + 1); }, true},
        {"an array that lists itself",
         [] {
             return plistfixture::binaryDictWith("S_b", [](plistfixture::BinaryList& list) {
                 const std::size_t self = list.reserve();
                 list.setArray(self, {self});
                 return self;
             }, kKeep);
         },
         false},
        {"UTF-16 with a lone surrogate",
         [] { return plistfixture::utf16(plistfixture::xmlDict(kKeep), false) + std::string("\x00\xD8", 2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = c.bytes();
        ASSERT_LT(bytes.size(), qv::plist::Dictionary::kMaxFileBytes);
        writeFile(bytes);
        const fs::path log = root.path() / "child.log";
        const Bounded run = runBounded(
            [] {
                std::string out;
                return !getFromPlist("S_keep", out) && getFromReg("S", "x", "7", true, false) == "7";
            },
            log);
        EXPECT_EQ(run.outcome, Bounded::Exited) << run.describe();
        EXPECT_EQ(run.code, 0);
        const std::string said = qv::test::readFile(log);
        if (c.kept) {
            EXPECT_NE(said.find("updatePlist: write failed \xE2\x80\x93 " + file.string() + " cannot be rewritten: "),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("will recreate"), std::string::npos) << said;
            EXPECT_TRUE(qv::test::readFile(file) == bytes);
        } else {
            EXPECT_NE(said.find("updatePlist: corrupted plist \xE2\x80\x93 will recreate"), std::string::npos) << said;
            EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_x", "7"}}));
        }
    }
}

// Whether plistlib reads the two files as the same values, but for key.
bool sameButFor(const fs::path& before, const fs::path& after, const std::string& key) {
    const std::string script =
        "import plistlib,sys,math\n"
        "sys.setrecursionlimit(100000)\n"
        "def same(a,b):\n"  // without recursion: files nest 512 deep
        "  todo=[(a,b)]\n"
        "  while todo:\n"
        "    x,y=todo.pop()\n"
        "    if type(x) is not type(y): return False\n"
        "    if isinstance(x,dict):\n"
        "      if x.keys()!=y.keys(): return False\n"
        "      todo.extend((v,y[k]) for k,v in x.items())\n"
        "    elif isinstance(x,list):\n"
        "      if len(x)!=len(y): return False\n"
        "      todo.extend(zip(x,y))\n"
        "    elif isinstance(x,float) and math.isnan(x):\n"
        "      if not math.isnan(y): return False\n"
        "    elif x!=y: return False\n"
        "  return True\n"
        "a=plistlib.load(open(sys.argv[1],'rb'))\n"
        "b=plistlib.load(open(sys.argv[2],'rb'))\n"
        "a.pop(sys.argv[3],None)\n"
        "b.pop(sys.argv[3],None)\n"
        "print('same' if same(a,b) else 'differ')\n";
    return runPython(script, {before.string(), after.string(), key}) == "same\n";
}

std::string deepArrays(std::size_t depth) {
    std::string out;
    out.reserve(depth * 15);
    for (std::size_t i = 0; i < depth; ++i) out += "<array>";
    for (std::size_t i = 0; i < depth; ++i) out += "</array>";
    return out;
}

std::string openArrays(std::size_t count) {
    std::string out;
    out.reserve(count * 7);
    for (std::size_t i = 0; i < count; ++i) out += "<array>";
    return out;
}

std::string declaredAs(const std::string& encoding) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n";
}

// An XML settings file holding S_keep and whatever body adds.
std::string xmlSettings(const std::string& body, const std::string& head = plistfixture::kXmlHead) {
    return head + "<plist version=\"1.0\"><dict><key>S_keep</key><string>kept</string>" + body + "</dict></plist>\n";
}

// Keys that all share one djb2 hash: each two-character block is "Az" or
// "BY", which add the same to it.
std::string collidingKeys(std::size_t bits) {
    std::string body;
    for (std::size_t n = 0; n < (std::size_t(1) << bits); ++n) {
        std::string key = "S_";
        for (std::size_t b = 0; b < bits; ++b) key += (n >> b & 1) ? "BY" : "Az";
        body += "<key>" + key + "</key><string>v</string>";
    }
    return body;
}

// Files other programs, older versions or damage leave, met at every start:
// a read and a write in a child process (bounded in time and memory) neither
// crash nor stall; a write either changes only the key written, as Python's
// plistlib reads the file before and after, or fails with its reason and
// leaves the file as it was; only what is no property list is recreated.
// A file whose rewrite would pass the cap when indented is written compact.
TEST_F(SettingsStore, UnusualFilesAreReadAndWrittenWithoutLoss) {
    enum class After { Written, WrittenCompact, Kept, Recreated };
    struct Case {
        const char* what;
        std::function<void()> make;  // puts the settings file in place
        const char* readKey;
        std::optional<std::string> readValue;  // nothing: missing
        After after;
        const char* said;  // in the log
        bool commaLocale = false;
    };
    const std::string notRewritten = "updatePlist: write failed \xE2\x80\x93 " + file.string() + " cannot be rewritten: ";
    const char* cannotCarry =
        "updatePlist: serialisation failed \xE2\x80\x93 the property list holds a key or value XML cannot carry";
    const char* recreate = "updatePlist: corrupted plist \xE2\x80\x93 will recreate";
    const std::string tooLarge = "updatePlist: serialisation failed \xE2\x80\x93 the property list would be larger than " +
                                 std::to_string(qv::plist::Dictionary::kMaxFileBytes) +
                                 " bytes even without indentation";
    auto bytes = [this](std::function<std::string()> make) { return [this, make] { writeFile(make()); }; };
    auto plistlib = [this](std::string dict, const char* format) {
        return [this, dict, format] { writeWithPlistlib(file, dict, format); };
    };
    const Case cases[] = {
        {"deep nesting after a quote in a text", bytes([] {
             return xmlSettings("<key>S_q</key><string>it's</string><key>S_deep</key>" + deepArrays(200000));
         }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        {"deep nesting in a single-quoted attribute", bytes([] {
             return xmlSettings("<key>S_deep</key><array a='" + deepArrays(200000) + "'/>");
         }),
         "S_keep", std::nullopt, After::Recreated, recreate},
        {"deep nesting in a DOCTYPE internal subset", bytes([] {
             return xmlSettings("", "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!-- " + deepArrays(200000) + " -->]>\n");
         }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        {"a binary non-ASCII key holding a NUL",
         plistlib("{'S_keep': 'kept', 'S_k\\u00e9\\x00y': 'v'}", "FMT_BINARY"), "S_keep", "kept", After::Kept,
         cannotCarry},
        {"values with U+0001 and U+FFFE",
         plistlib("{'S_keep': 'kept', 'S_ctl': 'a\\x01b', 'S_nc': '\\ufffe'}", "FMT_BINARY"), "S_ctl", "a\x01" "b",
         After::Kept, cannotCarry},
        {"one list shared under 1,000 keys",
         plistlib("dict({'S_keep': 'kept'}, **{'S_k%d' % i: l for l in [['item %d' % j * 4 for j in range(40)]] "
                  "for i in range(1000)})",
                  "FMT_BINARY"),
         "S_keep", "kept", After::Written, ""},
        {"integers with leading zeros and beyond 64 bits", bytes([] {
             return xmlSettings("<key>S_a</key><integer>010</integer><key>S_b</key><integer>0099</integer>"
                                "<key>S_c</key><integer>-18446744073709551616</integer>");
         }),
         "S_a", "10", After::Written, ""},
        {"a 16-byte integer 2^64+5", bytes([] {
             return plistfixture::binaryDictWith("S_big", [](plistfixture::BinaryList& list) {
                 return list.raw("\x14" + plistfixture::BinaryList::be(1, 8) + plistfixture::BinaryList::be(5, 8));
             }, kKeep);
         }),
         "S_big", std::nullopt, After::Written, ""},
        {"reals under a comma-decimal locale",
         bytes([] { return xmlSettings("<key>S_r</key><real>1.5</real><key>S_s</key><real>-2.25e-3</real>"); }), "S_r",
         "1.5", After::Written, "", true},
        {"a key named twice in a binary dictionary", bytes([] {
             plistfixture::BinaryList list;
             const std::size_t root = list.reserve();
             list.setDict(root, {{list.string("S_keep"), list.string("kept")},
                                 {list.string("S_twice"), list.string("first")},
                                 {list.string("S_twice"), list.string("last")}});
             return list.bytes(root);
         }),
         "S_twice", "last", After::Written, ""},
        {"a text of a million entities", bytes([] {
             std::string entities;
             for (int i = 0; i < 1000000; ++i) entities += "&amp;";
             return xmlSettings("<key>S_e</key><string>" + entities + "</string>");
         }),
         "S_keep", "kept", After::Written, ""},
        {"65536 keys of one hash", bytes([] { return xmlSettings(collidingKeys(16)); }), "S_keep", "kept",
         After::Written, ""},
        {"a binary chain 501 deep sharing 800,000 leaves", bytes([] {
             return plistfixture::binaryDictWith("S_deep", [](plistfixture::BinaryList& list) {
                 std::vector<std::size_t> chain;
                 for (int i = 0; i < 500; ++i) chain.push_back(list.reserve());
                 for (int i = 0; i + 1 < 500; ++i) list.setArray(chain[i], {chain[i + 1]});
                 list.setArray(chain.back(), std::vector<std::size_t>(800000, list.string("leaf")));
                 return chain.front();
             }, kKeep);
         }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        // Declared encodings expat does not know by itself.
        {"text declared windows-1252", bytes([] {
             return xmlSettings("<key>S_w</key><string>\x80 caf\xE9</string>", declaredAs("windows-1252"));
         }),
         "S_w", "\xE2\x82\xAC caf\xC3\xA9", After::Written, ""},
        {"text declared ISO-8859-15", bytes([] {
             return xmlSettings("<key>S_w</key><string>\xA4</string>", declaredAs("ISO-8859-15"));
         }),
         "S_w", "\xE2\x82\xAC", After::Written, ""},
        {"text declared latin1", bytes([] {
             return xmlSettings("<key>S_w</key><string>caf\xE9</string>", declaredAs("latin1"));
         }),
         "S_w", "caf\xC3\xA9", After::Written, ""},
        {"text declared utf8", bytes([] { return xmlSettings("", declaredAs("utf8")); }), "S_keep", "kept",
         After::Written, ""},
        // Well-formed, but holding what the reader does not take.
        {"a <comment> element", bytes([] { return xmlSettings("<comment>hand edit</comment>"); }), "S_keep",
         std::nullopt, After::Kept, notRewritten.c_str()},
        {"a <plist> inside the dictionary", bytes([] { return xmlSettings("<key>S_p</key><plist/>"); }), "S_keep",
         std::nullopt, After::Kept, notRewritten.c_str()},
        {"an integer in Arabic-Indic digits",
         bytes([] { return xmlSettings("<key>S_i</key><integer>\xD9\xA1\xD9\xA2</integer>"); }), "S_keep",
         std::nullopt, After::Kept, notRewritten.c_str()},
        {"an integer after a no-break space",
         bytes([] { return xmlSettings("<key>S_i</key><integer>\xC2\xA0" "12</integer>"); }), "S_keep",
         std::nullopt, After::Kept, notRewritten.c_str()},
        {"a binary integer of 32 bytes", bytes([] {
             return plistfixture::binaryDictWith("S_big", [](plistfixture::BinaryList& list) {
                 return list.raw("\x15" + std::string(31, '\0') + "\x07");
             }, kKeep);
         }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        {"text in an encoding it cannot map", bytes([] { return xmlSettings("", declaredAs("IBM037")); }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        // Damaged after a limit: no property list, whatever came first.
        {"600 <array> tags followed by junk", bytes([] { return xmlSettings("<key>S_a</key>" + openArrays(600) + "junk\x01"); }),
         "S_keep", std::nullopt, After::Recreated, recreate},
        {"600 <array> tags cut short", bytes([] {
             const std::string whole = xmlSettings("<key>S_a</key>" + openArrays(600));
             return whole.substr(0, whole.size() - 20);
         }),
         "S_keep", std::nullopt, After::Recreated, recreate},
        {"a DOCTYPE subset of control bytes",
         bytes([] { return std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\x01\x02\x03\x04\x05"); }),
         "S_keep", std::nullopt, After::Recreated, recreate},
        {"a binary null, then an offset past its objects", bytes([] {
             plistfixture::BinaryList list;
             const std::size_t root = list.reserve();
             list.setDict(root, {{list.string("S_keep"), list.string("kept")}, {list.string("S_n"), list.raw(std::string(1, '\0'))}});
             list.raw("\x09");
             std::string file = list.bytes(root);
             // The last offset, that of the true after the null, past the table.
             file.replace(file.size() - 32 - 4, 4, plistfixture::BinaryList::be(file.size(), 4));
             return file;
         }),
         "S_keep", std::nullopt, After::Recreated, recreate},
        {"a million offsets to one array of a million references", bytes([] {
             plistfixture::BinaryList list;
             const std::size_t root = list.reserve();
             const std::size_t shared = list.reserve();
             std::vector<std::size_t> overlapping;
             for (int i = 0; i < 1000000; ++i) overlapping.push_back(list.string(""));
             list.setArray(shared, std::vector<std::size_t>(1000000, list.string("x")));
             list.setDict(root, {{list.string("S_keep"), list.string("kept")}, {list.string("S_big"), shared}});
             std::string file = list.bytes(root);
             std::size_t table = 0;
             for (std::size_t i = file.size() - 8; i < file.size(); ++i)
                 table = table << 8 | static_cast<unsigned char>(file[i]);
             const std::string sharedAt = file.substr(table + 4 * shared, 4);
             for (std::size_t i : overlapping) file.replace(table + 4 * i, 4, sharedAt);
             return file;
         }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        // Checking this one whole would take expat some 20 times the file: a
        // limit, and the file is kept.
        {"16 MiB of open elements, cut at the cap", bytes([] {
             return xmlSettings("<key>S_a</key>" + openArrays(2300000)).substr(0, qv::plist::Dictionary::kMaxFileBytes);
         }),
         "S_keep", std::nullopt, After::Kept, notRewritten.c_str()},
        {"dates, data, booleans and nested containers",
         plistlib("{'S_keep': 'kept', 'S_when': __import__('datetime').datetime(2020, 2, 29, 10, 11, 12), "
                  "'S_data': b'\\x00\\x01\\xff', 'S_t': True, 'S_f': False, 'S_r': 0.1, "
                  "'S_nested': {'a': [1, 2.5, {'b': []}], 'c': ''}}",
                  "FMT_XML"),
         "S_t", "1", After::Written, ""},
        {"15.98 MB of XML without indentation", bytes(plistfixture::nearcap::flatXml), "S_keep", "kept",
         After::WrittenCompact, ""},
        {"16 MB of blocks nested as deep as allowed", bytes(plistfixture::nearcap::deepBlocks), "S_keep", "kept",
         After::WrittenCompact, ""},
        {"13 MB of UTF-16 CJK text", bytes([] { return plistfixture::nearcap::utf16Cjk(); }), "S_keep", "kept",
         After::WrittenCompact, ""},
        {"a binary chain whose indentation alone would pass the cap",
         bytes([] { return plistfixture::binaryChain("S_deep", kMaxDepth - 10, 40000, kKeep); }), "S_keep", "kept",
         After::WrittenCompact, ""},
        {"12 MB of UTF-16 CJK text, 18 MB even compact as UTF-8",
         bytes([] { return plistfixture::nearcap::utf16Cjk(1, 6000000); }), "S_keep", "kept", After::Kept,
         tooLarge.c_str()},
    };

    std::optional<qv::test::ScopedEnv> locpath;
    std::string noComma;
    const std::string comma = qv::test::commaDecimalLocale(root.path() / "locales", locpath, noComma);
    const fs::path before = root.path() / "before.plist";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.commaLocale && comma.empty()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << noComma << "\n";
            continue;
        }
        fs::remove(file);
        c.make();
        fs::copy_file(file, before, fs::copy_options::overwrite_existing);
        const std::string beforeBytes = qv::test::readFile(file);
        const fs::path log = root.path() / "child.log";
        const Bounded run = runBounded(
            [&] {
                if (c.commaLocale && !std::setlocale(LC_ALL, comma.c_str())) return false;
                std::string value;
                const bool found = getFromPlist(c.readKey, value);
                const bool readRight = c.readValue ? found && value == *c.readValue : !found;
                const bool written = setToReg("S", "new", "v");
                return readRight && written == (c.after != After::Kept);
            },
            log);
        EXPECT_EQ(run.outcome, Bounded::Exited) << run.describe();
        EXPECT_EQ(run.code, 0);
        const std::string said = qv::test::readFile(log);
        EXPECT_NE(said.find(c.said), std::string::npos) << said.substr(0, 400);
        // plistlib throws on a file it cannot read: the next rows still run.
        try {
            switch (c.after) {
            case After::Kept: EXPECT_TRUE(qv::test::readFile(file) == beforeBytes); break;
            case After::Recreated:
                EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_new", "v"}}));
                break;
            case After::WrittenCompact: {
                // No indentation and no line breaks from the root element on,
                // but the one that ends the file.
                const std::string written = qv::test::readFile(file);
                const std::string body = written.substr(std::min(written.find("<plist"), written.size()));
                EXPECT_EQ(body.find('\n'), body.size() - 1);
                EXPECT_LE(written.size(), qv::plist::Dictionary::kMaxFileBytes);
            }
                [[fallthrough]];
            case After::Written: {
                EXPECT_TRUE(sameButFor(before, file, "S_new"));
                std::string value;
                EXPECT_TRUE(getFromPlist("S_new", value));
                EXPECT_EQ(value, "v");
                break;
            }
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Old per-user defaults go through the same reader: one beyond a limit
// gives no old values and is never rewritten.
TEST_F(SettingsStore, OldPerUserDefaultsBeyondALimitAreKept) {
    const fs::path defaults = qv::paths::userDefaultsFile();
    fs::create_directories(defaults.parent_path());
    const std::string bytes = plistfixture::xmlChain("Sold", 200000);
    qv::test::writeFile(defaults, bytes);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getFromReg("S", "old", "dflt", true, false), "dflt");
    EXPECT_FALSE(qv::userdefaults::setData("bookmark", {1, 2}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("user defaults: write failed \xE2\x80\x93 " + defaults.string() + " cannot be rewritten: "),
              std::string::npos)
        << log;
    EXPECT_TRUE(qv::test::readFile(defaults) == bytes);
}

// Deep nesting and shared values up to the limits read as ever, and a write
// over them makes a file the store reads again.
TEST_F(SettingsStore, DeepAndSharedFilesWithinTheLimitsAreReadAndKept) {
    plistfixture::BinaryList shared;
    const std::size_t dict = shared.reserve();
    const std::size_t kept = shared.string("kept");
    std::vector<std::pair<std::size_t, std::size_t>> entries{{shared.string("S_keep"), kept}};
    for (int i = 0; i < 1000; ++i) entries.emplace_back(shared.string("S_k" + std::to_string(i)), kept);
    shared.setDict(dict, entries);

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"a binary chain as deep as allowed", plistfixture::binaryChain("S_deep", kMaxDepth, 3, kKeep)},
        {"XML as deep as allowed", plistfixture::xmlChain("S_deep", kMaxDepth)},
        {"a thousand keys sharing one value", shared.bytes(dict)},
        {"eight arrays each listing the next twice", plistfixture::referenceExplosion("S_tree", 8, kKeep)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.bytes);
        EXPECT_EQ(getFromReg("S", "keep", "dflt", true, false), "kept");
        ASSERT_TRUE(setToReg("S", "new", "v"));
        for (const auto& [key, expected] : {std::pair{"S_keep", "kept"}, std::pair{"S_new", "v"}}) {
            std::string value;
            EXPECT_TRUE(getFromPlist(key, value)) << key;
            EXPECT_EQ(value, expected);
        }
        fs::remove(file);
    }
}

// A write whose result a read would refuse fails, and the file stays as it
// was, readable.
TEST_F(SettingsStore, AWriteTheStoreCouldNotReadBackFails) {
    constexpr std::size_t kCap = qv::plist::Dictionary::kMaxFileBytes;
    struct Case {
        const char* what;
        std::function<std::string()> before;  // the file's bytes
        std::string value;                    // written to S_new
        bool full;                            // no other key can be added either
    };
    const Case cases[] = {
        {"a value larger than a read accepts", [] { return plistfixture::xmlDict(kKeep); }, std::string(kCap + 1, 'v'),
         false},
        {"a file at the cap plus one write",
         [] {
             std::string bytes = plistfixture::xmlDict({{"S_keep", "kept"}, {"S_pad", ""}});
             const std::size_t at = bytes.find("<string></string>") + 8;
             return bytes.insert(at, kCap - bytes.size(), 'p');
         },
         std::string(100, 'n'), true},
        {"markup that escaping takes past the cap", [] { return plistfixture::xmlDict(kKeep); },
         std::string(kCap / 4, '&'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = c.before();
        ASSERT_LE(before.size(), kCap);
        writeFile(before);
        ASSERT_EQ(getFromReg("S", "keep", "dflt", true, false), "kept");

        testing::internal::CaptureStderr();
        EXPECT_FALSE(setToReg("S", "new", c.value));
        if (c.full) {
            EXPECT_EQ(getFromReg("S", "missing", "dflt", true, false), "dflt");
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("updatePlist: serialisation failed \xE2\x80\x93 the property list would"), std::string::npos)
            << log.substr(0, 400);
        EXPECT_TRUE(qv::test::readFile(file) == before);
        EXPECT_EQ(getFromReg("S", "keep", "dflt", true, false), "kept");
    }
}

// Text files with a byte-order mark, UTF-8 or UTF-16, read their values, and
// a write keeps them (in UTF-8).
TEST_F(SettingsStore, ByteOrderMarksAndUtf16AreRead) {
    const std::string value = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x93 \xF0\x9F\x98\x80";
    const plistfixture::Entries entries = {{"S_a", value}};
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + plistfixture::xmlDict(entries)},
        {"UTF-16, little-endian", plistfixture::utf16(plistfixture::xmlDict(entries, "UTF-16"), false)},
        {"UTF-16, big-endian", plistfixture::utf16(plistfixture::xmlDict(entries, "UTF-16"), true)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(c.bytes);
        EXPECT_EQ(getFromReg("S", "a", "dflt", true, false), value);
        EXPECT_EQ(getFromReg("S", "new", "dflt", true, false), "dflt");
        EXPECT_EQ(fileContents(), (std::map<std::string, std::string>{{"S_a", value}, {"S_new", "dflt"}}));
        fs::remove(file);
    }
}

// Stored texts are held to the rule writes follow, and integers to the
// signed 64-bit range property lists have; what fails reads as the default.
TEST_F(SettingsStore, BadTextsAndOutOfRangeNumbersReadAsTheDefault) {
    struct Case {
        const char* element;
        const char* expected;
    };
    const Case cases[] = {
        {"<string>\xC3\x28</string>", "dflt"},
        {"<string>\xC0\xAF</string>", "dflt"},
        {"<string>ok \xE2\x80\x93</string>", "ok \xE2\x80\x93"},
        {"<integer>99999999999999999999</integer>", "dflt"},
        {"<integer>9223372036854775808</integer>", "dflt"},
        {"<integer>9223372036854775807</integer>", "9223372036854775807"},
        {"<integer>-1</integer>", "-1"},
        {"<integer>-9223372036854775808</integer>", "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        writeFile(std::string(plistfixture::kXmlHead) + "<plist version=\"1.0\"><dict><key>S_v</key>" + c.element +
                  "</dict></plist>\n");
        EXPECT_EQ(getFromReg("S", "v", "dflt", true, false), c.expected);
    }
    writeFile(std::string(plistfixture::kXmlHead) +
              "<plist version=\"1.0\"><dict><key>S_big</key><integer>99999999999999999999</integer></dict></plist>\n");
    EXPECT_EQ(TRegistryParameterInt("S", "big", 5).value, 5);

    // An old per-user text that is no UTF-8 is dropped, not moved.
    fs::create_directories(qv::paths::userDefaultsFile().parent_path());
    qv::test::writeFile(qv::paths::userDefaultsFile(),
                        std::string(plistfixture::kXmlHead) +
                            "<plist version=\"1.0\"><dict><key>Sold</key><string>\xFF</string></dict></plist>\n");
    EXPECT_EQ(getFromReg("S", "old", "dflt", true, false), "dflt");
    EXPECT_FALSE(oldDefaultPresent("Sold"));
}

// Without HOME the home folder is the one the password database gives; with
// none there either, nothing is read or written in its place, least of all
// in the working folder.
TEST(SettingsStoreHome, HomeComesFromThePasswordDatabase) {
    const struct passwd* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    const qv::test::TempRoot root;
    struct NoTestRoot {
        NoTestRoot() { qv::paths::setTestRoot({}); }
        ~NoTestRoot() { qv::paths::setTestRoot(kept); }
        fs::path kept = qv::paths::testRoot();
    };
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        SCOPED_TRACE(home ? home : "(unset)");
        const qv::test::ScopedEnv env("HOME", home);
        const NoTestRoot outside;
        EXPECT_EQ(qv::paths::homeFolder(), entry->pw_dir);
        EXPECT_EQ(qv::paths::userDefaultsFile(), fs::path(entry->pw_dir) / "Library/Preferences/com.quorvane.velmora.plist");
    }
}

TEST(SettingsStoreHome, WithoutAnyHomeNothingComesFromTheWorkingFolder) {
    const uid_t stranger = 4242;
    if (::geteuid() != 0 || ::getpwuid(stranger)) GTEST_SKIP() << "needs root and a user id without an account";
    const qv::test::TempRoot root;
    // A shared folder another user planted old per-user defaults in.
    const fs::path shared = root.path() / "shared";
    const fs::path planted = shared / "Library/Preferences/com.quorvane.velmora.plist";
    fs::create_directories(planted.parent_path());
    writeWithPlistlib(planted, "{" + quoted(kSection + "session") + ": 'ATTACKER-SESSION'}");
    const std::string plantedBytes = qv::test::readFile(planted);
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);

    const bool ok = asOtherUser(stranger, root.path() / "child.log", [&] {
        qv::paths::setTestRoot({});
        return ::unsetenv("HOME") == 0 && ::chdir(shared.c_str()) == 0 && qv::paths::homeFolder().empty() &&
               qv::paths::userDefaultsFile().empty() && deleteOldSettings(kSection, "session").empty() &&
               !qv::userdefaults::setData("bookmark", {1, 2});
    });
    EXPECT_TRUE(ok) << qv::test::readFile(root.path() / "child.log");
    EXPECT_EQ(qv::test::readFile(planted), plantedBytes);
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(shared)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Library", "Preferences", "com.quorvane.velmora.plist"}));
}

TEST(SettingsStoreOsInfo, NamesThisSystemAndVersion) {
    const std::string info = GetOSInfo();
    std::ifstream release("/etc/os-release");
    std::string line, name;
    while (std::getline(release, line))
        if (line.rfind("NAME=", 0) == 0) name = line.substr(5);
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(info.rfind(name + " ", 0), 0u) << info;
    EXPECT_GT(info.size(), name.size() + 2);
}

TEST(SettingsStoreClipboard, EmptyWithoutAGraphicalSession) {
    const qv::test::ScopedEnv display("DISPLAY", nullptr), wayland("WAYLAND_DISPLAY", nullptr);
    EXPECT_EQ(getClipboardText(), "");
}

}  // namespace
