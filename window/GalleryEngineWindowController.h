#pragma once
// The hosted window's native window, loaded from the "LutManagerDialog"
// resource file; it is its own delegate, so the close button reaches
// windowShouldClose.
#include <atomic>

#include "TGUIWindow.h"
#include "appkit.h"
#include "metal.h"

class GalleryEngineWindowController : public appkit::Window, public appkit::WindowDelegate {
public:
    TGUIWindow** engine = nullptr;
    std::atomic<metal::MTKView*> mtkViewGalleryEngine{nullptr};  // not set by the host
    std::atomic<appkit::Window*> winId{nullptr};                 // not set by the host

    void showWindow() {}
    bool windowShouldClose(appkit::Window& sender) override;
    void windowWillClose(appkit::Window&) override {}
};
