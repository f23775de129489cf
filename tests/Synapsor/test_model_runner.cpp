// The CoreML runner over the stand-in: loading from bytes, the description it
// prints, the input array contract and clean failures.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "coreml_model.h"
#include "paths.h"
#include "target_program.h"
#include "test_model_support.h"

using qv::test::captureStdout;
using model_test::fixture;

namespace {

class RunnerTest : public model_test::WithTempRoot {
protected:
    // Unlike the back-end fixture, this passes the full size_t length and leaves stdout capture to
    // each test.
    bool load(CoreMLModel& model, const std::string& bytes) {
        return model.loadModelFromBytes(bytes.data(), bytes.size());
    }

    static std::string loaderProgram() {
        // The loader program is built next to the test binary; its folder is found through
        // /proc/self/exe, so this helper depends on Linux.
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qv_model_loader").string();
    }

    // Runs a program of this build as another user and gives back what it
    // printed; one that has not ended within 60 seconds is killed.
    std::string runAs(uid_t user, const std::vector<std::string>& args) {
        const std::filesystem::path outFile = root.path() / "run.out";
        // The child redirects stdout and stderr into run.out and then execs the program, so
        // anything the program prints is in the file.
        const pid_t child = ::fork();
        if (child == 0) {
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<std::string> command = qv::test::targetProgramCommand(args.front());
            command.insert(command.end(), args.begin() + 1, args.end());
            std::vector<char*> argv;
            // argv holds pointers into the strings of command, which stay alive until execv
            // replaces the process.
            for (auto& word : command) argv.push_back(word.data());
            argv.push_back(nullptr);
            // Supplementary groups are dropped and the group set before the user: after setuid
            // gives up privileges, setgid and setgroups would no longer be allowed.
            if (out >= 0 && ::dup2(out, STDOUT_FILENO) >= 0 && ::dup2(out, STDERR_FILENO) >= 0 &&
                ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0)
                ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // WNOHANG polling every 20 ms lets the parent enforce the 60-second limit that a plain
        // blocking waitpid could not.
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                // The child is reaped after the kill so no zombie stays behind; the marker lets a
                // caller tell a hung run from one that ended.
                return qv::test::readFile(outFile) + "(stuck, killed)";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return qv::test::readFile(outFile);
    }
};

// A load writes the bytes to model.mlmodel in the system temporary folder with mode 0600 and
// prints the model's inputs and outputs.
TEST_F(RunnerTest, LoadWritesTheTemporaryFileAndPrintsTheDescription) {
    const std::string bytes = fixture("red_8x8.onnx");
    CoreMLModel model;
    bool ok = false;
    const std::string out = captureStdout([&] { ok = load(model, bytes); });
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out,
              "Модель успешно загружена\n"
              "Входные параметры модели:\n"
              " - Input name:image\n"
              "   Shape:1\n   Shape:8\n   Shape:8\n   Shape:3\n"
              "   Data Type:65568\n"
              "1 8 8 3\n"
              "Выходные параметры модели:\n"
              " - Output name:out\n"
              "   Data Type:65568\n");
    // The written file must match the given bytes exactly.
    EXPECT_EQ(model_test::readFile(qv::paths::systemTemp() + "model.mlmodel"), bytes);
    struct stat st {};
    ASSERT_EQ(::stat((qv::paths::systemTemp() + "model.mlmodel").c_str(), &st), 0);
    // The 07777 mask also keeps the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);

    int* dims = nullptr;
    int count = 0;
    // getShape hands back a pointer to the dimensions and their count through its reference
    // parameters.
    model.getShape(dims, count);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::vector<int>(dims, dims + 4), (std::vector<int>{1, 8, 8, 3}));
}

TEST_F(RunnerTest, RunsReuseTheOutputArrayAndAPartialRunKeepsTheRest) {
    CoreMLModel model;
    captureStdout([&] { ASSERT_TRUE(load(model, fixture("red_8x8.onnx"))); });
    const std::vector<float> image = model_test::rampImage(8, 8);
    float* output = nullptr;
    unsigned long outputSize = 0;
    // The first run allocates the output array and sets its size; the caller owns it and frees it
    // with delete[].
    ASSERT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    ASSERT_EQ(outputSize, 64u);
    // Each output value is the red value of its pixel, image[i * 3].
    for (int i = 0; i < 64; ++i) EXPECT_FLOAT_EQ(output[i], image[i * 3]) << i;

    // Only the first pixel is given: the other 63 keep the previous input.
    const float first[3] = {-5.0f, 0.0f, 0.0f};
    float* const before = output;
    // An input of 3 floats fills only the first pixel; the size is unchanged, so the same array is
    // reused.
    ASSERT_TRUE(model.runModel(first, 3, output, outputSize));
    EXPECT_EQ(output, before);
    EXPECT_FLOAT_EQ(output[0], -5.0f);
    for (int i = 1; i < 64; ++i) EXPECT_FLOAT_EQ(output[i], image[i * 3]) << i;
    delete[] output;
}

// Loading pooled_8x8 changes the output count from 64 to 16, so the second run gives a new array
// of the new size.
TEST_F(RunnerTest, ANewOutputCountReplacesTheArray) {
    CoreMLModel model;
    const std::vector<float> image = model_test::rampImage(8, 8);
    float* output = nullptr;
    unsigned long outputSize = 0;
    captureStdout([&] {
        ASSERT_TRUE(load(model, fixture("red_8x8.onnx")));
        ASSERT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
        ASSERT_TRUE(load(model, fixture("pooled_8x8.onnx")));
        ASSERT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    });
    ASSERT_EQ(outputSize, 16u);
    // 2x2 means of the ramp: top-left cell (0 + 1 + 10 + 11) / 4.
    EXPECT_FLOAT_EQ(output[0], 5.5f);
    // The bottom-right cell covers columns and rows 6 and 7 of the ramp.
    EXPECT_FLOAT_EQ(output[15], 71.5f);  // (66 + 67 + 76 + 77) / 4
    delete[] output;
}

TEST_F(RunnerTest, ARunNeverWritesPastTheInputArray) {
    CoreMLModel model;
    captureStdout([&] { ASSERT_TRUE(load(model, fixture("red_8x8.onnx"))); });
    // 193 floats, one more than the 192 the 8 x 8 x 3 input holds.
    const std::vector<float> tooMany(8 * 8 * 3 + 1, 1.0f);
    float* output = nullptr;
    unsigned long outputSize = 0;
    bool ok = true;
    const std::string out = captureStdout([&] { ok = model.runModel(tooMany.data(), tooMany.size(), output, outputSize); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Ошибка создания входных данных: ", 0), 0u) << out;
    // The run is refused before any output is made, so the output pointer and size keep their
    // starting values.
    EXPECT_EQ(output, nullptr);
    EXPECT_EQ(outputSize, 0u);
}

TEST_F(RunnerTest, AnEmptyHolderRunsNothingAndGivesNoShape) {
    CoreMLModel model;
    const float input[3] = {};
    float* output = nullptr;
    // Starting at 9 shows that a model with nothing loaded leaves the size untouched instead of
    // zeroing it.
    unsigned long outputSize = 9;
    bool ok = true;
    EXPECT_EQ(captureStdout([&] { ok = model.runModel(input, 3, output, outputSize); }), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(outputSize, 9u);

    int sentinel = 42;
    int* dims = &sentinel;
    int count = -3;
    // With nothing loaded, getShape writes neither the pointer nor the count.
    model.getShape(dims, count);
    EXPECT_EQ(dims, &sentinel);
    EXPECT_EQ(count, -3);
}

// Bytes that cannot give a usable model: the load fails with the CoreML
// message, nothing is held, nothing crashes.
TEST_F(RunnerTest, LoadFailures) {
    const std::string good = fixture("red_8x8.onnx");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"text", "this is not a network at all"},
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"cut at the end", good.substr(0, good.size() - 1)},
        {"random bytes", std::string(4096, '\xA7')},
        {"integer input", fixture("int_input.onnx")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case, so every failure is checked on a holder that never held a
        // model.
        CoreMLModel model;
        bool ok = true;
        const std::string out = captureStdout([&] { ok = load(model, c.bytes); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(out.rfind("Ошибка загрузки модели из байтов: ", 0), 0u) << out;
        float* output = nullptr;
        unsigned long outputSize = 0;
        const float input[3] = {};
        // After a failed load the holder has no model, so a run fails as well.
        EXPECT_FALSE(model.runModel(input, 3, output, outputSize));
    }
}

// The wrapper's own messages when it holds no model, and a load of an
// already compiled model from a path that is not one.
TEST_F(RunnerTest, WrapperWithoutAModel) {
    CoreMLWrapper wrapper;
    bool ok = true;
    // The wrapper checks for a model first and prints its own message without touching anything
    // else.
    EXPECT_EQ(captureStdout([&] { ok = wrapper.printModelInfo(); }), "Ошибка: модель не загружена!\n");
    EXPECT_FALSE(ok);
    float* output = nullptr;
    unsigned long outputSize = 0;
    const float input[3] = {};
    EXPECT_EQ(captureStdout([&] { ok = wrapper.runModel(input, 3, &output, &outputSize); }), "Модель не загружена!\n");
    EXPECT_FALSE(ok);

    CoreMLModel model;
    const std::string missing = (root.path() / "nowhere.mlmodelc").string();
    // loadModel takes a compiled-model path and fails on one that does not exist, with its own
    // message prefix.
    const std::string out = captureStdout([&] { ok = model.loadModel(missing.c_str()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.rfind("Ошибка загрузки модели: ", 0), 0u) << out;
}

TEST_F(RunnerTest, AFailedReloadKeepsThePreviousModel) {
    CoreMLModel model;
    captureStdout([&] {
        ASSERT_TRUE(load(model, fixture("red_8x8.onnx")));
        // The failed reload must not replace or drop the model from the successful load before it.
        ASSERT_FALSE(load(model, "garbage"));
    });
    const std::vector<float> image = model_test::rampImage(8, 8);
    float* output = nullptr;
    unsigned long outputSize = 0;
    // The run still gives 64 values, the red_8x8 output count, so the earlier model is the one in
    // use.
    EXPECT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    EXPECT_EQ(outputSize, 64u);
    delete[] output;
}

TEST_F(RunnerTest, AModelWithoutAFourDimensionalInputLoadsButNeverRuns) {
    CoreMLModel model;
    std::string out = captureStdout([&] { ASSERT_TRUE(load(model, fixture("flat_input.onnx"))); });
    // The description is printed for any model that loads, including this one whose input has a
    // single dimension of 64.
    EXPECT_NE(out.find("   Shape:64\n"), std::string::npos) << out;
    const std::vector<float> input(64 * 3, 1.0f);
    float* output = nullptr;
    unsigned long outputSize = 0;
    bool ok = true;
    out = captureStdout([&] { ok = model.runModel(input.data(), input.size(), output, outputSize); });
    EXPECT_FALSE(ok);
    // The failure comes when the input array is made for the run, not at load time.
    EXPECT_EQ(out.rfind("Ошибка создания входных данных: ", 0), 0u) << out;
    EXPECT_EQ(output, nullptr);
}

// The model is loaded from memory: a model file that cannot be written is
// noted, with the reason, and the load goes on.
TEST_F(RunnerTest, AModelFileThatCannotBeWrittenIsOnlyNoted) {
    // A directory at the model file's path makes the write fail with "Is a directory".
    std::filesystem::create_directories(qv::paths::systemTemp() + "model.mlmodel");
    CoreMLModel model;
    bool ok = false;
    const std::string out = captureStdout([&] { ok = load(model, fixture("red_8x8.onnx")); });
    EXPECT_TRUE(ok);
    // The note with its reason comes before the usual success line, and the later run shows the
    // load really went on.
    EXPECT_EQ(out.rfind("The model file could not be written (Is a directory); the model is loaded from memory.\n"
                        "Модель успешно загружена\n",
                        0),
              0u)
        << out;
    float* output = nullptr;
    unsigned long outputSize = 0;
    const std::vector<float> image = model_test::rampImage(8, 8);
    EXPECT_TRUE(model.runModel(image.data(), image.size(), output, outputSize));
    delete[] output;
}

// The runner in a process of another user, beside a third user who planted
// things in the shared temporary folder (sticky and open to all, as /tmp is):
// the network that runs is always the one given, and nothing planted makes
// the load wait.
TEST_F(RunnerTest, NothingAnotherUserPlantsIsLoaded) {
    namespace fs = std::filesystem;
    // The loader runs as user, while planter owns everything planted; the chown and setuid calls
    // need a process allowed to change owners and users.
    const uid_t user = 4242, planter = 4343;
    const fs::path shared = root.path() / "tmp";
    const fs::path oldName = shared / "model.mlmodel";
    const fs::path ownName = shared / std::to_string(user);
    const fs::path network = root.path() / "red_8x8.onnx";
    qv::test::writeFile(network, fixture("red_8x8.onnx"));
    const std::string foreign = fixture("pooled_8x8.onnx");
    // The root folder and the network must be readable and searchable by the other user, while the
    // shared folder is sticky and writable by all.
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(network.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);

    // Each planted file belongs to the planter, so the loader's user may neither remove nor
    // replace it.
    const auto planted = [&](const fs::path& p, const std::string& bytes) {
        qv::test::writeFile(p, bytes);
        ASSERT_EQ(::chown(p.c_str(), planter, planter), 0);
    };
    // A folder of the planter with their network in it.
    const auto theirFolder = [&](const fs::path& folder) {
        fs::create_directory(folder);
        planted(folder / "model.mlmodel", foreign);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), planter, planter), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"junk at the old fixed name", [&] { planted(oldName, "junk"); }},
        {"another network at the old fixed name", [&] { planted(oldName, foreign); }},
        {"a FIFO at the old fixed name",
         [&] {
             // A FIFO opened for writing blocks until a reader appears, so a load that opened it
             // would run into the 60-second limit in runAs.
             ASSERT_EQ(::mkfifo(oldName.c_str(), 0666), 0);
             ASSERT_EQ(::chown(oldName.c_str(), planter, planter), 0);
         }},
        {"another user's folder at the private folder's name", [&] { theirFolder(ownName); }},
        {"a link at the private folder's name",
         [&] {
             theirFolder(shared / "theirs");
             fs::create_directory_symlink(shared / "theirs", ownName);
         }},
        {"the user's folder open to all",
         [&] {
             // The folder has the right owner but mode 0777, so anyone could have put the FIFO
             // inside it.
             fs::create_directory(ownName);
             ASSERT_EQ(::chown(ownName.c_str(), user, user), 0);
             ASSERT_EQ(::chmod(ownName.c_str(), 0777), 0);
             ASSERT_EQ(::mkfifo((ownName / "model.mlmodel").c_str(), 0666), 0);
             ASSERT_EQ(::chown((ownName / "model.mlmodel").c_str(), planter, planter), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The shared folder is emptied before each case so nothing planted by one case is seen by
        // the next.
        for (const auto& entry : fs::directory_iterator(shared)) fs::remove_all(entry.path());
        c.plant();
        std::vector<std::pair<fs::path, struct stat>> before;
        // lstat is used, and the directory iterator does not follow symlinked folders by default,
        // so the snapshot records the links and entries themselves, not what they point to.
        for (const auto& entry : fs::recursive_directory_iterator(shared)) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            before.emplace_back(entry.path(), st);
        }

        const std::string out = runAs(user, {loaderProgram(), network.string()});
        // The loader must report red, the network it was given, rather than anything planted.
        EXPECT_NE(out.find("red\n"), std::string::npos) << out;
        // What was planted is as it was.
        for (const auto& [path, st] : before) {
            struct stat now {};
            ASSERT_EQ(::lstat(path.c_str(), &now), 0) << path;
            // Same inode, size and owner means no planted entry was replaced, written to or taken
            // over.
            EXPECT_EQ(now.st_ino, st.st_ino) << path;
            EXPECT_EQ(now.st_size, st.st_size) << path;
            EXPECT_EQ(now.st_uid, st.st_uid) << path;
        }
    }
}

}  // namespace
