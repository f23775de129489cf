// The host started from a module with no "LutManagerDialog" beside it.
#include <imgui.h>

#include "window_test_support.h"

TEST(WindowHostWithoutResource, LogsOneLineAndLeavesResultCode) {
    QV_REQUIRE_DISPLAY();
    qv::test::ScriptedWindow w;
    // Starting from zero shows that the host left the result code untouched when the resource was
    // missing.
    w.resultCode = 0;
    TGUIWindow* self = &w;
    testing::internal::CaptureStderr();
    GalleryEngineStartMetalWindow(&self);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to load LutManagerDialog xib"), std::string::npos) << log;
    EXPECT_EQ(w.resultCode, 0);
    // No hosted method ran, not even GetTitle or Prepare.
    EXPECT_TRUE(w.calls.empty());
    // No ImGui context remains current afterwards.
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}
