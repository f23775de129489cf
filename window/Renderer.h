#pragma once
// The older frame driver, kept beside GalleryEngineRenderer; nothing in the
// host creates it. It draws unscaled with a fixed time step, takes no lock,
// ignores ICC profiles, and ends a session with stop code 1.
#include <memory>

#include "TGUIWindow.h"
#include "appkit.h"
#include "metal.h"

struct ImGuiContext;

class Renderer : public metal::MTKViewDelegate {
public:
    // Does not become the view's delegate; the caller sets it.
    static std::shared_ptr<Renderer> initWithView(const std::shared_ptr<metal::MTKView>& view, appkit::View* parent,
                                                  std::shared_ptr<appkit::Object> monitor);
    ~Renderer() override;

    TGUIWindow** engine = nullptr;
    std::shared_ptr<appkit::Object> monitor;
    appkit::View* parent = nullptr;
    metal::Device* device = nullptr;
    std::shared_ptr<metal::CommandQueue> commandQueue;
    std::shared_ptr<metal::MTKView> view;

    void start();
    void drawInMTKView(metal::MTKView& view) override;
    void drawableSizeWillChange(metal::MTKView&, appkit::Size) override {}

private:
    void closeFromFrame();
    void shutdownImGui();

    ImGuiContext* context_ = nullptr;
};
