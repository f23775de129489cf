#pragma once
// Small ImGui kit for hosted windows: toasts stacked at the top of the
// window, a busy spinner, a link, a button with its own fill colour, a
// scoped style colour, the clipboard and a one-call theme. Main thread only,
// inside an ImGui frame.
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct ImVec3 {
    float x = 0, y = 0, z = 0;
    constexpr ImVec3() = default;
    constexpr ImVec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

static const ImVec4 colorPrimary(30 / 255.0f, 30 / 255.0f, 30 / 255.0f, 1.0f);
static const ImVec4 colorBlueInteractive(10 / 255.0f, 122 / 255.0f, 255 / 255.0f, 1.0f);
static const ImVec4 colorBlueHovered(32 / 255.0f, 154 / 255.0f, 255 / 255.0f, 1.0f);

// One notification. type: 1 green, 2 orange, 3 red, 4 blue, else grey.
struct ImGuiToast {
    int type = 0;
    char title[4096] = {};
    char content[4096] = {};
    int dismissTime = 0;  // ms fully visible after the fade-in
    std::chrono::steady_clock::time_point creationTime;
    std::uint64_t icon = 0;  // ImGui texture identifier, 0 for none

    // printf-style; cut to 4095 chars; a null format changes nothing.
    void set_title(const char* format, ...) IM_FMTARGS(2);
    void set_content(const char* format, ...) IM_FMTARGS(2);
};

namespace ImGui {
// Pending toasts in order of arrival (process-wide, main thread only).
extern std::vector<ImGuiToast> notifications;
// Draws every pending toast; drops the expired and the clicked ones.
void RenderNotifications(int width, int height);
}  // namespace ImGui

// Appends a grey toast without icon; both texts are copied as they are.
void SetToast(int dismissTime, const char* content, const char* title = "");
void SetToast(int dismissTime, const std::string& content, const std::string& title);

// An 80 x 80 spinner window in the middle of the main viewport.
void DrawSpinnerInScreenCenter(const char* name);

// A link on the current line; a click opens url in the default browser,
// hovering shows it. sameLineAfter == 1 keeps the next item on this line.
void TextURL(const char* name, const char* url, std::uint8_t unusedFlag, std::uint8_t sameLineAfter, bool, bool);
void SetTooltipAqua(const char* unusedFormat, const char* text);

// A button filled with fill when its alpha is above 0, else with the
// style's button colours; the two ints have no effect.
bool ButtonAqua(const char* label, const ImVec2& size, int, int, const ImVec4& fill);

// Pushes a style colour and pops it again at the end of the scope.
class ImGuiAutoPop_PushStyleColor {
public:
    ImGuiAutoPop_PushStyleColor(ImGuiCol idx, const ImVec4& col);
    ~ImGuiAutoPop_PushStyleColor();
    ImGuiAutoPop_PushStyleColor(const ImGuiAutoPop_PushStyleColor&) = delete;
    ImGuiAutoPop_PushStyleColor& operator=(const ImGuiAutoPop_PushStyleColor&) = delete;

private:
    int push_stack_pos;
};

// Puts text plus a newline on the system clipboard.
void toClipboard(const std::string& text);

// Sets the style's text, frame, header, window and button colours and the
// roundings; the fifth colour has no effect.
void imgui_easy_theming(ImVec3 text, ImVec3 head, ImVec3 area, ImVec3 body, ImVec3 unused);
