/*
 * Runs a hosted window as a modal dialog. It loads the dialog's nib from the bundle that holds
 * this code, sets a new view controller with a Metal view as the window's content, starts ImGui
 * through the controller, and then draws frames by hand between modal-session steps. When the
 * session ends it takes the view out and clears every engine pointer and delegate before shutting
 * ImGui down, so no late frame or callback reaches the hosted window.
 */
#include "imgui_impl_metal_gallery_engine.h"

#include <memory>
#include <vector>

#include "GalleryEngineRenderer.h"
#include "GalleryEngineViewController.h"
#include "GalleryEngineWindowController.h"
#include "system_log.h"

void GalleryEngineStartMetalWindow(TGUIWindow** hostedWindow) {
    // Looking the bundle up by this function's address finds the bundle this code was loaded from,
    // not the main application's.
    const appkit::Bundle bundle = appkit::Bundle::forAddress(reinterpret_cast<const void*>(&GalleryEngineStartMetalWindow));
    std::vector<std::shared_ptr<appkit::Object>> topLevelObjects;
    if (!appkit::ensureWindowSystem() || !bundle.loadNibNamed("LutManagerDialog", nullptr, topLevelObjects)) {
        qv::systemLog("Failed to load LutManagerDialog xib");
        return;
    }
    std::shared_ptr<appkit::Window> first;
    for (const auto& object : topLevelObjects) {
        // Only the first top-level window is considered; if it is not a
        // GalleryEngineWindowController, nothing is shown.
        if ((first = std::dynamic_pointer_cast<appkit::Window>(object))) break;
    }
    // Only our window class can carry the hosted window.
    auto window = std::dynamic_pointer_cast<GalleryEngineWindowController>(first);
    if (!window) return;

    window->setTitle((*hostedWindow)->GetTitle());
    window->engine = hostedWindow;

    auto viewController = std::make_shared<GalleryEngineViewController>();
    auto metalView = std::make_shared<metal::MTKView>();
    metalView->autoresizingMask = appkit::ViewWidthSizable | appkit::ViewHeightSizable;
    viewController->addSubview(metalView);
    viewController->engine = hostedWindow;

    if (auto old = window->contentView()) old->removeFromSuperview();
    viewController->autoresizingMask = appkit::ViewWidthSizable | appkit::ViewHeightSizable;
    window->setContentView(viewController);
    // The view fills the controller now, and the sizable masks keep it filling the controller as
    // the window resizes.
    metalView->setFrame(viewController->bounds());

    if (!viewController->startIMGUIGalleryEngine()) {
        // Nothing can be drawn: give up before the session starts.
        metalView->removeFromSuperview();
        return;
    }

    window->makeKeyAndOrderFront();
    GalleryEngineWindowController* self = window.get();  // the window keeps the observer: no cycle
    window->addWillCloseObserver([self](appkit::Window&) { self->windowWillClose(*self); });
    metalView->addTrackingArea(std::make_shared<appkit::TrackingArea>(appkit::TrackingArea{
        metalView->frame(),
        appkit::TrackingMouseEnteredAndExited | appkit::TrackingActiveInKeyWindow | appkit::TrackingInVisibleRect,
        window.get(), nullptr}));

    appkit::Application& app = appkit::Application::shared();
    appkit::Application::ModalSession session = app.beginModalSessionForWindow(*window);
    for (;;) {
        // One frame per loop pass, drawn only while the window is shown as a modal panel; the loop
        // ends only when a session step answers abort.
        if (window->isVisible() && window->isModalPanel()) metalView->draw();
        if (app.runModalSession(session) == appkit::ModalResponseAbort) break;
    }
    app.endModalSession(session);
    window->orderOut();

    // After the close button the ImGui side is still up: take the Metal view
    // out first so that no frame can reach the hosted window, then tear down.
    metalView->removeFromSuperview();
    // With the delegate cleared after the view has left its superview, the view has no renderer
    // left to call.
    metalView->setDelegate(nullptr);
    window->setDelegate(nullptr);
    window->engine = nullptr;
    viewController->engine = nullptr;
    if (viewController->renderer) {
        viewController->renderer->engine = nullptr;
        viewController->renderer->shutdownImGui();
    }
}
