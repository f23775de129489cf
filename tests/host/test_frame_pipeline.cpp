// The frame pipeline with stand-in stages writing real files: writes that
// finish out of order still land in order under their own names, a failure
// stops the run with exactly the frames before it written, and the frames
// held at once stay within the limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame_memory.h"
#include "frame_pipeline.h"
#include "temp_root.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace qvhost;

namespace {

std::atomic<int> liveFrames{0};

struct CountedFrame : PipelineFrame {
    explicit CountedFrame(std::size_t i) : index(i) { ++liveFrames; }
    ~CountedFrame() override { --liveFrames; }
    std::size_t index;
    std::string pixels;
};

// Opens once a given frame's write has finished; waits give up after a while
// so that a broken pipeline fails the test rather than hanging it.
class WriteGate {
public:
    void finished(std::size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.push_back(i);
        changed_.notify_all();
    }
    bool waitFor(std::size_t i) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return std::find(done_.begin(), done_.end(), i) != done_.end(); });
    }
    std::vector<std::size_t> order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> done_;
};

class FramePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = root.path() / "out";
        fs::create_directories(out);
        liveFrames = 0;
    }

    fs::path target(std::size_t i) const { return out / ("f" + std::to_string(100 + i) + ".png"); }
    static std::string content(std::size_t i) { return "pixels of frame " + std::to_string(i); }

    // Stages that read, render and write frame i as text; frame `slow`'s write
    // waits until frame `before`'s write has finished; `failAt` makes one
    // stage throw for one frame.
    FrameStages stages(std::size_t slow = SIZE_MAX, std::size_t before = 0, const std::string& failStage = "",
                       std::size_t failAt = SIZE_MAX) {
        FrameStages s;
        auto fail = [failStage, failAt](const char* stage, std::size_t i) {
            if (stage == failStage && i == failAt) throw std::runtime_error(std::string(stage) + " failed at " + std::to_string(i));
        };
        s.read = [this, fail](std::size_t i) {
            fail("read", i);
            std::lock_guard<std::mutex> lock(mutex);
            maxReadAhead = std::max<long>(maxReadAhead, long(i) - long(rendered));  // beyond the frame in render
            maxLive = std::max(maxLive, liveFrames.load() + 1);
            return std::unique_ptr<PipelineFrame>(std::make_unique<CountedFrame>(i));
        };
        s.render = [this, fail](std::size_t i, PipelineFrame& f) {
            fail("render", i);
            static_cast<CountedFrame&>(f).pixels = content(i);
            std::lock_guard<std::mutex> lock(mutex);
            rendered = i + 1;
        };
        s.write = [this, fail, slow, before](std::size_t i, std::unique_ptr<PipelineFrame> f) {
            if (i == slow) {
                EXPECT_TRUE(gate.waitFor(before)) << "frame " << before << " was never written";
            }
            fail("write", i);
            StagedFile file;
            std::string error;
            EXPECT_TRUE(file.write(target(i), static_cast<CountedFrame&>(*f).pixels, error)) << error;
            gate.finished(i);
            return file;
        };
        s.written = [this](std::size_t i) {
            // Reported only once the whole file is in place; the files in
            // place are always the first frames, none missing.
            EXPECT_EQ(qv::test::readFile(target(i)), content(i));
            const std::vector<std::string> inPlace = filesInOut(true);
            EXPECT_GE(inPlace.size(), i + 1);
            EXPECT_EQ(inPlace, namesOf(0, inPlace.size()));
            written.push_back(i);
        };
        return s;
    }

    // Every file in the output folder; with inProgressAllowed, not the
    // temporary files of writes still going on.
    std::vector<std::string> filesInOut(bool inProgressAllowed = false) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string()[0] != '.' || !inProgressAllowed) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> namesOf(std::size_t first, std::size_t count) const {
        std::vector<std::string> names;
        for (std::size_t i = first; i < first + count; ++i) names.push_back(target(i).filename().string());
        return names;
    }

    qv::test::TempRoot root;
    fs::path out;
    WriteGate gate;
    std::mutex mutex;
    std::size_t rendered = 0;  // frames rendered so far: the index of the next
    long maxReadAhead = 0;
    int maxLive = 0;
    std::vector<std::size_t> written;
    const PipelineLimits limits{3, 2, 3};
};

TEST_F(FramePipelineTest, WritesFinishingOutOfOrderLandInOrderUnderTheirNames) {
    FrameStages s = stages(/*slow=*/0, /*before=*/2);
    // Frames 1 and 2 are written before frame 3 is rendered, so the pipeline
    // has later frames ready while the first one is still being written.
    const auto render = s.render;
    s.render = [this, render](std::size_t i, PipelineFrame& f) {
        if (i == 3) {
            EXPECT_TRUE(gate.waitFor(1) && gate.waitFor(2));
        }
        render(i, f);
    };
    const auto write = s.write;
    s.write = [write](std::size_t i, std::unique_ptr<PipelineFrame> f) {
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return write(i, std::move(f));
    };
    runFramePipeline(6, s, limits);
    const auto order = gate.order();
    ASSERT_EQ(order.size(), 6u);
    EXPECT_LT(std::find(order.begin(), order.end(), 2) - order.begin(),
              std::find(order.begin(), order.end(), 0) - order.begin());  // really out of order
    EXPECT_EQ(written, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(filesInOut(), namesOf(0, 6));  // and no temporary files
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(qv::test::readFile(target(i)), content(i));
}

TEST_F(FramePipelineTest, AFailureLeavesExactlyTheFramesBeforeIt) {
    struct Case {
        const char* stage;
        std::size_t slow, before;  // a later frame's write finishes before the failing one's
    };
    for (const Case& c : {Case{"read", SIZE_MAX, 0}, Case{"render", SIZE_MAX, 0}, Case{"write", 2, 4}}) {
        SCOPED_TRACE(c.stage);
        fs::remove_all(out);
        fs::create_directories(out);
        written.clear();
        const std::size_t failAt = 2;
        try {
            runFramePipeline(6, stages(c.slow, c.before, c.stage, failAt), limits);
            ADD_FAILURE() << "the run did not stop";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.stage) + " failed at 2");
        }
        EXPECT_EQ(written, (std::vector<std::size_t>{0, 1}));
        EXPECT_EQ(filesInOut(), namesOf(0, 2));
        EXPECT_EQ(liveFrames.load(), 0);
    }
}

// A failed write of an earlier frame counts before a later frame's failure.
TEST_F(FramePipelineTest, TheEarliestFailingFrameIsReported) {
    FrameStages s = stages(/*slow=*/1, /*before=*/3, "write", 1);
    const auto read = s.read;
    s.read = [read](std::size_t i) {
        if (i == 4) throw std::runtime_error("read failed at 4");
        return read(i);
    };
    std::string message;
    try {
        runFramePipeline(6, s, limits);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "write failed at 1");
    EXPECT_EQ(written, (std::vector<std::size_t>{0}));
    EXPECT_EQ(filesInOut(), namesOf(0, 1));
}

// A stop request while a frame is being written: no further frame is taken,
// the frames in place stay, the staged one goes.
TEST_F(FramePipelineTest, AStopKeepsTheFramesInPlaceAndRemovesTheStagedOnes) {
    std::atomic<int> stop{0};
    std::size_t renderedAtStop = 0;
    FrameStages s = stages();
    s.stopRequested = [&stop] { return stop.load(); };
    const auto write = s.write;
    s.write = [&, write](std::size_t i, std::unique_ptr<PipelineFrame> f) {
        if (i == 2) {  // frames 0 and 1 are in place first
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!fs::exists(target(1)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        StagedFile file = write(i, std::move(f));
        if (i == 2) {  // staged, not yet in place, when the stop comes
            EXPECT_FALSE(fs::exists(target(2)));
            std::lock_guard<std::mutex> lock(mutex);
            renderedAtStop = rendered;
            stop = 15;
        }
        return file;
    };
    int signal = 0;
    try {
        runFramePipeline(8, s, limits);
    } catch (const RunStopped& e) {
        signal = e.signal;
    }
    EXPECT_EQ(signal, 15);
    EXPECT_EQ(written, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(filesInOut(), namesOf(0, 2));  // and no staged file
    EXPECT_LE(rendered, renderedAtStop + 1);  // at most the frame in render then
    EXPECT_LT(rendered, 8u);
    EXPECT_EQ(liveFrames.load(), 0);
}

TEST_F(FramePipelineTest, HoldsFewFramesAtOnce) {
    runFramePipeline(12, stages(/*slow=*/3, /*before=*/5), limits);
    EXPECT_EQ(written.size(), 12u);
    EXPECT_LE(maxReadAhead, long(limits.readAhead));
    EXPECT_LE(maxLive, int(limits.readAhead + 1 + limits.writeBehind));
    EXPECT_EQ(liveFrames.load(), 0);
}

}  // namespace

// Frame buffers: large ones come aligned for large pages, small ones from the
// ordinary heap; both keep their bytes through copies, moves and growth, and
// each goes back the way it came (the sanitizers check the pairing).
TEST(FrameMemory, BuffersKeepTheirBytesAndLargeOnesAreAligned) {
    for (const std::size_t size : {std::size_t(1) << 20, (std::size_t(16) << 20) + 3}) {
        SCOPED_TRACE(size);
        FrameBytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
        if (size > (std::size_t(8) << 20)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % (std::size_t(2) << 20), 0u);
        }
        FrameBytes copy = bytes;
        FrameBytes moved = std::move(bytes);
        moved.resize(size * 2, 0xEE);
        EXPECT_TRUE(std::equal(copy.begin(), copy.end(), moved.begin()));
        EXPECT_EQ(moved.back(), 0xEE);
    }
}
