// The real bundle driven by the host stand-in's core, in process: what the
// effect registers and reports, how it maps failures, and what it renders.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "capture_stdout.h"
#include "host_session.h"
#include "host_test_support.h"
#include "main_queue.h"
#include "offline_services.h"
#include "temp_root.h"

using namespace qvhost;

namespace {

// One temporary root for the whole process: the bundle's engine, like a real
// host's, lives until the process exits.
class BundleRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root = std::make_unique<qv::test::TempRoot>();
        qv::test::prepareOfflineEngine();  // global setup fetches nothing
    }
    void TearDown() override { root.reset(); }
    std::unique_ptr<qv::test::TempRoot> root;
};
// The pointer exists only so the registration runs during static initialization, before main;
// Google Test owns the environment object from then on.
[[maybe_unused]] auto* const rootEnvironment = ::testing::AddGlobalTestEnvironment(new BundleRootEnvironment);

// Loads the bundle but sends no command, so a caller can still send about, global setup or a
// faulted params setup itself and inspect each result.
std::unique_ptr<HostSession> openSession(HostOptions options = {}) {
    auto s = std::make_unique<HostSession>(std::move(options));
    s->load(hosttest::bundlePath());
    return s;
}

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value;
// a failed setup is recorded and the session is still returned to the test.
std::unique_ptr<HostSession> readySession(HostOptions options = {}) {
    auto s = openSession(std::move(options));
    EXPECT_EQ(s->globalSetup().err, PF_Err_NONE);
    EXPECT_EQ(s->paramsSetup().err, PF_Err_NONE);
    return s;
}

// With RTLD_NOLOAD, dlopen only returns a handle if the bundle is already mapped; otherwise the
// second call maps it. Neither handle is closed here, and the result is true only when the bundle
// exports the model's symbol.
bool modelLinked() {
    void* lib = dlopen(hosttest::bundlePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen(hosttest::bundlePath().c_str(), RTLD_NOW);
    return lib && dlsym(lib, "segmentationVelmora_v140_final4_simpl_1152") != nullptr;
}

// An input world converted from an image and an output world of the same width, height and depth,
// as allocate leaves it.
struct Frame {
    HostWorld input, output;
    // The image's own bit depth and the world's depth are separate, so an 8-bit image can fill a
    // 32-bit world.
    Frame(const RgbaImage& image, int depth) {
        imageToWorld(image, input, depth);
        output.allocate(input.def.width, input.def.height, depth);
    }
};

// Each parameter's name, type, id, visibility and defaults must match what the effect registers,
// in this order.
TEST(HostBundle, RegistersNineParameters) {
    auto s = readySession();
    EXPECT_EQ(s->reportedNumParams(), 9);
    const auto& p = s->params();
    ASSERT_EQ(p.size(), 9u);
    struct Row {
        const char* name;
        PF_ParamType type;
        bool hidden;
    };
    // Row 0 stands for the input layer and is never compared, because the loop below starts at
    // index 1.
    const Row rows[] = {{"", PF_Param_LAYER, false},        {"Alpha", PF_Param_FLOAT_SLIDER, true},
                        {"", PF_Param_CHECKBOX, false},       {"Sensitivity", PF_Param_SLIDER, false},
                        {"Warmth", PF_Param_SLIDER, false},   {"Portrait Scale", PF_Param_POPUP, false},
                        {"Input Colorspace", PF_Param_POPUP, false}, {"UpdateCrash", PF_Param_SLIDER, true},
                        {"", PF_Param_LAYER, true}};
    for (std::size_t i = 1; i < p.size(); ++i) {
        EXPECT_STREQ(p[i].name, rows[i].name) << i;
        EXPECT_EQ(p[i].param_type, rows[i].type) << i;
        // Each parameter's id equals its index, so ids run 1 to 8 without gaps.
        EXPECT_EQ(p[i].uu.id, A_long(i));
        // A parameter counts as hidden exactly when PF_PUI_NO_ECW_UI is set in its UI flags.
        EXPECT_EQ((p[i].ui_flags & PF_PUI_NO_ECW_UI) != 0, rows[i].hidden) << i;
        EXPECT_EQ(p[i].flags, 0);
    }
    EXPECT_EQ(p[1].u.fs_d.dephault, 100.0);
    EXPECT_EQ(p[1].u.fs_d.precision, 1);
    EXPECT_FLOAT_EQ(p[1].u.fs_d.curve_tolerance, 0.05f);
    EXPECT_STREQ(p[2].u.bd.nameptr, "Show Mask");
    EXPECT_EQ(p[2].u.bd.value, 0);
    EXPECT_EQ(p[3].u.sd.value, 75);
    EXPECT_EQ(p[3].u.sd.valid_max, 100);
    EXPECT_EQ(p[4].u.sd.value, 0);
    EXPECT_STREQ(p[5].u.pd.namesptr, "Close-up|Half-length|Full-length");
    EXPECT_EQ(p[5].u.pd.num_choices, 4);
    EXPECT_EQ(p[5].u.pd.value, 2);
    EXPECT_STREQ(p[6].u.pd.namesptr, "Rec. 709|Log");
    EXPECT_EQ(p[6].u.pd.num_choices, 3);
    EXPECT_EQ(p[6].u.pd.value, 1);
    EXPECT_EQ(p[8].u.ld.dephault, PF_LayerDefault_MYSELF);
}

// About is sent before global setup on purpose: the effect must answer it without any setup.
TEST(HostBundle, AboutVersionAndFlagsMatchThePipl) {
    auto s = openSession();
    const CommandResult about = s->about();
    EXPECT_EQ(about.err, PF_Err_NONE);
    EXPECT_EQ(about.message, "Quorvane Velmora Premiere v1.0\rFor using lut files.");
    const CommandResult setup = s->globalSetup();  // throws if the PiPL disagrees
    EXPECT_EQ(setup.err, PF_Err_NONE);
    EXPECT_EQ(s->reportedVersion(), 0x80607u);
    // REFRESH_UI is masked out because it is set on every command (see the next test); only the
    // remaining bits are pinned.
    EXPECT_EQ(setup.outFlags & ~PF_OutFlag_REFRESH_UI, 0x6000440);
    EXPECT_EQ(s->reportedOutFlags2(), 0x1480);
    EXPECT_EQ(s->pipl().at("entry_point"), "EntryPointFunc");
}

// Covers success, an unknown command, an event, setdown and a faulted params setup. Every recorded
// result, failing or not, must carry REFRESH_UI.
TEST(HostBundle, RefreshUiAfterEveryCommandIncludingFailures) {
    auto s = readySession();
    Frame frame(hosttest::testImage(8, 6, 8), 8);
    s->render(frame.input, frame.output);
    s->command(PF_Cmd_USER_CHANGED_PARAM, nullptr, nullptr, nullptr);
    s->command(99, nullptr, nullptr, nullptr);
    PF_EventExtra event{};
    event.e_type = PF_Event_ADJUST_CURSOR;
    event.u.adjust_cursor.modifiers = PF_Mod_SHIFT_KEY;
    s->command(PF_Cmd_EVENT, nullptr, nullptr, &event);
    EXPECT_EQ(event.u.adjust_cursor.set_cursor, 13);
    EXPECT_EQ(event.evt_out_flags, PF_EO_ALWAYS_UPDATE);
    s->globalSetdown();

    HostOptions faulty;
    // Makes adding a parameter throw the integer 9, so params setup on this second session fails
    // partway through.
    faulty.fault = {"add_param", "int:9"};
    auto f = openSession(faulty);
    f->paramsSetup();
    for (const auto* session : {s.get(), f.get()})
        for (const CommandResult& r : session->history())
            EXPECT_NE(r.outFlags & PF_OutFlag_REFRESH_UI, 0) << commandName(r.cmd);
    // Guards against the loop above passing without checking anything on a short history.
    EXPECT_GE(s->history().size(), 8u);
}

TEST(HostBundle, ExceptionsBecomeErrorCodesAndMessages) {
    struct Case {
        const char* what;
        HostFault fault;
        const char* missingSuite;
        PF_Cmd failingCommand;
        PF_Err err;
        const char* message;
    };
    // Each row gives the fault or missing suite to inject, the command that must fail, and the
    // error code and message it must return. A thrown integer becomes the code itself; an
    // exception of unknown type gives 0 and a message without a number.
    const Case cases[] = {
        {"allocation failure", {"add_param", "bad_alloc"}, nullptr, PF_Cmd_PARAMS_SETUP, 4, "Velmora PREMIERE Error! 4"},
        {"integer", {"add_param", "int:77"}, nullptr, PF_Cmd_PARAMS_SETUP, 77, "Velmora PREMIERE Error! 77"},
        {"anything else", {"add_param", "other"}, nullptr, PF_Cmd_PARAMS_SETUP, 0, "Velmora PREMIERE Error!"},
        {"suite missing for about", {}, "PF ANSI Suite", PF_Cmd_ABOUT, 516, "Velmora PREMIERE Error! 516"},
        {"iterate suite missing in the frame task", {}, "PF Iterate8 Suite", PF_Cmd_SMART_RENDER, 516,
         "Velmora PREMIERE Error! 516"},
        {"allocation failure in the frame task", {"iterate", "bad_alloc"}, nullptr, PF_Cmd_SMART_RENDER, 4,
         "Velmora PREMIERE Error! 4"},
        {"checking out parameters fails", {"checkout_param", "int:513"}, nullptr, PF_Cmd_SMART_RENDER, 513,
         "Velmora PREMIERE Error! 513"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostOptions options;
        options.fault = c.fault;
        if (c.missingSuite) options.missingSuites.insert(c.missingSuite);
        auto s = openSession(options);
        // All three commands are sent in every case and their results are not asserted, so an
        // earlier failure does not stop the sequence.
        s->about();
        s->globalSetup();
        s->paramsSetup();
        // Only the frame-task cases render, so a suite or fault used only by rendering is reached.
        if (c.failingCommand == PF_Cmd_SMART_RENDER) {
            Frame frame(hosttest::testImage(6, 6, 8), 8);
            s->render(frame.input, frame.output);
        }
        const CommandResult* failed = nullptr;
        // Keeps the last record of the failing command, in case it was sent more than once.
        for (const CommandResult& r : s->history())
            if (r.cmd == c.failingCommand) failed = &r;
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->err, c.err);
        EXPECT_EQ(failed->message, c.message);
        EXPECT_NE(failed->outFlags & PF_OutFlag_REFRESH_UI, 0);
    }
}

// Sensitivity and Warmth are set to their maximum so colour changes as much as it can; alpha must
// still be copied byte for byte in both render paths and at all three depths.
TEST(HostBundle, AlphaAlwaysComesFromTheInput) {
    for (bool smart : {true, false})
        for (int depth : {8, 16, 32}) {
            SCOPED_TRACE(std::string(smart ? "smart" : "classic") + " depth " + std::to_string(depth));
            HostOptions options;
            options.smartRender = smart;
            auto s = readySession(options);
            s->setParam("Sensitivity", "100");
            s->setParam("Warmth", "100");
            // A 16-bit world gets a 16-bit image; the 8- and 32-bit worlds both get an 8-bit one.
            Frame frame(hosttest::testImage(23, 9, depth == 16 ? 16 : 8, 3), depth);
            ASSERT_EQ(s->render(frame.input, frame.output).err, PF_Err_NONE);
            // Bytes per pixel are four channels of 1, 2 or 4 bytes: 4, 8 or 16.
            const int bytes = depth == 8 ? 4 : depth == 16 ? 8 : 16;
            for (int y = 0; y < 9; ++y)
                for (int x = 0; x < 23; ++x) {
                    const unsigned char* in = frame.input.row(y) + x * bytes;
                    const unsigned char* out = frame.output.row(y) + x * bytes;
                    // bytes / 4 is the width of one channel, so this compares only the leading
                    // alpha channel.
                    ASSERT_EQ(std::memcmp(in, out, bytes / 4), 0) << x << "," << y;  // alpha is first
                }
        }
}

TEST(HostBundle, SensitivityZeroReproducesAnEightBitFrame) {
    for (bool smart : {true, false}) {
        HostOptions options;
        options.smartRender = smart;
        auto s = readySession(options);
        s->setParam("Sensitivity", "0");
        s->setParam("Warmth", "100");
        Frame frame(hosttest::testImage(31, 17, 8, 5), 8);
        ASSERT_EQ(s->render(frame.input, frame.output).err, PF_Err_NONE);
        // The whole storage is compared, so the rows must match byte for byte in both render
        // paths.
        EXPECT_EQ(frame.input.storage, frame.output.storage) << (smart ? "smart" : "classic");
    }
}

TEST(HostBundle, AnotherPixelFormatLeavesTheOutputAsSupplied) {
    HostOptions options;
    options.reportFormat = PF_PixelFormat_BGRA32;
    auto s = readySession(options);
    Frame frame(hosttest::testImage(12, 7, 8), 8);
    // Filling the output with 0xAB makes any write by the effect show up.
    std::fill(frame.output.storage.begin(), frame.output.storage.end(), 0xAB);
    const auto supplied = frame.output.storage;
    const CommandResult r = s->render(frame.input, frame.output);
    EXPECT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(r.message, "");
    EXPECT_EQ(frame.output.storage, supplied);
}

// The effect walks a world by the reported format: the format of another
// depth is never reported, the frame is refused before the effect sees it.
TEST(HostBundle, TheFormatOfAnotherDepthIsNeverReported) {
    // Each case reports a format whose depth does not match the world's depth.
    struct Case {
        PF_PixelFormat reported;
        int depth;
    };
    for (const Case& c : {Case{PF_PixelFormat_ARGB128, 8}, Case{PF_PixelFormat_ARGB64, 8}, Case{PF_PixelFormat_ARGB32, 32}}) {
        SCOPED_TRACE(formatName(c.reported) + " for " + worldOfDepth(c.depth));
        HostOptions options;
        options.reportFormat = c.reported;
        auto s = readySession(options);
        Frame frame(hosttest::testImage(12, 7, 8), c.depth);
        // History length is taken before the render, so the check below proves that no command
        // reached the effect.
        const std::size_t commands = s->history().size();
        // HostError is thrown by the host itself, before the effect sees the frame.
        EXPECT_THROW(s->render(frame.input, frame.output), HostError);
        EXPECT_EQ(s->history().size(), commands) << "the effect was asked to render";
    }
}

// A frame with a side of 4 pixels runs no inference and keeps a zero mask,
// so the mask view is mid grey: the "Show Mask" value must reach the engine
// also when smart render passes no parameter array.
TEST(HostBundle, SmartRenderGetsTheParameterValuesWithoutAnArray) {
    for (bool smart : {true, false})
        for (bool showMask : {true, false}) {
            SCOPED_TRACE(std::string(smart ? "smart" : "classic") + (showMask ? " mask" : " blend"));
            HostOptions options;
            options.smartRender = smart;
            auto s = readySession(options);
            s->setParam("Show Mask", showMask ? "on" : "off");
            // A 4 x 4 frame has a side of 4, so no inference runs and the mask stays zero.
            Frame frame(hosttest::testImage(4, 4, 8, 9), 8);
            ASSERT_EQ(s->render(frame.input, frame.output).err, PF_Err_NONE);
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    // The cast to PF_Pixel holds because every frame here is an 8-bit world; green
                    // is left unchecked.
                    const auto* in = reinterpret_cast<const PF_Pixel*>(frame.input.row(y)) + x;
                    const auto* out = reinterpret_cast<const PF_Pixel*>(frame.output.row(y)) + x;
                    EXPECT_EQ(out->alpha, in->alpha);
                    // 127 is the mid grey a zero mask gives in the mask view; in blend mode the
                    // colour passes through unchanged.
                    EXPECT_EQ(out->red, showMask ? 127 : in->red);
                    EXPECT_EQ(out->blue, showMask ? 127 : in->blue);
                }
        }
}

// Takes the place of the host's checkout callback. It requires the input layer (index 0) and a
// request with preserve_rgb_of_zero_alpha cleared, even though the request given to the effect has
// it set. It fills both rectangles and then fails.
PF_Err failingCheckout(PF_ProgPtr, PF_ParamIndex index, A_long, const PF_RenderRequest* req, A_long, A_long,
                       A_u_long, PF_CheckoutResult* result) {
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(req->preserve_rgb_of_zero_alpha);
    result->result_rect = {10, 20, 30, 40};
    result->max_result_rect = {0, 0, 50, 60};
    return PF_Err_INVALID_INDEX;
}

// Worked example: the output starts at (5,25)-(15,35) and the checkout gives (10,20)-(30,40).
// Their union is left min(5,10)=5, top min(25,20)=20, right max(15,30)=30, bottom max(35,40)=40.
TEST(HostBundle, SmartPreRenderUnitesTheRectanglesEvenWhenTheCheckoutFails) {
    auto s = readySession();
    PF_PreRenderInput in{};
    in.output_request.rect = {0, 0, 64, 64};
    in.output_request.preserve_rgb_of_zero_alpha = true;
    PF_PreRenderOutput out{};
    out.result_rect = {5, 25, 15, 35};
    PF_PreRenderCallbacks cb{failingCheckout};
    PF_PreRenderExtra extra{&in, &out, &cb};
    const CommandResult r = s->command(PF_Cmd_SMART_PRE_RENDER, nullptr, nullptr, &extra);
    // The checkout's error is passed back as the command's result, after the rectangles have
    // already been written.
    EXPECT_EQ(r.err, PF_Err_INVALID_INDEX);
    EXPECT_EQ(out.result_rect.left, 5);
    EXPECT_EQ(out.result_rect.top, 20);
    EXPECT_EQ(out.result_rect.right, 30);
    EXPECT_EQ(out.result_rect.bottom, 40);
    // The maximum rectangle is the checkout's, copied through unchanged.
    EXPECT_EQ(out.max_result_rect.right, 50);
    EXPECT_EQ(out.max_result_rect.bottom, 60);
}

TEST(HostBundle, EventHandlers) {
    struct Case {
        const char* what;
        bool premiere;
        A_long type;
        A_long windowType, area, modifiers;
        A_long clicks, refcon1, cursor;
        bool sendDrag;
        A_long outFlags;
    };
    // The click count is 5 only in Premiere. A drag in the controls copies the screen point's x,
    // 321, into continue_refcon[1]. Only a click asks for drags.
    const Case cases[] = {
        {"click in Premiere", true, PF_Event_DO_CLICK, PF_Window_EFFECT, PF_EA_CONTROL, 0, 5, 0, -1, true, 3},
        {"click elsewhere", false, PF_Event_DO_CLICK, PF_Window_EFFECT, PF_EA_CONTROL, 0, 1, 0, -1, true, 3},
        {"drag in the controls", false, PF_Event_DRAG, PF_Window_EFFECT, PF_EA_CONTROL, 0, 1, 321, -1, false, 2},
        {"drag over a title", false, PF_Event_DRAG, PF_Window_EFFECT, PF_EA_PARAM_TITLE, 0, 1, 0, -1, false, 2},
        {"drag in a layer window", false, PF_Event_DRAG, PF_Window_LAYER, PF_EA_CONTROL, 0, 1, 0, -1, false, 2},
        {"cursor with shift", false, PF_Event_ADJUST_CURSOR, PF_Window_EFFECT, 0, PF_Mod_SHIFT_KEY, 1, 0, 13, false, 2},
        {"cursor with control", false, PF_Event_ADJUST_CURSOR, PF_Window_EFFECT, 0, PF_Mod_CMD_CTRL_KEY, 1, 0, 8, false, 2},
        {"cursor alone", false, PF_Event_ADJUST_CURSOR, PF_Window_EFFECT, 0, 0, 1, 0, -1, false, 2},
        {"idle", false, PF_Event_IDLE, PF_Window_EFFECT, 0, 0, 1, 0, -1, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostOptions options;
        options.premiere = c.premiere;
        auto s = readySession(options);
        PF_Context context{0, c.windowType};
        PF_EventExtra event{};
        event.contextH = &context;
        event.e_type = c.type;
        event.effect_win.area = c.area;
        if (c.type == PF_Event_ADJUST_CURSOR) {
            event.u.adjust_cursor.modifiers = c.modifiers;
            // Cursor events start at -1, so a cursor the effect leaves alone still reads -1
            // afterwards.
            event.u.adjust_cursor.set_cursor = -1;
        } else {
            // Every other event, idle included, gets click fields, so the test can see whether the
            // effect changed them.
            event.u.do_click.num_clicks = 1;
            event.u.do_click.screen_point = {321, 654};
        }
        const CommandResult r = s->command(PF_Cmd_EVENT, nullptr, nullptr, &event);
        EXPECT_EQ(r.err, PF_Err_NONE);
        EXPECT_EQ(event.evt_out_flags, c.outFlags);
        if (c.type == PF_Event_ADJUST_CURSOR) {
            EXPECT_EQ(event.u.adjust_cursor.set_cursor, c.cursor);
        } else {
            EXPECT_EQ(event.u.do_click.num_clicks, c.clicks);
            EXPECT_EQ(event.u.do_click.continue_refcon[1], c.refcon1);
            EXPECT_EQ(bool(event.u.do_click.send_drag), c.sendDrag);
        }
    }
}

TEST(HostBundle, InferenceRunsOnlyForChangedFrames) {
    // The skip applies only to a build whose bundle exports no model symbol.
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    auto s = readySession();
    struct Step {
        const char* what;
        unsigned w, h, seed;
        const char* colorspace;
        int inferences;
    };
    // The steps run on one session, so each step's count depends on the frame rendered before it.
    // Identical pixels in the same colorspace reuse the mask; any change to pixels, size or
    // colorspace runs inference once. A side of 4 never runs it, but 5 x 5 does.
    const Step steps[] = {
        {"first frame", 16, 16, 1, "Rec. 709", 1},
        {"same pixels", 16, 16, 1, "Rec. 709", 0},
        {"same pixels, other colorspace: the mask depends on it", 16, 16, 1, "Log", 1},
        {"other pixels", 16, 16, 2, "Log", 1},
        {"other size", 20, 12, 2, "Log", 1},
        {"back to the first size, same pixels as before", 16, 16, 2, "Log", 1},
        {"side of 4 pixels", 4, 100, 3, "Log", 0},
        {"5 x 5", 5, 5, 3, "Log", 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        s->setParam("Input Colorspace", step.colorspace);
        Frame frame(hosttest::testImage(step.w, step.h, 8, step.seed), 8);
        CommandResult r;
        // The inference library announces each run on standard output, so the output is captured
        // and the marker counted.
        const std::string out = qv::test::captureStdout([&] { r = s->render(frame.input, frame.output); });
        EXPECT_EQ(r.err, PF_Err_NONE);
        std::size_t count = 0;
        // Searching again from at + 1 counts each occurrence exactly once.
        for (std::size_t at = out.find("HELLO FROM PREDICT"); at != std::string::npos;
             at = out.find("HELLO FROM PREDICT", at + 1))
            ++count;
        EXPECT_EQ(count, std::size_t(step.inferences)) << out;
    }
}

// Real hosts render on several threads at once, each with its own effect
// instance: every session's frames come out as they do one at a time.
TEST(HostBundle, FourSessionsRenderAtOnce) {
    struct Job {
        std::unique_ptr<HostSession> session;
        std::unique_ptr<Frame> frame;
        std::vector<unsigned char> alone;
    };
    std::vector<Job> jobs;
    const int depths[] = {8, 16, 32, 8};
    for (unsigned i = 0; i < 4; ++i) {
        // The sizes are 24x20, 27x19, 30x18 and 33x17, the depths 8, 16, 32 and 8, and the Warmth
        // values 0, 20, 40 and 60, so any cross-talk between sessions shows.
        Job job{readySession(), std::make_unique<Frame>(hosttest::testImage(24 + 3 * i, 20 - i, 8, i), depths[i]), {}};
        job.session->setParam("Warmth", std::to_string(20 * i));
        ASSERT_EQ(job.session->render(job.frame->input, job.frame->output).err, PF_Err_NONE);
        job.alone.assign(job.frame->output.storage.begin(), job.frame->output.storage.end());
        // The Frame sits behind a unique_ptr, so moving the Job into the vector leaves the worlds
        // at the same addresses.
        jobs.push_back(std::move(job));
    }
    std::vector<std::thread> threads;
    // Each thread writes only its own slots (i * 3 + round and mismatches[i]), so the threads
    // share no element.
    std::vector<PF_Err> errors(4 * 3, PF_Err_NONE);
    std::vector<int> mismatches(4, 0);
    for (unsigned i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Job& job = jobs[i];
            for (int round = 0; round < 3; ++round) {
                // The output is zeroed before each round, so a render that writes nothing counts
                // as a mismatch.
                std::fill(job.frame->output.storage.begin(), job.frame->output.storage.end(), 0);
                errors[i * 3 + round] = job.session->render(job.frame->input, job.frame->output).err;
                if (!std::equal(job.alone.begin(), job.alone.end(), job.frame->output.storage.begin())) ++mismatches[i];
            }
        });
    for (std::thread& t : threads) t.join();
    for (unsigned i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], PF_Err_NONE) << "session " << i / 3;
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(mismatches[i], 0) << "session " << i;
}

// The network runs on tiles of 1152 with a step of 896, on a copy scaled down
// by (width + height) / 2 / 800, 1600 or 2400 for the three "Portrait Scale"
// values, where a factor below 2 means none. The inference library writes what
// it was given on its first line: pointer, width, height, channels, tile, step, factor.
TEST(HostBundle, InferenceGetsTileStepAndTheDownscaleFactor) {
    // The model must be linked, because the expected line is printed by the inference library.
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    struct Case {
        unsigned w, h;
        const char* portraitScale;
        int factor;
    };
    // Worked numbers: (6384+16)/2 = 3200, so Close-up gives 3200/800 = 4 and Half-length gives
    // 3200/1600 = 2. Full-length gives (9584+16)/2/2400 = 2. For Close-up, 3184 gives 1600/800 =
    // 2, and 1584 gives 800/800 = 1, below 2, so no scaling.
    const Case cases[] = {
        {6384, 16, "Close-up", 4},    {6384, 16, "Half-length", 2}, {9584, 16, "Full-length", 2},
        {3184, 16, "Close-up", 2},    {1584, 16, "Close-up", 1},
    };
    auto s = readySession();
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.portraitScale);
        s->setParam("Portrait Scale", c.portraitScale);
        Frame frame(hosttest::testImage(c.w, c.h, 8, ++seed), 8);  // new pixels: the mask is recomputed
        CommandResult r;
        const std::string out = qv::test::captureStdout([&] { r = s->render(frame.input, frame.output); });
        EXPECT_EQ(r.err, PF_Err_NONE);
        std::smatch m;
        // \S+ skips the pointer; the capture takes the rest of the first line, which ends with a
        // trailing space.
        ASSERT_TRUE(std::regex_search(out, m, std::regex("HELLO FROM PREDICT: \\S+ ([^\n]*)\n"))) << out;
        EXPECT_EQ(m[1].str(), std::to_string(c.w) + " " + std::to_string(c.h) + " 3 1152 896 " +
                                  std::to_string(c.factor) + " ");
    }
}

// A host may unload the bundle once it has set it down. The worker threads
// the bundle keeps for the process, and its detached update check, still hold
// its code: it stays mapped, and the host goes on and can open it again.
TEST(HostBundle, StaysMappedWhenTheHostUnloadsIt) {
    if (!modelLinked()) GTEST_SKIP() << "the bundle carries no model yet";
    // A copy of its own, which no other session of this process holds open.
    namespace fs = std::filesystem;
    // The copy keeps this test's loads apart from the bundle that the other sessions of this
    // process hold open.
    const fs::path original(hosttest::bundlePath());
    const fs::path dir = qv::paths::testRoot() / "unloaded";
    fs::create_directories(dir);
    const fs::path copy = dir / original.filename();
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
    // The PiPL is copied beside the copy as well, under the same stem, because the session looks
    // for it next to the bundle.
    fs::copy_file(original.parent_path() / (original.stem().string() + ".pipl"),
                  dir / (original.stem().string() + ".pipl"), fs::copy_options::overwrite_existing);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // Each round builds a new session, so the second round opens the same file again after the
        // first round has unloaded it.
        HostSession s;
        s.load(copy.string());
        ASSERT_EQ(s.globalSetup().err, PF_Err_NONE);
        ASSERT_EQ(s.paramsSetup().err, PF_Err_NONE);
        Frame frame(hosttest::testImage(40, 30, 8, round), 8);
        std::string out = qv::test::captureStdout([&] { EXPECT_EQ(s.render(frame.input, frame.output).err, PF_Err_NONE); });
        EXPECT_NE(out.find("HELLO FROM PREDICT"), std::string::npos) << out;
        EXPECT_EQ(s.globalSetdown().err, PF_Err_NONE);
        s.unload();

        // Still mapped (looking it up adds a reference, given back at once).
        void* const still = dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(still, nullptr) << "the bundle was unmapped under its own threads";
        if (still) dlclose(still);
        // Keep running a while, as a host does, with the bundle's threads alive.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Runs whatever the bundle has queued for the main thread while it is still mapped.
        qv::mainqueue::drain();
    }
}

}  // namespace

// The bundle's update check runs on a detached thread that may outlive the
// tests: leave without tearing down the statics it uses.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The test result becomes the process's exit status.
    const int rc = RUN_ALL_TESTS();
    // The process exits through the host's own exit routine rather than by returning from main.
    qvhost::exitHostProcess(rc);
}
