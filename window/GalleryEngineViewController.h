#pragma once
// The window's content view: holds the Metal view and the frame driver,
// builds the ImGui side, and passes mouse events to ImGui.
#include <memory>

#include "TGUIWindow.h"
#include "appkit.h"
#include "metal.h"

class GalleryEngineRenderer;

class GalleryEngineViewController : public appkit::View {
public:
    ~GalleryEngineViewController() override;

    TGUIWindow** engine = nullptr;
    std::shared_ptr<metal::MTKView> mtkViewGalleryEngine;
    std::shared_ptr<GalleryEngineRenderer> renderer;
    std::shared_ptr<appkit::TrackingArea> trackingArea;
    std::shared_ptr<appkit::Object> monitor;  // event monitor to remove on close; never set here

    const std::shared_ptr<appkit::Object>& getMonitor() const { return monitor; }
    const std::shared_ptr<appkit::TrackingArea>& getTrackingArea() const { return trackingArea; }
    // On close: takes the tracking area off this view and removes the
    // monitor, when there is one, from the event system.
    void stopInputTracking();

    // Gives the Metal view the system device; false (after logging) when
    // there is none.
    bool initIMGUI();
    // Builds the Metal side: device, frame driver, ImGui back ends, tracking.
    bool startIMGUIGalleryEngine();

    void mouseMoved(const appkit::Event& event) override;
    void mouseDown(const appkit::Event& event) override;
    void mouseUp(const appkit::Event& event) override;
    void mouseDragged(const appkit::Event& event) override;
    void scrollWheel(const appkit::Event& event) override;
    void viewDidMoveToSuperview() override {}
};
