#pragma once
// Helpers for suites that open real windows (under Xvfb on CI).
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TGUIWindow.h"
#include "appkit.h"
#include "imgui_impl_metal_gallery_engine.h"
#include "metal.h"

namespace qv::test {

inline bool haveDisplay() { return std::getenv("DISPLAY") && appkit::ensureWindowSystem(); }

#define QV_REQUIRE_DISPLAY()                                                      \
    do {                                                                          \
        if (!::qv::test::haveDisplay()) GTEST_SKIP() << "no X display (DISPLAY)"; \
    } while (0)

// A hosted window that records the host's calls and runs a script per frame.
class ScriptedWindow : public TGUIWindow {
public:
    using FrameScript = std::function<void(ScriptedWindow&, int frame)>;

    std::vector<std::string> calls;
    std::vector<std::pair<int, int>> sizes;
    std::vector<bool> flags;
    FrameScript onFrame;
    std::function<void(ScriptedWindow&)> onIccQuery;  // runs at every IsICCChanged
    std::function<void(ScriptedWindow&)> onPrepare;
    void* deviceAtPrepare = nullptr;
    bool iccPending = false;
    std::vector<unsigned char> icc;
    int frames = 0;

    std::string GetTitle() override {
        calls.push_back("GetTitle");
        return "Scripted window";
    }
    void Prepare() override {
        calls.push_back("Prepare");
        deviceAtPrepare = metalDevice;
        if (onPrepare) onPrepare(*this);
    }
    bool IsICCChanged() override {
        calls.push_back("IsICCChanged");
        if (onIccQuery) onIccQuery(*this);
        return iccPending;
    }
    void GetICC(void*& data, unsigned* size) override {
        calls.push_back("GetICC");
        data = icc.empty() ? nullptr : icc.data();
        *size = static_cast<unsigned>(icc.size());
        iccPending = false;
    }
    bool LoadWindow(int width, int height, bool flag) override {
        calls.push_back("LoadWindow");
        sizes.emplace_back(width, height);
        flags.push_back(flag);
        ++frames;
        if (onFrame) onFrame(*this, frames);
        if (frames > 2000 && resultCode == 0) resultCode = 99;  // runaway script
        return resultCode == 0;
    }
    void Close() override {
        calls.push_back("Close");
        TGUIWindow::Close();
    }

    // The hosted window's show operation. A watchdog ends a session that
    // stops drawing, so a broken host fails instead of hanging.
    int Show() {
        resultCode = 0;
        auto& app = appkit::Application::shared();
        const auto watchdog = app.addTimer(15.0, false, [this] {
            watchdogFired = true;
            appkit::Application::shared().stopModalWithCode(appkit::ModalResponseAbort);
        });
        TGUIWindow* self = this;
        GalleryEngineStartMetalWindow(&self);
        app.removeTimer(watchdog);
        return resultCode;
    }
    bool watchdogFired = false;

    std::size_t count(const std::string& call) const {
        std::size_t n = 0;
        for (const auto& c : calls) n += c == call;
        return n;
    }
};

// The window whose frame is being drawn (its context is current then).
inline appkit::Window* drawingWindow() { return appkit::Window::fromGlfw(glfwGetCurrentContext()); }
inline metal::MTKView* metalViewOf(appkit::Window* window) {
    if (!window || !window->contentView() || window->contentView()->subviews().empty()) return nullptr;
    return dynamic_cast<metal::MTKView*>(window->contentView()->subviews().front().get());
}

}  // namespace qv::test
