#pragma once
// The ImGui platform back end of the window host: the macOS back end's
// interface over Dear ImGui's GLFW back end. Events reach ImGui through the
// views (ImGui_ImplOSX_HandleEvent), and keys through a key view that
// becomes the window's first responder (KeyEventResponder), which also
// toggles full screen on Control+Super+F.
#include "appkit.h"

class KeyEventResponder : public appkit::View {
public:
    void keyDown(const appkit::Event& event) override;
    void keyUp(const appkit::Event& event) override;
    void insertText(unsigned int codepoint) override;
};

bool ImGui_ImplOSX_Init(appkit::View* view);
void ImGui_ImplOSX_Shutdown();
// Display size from the view's bounds, framebuffer scale from its window,
// time step from the clock.
void ImGui_ImplOSX_NewFrame(appkit::View* view);
// Feeds an event to ImGui; true when ImGui wants it (mouse or keyboard capture).
bool ImGui_ImplOSX_HandleEvent(const appkit::Event& event, appkit::View* view);
