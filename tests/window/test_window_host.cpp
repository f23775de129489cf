// The window host on real windows: the hosted-window protocol, the ways a
// session ends, bounds, skipped frames, ICC profiles, the full-screen key and
// a screenshot of the widget kit.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <lodepng.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "GalleryEngineRenderer.h"
#include "Renderer.h"
#include "imgui_impl_metal.h"
#include "qorv_utils_imgui_stack.h"
#include "window_test_support.h"

using qv::test::ScriptedWindow;
using qv::test::drawingWindow;
using qv::test::metalViewOf;

namespace qv::test {
// Delivers a close-button press to the given window.
void sendCloseButton(GLFWwindow* window);
}

namespace {

// TearDown empties the global toast list, which the screenshot test fills and which no ImGui
// context owns.
class WindowHost : public ::testing::Test {
protected:
    void SetUp() override { QV_REQUIRE_DISPLAY(); }
    void TearDown() override { ImGui::notifications.clear(); }
};

// The 128-byte ICC header plus a 4-byte tag count of zero. The size is at offset 0 and big-endian,
// so 132 lands in byte 3; the device class is at 12, the colour space at 16, the connection space
// at 20 and the file signature at 36.
std::vector<unsigned char> minimalIccProfile() {
    std::vector<unsigned char> p(132, 0);
    p[3] = 132;  // big-endian size
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], "RGB ", 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    return p;
}

TEST_F(WindowHost, ProtocolOrderAndOwnResultCodeEndSessionAfterThatFrame) {
    ScriptedWindow w;
    w.frameFlag = true;
    std::string titleSeen;
    bool contextDuringFrames = true;
    bool stoppingFrameRendered = false;
    // Records whether a context is current in each frame and the title seen in frame 1. On frame 3
    // it sets the result code and adds a draw callback that proves the stopping frame still
    // reached the renderer.
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        contextDuringFrames &= ImGui::GetCurrentContext() != nullptr;
        if (frame == 1) titleSeen = drawingWindow()->title();
        if (frame == 3) {
            self.resultCode = 7;
            // Runs when the renderer draws this frame's lists.
            ImGui::GetForegroundDrawList()->AddCallback(
                [](const ImDrawList*, const ImDrawCmd* cmd) { *static_cast<bool*>(cmd->UserCallbackData) = true; },
                &stoppingFrameRendered);
        }
    };
    // Removes any stale layout file first, so the check below sees only what this session writes.
    std::filesystem::remove("imgui.ini");
    EXPECT_EQ(w.Show(), 7);
    EXPECT_FALSE(w.watchdogFired);
    EXPECT_FALSE(std::filesystem::exists("imgui.ini"));  // no layout file in the working folder

    // GetTitle and Prepare once each, then one IsICCChanged and one LoadWindow for each of the
    // three frames.
    std::vector<std::string> expected{"GetTitle", "Prepare"};
    for (int i = 0; i < 3; ++i) {
        expected.push_back("IsICCChanged");
        expected.push_back("LoadWindow");
    }
    EXPECT_EQ(w.calls, expected);  // nothing reaches the hosted window after the stopping frame
    EXPECT_NE(w.deviceAtPrepare, nullptr);
    // The hosted window's device is the one it was handed at Prepare.
    EXPECT_EQ(w.metalDevice, w.deviceAtPrepare);
    EXPECT_EQ(titleSeen, "Scripted window");
    EXPECT_TRUE(contextDuringFrames);
    EXPECT_TRUE(stoppingFrameRendered);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);  // torn down with the session
    for (bool f : w.flags) EXPECT_TRUE(f);
    EXPECT_EQ(w.sizes.front(), std::make_pair(1024, 720));  // the resource file's window
}

TEST_F(WindowHost, CloseButtonSetsTwoAndEndsSession) {
    ScriptedWindow w;
    w.onFrame = [&](ScriptedWindow&, int frame) {
        // A close press during frame 2 ends the session with code 2, even though no result code
        // was set.
        if (frame == 2) qv::test::sendCloseButton(drawingWindow()->glfwWindow());
    };
    EXPECT_EQ(w.Show(), 2);
    EXPECT_FALSE(w.watchdogFired);
    ASSERT_EQ(w.count("Close"), 1u);
    const auto close = std::find(w.calls.begin(), w.calls.end(), "Close");
    // After Close, the hosted window is asked to load no further frame.
    EXPECT_EQ(std::find(close, w.calls.end(), "LoadWindow"), w.calls.end());
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);

    // A second session on the same hosted window works again.
    w.calls.clear();
    // Resetting the record and the frame counter makes the second session count frames from 1
    // again.
    w.frames = 0;
    w.onFrame = [](ScriptedWindow& self, int frame) {
        if (frame == 1) self.resultCode = 3;
    };
    EXPECT_EQ(w.Show(), 3);
}

TEST_F(WindowHost, MouseEventsReachImGuiThroughTheContentView) {
    ScriptedWindow w;
    appkit::Window* window = nullptr;
    bool sent = false, down = false;
    float wheel = 0;
    // The events go out once, from the profile query that follows frame 1, so the window has
    // already been recorded.
    w.onIccQuery = [&](ScriptedWindow& self) {
        if (self.frames != 1 || sent) return;
        sent = true;  // between frames, as the event loop would deliver them
        appkit::Event e;
        e.type = appkit::EventType::MouseDown;
        e.locationInWindow = {100, 100};
        // A press at (100, 100) and then a scroll of 2, both read back in frame 2.
        window->sendEvent(e);
        e.type = appkit::EventType::ScrollWheel;
        e.scrollingDeltaY = 2;
        window->sendEvent(e);
    };
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        if (frame == 1) window = drawingWindow();
        if (frame == 2) {
            down = ImGui::GetIO().MouseDown[0];
            wheel = ImGui::GetIO().MouseWheel;
            self.resultCode = 1;
        }
    };
    EXPECT_EQ(w.Show(), 1);
    EXPECT_TRUE(down);
    EXPECT_EQ(wheel, 2.0f);
}

TEST_F(WindowHost, BoundsAreTruncatedTowardZero) {
    ScriptedWindow w;
    w.onFrame = [](ScriptedWindow& self, int frame) {
        // A view of 640.9 x 480.2 must be reported as 640 x 480 on the next frame.
        if (frame == 1) metalViewOf(drawingWindow())->setFrame(appkit::Rect{{0, 0}, {640.9, 480.2}});
        if (frame == 2) self.resultCode = 1;
    };
    EXPECT_EQ(w.Show(), 1);
    ASSERT_EQ(w.sizes.size(), 2u);
    EXPECT_EQ(w.sizes[1], std::make_pair(640, 480));
}

TEST_F(WindowHost, FrameWithoutDrawableAreaIsSkippedAndNextFrameDraws) {
    ScriptedWindow w;
    metal::MTKView* view = nullptr;
    int skipped = -1;
    // skipped counts the profile queries made after the view lost its area; the fifth query gives
    // the view back 300 x 200.
    w.onIccQuery = [&](ScriptedWindow& self) {
        // Frames keep coming while the view has no area; give it one back
        // after a few of them.
        if (skipped >= 0 && ++skipped == 5) view->setFrame(appkit::Rect{{0, 0}, {300, 200}});
    };
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        if (frame == 1) {
            view = metalViewOf(drawingWindow());
            // A zero-size view leaves nothing to draw, so frames are skipped until its area
            // returns.
            view->setFrame(appkit::Rect{{0, 0}, {0, 0}});
            skipped = 0;
        }
        if (frame == 2) self.resultCode = 1;
    };
    EXPECT_EQ(w.Show(), 1);
    EXPECT_FALSE(w.watchdogFired);
    ASSERT_EQ(w.frames, 2);
    // Two drawn frames, with the skipped ones in between asking only for the profile.
    const std::vector<std::string> tail(w.calls.end() - 6, w.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"IsICCChanged", "IsICCChanged", "IsICCChanged", "IsICCChanged",
                                              "IsICCChanged", "LoadWindow"}));
    // One query before frame 1 and five after it, the fifth restoring the area and leading
    // straight into frame 2: 1 + 5 = 6.
    EXPECT_EQ(w.count("IsICCChanged"), 6u);
    EXPECT_EQ(w.sizes[1], std::make_pair(300, 200));
}

TEST_F(WindowHost, IccProfileReplacesContentLayerAndEmptyProfileChangesNothing) {
    ScriptedWindow w;
    // The profile is pending before frame 1. Frame 1 then queues an empty one, which frame 2 must
    // find has changed nothing.
    w.icc = minimalIccProfile();
    w.iccPending = true;
    std::shared_ptr<metal::MetalLayer> afterProfile, afterEmpty;
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        auto layer = std::dynamic_pointer_cast<metal::MetalLayer>(drawingWindow()->contentView()->layer());
        if (frame == 1) {
            afterProfile = layer;
            self.icc.clear();
            self.iccPending = true;
        }
        if (frame == 2) {
            afterEmpty = layer;
            self.resultCode = 1;
        }
    };
    EXPECT_EQ(w.Show(), 1);
    ASSERT_TRUE(afterProfile);
    ASSERT_TRUE(afterProfile->colorspace);
    EXPECT_EQ(afterProfile->colorspace->iccProfileData(), minimalIccProfile());
    EXPECT_EQ(afterProfile->colorspace->colorSpaceSignature(), "RGB ");
    EXPECT_EQ(afterProfile->pixelFormat, metal::PixelFormat::BGRA8Unorm);
    // The layer is still the same object after the empty profile was offered.
    EXPECT_EQ(afterEmpty, afterProfile);
    // GetICC is called once for each pending profile, the empty one included.
    EXPECT_EQ(w.count("GetICC"), 2u);
}

TEST_F(WindowHost, ControlSuperFTogglesFullScreenAndImGuiSeesKeysAndText) {
    ScriptedWindow w;
    struct Case {
        std::uint64_t flags;
        const char* chars;
        bool toggles;
    };
    // Only Control+Command with a lower-case f toggles full screen. Adding Shift (reported as F)
    // or dropping Control leaves it as it was, so the states read true, true, true, then false
    // after the last press.
    const Case cases[] = {
        {appkit::EventModifierFlagControl | appkit::EventModifierFlagCommand, "f", true},
        {appkit::EventModifierFlagControl | appkit::EventModifierFlagCommand | appkit::EventModifierFlagShift, "F", false},
        {appkit::EventModifierFlagCommand, "f", false},
        {appkit::EventModifierFlagControl | appkit::EventModifierFlagCommand, "f", true},  // and back
    };
    std::vector<bool> fullScreen;
    bool imguiSawKey = false, typedReached = false;
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        if (frame != 1) return;
        appkit::Window* window = drawingWindow();
        for (const Case& c : cases) {
            appkit::Event e;
            e.type = appkit::EventType::KeyDown;
            e.keyCode = GLFW_KEY_F;
            e.modifierFlags = c.flags;
            e.charactersIgnoringModifiers = c.chars;
            window->sendEvent(e);
            // Read between key down and key up, while ImGui still holds the key as down.
            imguiSawKey |= ImGui::GetIO().KeysDown[GLFW_KEY_F];
            e.type = appkit::EventType::KeyUp;
            window->sendEvent(e);
            fullScreen.push_back(window->isFullScreen());
        }
        // é is U+00E9 and must arrive in ImGui's input queue as that character.
        window->sendText(U'\u00e9');
        const ImVector<ImWchar>& typed = ImGui::GetIO().InputQueueCharacters;
        typedReached = !typed.empty() && typed.back() == 0xE9;
        self.resultCode = 1;
    };
    EXPECT_EQ(w.Show(), 1);
    EXPECT_EQ(fullScreen, (std::vector<bool>{true, true, true, false}));
    EXPECT_TRUE(imguiSawKey);
    EXPECT_TRUE(typedReached);
}

TEST_F(WindowHost, WindowOffEveryScreenUsesMainScreenScale) {
    ScriptedWindow w;
    bool hadScreen = true;
    double scale = -1;
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        appkit::Window* window = drawingWindow();
        // Moves the window far off every screen; from frame 3 on, the test waits until the window
        // has no screen, giving up after frame 200.
        if (frame == 1) glfwSetWindowPos(window->glfwWindow(), -20000, -20000);
        if (frame >= 3 && (!window->screen() || frame > 200)) {
            hadScreen = window->screen().has_value();
            scale = GalleryEngineRenderer::framebufferScale(*metalViewOf(window));
            self.resultCode = 1;
        }
    };
    EXPECT_EQ(w.Show(), 1);
    // A window still on a screen gives no off-screen case to check.
    if (hadScreen) GTEST_SKIP() << "the X server kept the window on a screen";
    EXPECT_EQ(scale, appkit::Screen::main()->backingScaleFactor);
    EXPECT_GT(scale, 0);
}

TEST_F(WindowHost, OlderDriverDrawsUnscaledWithFixedStepAndStopsWithCodeOne) {
    auto window = std::make_shared<appkit::Window>();
    appkit::WindowSpec spec;
    spec.width = 320;
    spec.height = 200;
    ASSERT_TRUE(window->configure(spec));
    auto view = std::make_shared<metal::MTKView>();
    view->setDevice(metal::Device::systemDefault());
    window->contentView()->addSubview(view);
    view->setFrame(window->contentView()->bounds());

    ScriptedWindow w;
    TGUIWindow* self = &w;
    // A renderer driven straight from a view, without the window host. The view has no delegate
    // until one is set here, and the engine field takes the address of a TGUIWindow pointer.
    auto renderer = Renderer::initWithView(view, window->contentView().get(), nullptr);
    ASSERT_TRUE(renderer);
    EXPECT_EQ(view->delegate(), nullptr);
    renderer->engine = &self;
    renderer->start();
    view->setDelegate(renderer.get());

    ImVec2 scale, size;
    float step = 0;
    w.onFrame = [&](ScriptedWindow& s, int frame) {
        const ImGuiIO& io = ImGui::GetIO();
        scale = io.DisplayFramebufferScale;
        size = io.DisplaySize;
        step = io.DeltaTime;
        if (frame == 2) s.resultCode = 4;
    };
    auto& app = appkit::Application::shared();
    auto session = app.beginModalSessionForWindow(*window);
    long code = appkit::RunContinuesResponse;
    // Draws and runs the modal session until it stops, for at most 1000 passes.
    for (int pass = 0; pass < 1000 && code == appkit::RunContinuesResponse; ++pass) {
        view->draw();
        code = app.runModalSession(session);
    }
    app.endModalSession(session);
    window->orderOut();

    // The session ends with 1 although the hosted window set 4.
    EXPECT_EQ(code, 1);
    EXPECT_EQ(w.frames, 2);
    // This path never asks for a profile, leaves all flags false, draws at scale 1 and at the
    // view's 320 x 200, and steps a fixed 1/60 s.
    EXPECT_EQ(w.count("IsICCChanged"), 0u);
    for (bool f : w.flags) EXPECT_FALSE(f);
    EXPECT_EQ(scale.x, 1);
    EXPECT_EQ(size.x, 320);
    EXPECT_EQ(size.y, 200);
    EXPECT_FLOAT_EQ(step, 1.0f / 60);
    // Stopping removes the view from its superview and destroys the ImGui context.
    EXPECT_EQ(view->superview(), nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

struct Rgb {
    int r, g, b;
};

TEST_F(WindowHost, ScreenshotShowsClearColourToastSpinnerLinkAndButton) {
    ScriptedWindow w;
    // A 600000 ms toast stays up for the whole session; type 1 draws it green.
    SetToast(600000, "The LUT was saved", "Saved");
    ImGui::notifications.back().type = 1;
    ImGui::notifications.back().creationTime -= std::chrono::milliseconds(1000);  // fully faded in

    // What a hosted window makes while it prepares is in place for frame 1:
    // a second font (the atlas is built after Prepare) and a texture made
    // with the device it was handed.
    ImFont* bigFont = nullptr;
    void* swatch = nullptr;
    w.onPrepare = [&](ScriptedWindow& self) {
        ImFontConfig config;
        config.SizePixels = 26;
        // The default font is added first so that it stays ImGui's default for ordinary text; the
        // 26-pixel copy comes second.
        ImGui::GetIO().Fonts->AddFontDefault();
        bigFont = ImGui::GetIO().Fonts->AddFontDefault(&config);
        std::vector<float> magenta(2 * 2 * 4, 1.0f);
        // Every channel is 1 except green, which is 0, so every pixel of the 2 x 2 swatch is
        // magenta.
        for (int p = 0; p < 4; ++p) magenta[p * 4 + 1] = 0.0f;
        Metal_CreateTextureFromBytes(self.metalDevice, &swatch, magenta.data(), 2, 2);
    };

    ImRect toast, button, swatchRect;
    std::vector<unsigned char> pixels;
    int fbw = 0, fbh = 0;
    w.onFrame = [&](ScriptedWindow& self, int frame) {
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos(ImVec2(600, 420));
        ImGui::Begin("swatch", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar);
        ImGui::PushFont(bigFont);
        ImGui::TextUnformatted("Preview");
        ImGui::PopFont();
        ImGui::Image(swatch, ImVec2(64, 64));
        swatchRect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
        ImGui::SetNextWindowPos(ImVec2(40, 420));
        ImGui::Begin("content", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar);
        ImGui::TextUnformatted("Gallery");
        TextURL("Website", "https://example.invalid/", 0, 0, false, false);
        ButtonAqua("Apply", ImVec2(120, 40), 0, 0, ImVec4(1, 0, 0, 1));
        button = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
        DrawSpinnerInScreenCenter("busy");
        ImGui::RenderNotifications(static_cast<int>(io.DisplaySize.x), static_cast<int>(io.DisplaySize.y));
        if (ImGuiWindow* t = ImGui::FindWindowByName("##TOAST0")) toast = t->Rect();
        if (frame == 5) {
            // Read the finished frame back before it is presented: a callback
            // at the end of the last draw list runs after every draw of it.
            glfwGetFramebufferSize(drawingWindow()->glfwWindow(), &fbw, &fbh);
            ImGui::GetForegroundDrawList()->AddCallback(
                [](const ImDrawList*, const ImDrawCmd* cmd) {
                    auto* out = static_cast<std::vector<unsigned char>*>(cmd->UserCallbackData);
                    GLint viewport[4] = {};
                    glGetIntegerv(GL_VIEWPORT, viewport);
                    const int w = viewport[2], h = viewport[3];
                    std::vector<unsigned char> rows(std::size_t(w) * h * 4);
                    glPixelStorei(GL_PACK_ALIGNMENT, 1);
                    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
                    out->resize(rows.size());
                    for (int y = 0; y < h; ++y) {  // GL rows run bottom-up
                        std::memcpy(&(*out)[std::size_t(y) * w * 4], &rows[std::size_t(h - 1 - y) * w * 4], std::size_t(w) * 4);
                    }
                },
                &pixels);
        }
        // Frame 6 ends the session, after frame 5 has been read back.
        if (frame == 6) self.resultCode = 1;
    };
    EXPECT_EQ(w.Show(), 1);
    ASSERT_GT(fbw, 0);
    // A buffer of exactly width x height x 4 bytes shows that the callback ran on a viewport
    // covering the whole framebuffer.
    ASSERT_EQ(pixels.size(), std::size_t(fbw) * fbh * 4);

    const std::vector<unsigned char>& image = pixels;
    const char* dir = std::getenv("QV_TEST_ARTIFACTS");
    // The image goes into QV_TEST_ARTIFACTS, or into the working folder when that is unset.
    const std::filesystem::path png = std::filesystem::path(dir ? dir : ".") / "window_host_screenshot.png";
    EXPECT_EQ(lodepng::encode(png.string(), image, unsigned(fbw), unsigned(fbh)), 0u) << png;
    RecordProperty("screenshot", png.string());

    // Looks up a pixel by ImGui coordinates used directly as pixel positions.
    auto at = [&](float x, float y) {
        const unsigned char* p = &image[(std::size_t(y) * fbw + std::size_t(x)) * 4];
        return Rgb{p[0], p[1], p[2]};
    };
    auto near = [](Rgb got, Rgb want, int tolerance) {
        return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance && std::abs(got.b - want.b) <= tolerance;
    };
    // 0.1 x 255 = 25.5, so 26 with a tolerance of 1.
    const Rgb clear{26, 26, 26};  // 0.1 grey
    EXPECT_TRUE(near(at(5, float(fbh - 5)), clear, 1));
    EXPECT_TRUE(near(at(float(fbw - 5), 5), clear, 1));

    // The green toast at 0.8 over the clear colour.
    ASSERT_GT(toast.GetWidth(), 0);
    EXPECT_NEAR(toast.GetCenter().x, fbw / 2.0f, 1.0f);
    // A top margin of 24 at scale 1, half the 48 expected at scale 2.
    EXPECT_NEAR(toast.Min.y, 24.0f, 0.5f);
    const Rgb toastPixel = at(toast.Min.x + 4, toast.Min.y + 4);
    // 0.8 of the green (26, 168, 0) over 0.2 of the clear 26 gives (26, 139.6, 5.2), truncated to
    // (26, 139, 5) and allowed within 4.
    EXPECT_TRUE(near(toastPixel, Rgb{int(26 * 0.8 + 26 * 0.2), int(168 * 0.8 + 26 * 0.2), int(26 * 0.2)}, 4))
        << toastPixel.r << "," << toastPixel.g << "," << toastPixel.b;

    // The texture made in Prepare, drawn in the window's own context.
    ASSERT_NE(swatch, nullptr);
    EXPECT_TRUE(near(at(swatchRect.GetCenter().x, swatchRect.GetCenter().y), Rgb{255, 0, 255}, 1));
    Metal_ReleaseTexture(swatch);

    // The red button's fill.
    EXPECT_TRUE(near(at(button.Min.x + 4, button.GetCenter().y), Rgb{255, 0, 0}, 2));

    // Some arc pixel of the blue spinner around the screen centre.
    bool spinner = false;
    // Scans an 80 x 80 box around the framebuffer centre for the spinner's blue (10, 122, 255).
    for (int y = fbh / 2 - 40; y < fbh / 2 + 40 && !spinner; ++y) {
        for (int x = fbw / 2 - 40; x < fbw / 2 + 40 && !spinner; ++x) spinner = near(at(float(x), float(y)), Rgb{10, 122, 255}, 3);
    }
    EXPECT_TRUE(spinner);
}

}  // namespace
