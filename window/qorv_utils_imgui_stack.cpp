/*
 * Adds widgets and helpers on top of Dear ImGui: timed toast notifications held in
 * ImGui::notifications, a spinner, a styled button, a link label that opens a browser, a scoped
 * style-colour push, clipboard copying and a theme built from a few base colours. SetToast appends
 * to the vector without any lock, and ImGui::RenderNotifications draws, fades and removes toasts;
 * it is called inside an ImGui frame, once per frame. The spinner and button use ImGui internals
 * (GImGui, ImGuiWindow) directly, so they need a current context and an open window.
 */
#include "qorv_utils_imgui_stack.h"

#include <GLFW/glfw3.h>
#include <imgui_internal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "appkit.h"
#include "system_log.h"

extern char** environ;

namespace ImGui {
std::vector<ImGuiToast> notifications;
}

namespace {

// Every toast fades in over its first 150 ms and fades out over the 150 ms after its dismiss time,
// peaking at kOpacity.
constexpr int kFadeMs = 150;
constexpr float kOpacity = 0.8f;

void copyText(char (&to)[4096], const char* from) {
    if (!from) return;
    // At most 4095 characters are copied and the array always ends in a terminator, so a long text
    // is cut short; a null source leaves the target as it was.
    std::strncpy(to, from, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

void formatInto(char (&to)[4096], const char* format, va_list args) {
    if (!format) return;
    // vsnprintf cuts the result to 4095 characters plus the terminator; a null format leaves the
    // earlier text in place.
    std::vsnprintf(to, sizeof to, format, args);
}

ImVec4 toastColour(int type, float alpha) {
    // Types 1 to 4 each pick a fixed colour, and any other type, including 0 from SetToast, the
    // default grey; alpha carries the current fade.
    switch (type) {
        case 1: return ImVec4(26 / 255.0f, 168 / 255.0f, 0 / 255.0f, alpha);
        case 2: return ImVec4(255 / 255.0f, 136 / 255.0f, 51 / 255.0f, alpha);
        case 3: return ImVec4(183 / 255.0f, 0 / 255.0f, 55 / 255.0f, alpha);
        case 4: return ImVec4(0 / 255.0f, 122 / 255.0f, 255 / 255.0f, alpha);
        default: return ImVec4(196 / 255.0f, 204 / 255.0f, 212 / 255.0f, alpha);
    }
}

float toastOpacity(long long elapsed, int dismiss) {
    // With dismiss 3000: at 100 ms the opacity is 0.8 * 100 / 150, about 0.53; from 150 to 3150 ms
    // it is 0.8; at 3225 ms 0.8 * (1 - 75 / 150) = 0.4; it reaches 0 at 3300 ms, and
    // RenderNotifications drops the toast just after.
    if (elapsed > dismiss + kFadeMs) return kOpacity * (1.0f - float(elapsed - kFadeMs - dismiss) / kFadeMs);
    if (elapsed > kFadeMs) return kOpacity;
    return kOpacity * float(elapsed) / kFadeMs;
}

// The icon, then the rest of the line centred on it. True when it was clicked.
bool toastIcon(std::uint64_t icon) {
    // The icon's side is 12 times the framebuffer scale's x, so it grows on high-density displays.
    const float size = 12.0f * ImGui::GetIO().DisplayFramebufferScale.x;
    ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(icon)), ImVec2(size, size), ImVec2(0, 0), ImVec2(1, 1),
                 ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
    const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    ImGui::SameLine();
    // Moves the cursor down by half the icon less half a text line so that both share a middle: a
    // 24 icon with 16-high text moves it 4.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + size * 0.5f - ImGui::CalcTextSize("A").y * 0.5f);
    return clicked;
}

void SpinnerAng(const char* label, float radius, float thickness, const ImColor& color, const ImColor& bg, float speed,
                float angle) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return;
    ImGuiContext& g = *GImGui;
    const ImGuiStyle& style = g.Style;
    const ImGuiID id = window->GetID(label);
    const ImVec2 pos = window->DC.CursorPos;
    // The item box is as wide as the circle and as tall as the circle plus vertical frame padding
    // above and below.
    const ImVec2 size(radius * 2, (radius + style.FramePadding.y) * 2);
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(bb, style.FramePadding.y);
    // The segment count comes from ImGui's circle tessellation for this radius, and both strokes
    // use it.
    const int n = window->DrawList->_CalcCircleAutoSegmentCount(radius);
    const ImVec2 centre = bb.GetCenter();
    if (!ImGui::ItemAdd(bb, id)) return;

    // The start angle grows with ImGui's time times speed, which is what turns the spinner.
    const float start = static_cast<float>(g.Time) * speed;
    auto stroke = [&](float step, ImU32 col) {
        window->DrawList->PathClear();
        for (int k = 0; k < n; ++k) {
            const float a = start + k * step;
            window->DrawList->PathLineTo(ImVec2(centre.x + ImCos(a) * radius, centre.y + ImSin(a) * radius));
        }
        window->DrawList->PathStroke(col, 0, thickness);
    };
    // The background ring steps a full turn (2π) over n-1 steps, so its last point meets its
    // first; the arc spreads angle over n steps, so it covers angle * (n-1) / n.
    stroke(6.2831855f / (n - 1), ImGui::GetColorU32(bg.Value));
    stroke(angle / n, ImGui::GetColorU32(color.Value));
}

void openInBrowser(const char* url) {
    // No shell: the URL is one argument, whatever it holds.
    char program[] = "xdg-open";
    std::string arg(url);
    char* argv[] = {program, arg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program, and the child gets this process's environment.
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        qv::systemLog("Could not start xdg-open for a link");
        return;
    }
    // A detached thread waits for the child so that it does not linger as a zombie while the
    // caller returns at once.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

// Formats into the fixed 4096-byte title; a longer result is cut short.
void ImGuiToast::set_title(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatInto(title, format, args);
    va_end(args);
}

void ImGuiToast::set_content(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatInto(content, format, args);
    va_end(args);
}

// Toasts made here have type 0 and no icon, so they draw in the default colour; a null or empty
// title and a null content are not copied.
void SetToast(int dismissTime, const char* content, const char* title) {
    ImGuiToast toast;
    toast.type = 0;
    toast.dismissTime = dismissTime;
    toast.icon = 0;
    toast.creationTime = std::chrono::steady_clock::now();
    if (title && title[0]) copyText(toast.title, title);
    copyText(toast.content, content);
    // The toast is stored by value; RenderNotifications measures its age from creationTime.
    ImGui::notifications.push_back(toast);
}

void SetToast(int dismissTime, const std::string& content, const std::string& title) {
    SetToast(dismissTime, content.c_str(), title.c_str());
}

void ImGui::RenderNotifications(int width, int height) {
    (void)height;
    const ImGuiIO& io = ImGui::GetIO();
    const ImGuiStyle& style = ImGui::GetStyle();
    const auto now = std::chrono::steady_clock::now();
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    float stacked = 0;
    // The index advances only when the toast stays, because an erase shifts the next toast into
    // slot i.
    for (std::size_t i = 0; i < notifications.size();) {
        ImGuiToast& toast = notifications[i];
        const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - toast.creationTime).count();
        // An expired toast is dropped before drawing and adds no height to the stack.
        if (elapsed > toast.dismissTime + 2LL * kFadeMs) {
            notifications.erase(notifications.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const float opacity = toastOpacity(elapsed, toast.dismissTime);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, toastColour(toast.type, opacity));
        ImGui::SetNextWindowBgAlpha(opacity);
        // Each toast is centred horizontally below the ones before it: the first 24 scaled units
        // from the top, each next one lower by the height just drawn plus 6 scaled units.
        ImGui::SetNextWindowPos(ImVec2(width * 0.5f, 24.0f * io.DisplayFramebufferScale.y + stacked), ImGuiCond_Always,
                                ImVec2(0.5f, 0.0f));
        char name[50];
        // Window names follow the position in the stack, not the toast, so a toast takes another
        // window name once one above it is removed.
        std::snprintf(name, sizeof name, "##TOAST%d", static_cast<int>(i));
        ImGui::Begin(name, nullptr, flags);
        // The wrap position is half the given width, measured from the toast window's left edge.
        ImGui::PushTextWrapPos(width * 0.5f);

        bool remove = false;
        // Title, separator and content appear only when present; the icon goes before the title,
        // or before the content when there is no title.
        const bool hasTitle = toast.title[0] != '\0';
        if (hasTitle) {
            if (toast.icon) remove |= toastIcon(toast.icon);
            ImGui::TextUnformatted(toast.title);
            remove |= ImGui::IsItemClicked(ImGuiMouseButton_Left);
        }
        if (toast.content[0] != '\0') {
            if (hasTitle) {
                ImGui::SetCursorPosY(ImGui::GetCursorPosY() + style.FramePadding.y);
                ImGui::Separator();
                ImGui::SetCursorPosY(ImGui::GetCursorPosY() + style.FramePadding.y);
            } else if (toast.icon) {
                remove |= toastIcon(toast.icon);
            }
            ImGui::TextUnformatted(toast.content);
            remove |= ImGui::IsItemClicked(ImGuiMouseButton_Left);
        }

        ImGui::PopTextWrapPos();
        stacked += ImGui::GetWindowHeight() + 6.0f * io.DisplayFramebufferScale.y;
        ImGui::End();
        ImGui::PopStyleColor();
        // Clicking the icon, the title or the content removes the toast at once, with no fade-out.
        if (remove) {
            notifications.erase(notifications.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

void DrawSpinnerInScreenCenter(const char* name) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // An 80 by 80 window centred on the main viewport: its top-left corner is the centre less 40
    // in each direction.
    ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f - 40, viewport->Pos.y + viewport->Size.y * 0.5f - 40));
    ImGui::SetNextWindowSize(ImVec2(80, 80));
    // The window is named name plus "win", so each spinner name gets its own window, and inside it
    // the spinner's id comes from name.
    const std::string windowName = std::string(name) + "win";
    ImGui::Begin(windowName.c_str(), nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMouseInputs |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav);
    // Raised every frame, so windows drawn later do not cover it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Centres a 40-wide spinner (radius 20): in an 80-wide window that is (80 - 40) / 2 = 20 from
    // each edge.
    ImGui::SetCursorPos(ImVec2((ImGui::GetWindowWidth() - 40) * 0.5f, (ImGui::GetWindowHeight() - 40) * 0.5f));
    SpinnerAng(name, 20, 5, ImColor(10, 122, 255, 255), ImColor(255, 255, 255, 0), 6, 4.712389f);
    ImGui::End();
}

void SetTooltipAqua(const char*, const char* text) {
    // The padding, rounding and border apply only to this tooltip, because SetTooltip builds it at
    // once and they are popped right after.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5, 5));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 4.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::SetTooltip("Open in browser\n%s", text);
    ImGui::PopStyleVar(3);
}

void TextURL(const char* name, const char* url, std::uint8_t, std::uint8_t sameLineAfter, bool, bool) {
    const float spacing = ImGui::GetStyle().ItemInnerSpacing.x;
    // The label always joins the previous item's line at the inner item spacing; sameLineAfter 1
    // keeps the next item on this line as well.
    ImGui::SameLine(0.0f, spacing);
    ImGui::PushStyleColor(ImGuiCol_Text, colorBlueInteractive);
    ImGui::TextUnformatted(name);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) {
        // The link opens on the frame of a left click while hovered; holding the button down does
        // not open it again.
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left, false)) openInBrowser(url);
        SetTooltipAqua("%s", url);
    }
    if (sameLineAfter == 1) ImGui::SameLine(0.0f, spacing);
}

bool ButtonAqua(const char* label, const ImVec2& sizeArg, int, int, const ImVec4& fill) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return false;
    ImGuiContext& g = *GImGui;
    const ImGuiStyle& style = g.Style;
    const ImGuiID id = window->GetID(label);
    // The label is measured, and later drawn, without any text after "##", so an id suffix stays
    // hidden.
    const ImVec2 labelSize = ImGui::CalcTextSize(label, nullptr, true);
    const ImVec2 pos = window->DC.CursorPos;
    // A zero in sizeArg fits the label plus frame padding in that direction; other values follow
    // ImGui's CalcItemSize rules.
    const ImVec2 size =
        ImGui::CalcItemSize(sizeArg, labelSize.x + style.FramePadding.x * 2.0f, labelSize.y + style.FramePadding.y * 2.0f);
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size, style.FramePadding.y);
    if (!ImGui::ItemAdd(bb, id)) return false;

    bool hovered = false, held = false;
    const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, 0);
    // A fill with positive alpha replaces the style's button colours in every state, so hovering
    // and pressing draw the same colour.
    const ImU32 col = fill.w > 0 ? ImGui::GetColorU32(fill)
                                 : ImGui::GetColorU32((held && hovered) ? ImGuiCol_ButtonActive
                                                                        : hovered ? ImGuiCol_ButtonHovered : ImGuiCol_Button);
    ImGui::RenderNavHighlight(bb, id);
    ImGui::RenderFrame(bb.Min, bb.Max, col, true, style.FrameRounding);
    ImGui::RenderTextClipped(bb.Min, bb.Max, label, nullptr, &labelSize, style.ButtonTextAlign, &bb);
    return pressed;
}

ImGuiAutoPop_PushStyleColor::ImGuiAutoPop_PushStyleColor(ImGuiCol idx, const ImVec4& col) {
    ImGui::PushStyleColor(idx, col);
    // Records the stack depth right after this push; the destructor asserts it is unchanged, so
    // any push nested inside must be popped before this object leaves scope.
    push_stack_pos = GImGui->ColorStack.Size;
}

ImGuiAutoPop_PushStyleColor::~ImGuiAutoPop_PushStyleColor() {
    ImGuiContext& g = *GImGui;
    assert(push_stack_pos == g.ColorStack.Size);
    ImGui::PopStyleColor();
}

void toClipboard(const std::string& text) {
    // Through the window system's clipboard, not a shell pipe: the text
    // may hold any character.
    if (!appkit::ensureWindowSystem()) {
        qv::systemLog("No window system for the clipboard");
        return;
    }
    // The copied text always ends with an added newline.
    glfwSetClipboardString(nullptr, (text + "\n").c_str());
}

void imgui_easy_theming(ImVec3 text, ImVec3 head, ImVec3 area, ImVec3 body, ImVec3) {
    ImGuiStyle& style = ImGui::GetStyle();
    // Each entry takes a base colour's RGB with its own alpha: buttons use head at 0.6, hovered at
    // 0.8 and active at 0.1.
    auto set = [&](ImGuiCol idx, ImVec3 c, float a) { style.Colors[idx] = ImVec4(c.x, c.y, c.z, a); };
    for (ImGuiCol idx : {ImGuiCol_Text, ImGuiCol_TextDisabled, ImGuiCol_CheckMark, ImGuiCol_PlotLines, ImGuiCol_PlotHistogram}) {
        set(idx, text, 1.0f);
    }
    set(ImGuiCol_SliderGrab, text, 0.7f);
    set(ImGuiCol_SliderGrabActive, text, 0.8f);
    set(ImGuiCol_TextSelectedBg, text, 0.3f);
    for (ImGuiCol idx : {ImGuiCol_WindowBg, ImGuiCol_PopupBg, ImGuiCol_Border, ImGuiCol_BorderShadow, ImGuiCol_TitleBg,
                         ImGuiCol_TitleBgActive}) {
        set(idx, body, 1.0f);
    }
    set(ImGuiCol_FrameBg, area, 0.6f);
    for (ImGuiCol idx : {ImGuiCol_TitleBgCollapsed, ImGuiCol_MenuBarBg, ImGuiCol_ScrollbarBg}) set(idx, area, 0.1f);
    set(ImGuiCol_ModalWindowDimBg, area, 0.9f);
    set(ImGuiCol_FrameBgHovered, head, 0.3f);
    set(ImGuiCol_FrameBgActive, head, 0.3f);
    set(ImGuiCol_ScrollbarGrab, head, 0.9f);
    set(ImGuiCol_ScrollbarGrabHovered, head, 0.95f);
    for (ImGuiCol idx : {ImGuiCol_ScrollbarGrabActive, ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive,
                         ImGuiCol_ResizeGrip, ImGuiCol_ResizeGripHovered, ImGuiCol_ResizeGripActive, ImGuiCol_PlotLinesHovered,
                         ImGuiCol_PlotHistogramHovered}) {
        set(idx, head, 1.0f);
    }
    set(ImGuiCol_Button, head, 0.6f);
    set(ImGuiCol_ButtonHovered, head, 0.8f);
    set(ImGuiCol_ButtonActive, head, 0.1f);
    // All six roundings share the one value, 4.
    style.WindowRounding = style.ChildRounding = style.PopupRounding = style.FrameRounding = style.ScrollbarRounding =
        style.GrabRounding = 4.0f;
}
