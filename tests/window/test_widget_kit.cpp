// The widget kit on ImGui's own draw lists (no window needed, except for the
// clipboard): toast timing, colours and stacking, clicks, the spinner's
// geometry, the link, the button, the scoped colour and the theme.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "qorv_utils_imgui_stack.h"
#include "scoped_env.h"
#include "temp_root.h"
#include "test_files.h"
#include "window_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// An opaque colour to look for among draw-list vertices, compared channel by channel.
struct Rgb {
    int r, g, b;
};

class WidgetKit : public ::testing::Test {
protected:
    // Each test gets a fresh ImGui context with no window or renderer, so frames only fill draw
    // lists.
    void SetUp() override {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        io.DeltaTime = 1.0f / 60;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        // Building the font atlas up front lets NewFrame run with no renderer back end to build
        // it.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        // notifications is a global that outlives the context, so it is cleared on both sides of
        // every test.
        ImGui::notifications.clear();
    }
    void TearDown() override {
        ImGui::DestroyContext(ctx_);
        ImGui::notifications.clear();
    }

    template <class Body>
    void frame(Body&& body) {
        ImGui::NewFrame();
        body();
        ImGui::Render();
    }
    // A non-negative age resets every toast's creation time before each frame, so the toast stays
    // exactly that old however long the frames take. The default of -1 lets real time run.
    void toastFrames(int count, std::chrono::milliseconds age = std::chrono::milliseconds(-1)) {
        for (int i = 0; i < count; ++i) {
            if (age.count() >= 0) {
                for (auto& t : ImGui::notifications) t.creationTime = Clock::now() - age;
            }
            frame([] { ImGui::RenderNotifications(800, 600); });
        }
    }

    static ImGuiWindow* window(const char* name) { return ImGui::FindWindowByName(name); }

    // Highest alpha among the vertices of this colour (-1: none).
    static int alphaOf(ImDrawList* list, Rgb c) {
        // Stays -1 when no vertex matches, including when the colour appears only fully
        // transparent, since alpha-0 vertices are skipped.
        int best = -1;
        for (const ImDrawVert& v : list->VtxBuffer) {
            const int r = (v.col >> IM_COL32_R_SHIFT) & 0xFF, g = (v.col >> IM_COL32_G_SHIFT) & 0xFF,
                      b = (v.col >> IM_COL32_B_SHIFT) & 0xFF, a = (v.col >> IM_COL32_A_SHIFT) & 0xFF;
            if (r == c.r && g == c.g && b == c.b && a > 0) best = std::max(best, a);
        }
        return best;
    }

private:
    ImGuiContext* ctx_ = nullptr;
};

struct TimingCase {
    // The first argument to SetToast; age is how old the toast is made, in milliseconds.
    int dismiss;
    int age;
    float opacity;  // < 0: removed
};

TEST_F(WidgetKit, ToastFadesInHoldsFadesOutAndExpires) {
    // The cases expect a 150 ms fade-in to 0.8, then the dismiss time at 0.8, then a 150 ms
    // fade-out, then removal. With 3000, age 3225 is 75 ms into the fade-out, so 0.4, and 3301 is
    // past 3300. With 0, age 225 is already halfway out and 301 is gone.
    const TimingCase cases[] = {
        {3000, 0, 0.0f},    {3000, 75, 0.4f},   {3000, 150, 0.8f}, {3000, 3150, 0.8f},
        {3000, 3225, 0.4f}, {3000, 3301, -1},   {0, 75, 0.4f},     {0, 225, 0.4f},
        {0, 301, -1},
    };
    const Rgb blue{0, 122, 255};
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "dismiss " << c.dismiss << " age " << c.age);
        ImGui::notifications.clear();
        SetToast(c.dismiss, "content", "title");
        // Type 4 draws on the blue measured below.
        ImGui::notifications.back().type = 4;
        // Two frames, so the toast window exists and has been drawn at the forced age.
        toastFrames(2, std::chrono::milliseconds(c.age));
        if (c.opacity < 0) {
            EXPECT_TRUE(ImGui::notifications.empty());
            continue;
        }
        ASSERT_EQ(ImGui::notifications.size(), 1u);
        // A few milliseconds of slack for a busy machine: 1.4 per ms while fading.
        const int alpha = std::max(0, alphaOf(window("##TOAST0")->DrawList, blue));
        // The max(0, ...) above turns the -1 of a toast invisible at age 0 into the expected 0.
        EXPECT_NEAR(alpha, c.opacity * 255, 10);
    }
}

TEST_F(WidgetKit, ToastBackgroundFollowsType) {
    // Types 1 to 4 each have a colour of their own; 0 and the unknown 7 share the same grey.
    const std::pair<int, Rgb> cases[] = {
        {1, {26, 168, 0}}, {2, {255, 136, 51}}, {3, {183, 0, 55}}, {4, {0, 122, 255}}, {0, {196, 204, 212}}, {7, {196, 204, 212}},
    };
    for (const auto& [type, rgb] : cases) {
        SCOPED_TRACE(type);
        ImGui::notifications.clear();
        SetToast(60000, "content");
        ImGui::notifications.back().type = type;
        // At 1000 ms a 60 s toast is past its fade-in, so the background alpha is 0.8 x 255 = 204.
        toastFrames(2, std::chrono::milliseconds(1000));
        EXPECT_NEAR(alphaOf(window("##TOAST0")->DrawList, rgb), 0.8 * 255, 1);
    }
}

TEST_F(WidgetKit, ToastsStackWithScaledMarginsAndMoveUpWhenOneExpires) {
    // At a framebuffer scale of 2, the cases expect a top margin of 48 and a gap of 12 between
    // toasts. Each toast is centred on x = 400, half of the 800-wide display.
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(2, 2);
    SetToast(60000, "first");
    SetToast(60000, "second, a little longer", "with a title");
    SetToast(60000, "third");
    // Three frames give each auto-sized toast its final size and position before they are read.
    toastFrames(3);
    ImGuiWindow* t0 = window("##TOAST0");
    ImGuiWindow* t1 = window("##TOAST1");
    ImGuiWindow* t2 = window("##TOAST2");
    EXPECT_FLOAT_EQ(t0->Pos.y, 48);
    EXPECT_FLOAT_EQ(t1->Pos.y, 48 + t0->Size.y + 12);
    EXPECT_FLOAT_EQ(t2->Pos.y, t1->Pos.y + t1->Size.y + 12);
    for (ImGuiWindow* t : {t0, t1, t2}) EXPECT_NEAR(t->Pos.x + t->Size.x / 2, 400, 0.5);

    // Moving the creation time back 60301 ms makes the first toast older than 60000 + 300 ms, past
    // the end of its fade-out.
    ImGui::notifications.front().creationTime -= std::chrono::milliseconds(60301);
    toastFrames(2);
    ASSERT_EQ(ImGui::notifications.size(), 2u);
    EXPECT_STREQ(ImGui::notifications.front().content, "second, a little longer");
    // Toast windows are named by position in the list, so the former second toast is now ##TOAST0
    // and moves up to the top margin.
    EXPECT_FLOAT_EQ(window("##TOAST0")->Pos.y, 48);
}

TEST_F(WidgetKit, ToastTextsAreKeptAsGiven) {
    // Format directives in the texts are stored verbatim, and with no type or icon given both stay
    // 0.
    SetToast(1000, "100%s done %n", "50%d");
    EXPECT_STREQ(ImGui::notifications.back().content, "100%s done %n");
    EXPECT_STREQ(ImGui::notifications.back().title, "50%d");
    EXPECT_EQ(ImGui::notifications.back().type, 0);
    EXPECT_EQ(ImGui::notifications.back().icon, 0u);
    toastFrames(2);  // drawn as plain text

    SetToast(1000, std::string(5000, 'x'), std::string("title"));
    // A 5000-character content is cut to 4095 characters, while the title is kept whole.
    EXPECT_EQ(std::strlen(ImGui::notifications.back().content), 4095u);
    EXPECT_STREQ(ImGui::notifications.back().title, "title");

    ImGuiToast t;
    // The setters themselves format printf-style, and a null title becomes an empty string.
    t.set_content("%d items", 3);
    t.set_title(nullptr);
    EXPECT_STREQ(t.content, "3 items");
    EXPECT_STREQ(t.title, "");
}

TEST_F(WidgetKit, IconAndContentShareOneLine) {
    // Two identical toasts, the second with an icon, so their sizes differ only by the icon.
    SetToast(60000, "content only");
    SetToast(60000, "content only");
    ImGui::notifications.back().icon = 1;
    toastFrames(3);
    const float plain = window("##TOAST0")->Size.y;
    const float withIcon = window("##TOAST1")->Size.y;
    EXPECT_LT(withIcon - plain, 6.0f);  // an icon on a line of its own would add a whole line
    EXPECT_GT(window("##TOAST1")->Size.x, window("##TOAST0")->Size.x + 12);
}

TEST_F(WidgetKit, ClickOnToastTextOrIconRemovesItAndClickElsewhereDoesNot) {
    struct Case {
        const char* title;
        const char* content;
        std::uint64_t icon;
        ImVec2 at;  // relative to the window's top left
        bool removed;
    };
    // The window padding is 8 and a 12-pixel icon comes first on its line:
    // (10, 10) is on the icon when there is one.
    const Case cases[] = {
        {"title", "", 0, ImVec2(10, 10), true},
        {"", "content", 0, ImVec2(10, 10), true},
        {"title", "", 1, ImVec2(10, 10), true},
        {"", "content", 1, ImVec2(10, 10), true},
        {"title", "content", 0, ImVec2(-30, -30), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.title << c.content << " icon " << c.icon);
        ImGui::notifications.clear();
        SetToast(60000, c.content, c.title);
        ImGui::notifications.back().icon = c.icon;
        // Three frames give the window its final place before the click is aimed at it.
        toastFrames(3);
        ImGuiWindow* t = window("##TOAST0");
        ImGuiIO& io = ImGui::GetIO();
        // The mouse moves, then is pressed, then is released, one frame each, so ImGui has the
        // hover in place before the press and sees both the press and the release.
        io.MousePos = ImVec2(t->Pos.x + c.at.x, t->Pos.y + c.at.y);
        toastFrames(1);
        io.MouseDown[0] = true;
        toastFrames(1);
        io.MouseDown[0] = false;
        toastFrames(1);
        // The last case aims above and to the left of the window, where a click must leave the
        // toast in place.
        EXPECT_EQ(ImGui::notifications.empty(), c.removed);
    }
}

TEST_F(WidgetKit, SpinnerArcGeometry) {
    // Draws the spinner the given number of times in one frame and returns its window, named
    // "busywin" from the label "busy".
    auto arcOf = [&](int calls) {
        frame([&] {
            for (int i = 0; i < calls; ++i) DrawSpinnerInScreenCenter("busy");
        });
        return window("busywin");
    };
    ImGuiWindow* w = arcOf(1);
    // Measuring waits for a second frame, since the first may not yet have placed and sized the
    // window.
    w = arcOf(1);
    ASSERT_NE(w, nullptr);
    // The 80 x 80 window is centred on the 800 x 600 display: (800 - 80) / 2 = 360 and (600 - 80)
    // / 2 = 260.
    EXPECT_EQ(w->Pos.x, 360);
    EXPECT_EQ(w->Pos.y, 260);
    EXPECT_EQ(w->Size.x, 80);
    EXPECT_EQ(w->Size.y, 80);

    const float pad = ImGui::GetStyle().FramePadding.y;
    // The centre of the circle of radius 20: half the width across, and 20 + 20 plus the frame
    // padding down from the window's top.
    const ImVec2 centre(w->Pos.x + 40, w->Pos.y + 20 + 20 + pad);
    const int n = w->DrawList->_CalcCircleAutoSegmentCount(20);
    // The arc's starting angle advances at 6 radians per second of ImGui time.
    const float start = static_cast<float>(ImGui::GetTime()) * 6;
    // The arc spans three quarters of a turn, less one of its n segments.
    const float span = 4.712389f * (n - 1) / n;
    const float twoPi = 6.2831855f;
    float lowest = twoPi, highest = -twoPi;
    ASSERT_GT(w->DrawList->VtxBuffer.Size, 0);
    int arcVertices = 0;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
        const float dx = v.pos.x - centre.x, dy = v.pos.y - centre.y;
        // Every vertex, whether on the arc or the background ring, lies within 4 pixels of radius
        // 20, which leaves room for line thickness and anti-aliasing.
        EXPECT_NEAR(std::sqrt(dx * dx + dy * dy), 20.0f, 2.5f + 1.5f);
        // Colours are compared with the alpha byte masked off; any vertex that is not the
        // spinner's blue must belong to the background ring.
        if ((v.col & 0x00FFFFFFu) != IM_COL32(10, 122, 255, 0)) {
            // The background circle: white at the style's alpha times 0.
            EXPECT_EQ(v.col, IM_COL32(255, 255, 255, 0));
            continue;
        }
        ++arcVertices;
        // Angles are measured from the start and folded into -0.5 .. 2 pi - 0.5, so the first
        // vertex sits near 0 rather than near 2 pi.
        float a = std::fmod(std::atan2(dy, dx) - start, twoPi);
        if (a < -0.5f) a += twoPi;
        if (a > twoPi - 0.5f) a -= twoPi;
        lowest = std::min(lowest, a);
        highest = std::max(highest, a);
    }
    ASSERT_GT(arcVertices, 0);
    EXPECT_NEAR(lowest, 0.0f, 0.2f);
    EXPECT_NEAR(highest, span, 0.2f);

    // Twice in one frame with one name: one window, two arcs.
    const int single = w->DrawList->VtxBuffer.Size;
    w = arcOf(2);
    EXPECT_EQ(w->DrawList->VtxBuffer.Size, 2 * single);
}

TEST_F(WidgetKit, TextUrlKeepsTheLineOnlyWithFlagOne) {
    // With either flag the link follows the previous item on its line; only flag 1 keeps the next
    // item on that line too.
    for (std::uint8_t flag : {0, 1}) {
        SCOPED_TRACE(int(flag));
        ImRect before, link, next;
        frame([&] {
            ImGui::Begin("host");
            ImGui::TextUnformatted("before");
            before = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            TextURL("link", "https://example.invalid/", 0, flag, false, false);
            link = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            ImGui::Button("next");
            next = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            ImGui::End();
        });
        EXPECT_EQ(link.Min.y, before.Min.y);
        // The gap after the previous item is the style's inner item spacing.
        EXPECT_NEAR(link.Min.x, before.Max.x + ImGui::GetStyle().ItemInnerSpacing.x, 0.01);
        if (flag == 1) {
            EXPECT_EQ(next.Min.y, link.Min.y);
            EXPECT_GT(next.Min.x, link.Max.x);
        } else {
            EXPECT_GT(next.Min.y, link.Max.y);
        }
    }
}

TEST_F(WidgetKit, TextUrlClickOpensTheUrlAsOneArgumentWithoutAShell) {
    qv::test::TempRoot root;
    // A fake xdg-open placed first on PATH records the argument count and the first argument. It
    // writes to a .tmp file and renames it, so the poll below never reads a half-written file.
    const auto bin = root.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto out = root.path() / "opened.txt";
    const auto marker = root.path() / "shell-ran";
    qv::test::writeFile(bin / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > \"$QV_FAKE_OPEN_OUT.tmp\"\nmv \"$QV_FAKE_OPEN_OUT.tmp\" \"$QV_FAKE_OPEN_OUT\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* oldPath = std::getenv("PATH");
    const qv::test::ScopedEnv path("PATH", (bin.string() + ":" + (oldPath ? oldPath : "")).c_str());
    const qv::test::ScopedEnv openOut("QV_FAKE_OPEN_OUT", out.c_str());
    // The URL holds spaces, quotes and a $( ) command. A shell would split it, alter it or run
    // touch and create the marker, so "1" followed by the exact URL, and no marker, shows it was
    // passed as one argument with no shell.
    const std::string url = "https://example.invalid/a b?q=\"x\"&r='y'$(touch " + marker.string() + ")";

    ImRect link;
    bool tooltip = false;
    auto draw = [&] {
        ImGui::Begin("host");
        TextURL("link", url.c_str(), 0, 0, false, false);
        link = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
    };
    // Two frames lay the link out before the mouse is put on its centre.
    frame(draw);
    frame(draw);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = link.GetCenter();
    frame(draw);
    io.MouseDown[0] = true;
    // The tooltip over the link is checked during the frame in which the button is down.
    frame([&] {
        draw();
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        tooltip = tip && tip->Active;
    });
    io.MouseDown[0] = false;
    frame(draw);
    EXPECT_TRUE(tooltip);

    // The opener may finish after the frame returns, so the result is polled for up to 200 x 25 ms
    // = 5 s.
    for (int i = 0; i < 200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(qv::test::readFile(out), "1\n" + url);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(WidgetKit, ButtonAquaFillsWithGivenColourOrStyleColours) {
    struct Case {
        ImVec4 fill;
        bool hover;
        ImGuiCol styleColour;  // used when fill alpha is 0
    };
    // A visible fill is drawn as given. A fill with alpha 0 falls back to the style's button
    // colour, or to its hovered colour while the mouse is over the button.
    const Case cases[] = {
        {ImVec4(1, 0, 0, 1), false, -1},
        {ImVec4(1, 0, 0, 0), false, ImGuiCol_Button},
        {ImVec4(1, 0, 0, 0), true, ImGuiCol_ButtonHovered},
    };
    for (const Case& c : cases) {
        // Parks the mouse off-screen so an earlier case cannot leave the button hovered.
        ImGui::GetIO().MousePos = ImVec2(-100, -100);
        ImRect rect;
        bool pressed = false;
        auto draw = [&] {
            ImGui::Begin("host");
            pressed |= ButtonAqua("Apply", ImVec2(100, 30), 0, 0, c.fill);
            rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            ImGui::End();
        };
        frame(draw);
        // The button's rect is known only after the first frame, so hovering starts with the
        // second.
        if (c.hover) ImGui::GetIO().MousePos = rect.GetCenter();
        frame(draw);
        frame(draw);
        EXPECT_EQ(rect.GetWidth(), 100);
        EXPECT_EQ(rect.GetHeight(), 30);
        // At least one vertex inside the button's rect must carry this colour.
        const ImU32 want = c.fill.w > 0 ? ImGui::GetColorU32(c.fill) : ImGui::GetColorU32(c.styleColour);
        bool found = false;
        for (const ImDrawVert& v : window("host")->DrawList->VtxBuffer) {
            found |= v.col == want && v.pos.x >= rect.Min.x && v.pos.x <= rect.Max.x && v.pos.y >= rect.Min.y && v.pos.y <= rect.Max.y;
        }
        EXPECT_TRUE(found);
        // Hovering alone never presses the button.
        EXPECT_FALSE(pressed);
    }

    // A click inside presses it.
    ImRect rect;
    bool pressed = false;
    auto draw = [&] {
        ImGui::Begin("host");
        pressed |= ButtonAqua("Apply", ImVec2(100, 30), 0, 0, ImVec4(0, 0, 0, 0));
        rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
    };
    frame(draw);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = rect.GetCenter();
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    EXPECT_TRUE(pressed);
}

TEST_F(WidgetKit, AutoPopRestoresColourAndCatchesUnbalancedPush) {
    const ImVec4 before = ImGui::GetStyle().Colors[ImGuiCol_Text];
    frame([&] {
        {
            // The scoped push is on the colour stack only while the object lives; a balanced push
            // and pop inside it does not disturb the check on exit.
            ImGuiAutoPop_PushStyleColor scoped(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
            EXPECT_EQ(GImGui->ColorStack.Size, 1);
            EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Text].y, 0);
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 1, 0, 1));
            ImGui::PopStyleColor();
        }
        EXPECT_EQ(GImGui->ColorStack.Size, 0);
    });
    EXPECT_EQ(ImGui::GetStyle().Colors[ImGuiCol_Text].y, before.y);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The leftover push leaves the stack deeper than where the scoped push put it, which the
    // assertion named in the pattern catches when the scope ends.
    EXPECT_DEATH(
        frame([] {
            ImGuiAutoPop_PushStyleColor scoped(ImGuiCol_Text, ImVec4(1, 0, 0, 1));
            ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 1, 0, 1));
        }),
        "push_stack_pos == g.ColorStack.Size");
}

TEST_F(WidgetKit, EasyThemingSetsListedColoursAndRoundings) {
    ImGuiStyle& style = ImGui::GetStyle();
    const ImVec4 tabBefore = style.Colors[ImGuiCol_Tab];
    const ImVec3 text(0.9f, 0.8f, 0.7f), head(0.1f, 0.2f, 0.3f), area(0.4f, 0.5f, 0.6f), body(0.05f, 0.06f, 0.07f);
    imgui_easy_theming(text, head, area, body, ImVec3(1, 1, 1));
    // A copy of every colour after the first call, compared byte for byte after the second call.
    const std::vector<ImVec4> first(style.Colors, style.Colors + ImGuiCol_COUNT);

    struct Case {
        ImGuiCol idx;
        ImVec3 from;
        float alpha;
    };
    // Each listed colour takes the RGB of one input unchanged and a fixed alpha from this table.
    const Case cases[] = {
        {ImGuiCol_Text, text, 1.0f},         {ImGuiCol_SliderGrab, text, 0.7f},   {ImGuiCol_TextSelectedBg, text, 0.3f},
        {ImGuiCol_WindowBg, body, 1.0f},     {ImGuiCol_BorderShadow, body, 1.0f}, {ImGuiCol_FrameBg, area, 0.6f},
        {ImGuiCol_MenuBarBg, area, 0.1f},    {ImGuiCol_ModalWindowDimBg, area, 0.9f}, {ImGuiCol_FrameBgActive, head, 0.3f},
        {ImGuiCol_ScrollbarGrabHovered, head, 0.95f}, {ImGuiCol_HeaderActive, head, 1.0f}, {ImGuiCol_Button, head, 0.6f},
        {ImGuiCol_ButtonHovered, head, 0.8f}, {ImGuiCol_ButtonActive, head, 0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ImGui::GetStyleColorName(c.idx));
        const ImVec4& got = style.Colors[c.idx];
        EXPECT_EQ(got.x, c.from.x);
        EXPECT_EQ(got.y, c.from.y);
        EXPECT_EQ(got.z, c.from.z);
        EXPECT_EQ(got.w, c.alpha);
    }
    EXPECT_EQ(style.Colors[ImGuiCol_Tab].x, tabBefore.x);  // not listed: untouched
    // All six roundings are set to 4.
    for (float r : {style.WindowRounding, style.ChildRounding, style.PopupRounding, style.FrameRounding, style.ScrollbarRounding,
                    style.GrabRounding}) {
        EXPECT_EQ(r, 4.0f);
    }

    imgui_easy_theming(text, head, area, body, ImVec3(0, 0, 0));  // the fifth colour changes nothing
    EXPECT_EQ(std::memcmp(first.data(), style.Colors, sizeof(ImVec4) * ImGuiCol_COUNT), 0);
}

// toClipboard adds a newline, so even empty text comes back as a single newline; quotes, $( ) and
// backticks pass through unchanged.
TEST(WidgetKitClipboard, CopiesTextWithNewlineThroughTheWindowSystem) {
    QV_REQUIRE_DISPLAY();
    for (const std::string text : {"plain", "it's \"quoted\" $(x) `y` | z", ""}) {
        toClipboard(text);
        const char* got = glfwGetClipboardString(nullptr);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), text + "\n");
    }
}

}  // namespace
