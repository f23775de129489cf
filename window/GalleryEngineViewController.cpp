/*
 * Builds the ImGui side of a hosted window inside its content view and feeds it mouse input.
 * startIMGUIGalleryEngine takes the first subview as the Metal view, gives it the system device,
 * creates the frame driver, hands the hosted window that device, then starts the driver and
 * initialises the ImGui input back end. stopInputTracking undoes the input side on close.
 */
#include "GalleryEngineViewController.h"

#include "GalleryEngineRenderer.h"
#include "imgui_impl_osx.h"
#include "system_log.h"

GalleryEngineViewController::~GalleryEngineViewController() = default;

bool GalleryEngineViewController::initIMGUI() {
    mtkViewGalleryEngine->setDevice(metal::CreateSystemDefaultDevice());
    if (!mtkViewGalleryEngine->device()) {
        qv::systemLog("Metal is not supported");
        return false;
    }
    return true;
}

bool GalleryEngineViewController::startIMGUIGalleryEngine() {
    // Without a subview, or with one that is not a Metal view, nothing is built and false is
    // returned.
    if (subviews().empty()) return false;
    mtkViewGalleryEngine = std::dynamic_pointer_cast<metal::MTKView>(subviews().front());
    if (!mtkViewGalleryEngine || !initIMGUI()) return false;
    renderer = GalleryEngineRenderer::initWithView(mtkViewGalleryEngine, this, monitor);
    if (!renderer) return false;
    // Set before start, so the hosted window's Prepare already sees the device.
    if (engine && *engine) (*engine)->metalDevice = mtkViewGalleryEngine->device();
    renderer->engine = engine;
    renderer->start();
    renderer->drawableSizeWillChange(*mtkViewGalleryEngine, mtkViewGalleryEngine->bounds().size);
    mtkViewGalleryEngine->setDelegate(renderer.get());
    ImGui_ImplOSX_Init(mtkViewGalleryEngine.get());
    // Mouse-moved events over the view's frame arrive whether or not the window is key.
    trackingArea = std::make_shared<appkit::TrackingArea>(appkit::TrackingArea{
        mtkViewGalleryEngine->frame(),
        appkit::TrackingMouseMoved | appkit::TrackingActiveAlways | appkit::TrackingInVisibleRect, this, nullptr});
    addTrackingArea(trackingArea);
    return true;
}

void GalleryEngineViewController::stopInputTracking() {
    removeTrackingArea(getTrackingArea());
    if (getMonitor()) appkit::removeMonitor(getMonitor());
}

void GalleryEngineViewController::mouseMoved(const appkit::Event& event) { ImGui_ImplOSX_HandleEvent(event, this); }
void GalleryEngineViewController::mouseDown(const appkit::Event& event) { ImGui_ImplOSX_HandleEvent(event, this); }
void GalleryEngineViewController::mouseUp(const appkit::Event& event) { ImGui_ImplOSX_HandleEvent(event, this); }
void GalleryEngineViewController::mouseDragged(const appkit::Event& event) { ImGui_ImplOSX_HandleEvent(event, this); }
void GalleryEngineViewController::scrollWheel(const appkit::Event& event) { ImGui_ImplOSX_HandleEvent(event, this); }
