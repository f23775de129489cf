#pragma once
// The per-frame driver: owns the ImGui context of one modal session and
// draws the hosted window into the Metal view once per frame.
#include <atomic>
#include <memory>

#include "TGUIWindow.h"
#include "appkit.h"
#include "metal.h"

struct ImGuiContext;
class GalleryEngineViewController;

class GalleryEngineRenderer : public metal::MTKViewDelegate {
public:
    static std::shared_ptr<GalleryEngineRenderer> initWithView(const std::shared_ptr<metal::MTKView>& view,
                                                               GalleryEngineViewController* parent,
                                                               std::shared_ptr<appkit::Object> monitor);
    ~GalleryEngineRenderer() override;

    TGUIWindow** engine = nullptr;
    std::shared_ptr<appkit::Object> monitor;
    GalleryEngineViewController* parent = nullptr;  // owns this renderer
    metal::Device* device = nullptr;
    std::shared_ptr<metal::CommandQueue> commandQueue;
    std::shared_ptr<metal::MTKView> view;
    std::atomic<void*> prevCtx{nullptr};  // not used by the host

    // Prepare, then the font texture, then the content view's own layer.
    void start();
    void drawInMTKView(metal::MTKView& view) override;
    void drawableSizeWillChange(metal::MTKView&, appkit::Size) override {}
    // The backing scale of the view's window's screen, else the main screen's.
    static double framebufferScale(metal::MTKView& view);

    // Shuts the ImGui back ends down and destroys the context; safe to repeat.
    void shutdownImGui();

private:
    void closeFromFrame();

    ImGuiContext* context_ = nullptr;
};
