/*
 * Registers a factory under its class name for the resource file to use; when windowShouldClose is
 * called it closes the hosted window, stops input tracking and aborts the modal session.
 */
#include "GalleryEngineWindowController.h"

#include "GalleryEngineViewController.h"

namespace {
// The resource file names this class.
[[maybe_unused]] const bool registered = [] {
    appkit::registerClass("GalleryEngineWindowController", [] { return std::make_shared<GalleryEngineWindowController>(); });
    return true;
}();
}  // namespace

bool GalleryEngineWindowController::windowShouldClose(appkit::Window& sender) {
    if (engine && *engine) (*engine)->Close();
    if (auto content = std::dynamic_pointer_cast<GalleryEngineViewController>(sender.contentView())) {
        content->stopInputTracking();
    }
    appkit::Application::shared().stopModalWithCode(appkit::ModalResponseAbort);
    return true;
}
