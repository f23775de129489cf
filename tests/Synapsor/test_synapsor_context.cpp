// The inference context: settings, error texts, delegation to the back end,
// the diagnostic log writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <future>

#include "SynapsorClass.h"
#include "paths.h"
#include "synapsor_test_backend.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_registry_mac.h"

namespace {

using synapsor_test::FunctionBackEnd;

// Each test gets its own TempRoot, declared first so it is built before the context and destroyed
// after it. backEnd must be declared before context so it is already nullptr when makeContext
// receives it; the tests then reach the context's back end through it.
class Context : public ::testing::Test {
protected:
    qv::test::TempRoot root;
    FunctionBackEnd* backEnd = nullptr;
    std::unique_ptr<Synapsor> context = synapsor_test::makeContext("velmora", backEnd);
};

// Each of model systems 0, 3 and 5 gets the same treatment when no back end exists: both load
// calls fail, modelLoaded stays false, and initializeSynapsor prints a notice yet still fills the
// build string.
TEST_F(Context, WithoutBackEndReportsItOnceAndRefusesToLoad) {
    for (ModelSystem system : {static_cast<ModelSystem>(0), static_cast<ModelSystem>(3), static_cast<ModelSystem>(5)}) {
        Synapsor bare(0, "x", system);
        EXPECT_FALSE(bare.loadModelEx("abc", 3, "", "", 1, 1));
        EXPECT_FALSE(bare.loadModel("abc", 3, "", ""));
        EXPECT_FALSE(bare.modelLoaded());
        // The first read hands back the text the constructor left pending, and reading consumes
        // it, so the second read is empty.
        EXPECT_EQ(bare.getErrorText(0), "SynapsorClass: modelLogic is null!");
        EXPECT_EQ(bare.getErrorText(0), "");

        // Zeroed so the STREQ check only sees what initializeSynapsor writes into it.
        char build[1000] = {};
        testing::internal::CaptureStdout();
        bare.initializeSynapsor("Quorvane", build);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Synapsor::initializeSynapsor - modelLogicNotInitialized!\n");
        EXPECT_STREQ(build, "AI000Mac000000");
    }
}

// Negative selectors -11 and -12 return fixed texts, the build string and a second fixed string,
// without touching the pending text. Any other selector returns the back end's own text and the
// pending text joined by a newline, then clears only the pending part.
TEST_F(Context, ErrorTextJoinsBackEndAndPendingTextAndConsumesOnlyThePending) {
    backEnd->backEndText = "backend says";
    Synapsor bare(0, "x", std::unique_ptr<ModelLogic>());  // leaves a pending text of its own
    EXPECT_EQ(bare.getErrorText(-11), "AI000Mac000000");
    EXPECT_EQ(bare.getErrorText(-12), "Apr 18 2025");
    // A bare context has no back end to add text, so only its own pending text comes back.
    EXPECT_EQ(bare.getErrorText(1024), "SynapsorClass: modelLogic is null!");

    // A failing run leaves a pending text.
    const std::vector<float> in(4 * 4 * 3, 0.0f);
    // The back end throws while running, so the tiled call fails and leaves "Exception in runModel
    // bad" pending.
    backEnd->throwText = "bad";
    EXPECT_EQ(context->predictByTilesFloat(in.data(), 4, 4, 3, 4, 2, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(context->getErrorText(-12), "Apr 18 2025");  // the selectors leave it pending
    EXPECT_EQ(context->getErrorText(-11), "AI000Mac000000");
    // Back-end text comes first, then a newline, then the pending text.
    EXPECT_EQ(context->getErrorText(7), "backend says\nException in runModel bad");
    // The pending part was consumed by the read above; the back end's text belongs to the back end
    // and is returned again.
    EXPECT_EQ(context->getErrorText(7), "backend says");
}

// initializeSynapsor writes the three settings under "Synapsor" with the value "0". The name
// argument has no effect on the build string it copies out.
TEST_F(Context, InitializeCreatesTheSettingsWithTheirDefaults) {
    char build[1000] = {};
    context->initializeSynapsor("ignored", build);
    EXPECT_STREQ(build, "AI000Mac000000");
    for (const char* key : {"tilessplit", "failurecount", "logging"})
        EXPECT_EQ(getFromReg("Synapsor", key, "missing", false, false), "0") << key;
    EXPECT_FALSE(context->loggingEnabled());
    EXPECT_EQ(context->tiledRunCount(), 0);
}

// Each text is stored in both counters and read back through initializeSynapsor. Leading spaces
// and a sign are accepted, and digits stop at the first other character, so "7x" gives 7. A value
// beyond int range, or one with no leading digit, falls back to the default. For example,
// "99999999999" is rejected, while "2147483647", exactly INT_MAX, is kept.
TEST_F(Context, SettingsAreParsedAsLeadingDecimalIntegers) {
    constexpr int kDefault = INT_MIN;  // the text does not parse: the default
    struct Case {
        const char* text;
        int want;
    };
    for (const Case& k : {Case{"7", 7}, Case{"7x", 7}, Case{"  -3", -3}, Case{"+12abc", 12}, Case{"abc", kDefault},
                          Case{"", kDefault}, Case{"99999999999", kDefault}, Case{"-99999999999", kDefault},
                          Case{"2147483647", 2147483647}, Case{"x7", kDefault}}) {
        ASSERT_TRUE(setToReg("Synapsor", "tilessplit", k.text));
        ASSERT_TRUE(setToReg("Synapsor", "failurecount", k.text));
        context->initializeSynapsor("", nullptr);
        EXPECT_EQ(context->tiledRunCount(), k.want == kDefault ? 0 : k.want) << '"' << k.text << '"';
        EXPECT_EQ(context->failures(), k.want == kDefault ? 0 : k.want) << '"' << k.text << '"';
        // The registry reader parses the same way: its fallback of 5 appears wherever the context
        // fell back to 0.
        EXPECT_EQ(getFromRegInt("Synapsor", "tilessplit", 5, false), k.want == kDefault ? 5 : k.want);
    }
    // Logging turns on for any value that parses to a nonzero number, negative ones included. It
    // stays off for "0", "00" and for text that does not parse.
    for (const char* on : {"1", "2", "-1"}) {
        ASSERT_TRUE(setToReg("Synapsor", "logging", on));
        context->initializeSynapsor("", nullptr);
        EXPECT_TRUE(context->loggingEnabled()) << on;
    }
    for (const char* off : {"0", "abc", "00"}) {
        ASSERT_TRUE(setToReg("Synapsor", "logging", off));
        context->initializeSynapsor("", nullptr);
        EXPECT_FALSE(context->loggingEnabled()) << off;
    }
}

// The stored count 41 is read at initialisation; one successful tiled run stores 42, so the count
// carries across sessions.
TEST_F(Context, TheRunCountContinuesFromTheSetting) {
    ASSERT_TRUE(setToReg("Synapsor", "tilessplit", "41"));
    context->initializeSynapsor("", nullptr);
    const std::vector<float> in(8 * 8 * 3, 0.25f);
    ASSERT_NE(context->predictByTilesFloat(in.data(), 8, 8, 3, 8, 4, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(getFromReg("Synapsor", "tilessplit", "", false, false), "42");
    context->deallocateImage();
}

TEST_F(Context, LoadsAndQueriesGoToTheBackEnd) {
    // With layout arguments 0 and 1, the back end is asked for NCHW input and NHWC output.
    EXPECT_TRUE(context->loadModelEx("bytes", 5, nullptr, "b", 0, 1));
    EXPECT_EQ(backEnd->inputLayout, DimLayoutNCHW);
    EXPECT_EQ(backEnd->outputLayout, DimLayoutNHWC);
    backEnd->loadResult = false;
    EXPECT_FALSE(context->loadModel("bytes", 5, "a", "b"));

    backEnd->loaded = false;
    EXPECT_FALSE(context->modelLoaded());
    backEnd->loaded = true;
    EXPECT_TRUE(context->modelLoaded());

    // deallocateModel and deallocate each reach the back end's deallocate once, so the count is 2.
    context->deallocateModel();
    context->deallocate();
    EXPECT_EQ(backEnd->deallocateCalls, 2);
    EXPECT_EQ(context->GetModelName(), "velmora");
    EXPECT_EQ(context->getDeviceName(nullptr), "Synapsor ONNX");
    EXPECT_EQ(context->getDeviceNameByIndex(0), nullptr);

    char info[1000];
    context->getNNEngineInformation("x", info, nullptr);
    EXPECT_STREQ(info, "Synapsor ONNX");
    context->getNNEngineInformation("x", nullptr, nullptr);  // no buffer: nothing written

    // The CoreML back end's values: timestamp -1 and every RAM bit set.
    backEnd->timestamp = -1;
    backEnd->ram = ~std::uint64_t{0};
    EXPECT_EQ(context->getModelInformation("", 0), "Model version: -1   GPURAM: 17592186044415 Mb");
    backEnd->timestamp = 3;
    backEnd->ram = 5ull << 20;
    EXPECT_EQ(context->getModelInformation("", 0), "Model version: 3   GPURAM: 5 Mb");
}

TEST_F(Context, WholeImagePredictionsHandBackTheBackEndsResult) {
    const std::vector<float> in(4 * 2 * 3, 1.0f);
    const float* out = context->predictFloat(in.data(), 4, 2, 3, false, true);
    ASSERT_NE(out, nullptr);
    // The returned pointer is the back end's own output buffer, not a copy of it.
    EXPECT_EQ(out, backEnd->output.data);
    EXPECT_EQ(out[0], 6.0f);  // 1 + 2 + 3

    image_float img = context->predictImageFloat(image_float(const_cast<float*>(in.data()), 4, 2, 3), false, true);
    EXPECT_EQ(img.width, 4);
    EXPECT_EQ(img.numChannels, 1);

    // An output with no channels gives a null pointer, or an image with null data.
    backEnd->emptyOutput = true;
    EXPECT_EQ(context->predictFloat(in.data(), 4, 2, 3, false, true), nullptr);
    EXPECT_EQ(context->predictImageFloat(image_float(const_cast<float*>(in.data()), 4, 2, 3), false, true).data,
              nullptr);
    backEnd->emptyOutput = false;
    // An unloaded model is detected before any run, so the run counter stays where it was.
    backEnd->loaded = false;
    const int runs = backEnd->runs;
    EXPECT_EQ(context->predictFloat(in.data(), 4, 2, 3, false, true), nullptr);
    EXPECT_EQ(backEnd->runs, runs);  // not even tried

    // The test back end's two- and three-input runs report no channels.
    EXPECT_EQ(context->predict2InputsFloat(in.data(), in.data(), 4, 2, 3), nullptr);
    EXPECT_EQ(context->getErrorText(0), "");  // whole-image failures add no text
}

// GetTempFolder ends in '/', so a file name is simply appended to it. Each line is echoed to
// standard output and appended to the file; logLines strips each entry back to its text.
TEST_F(Context, LogWriterAppendsDatedEntriesToTheTemporaryFolder) {
    EXPECT_EQ(GetTempFolder(), qv::paths::privateTmp());
    EXPECT_EQ(GetTempFolder().back(), '/');
    testing::internal::CaptureStdout();
    addLineToTempLog("synapsor.log", "first line");
    addLineToTempLog("synapsor.log", "second");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first line\nsecond\n");

    const std::string log = qv::test::readFile(GetTempFolder() + "synapsor.log");
    std::vector<std::string> lines;
    EXPECT_TRUE(synapsor_test::logLines(log, lines)) << log;
    EXPECT_EQ(lines, (std::vector<std::string>{"first line", "second"}));
}

// With the folder gone, the line is still echoed and the call returns normally, without writing
// anything.
TEST_F(Context, LogWriterIgnoresAFolderItCannotWrite) {
    std::filesystem::remove_all(GetTempFolder());
    testing::internal::CaptureStdout();
    addLineToTempLog("synapsor.log", "lost");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lost\n");
}

// The log's folder is open to every user: a link or FIFO planted at its
// name, or another user's file there, gets no line, and nothing waits.
TEST_F(Context, LogWriterWritesOnlyToAFileOfItsOwn) {
    namespace fs = std::filesystem;
    const fs::path log = GetTempFolder() + "synapsor.log";
    // The victim lives in the test's temporary root, outside the log folder, so a followed link
    // would show up as a change to its text.
    const fs::path victim = root.path() / "victim.txt";
    struct Case {
        const char* what;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a link to the user's own file", [&] { fs::create_symlink(victim, log); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
        {"another user's file",
         [&] {
             qv::test::writeFile(log, "theirs");
             ASSERT_EQ(::chmod(log.c_str(), 0666), 0);
             ASSERT_EQ(::chown(log.c_str(), 4242, 4242), 0);
         }},
    };
    // Each case starts from no log, a fresh victim text and a newly planted entry.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log);
        qv::test::writeFile(victim, "keep me");
        c.plant();
        // lstat describes the planted entry itself, not a link's target, giving a baseline to
        // compare against after the write.
        struct stat before {};
        ASSERT_EQ(::lstat(log.c_str(), &before), 0);

        testing::internal::CaptureStdout();
        // A writer stuck on the FIFO is let go by opening its other end.
        auto writing = std::async(std::launch::async, [] { addLineToTempLog("synapsor.log", "a line"); });
        const bool prompt = writing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (!prompt) {
            // Opening the FIFO read-write without blocking gives it a reader, so a blocked writer
            // can finish before the test goes on.
            const int other = ::open(log.c_str(), O_RDWR | O_NONBLOCK);
            writing.wait();
            if (other >= 0) ::close(other);
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "a line\n");
        // The write must have finished within five seconds on its own; needing the rescue above
        // counts as a failure.
        EXPECT_TRUE(prompt);

        EXPECT_EQ(qv::test::readFile(victim), "keep me");
        struct stat after {};
        ASSERT_EQ(::lstat(log.c_str(), &after), 0);
        // The same inode and size show the entry was neither replaced nor appended to.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
}

}  // namespace
