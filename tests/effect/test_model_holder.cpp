// The model holder and the inference loader: the bound entry table, the
// embedded model's start-up with its message boxes, the error-text bounds and
// the release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AIObject.h"
#include "ModelLogicONNX.h"
#include "PluginVideoEngine.h"
#include "boxer.h"
#include "capture_stdout.h"
#include "embedded_model.h"
#include "main_queue.h"
#include "offline_services.h"
#include "paths.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_registry_mac.h"

namespace {

using qv::test::captureStdout;

// The settings section the loader's keys live in; the expected box titles and message prefixes
// below are built from it, so a change here changes what every failure box must read.
const std::string kSection = "Quorvane Velmora Premiere";

// An engine whose update check only counts, and whose Print keeps the text.
class TestEngine : public PluginVideoEngine {
public:
    // Runs on the thread the engine starts for its update check, so the count is kept under the
    // mutex and each call wakes any waiter; the fixed answer means no real version lookup happens.
    std::string CheckVersion(bool) override {
        std::lock_guard<std::mutex> lock(m);
        ++checks;
        cv.notify_all();
        return "0";
    }
    // Keeps every printed text in call order, so a test can read the last message after a failed
    // load; unlike the check count it has no lock.
    void Print(std::string text) override { printed.push_back(std::move(text)); }

    // Waits at most ten seconds for at least n checks and returns false on timeout, so a check
    // that never starts fails the expectation instead of hanging the run.
    bool waitForChecks(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return checks >= n; });
    }
    // Read under the same lock the checking thread writes under.
    int checkCount() {
        std::lock_guard<std::mutex> lock(m);
        return checks;
    }

    std::vector<std::string> printed;

private:
    std::mutex m;
    std::condition_variable cv;
    int checks = 0;
};

// One shown message box reduced to what the user reads; the defaulted equality lets a whole list
// of expected boxes be compared in one expectation.
struct Box {
    std::string message, title;
    bool operator==(const Box&) const = default;
};
// Lets gtest print a mismatched box as "[title] message" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Box& b) { return os << "[" << b.title << "] " << b.message; }

class ModelHolder : public testing::Test {
protected:
    // Draining the queue and clearing the shown boxes first means boxes() in a test sees only the
    // boxes that test caused.
    void SetUp() override {
        // The engine's online client must not reach past this machine.
        qv::test::keepServicesOnLoopback();
        qv::mainqueue::drain();
        qv::boxer::clearShownBoxes();
    }

    // The boxes posted so far, as the user would see them.
    std::vector<Box> boxes() {
        // Boxes are posted through the main queue, so they only count as shown once it is drained;
        // the drained work's printing is captured to keep the run quiet.
        captureStdout([] { qv::mainqueue::drain(); });
        std::vector<Box> out;
        for (const auto& b : qv::boxer::shownBoxes()) out.push_back({b.message, b.title});
        return out;
    }

    // Whether a frame through the loader comes back with a mask.
    bool runsAFrame(TestEngine& engine) {
        // A 64 x 48 frame of uniform 0.6 in three channels; only whether a mask comes back is
        // checked, null meaning the loader or network gave nothing.
        std::vector<float> frame(64 * 48 * 3, 0.6f);
        const float* mask = nullptr;
        captureStdout([&] {
            mask = engine.aiObject.loader->predictByTilesFloat(frame.data(), 64, 48, 3, 1152, 896, 1, nullptr, nullptr);
        });
        return mask != nullptr;
    }

    // InitModel's printing is captured only to keep the output quiet; its result is passed on.
    bool initModel(TestEngine& engine) {
        bool ok = false;
        captureStdout([&] { ok = engine.InitModel(); });
        return ok;
    }

    qv::test::TempRoot root;
};

// ---- engine type -------------------------------------------------------------

TEST(SynapsorEngineType, FirstCharacterOfTheSetting) {
    // The type is the first character minus 48 with no digit check: "x" gives 120 - 48 = 72, " 3"
    // gives 32 - 48 = -16, "12" gives 1, and an empty setting gives 0.
    const struct {
        const char* value;
        int type;
    } cases[] = {{"", 0}, {"0", 0}, {"1", 1}, {"12", 1}, {"2x", 2}, {"9", 9}, {"x", 'x' - 48}, {" 3", ' ' - 48}};
    for (const auto& c : cases) EXPECT_EQ(synapsorEngineType(c.value), c.type) << '"' << c.value << '"';
}

TEST_F(ModelHolder, TheHolderReadsTheEngineTypeFromItsSetting) {
    {
        AIObject fresh;
        ASSERT_NE(fresh.loader, nullptr);
        EXPECT_EQ(fresh.loader->engineType, 0);
        EXPECT_EQ(fresh.loader->modelName, "segmentationVelmora");
        EXPECT_EQ(fresh.loader->productText, "Quorvane Vlm Premier");
        EXPECT_EQ(fresh.loader->context, nullptr);
    }
    // A missing key is written back with its default.
    EXPECT_EQ(getFromReg(kSection, "synapsorFlags", "unset", false, false), "0");
    // A holder built after the setting changes reads it again: "2x" gives type 2 from its first
    // character alone.
    ASSERT_TRUE(setToReg(kSection, "synapsorFlags", "2x"));
    AIObject configured;
    EXPECT_EQ(configured.loader->engineType, 2);
}

// ---- loader ----------------------------------------------------------------

TEST_F(ModelHolder, LoaderBindsTheLinkedEntriesInOrder) {
    // Before initialize nothing is bound, so the error text is empty and predict returns null even
    // for a null frame.
    synapsorLoader loader(0, "segmentationVelmora", "p");
    EXPECT_EQ(loader.getErrorText(1024), "");  // nothing bound yet
    EXPECT_EQ(loader.predictByTilesFloat(nullptr, 1, 1, 3, 1152, 896, 1, nullptr, nullptr), nullptr);
    ASSERT_TRUE(loader.initialize(false));
    EXPECT_NE(loader.context, nullptr);
    EXPECT_EQ(loader.entries.createContext, &::createContext);
    EXPECT_EQ(loader.entries.predictByTilesFloat, &::predictByTilesFloat);
    EXPECT_EQ(loader.entries.getDeviceNameByIndex, &::getDeviceNameByIndex);
    EXPECT_TRUE(loader.entries.complete());
    // A second initialize keeps the context.
    void* const context = loader.context;
    // Initializing again keeps the same context pointer instead of making a new one.
    ASSERT_TRUE(loader.initialize(true));
    EXPECT_EQ(loader.context, context);
}

TEST_F(ModelHolder, LoaderErrorTextBounds) {
    synapsorLoader loader(0, "segmentationVelmora", "p");
    ASSERT_TRUE(loader.initialize(true));
    loader.getErrorText(2048);  // nothing pending of the context's own
    // The back ends' text is process-wide and never cleared: restore it after.
    const std::string before = modelLogicErrorMessage;
    struct Restore {
        std::string text;
        ~Restore() { modelLogicErrorMessage = text; }
    } restore{before};
    collectErrorMessage(std::string(5000, 'e'));

    // The text is cut to one less than the size asked for: 1024 gives 1023 and 2 gives 1, while 0
    // or a negative size gives nothing; asking for 5000 gives 2047, so there is also a ceiling.
    const std::string text = loader.getErrorText(1024);
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_EQ(text, (before + std::string(5000, 'e')).substr(0, 1023));
    EXPECT_EQ(loader.getErrorText(5000).size(), 2047u);
    EXPECT_EQ(loader.getErrorText(2).size(), 1u);
    EXPECT_EQ(loader.getErrorText(0), "");
    EXPECT_EQ(loader.getErrorText(-5000), "");
}

// A library whose context cannot be made: the name it was given is kept.
std::string lastContextName;
// Stands for a library that cannot make a context: it returns null after keeping the name it got.
void* noContext(int, const char* name) {
    lastContextName = name;
    return nullptr;
}

TEST_F(ModelHolder, ContextCreationFailureShowsItsBoxWithTheNameCut) {
    synapsorLoader::EntryTable failing = synapsorLoader::linkedLibrary();
    failing.createContext = &noContext;
    const std::string longName(300, 'n');
    synapsorLoader loader(0, longName.c_str(), "p");
    loader.library = &failing;
    EXPECT_FALSE(loader.initialize(true));
    // The 300-character name reaches the library cut to 255 characters, yet the box shows it
    // whole.
    EXPECT_EQ(lastContextName, std::string(255, 'n'));
    // With no context the library's error text is empty: four lines.
    EXPECT_EQ(boxes(), (std::vector<Box>{{"Synapsor:\nSynapsor libs initialization error: Context creation failed:\n"
                                          "\nCode:615\n<" + longName + ">",
                                          "Quorvane Synapsor error"}}));
}

// ---- InitModel ---------------------------------------------------------------

TEST_F(ModelHolder, InitModelLoadsTheEmbeddedModelOnceAndStartsOneUpdateCheck) {
    TestEngine engine;
    ASSERT_TRUE(initModel(engine));
    EXPECT_EQ(engine.aiObject.modelData, segmentationVelmora_v140_final4_simpl_1152);
    EXPECT_EQ(engine.aiObject.modelSize, 4568760u);
    EXPECT_STREQ(engine.aiObject.libraryBuildInfo, "AI000Mac000000");
    EXPECT_TRUE(engine.waitForChecks(1));

    EXPECT_TRUE(initModel(engine));
    // The pause gives a wrongly started second check time to count; after it the count must still
    // be one, since a second InitModel on a loaded model starts none.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine.checkCount(), 1);
    EXPECT_TRUE(boxes().empty());

    EXPECT_TRUE(runsAFrame(engine)) << "the real network";
}

// The model is loaded from memory; its copy in the user's private temporary
// folder is never read, so a copy that cannot be written changes nothing.
TEST_F(ModelHolder, TheModelLoadsWhenItsTemporaryCopyCannotBeWritten) {
    namespace fs = std::filesystem;
    const fs::path tmp = root.path() / "tmp";
    struct Case {
        const char* what;
        std::function<void()> block;
    };
    const Case cases[] = {
        {"no private temporary folder can be made",
         [&] {
             // Putting a file where the folder should be means no private temporary folder can be
             // made under it.
             fs::remove_all(tmp);
             qv::test::writeFile(tmp, "a file, not a folder");
         }},
        {"a folder has the copy's name",
         [&] { fs::create_directories(qv::paths::systemTemp() + "model.mlmodel"); }},
    };
    // Each case starts from an empty folder; InitModel must still succeed, print the write
    // failure, show no box, run a frame and start its check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        c.block();
        TestEngine engine;
        bool ok = false;
        const std::string out = captureStdout([&] { ok = engine.InitModel(); });
        EXPECT_TRUE(ok) << out;
        EXPECT_NE(out.find("The model file could not be written"), std::string::npos) << out;
        EXPECT_EQ(engine.aiObject.modelData, segmentationVelmora_v140_final4_simpl_1152);
        EXPECT_TRUE(boxes().empty());
        EXPECT_TRUE(runsAFrame(engine));
        EXPECT_TRUE(engine.waitForChecks(1));
    }
    // Leaves an empty folder behind for the tests that follow.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
}

TEST_F(ModelHolder, CorruptedModelFailsWithTheLibraryTextAndFramesPassThrough) {
    std::vector<unsigned char> corrupted(segmentationVelmora_v140_final4_simpl_1152,
                                         segmentationVelmora_v140_final4_simpl_1152 + qv::models::kEmbeddedModelSize);
    // Overwriting the first 4096 bytes of the copy is enough to make parsing fail.
    for (std::size_t i = 0; i < 4096; ++i) corrupted[i] = qv::models::scrambleModelByte(0xFF, i);

    TestEngine engine;
    // The holder reads the model from this buffer, which must stay alive while InitModel runs.
    engine.aiObject.storedModel = corrupted.data();
    EXPECT_FALSE(initModel(engine));
    EXPECT_EQ(engine.aiObject.modelData, nullptr);
    const auto shown = boxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, kSection + " Error");
    const std::string prefix = kSection + ":\nFailed to parse model! Can't continue.\n";
    EXPECT_EQ(shown[0].message.substr(0, prefix.size()), prefix);
    EXPECT_NE(shown[0].message.find("Error load model from bytes!"), std::string::npos) << shown[0].message;
    ASSERT_FALSE(engine.printed.empty());
    EXPECT_NE(engine.printed.back().find("Error load model from bytes!"), std::string::npos);

    // A frame passes through unchanged.
    ASSERT_TRUE(engine.AllocateArrays(32, 24));
    for (int i = 0; i < 32 * 24 * 3; ++i) engine.srcImage.data[i] = static_cast<float>(i % 97) / 97.0f;
    image_float* out = nullptr;
    captureStdout([&] { out = engine.GetOutputImage(0, true); });
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::memcmp(out->data, engine.srcImage.data, 32 * 24 * 3 * sizeof(float)), 0);

    // The next attempt reuses the context and, with good bytes, loads.
    void* const context = engine.aiObject.loader->context;
    // The retry with good bytes reuses the context made by the failed attempt, and the update
    // check starts only after a load succeeds, so one check in all.
    engine.aiObject.storedModel = segmentationVelmora_v140_final4_simpl_1152;
    EXPECT_TRUE(initModel(engine));
    EXPECT_EQ(engine.aiObject.loader->context, context);
    EXPECT_TRUE(engine.waitForChecks(1));
    EXPECT_EQ(engine.checkCount(), 1);
}

void* throwingContext(int, const char*) { throw std::runtime_error("no"); }
bool throwingLoad(void*, const char*, unsigned int, const char*, const char*, unsigned int, unsigned int) {
    // Throws a non-standard type, so the holder must catch any exception, not only standard ones,
    // to turn it into a box.
    throw 42;
}
void throwingDeallocate(void*) { throw std::runtime_error("busy"); }

TEST_F(ModelHolder, InitModelFailureBoxes) {
    const synapsorLoader::EntryTable linked = synapsorLoader::linkedLibrary();
    // Each table is the linked one with a single entry replaced, so each case fails at exactly one
    // step.
    synapsorLoader::EntryTable noCtx = linked, throwsInInit = linked, throwsInLoad = linked;
    noCtx.createContext = &noContext;
    throwsInInit.createContext = &throwingContext;
    throwsInLoad.loadModelEx = &throwingLoad;
    const struct {
        const char* what;
        const synapsorLoader::EntryTable* table;
        std::vector<Box> expected;
    } cases[] = {
        {"no context", &noCtx,
         {{"Synapsor:\nSynapsor libs initialization error: Context creation failed:\n\nCode:615\n<segmentationVelmora>",
           "Quorvane Synapsor error"},
          {kSection + ":\nFailed to load Synapsor library, wrong version:\n", "Error"}}},
        {"exception in initialize", &throwsInInit,
         {{kSection + ":\nSynapsorLoad error: Exception in loading net.", "Error"}}},
        {"exception while loading", &throwsInLoad,
         {{kSection + ":\nMascora error: Exception in loading net.", "Error"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::boxer::clearShownBoxes();
        TestEngine engine;
        // Swapped in before InitModel so the failing entry is the one initialize binds; no update
        // check may start after a failure.
        engine.aiObject.loader->library = c.table;
        EXPECT_FALSE(initModel(engine));
        EXPECT_EQ(engine.aiObject.modelData, nullptr);
        EXPECT_EQ(boxes(), c.expected);
        EXPECT_EQ(engine.checkCount(), 0);
        // Releases what the failed attempt left before the engine goes out of scope.
        captureStdout([&] { engine.aiObject.Deallocate(); });
    }
}

// ---- Deallocate ----------------------------------------------------------------

TEST_F(ModelHolder, DeallocateReleasesOnceAndStopsAtALibraryException) {
    TestEngine engine;
    ASSERT_TRUE(initModel(engine));
    engine.waitForChecks(1);

    synapsorLoader::EntryTable throwing = engine.aiObject.loader->entries;
    throwing.deallocateImage = &throwingDeallocate;
    const synapsorLoader::EntryTable good = engine.aiObject.loader->entries;
    // Only the live entries are swapped, so the good ones can be put back for the second release.
    engine.aiObject.loader->entries = throwing;
    // A throwing release stops Deallocate part way: the loader and model stay, so a later call can
    // release them.
    engine.aiObject.Deallocate();
    ASSERT_NE(engine.aiObject.loader, nullptr);
    EXPECT_NE(engine.aiObject.modelData, nullptr);

    engine.aiObject.loader->entries = good;
    const std::string said = captureStdout([&] { engine.aiObject.Deallocate(); });
    EXPECT_EQ(engine.aiObject.loader, nullptr);
    EXPECT_EQ(engine.aiObject.modelData, nullptr);
    EXPECT_NE(said.find("Dealloc ModelLogicONNX"), std::string::npos);
    // With the loader already gone a further call does nothing.
    engine.aiObject.Deallocate();  // nothing left to do
    EXPECT_EQ(engine.aiObject.loader, nullptr);
}

}  // namespace
