// The render task through the entry point, in process, with a small host of
// its own: worlds with any row padding, and an iterator that fails on demand.
// The engine runs over a stand-in network whose mask follows the frame, so a
// mask kept from another frame shows in the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "VelmoraVideo.h"
#include "engine_root_environment.h"
#include "pf_effect.h"
#include "worker_pool.h"

extern "C" PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                                 PF_LayerDef* output, void* extra);

namespace {

[[maybe_unused]] auto* const rootEnvironment = ::testing::AddGlobalTestEnvironment(new EngineRootEnvironment);

// The stand-in network: the mask is the red channel it is given, less 0.5.
std::vector<float> fakeMask;
const float* fakePredict(void*, const float* data, unsigned w, unsigned h, unsigned c, int, int, int,
                         SynapsorProgressFunc, void*) {
    fakeMask.resize(std::size_t(w) * h);
    for (std::size_t p = 0; p < fakeMask.size(); ++p) fakeMask[p] = data[p * c] - 0.5f;
    return fakeMask.data();
}

// A frame buffer whose rows are pad bytes longer than their pixels.
struct World {
    int depth;
    std::size_t pixelBytes;
    std::vector<unsigned char> bytes;
    PF_LayerDef def{};

    World(int w, int h, int depth_, int pad) : depth(depth_), pixelBytes(std::size_t(depth_) / 2) {
        def.width = w;
        def.height = h;
        def.rowbytes = A_long(w * pixelBytes + pad);
        def.extent_hint = {0, 0, w, h};
        bytes.assign(std::size_t(def.rowbytes) * h, 0xAB);
        def.data = bytes.data();
    }
    unsigned char* at(int x, int y) { return bytes.data() + std::size_t(y) * def.rowbytes + x * pixelBytes; }

    // Channel values in each depth's range, alpha included, that differ from
    // pixel to pixel; seed makes another frame.
    void fill(int seed) {
        for (int y = 0; y < def.height; ++y)
            for (int x = 0; x < def.width; ++x)
                for (int c = 0; c < 4; ++c) {
                    const double v = double((x * 7 + y * 13 + c * 29 + seed * 31) % 101) / 100.0;
                    unsigned char* p = at(x, y) + c * pixelBytes / 4;
                    if (depth == 8) {
                        *p = static_cast<unsigned char>(v * 255);
                    } else if (depth == 16) {
                        const uint16_t s = static_cast<uint16_t>(v * 32768);
                        std::memcpy(p, &s, 2);
                    } else {
                        const float f = static_cast<float>(v);
                        std::memcpy(p, &f, 4);
                    }
                }
    }
    // The pixels without the padding: compared with DifferingBytes.
    std::vector<unsigned char> pixels() const {
        std::vector<unsigned char> out;
        for (int y = 0; y < def.height; ++y) {
            const unsigned char* row = bytes.data() + std::size_t(y) * def.rowbytes;
            out.insert(out.end(), row, row + def.width * pixelBytes);
        }
        return out;
    }
};

// Two float frames of different pixels, and an output world for either.
struct TwoFrames {
    World a, b, output;
    TwoFrames(int w, int h) : a(w, h, 32, 0), b(w, h, 32, 0), output(w, h, 32, 0) {
        a.fill(1);
        b.fill(2);
    }
};

std::size_t DifferingBytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return n;
}

// The host side: the world suite, an iterator that can fail, the copy callback.
struct TestHost {
    World* input = nullptr;
    World* output = nullptr;
    int iterateCalls = 0;
    int failingCall = 0;            // 1: the conversion pass, 2: the write-back (0: none)
    long pixelsBeforeFailure = 0;   // pixels the failing pass handles first
    bool worldSuiteMissing = false;
    PF_Err formatError = PF_Err_NONE;  // what the format query answers
    bool formatFilledOnError = false;  // the failing query still writes a format
    static constexpr PF_Err kIterateError = PF_Err_INTERNAL_STRUCT_DAMAGED;

    static TestHost*& current() {
        static TestHost* host = nullptr;
        return host;
    }

    static PF_Err getPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
        const TestHost* h = current();
        const World* w = world == &h->output->def ? h->output : world == &h->input->def ? h->input : nullptr;
        if (!w) return PF_Err_BAD_CALLBACK_PARAM;
        if (h->formatError != PF_Err_NONE && !h->formatFilledOnError) return h->formatError;
        *format = w->depth == 8 ? PF_PixelFormat_ARGB32 : w->depth == 16 ? PF_PixelFormat_ARGB64
                                                                         : PF_PixelFormat_ARGB128;
        return h->formatError;
    }
    static PF_Err iterate(PF_InData*, A_long, A_long, PF_EffectWorld* src, const PF_Rect*, void* refcon,
                          PF_IteratePixel8Func fn, PF_EffectWorld* dst) {
        TestHost* h = current();
        const bool failing = ++h->iterateCalls == h->failingCall;
        const std::size_t bytes = h->output->pixelBytes;
        long handled = 0;
        for (A_long y = 0; y < dst->height; ++y)
            for (A_long x = 0; x < dst->width; ++x) {
                if (failing && handled++ == h->pixelsBeforeFailure) return kIterateError;
                auto* in = static_cast<unsigned char*>(src->data) + std::size_t(y) * src->rowbytes + x * bytes;
                auto* out = static_cast<unsigned char*>(dst->data) + std::size_t(y) * dst->rowbytes + x * bytes;
                if (PF_Err e = fn(refcon, x, y, reinterpret_cast<PF_Pixel*>(in), reinterpret_cast<PF_Pixel*>(out)))
                    return e;
            }
        return failing ? kIterateError : PF_Err_NONE;
    }
    static PF_Err copy(PF_ProgPtr, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect*, PF_Rect*) {
        for (A_long y = 0; y < dst->height; ++y)
            std::memcpy(static_cast<unsigned char*>(dst->data) + std::size_t(y) * dst->rowbytes,
                        static_cast<unsigned char*>(src->data) + std::size_t(y) * src->rowbytes,
                        std::size_t(dst->width) * current()->output->pixelBytes);
        return PF_Err_NONE;
    }
    static SPErr acquire(const char* name, A_long version, const void** suite) {
        static const PF_WorldSuite2 world = {nullptr, nullptr, getPixelFormat};
        static const PF_Iterate8Suite1 iterate8 = {iterate};
        *suite = nullptr;
        if (std::strcmp(name, kPFWorldSuite) == 0 && version == kPFWorldSuiteVersion2 && !current()->worldSuiteMissing)
            *suite = &world;
        if (std::strcmp(name, kPFIterate8Suite) == 0 && version == kPFIterate8SuiteVersion1) *suite = &iterate8;
        return *suite ? kSPNoError : kSPSuiteNotFoundError;
    }
    static SPErr release(const char*, A_long) { return kSPNoError; }
};

// Keeps the process's kept worker threads busy with a loop of its own while
// it exists.
class SharedPoolHeld {
public:
    SharedPoolHeld()
        : holder_([this] {
              const unsigned t = qv::hardwareThreads();
              qv::runOnSharedPool(t, [this, t](unsigned job) {
                  if (job != t - 1) return;  // the one on this thread holds the pool
                  std::unique_lock<std::mutex> lock(m_);
                  holding_ = true;
                  cv_.notify_all();
                  cv_.wait(lock, [this] { return release_; });
              });
          }) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return holding_; });
    }
    ~SharedPoolHeld() {
        {
            std::lock_guard<std::mutex> lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        holder_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false, release_ = false;
    std::thread holder_;
};

struct Params {
    A_long sensitivity = 75, warmth = 30;
};

class RenderTask : public ::testing::Test {
protected:
    void SetUp() override {
        TestHost::current() = &host;
        synapsorLoader& loader = *VelmoraVideo::GetInstance().aiObject.loader;
        loader.entries.predictByTilesFloat = &fakePredict;
        loader.context = &fakeMask;  // any non-null context
    }
    void TearDown() override { TestHost::current() = nullptr; }

    // One frame through PF_Cmd_RENDER: input rendered into output.
    PF_Err render(World& input, World& output, const Params& p = {}) {
        host.input = &input;
        host.output = &output;
        host.iterateCalls = 0;
        static const SPBasicSuite basic = {TestHost::acquire, TestHost::release};
        PF_UtilCallbacks utils{};
        utils.copy = TestHost::copy;
        PF_InData in{};
        in.utils = &utils;
        in.pica_basicP = &basic;
        PF_OutData out{};
        PF_ParamDef defs[VELMORA_NUM_PARAMS] = {};
        PF_ParamDef* list[VELMORA_NUM_PARAMS];
        for (int i = 0; i < VELMORA_NUM_PARAMS; ++i) list[i] = &defs[i];
        defs[VELMORA_INPUT].u.ld = input.def;
        defs[VELMORA_SENSITIVITY].u.sd.value = p.sensitivity;
        defs[VELMORA_WARMTH].u.sd.value = p.warmth;
        defs[VELMORA_PORTRAIT_SCALE].u.pd.value = 2;
        defs[VELMORA_INPUT_COLORSPACE].u.pd.value = 1;
        return EntryPointFunc(PF_Cmd_RENDER, &in, &out, list, &output.def, nullptr);
    }
    // The output of a frame rendered on its own (another frame first, so its
    // mask is its own).
    std::vector<unsigned char> reference(World& frame, World& other, World& output) {
        EXPECT_EQ(render(other, output), PF_Err_NONE);
        EXPECT_EQ(render(frame, output), PF_Err_NONE);
        return output.pixels();
    }

    TestHost host;
};

// A pass the host's iterator fails is an error of the render, and leaves no
// mask behind that a later frame could take for its own: the frame that
// failed part-way, rendered again, comes out as it does on its own.
TEST_F(RenderTask, AFailedPassIsTheRendersErrorAndLeavesNoStaleMask) {
    const int w = 64, h = 48;
    TwoFrames f(w, h);
    World &a = f.a, &b = f.b, &output = f.output;
    const std::vector<unsigned char> refB = reference(b, a, output);
    ASSERT_GT(DifferingBytes(refB, reference(a, b, output)), 0u) << "the two frames must give different outputs";

    struct Case {
        const char* what;
        int failingCall;
        long pixelsBeforeFailure;
    };
    const Case cases[] = {
        {"conversion fails at once", 1, 0},
        {"conversion fails half-way", 1, w * h / 2},
        {"conversion fails after its last pixel", 1, w * h},
        {"write-back fails half-way", 2, w * h / 2},
        {"write-back fails after its last pixel", 2, w * h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(render(a, output), PF_Err_NONE);
        host.failingCall = c.failingCall;
        host.pixelsBeforeFailure = c.pixelsBeforeFailure;
        EXPECT_EQ(render(b, output), TestHost::kIterateError);
        host.failingCall = 0;
        EXPECT_EQ(render(b, output), PF_Err_NONE);
        EXPECT_EQ(DifferingBytes(output.pixels(), refB), 0u);
    }
}

// Without the output world's format the frame is neither converted nor
// written, and the render answers the host's error, also when a failing
// format query wrote a format all the same.
TEST_F(RenderTask, AFormatThatCannotBeHadIsTheRendersError) {
    struct Case {
        const char* what;
        bool worldSuiteMissing;
        PF_Err formatError;
        bool formatFilledOnError;
        PF_Err expected;
    };
    const Case cases[] = {
        {"no World Suite", true, PF_Err_NONE, false, PF_Err_BAD_CALLBACK_PARAM},
        {"query fails", false, PF_Err_INVALID_CALLBACK, false, PF_Err_INVALID_CALLBACK},
        {"query fails but writes a format", false, PF_Err_INVALID_CALLBACK, true, PF_Err_INVALID_CALLBACK},
    };
    World frame(16, 12, 16, 3);
    frame.fill(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World output(16, 12, 16, 3);
        const std::vector<unsigned char> untouched = output.bytes;
        host.worldSuiteMissing = c.worldSuiteMissing;
        host.formatError = c.formatError;
        host.formatFilledOnError = c.formatFilledOnError;
        EXPECT_EQ(render(frame, output), c.expected);
        EXPECT_EQ(host.iterateCalls, 0);
        EXPECT_EQ(DifferingBytes(output.bytes, untouched), 0u);
    }
}

// With no thread to be had (the kept workers busy with another loop, and no
// new thread starting), the frame is worked on the calling thread: the same
// output as with threads.
TEST_F(RenderTask, WithoutThreadsTheFrameIsWorkedOnTheCallingThread) {
    // Large enough for every parallel loop of the frame to split.
    TwoFrames f(400, 240);
    World &a = f.a, &b = f.b, &output = f.output;
    const std::vector<unsigned char> refB = reference(b, a, output);
    ASSERT_EQ(render(a, output), PF_Err_NONE);

    PF_Err err = PF_Err_NONE;
    unsigned refused = 0;
    {
        const SharedPoolHeld busy;
        qv::ThreadStartFailure noThreads;
        err = render(b, output);
        refused = noThreads.refused();
    }
    EXPECT_GT(refused, 1u) << "the render thread and the loops' threads were asked for";
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_EQ(DifferingBytes(output.pixels(), refB), 0u);
}

// A host that ignores the sliders' range gets the nearest value inside it:
// no assertion, no strength or warmth the sliders cannot give.
TEST_F(RenderTask, SliderValuesOutsideTheirRangeAreClamped) {
    World frame(32, 24, 32, 0), output(32, 24, 32, 0);
    frame.fill(3);
    struct Case {
        const char* what;
        Params given, clamped;
    };
    const Case cases[] = {
        {"Warmth -150", {75, -150}, {75, 0}},
        {"Warmth -100", {75, -100}, {75, 0}},
        {"Warmth 250", {75, 250}, {75, 100}},
        {"Sensitivity -20", {-20, 30}, {0, 30}},
        {"Sensitivity 180", {180, 30}, {100, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(render(frame, output, c.clamped), PF_Err_NONE);
        const std::vector<unsigned char> expected = output.pixels();
        ASSERT_EQ(render(frame, output, c.given), PF_Err_NONE);
        EXPECT_EQ(DifferingBytes(output.pixels(), expected), 0u);
    }
}

// Rows that are not a whole number of channels apart put 16-bit and float
// pixels at any byte; they convert and write back as aligned ones do.
TEST_F(RenderTask, RowsAtAnyByteGiveTheAlignedResult) {
    const int w = 9, h = 7;
    for (int depth : {8, 16, 32}) {
        World alignedIn(w, h, depth, 0), alignedOut(w, h, depth, 0);
        alignedIn.fill(4);
        ASSERT_EQ(render(alignedIn, alignedOut), PF_Err_NONE);
        const std::vector<unsigned char> expected = alignedOut.pixels();
        for (int pad : {1, 2, 3, 6}) {
            SCOPED_TRACE(::testing::Message() << depth << "-bit, rows padded by " << pad);
            World in(w, h, depth, pad), out(w, h, depth, pad);
            in.fill(4);
            ASSERT_EQ(render(in, out), PF_Err_NONE);
            EXPECT_EQ(DifferingBytes(out.pixels(), expected), 0u);
        }
    }
}

}  // namespace
