/*
 * Carries out the frame steps both frame drivers share: a layer for the window's content view, a
 * render pass on the drawable, leaving the modal session, and tearing down an ImGui context. A
 * pass opened with beginHostedPass is closed with endHostedPass on the same encoder and command
 * buffer, which presents the drawable and commits. destroyHostedImGui and releaseFrameDriver set
 * the caller's context pointer to null, so a second call finds nothing to do.
 */
#include "hosted_frame.h"

#include <imgui.h>

#include "GalleryEngineViewController.h"
#include "imgui_impl_metal.h"
#include "imgui_impl_osx.h"

namespace hosted_frame {

void installContentLayer(metal::MTKView& view, std::shared_ptr<appkit::ColorSpace> colorspace) {
    if (!view.window() || !view.window()->contentView()) return;
    auto layer = std::make_shared<metal::MetalLayer>();
    layer->colorspace = std::move(colorspace);
    layer->pixelFormat = metal::PixelFormat::BGRA8Unorm;
    // The layer takes the view's own device, so it and the view's drawables share one device.
    layer->device = view.device();
    view.window()->contentView()->setLayer(layer);
    view.window()->contentView()->setWantsLayer(true);
}

std::shared_ptr<metal::RenderCommandEncoder> beginHostedPass(metal::CommandBuffer& commandBuffer,
                                                             metal::RenderPassDescriptor& descriptor,
                                                             const metal::Drawable& drawable, const std::string& debugGroup) {
    auto& attachment = descriptor.colorAttachments[0];
    attachment.clearColor = metal::ClearColor{double(0.1f), double(0.1f), double(0.1f), 1.0};
    attachment.texture = drawable.texture();
    attachment.loadAction = metal::LoadAction::Clear;
    attachment.storeAction = metal::StoreAction::Store;

    std::shared_ptr<metal::RenderCommandEncoder> encoder = commandBuffer.renderCommandEncoder(descriptor);
    encoder->pushDebugGroup(debugGroup);
    return encoder;
}

void endHostedPass(metal::RenderCommandEncoder& encoder, metal::CommandBuffer& commandBuffer,
                   std::shared_ptr<metal::Drawable> drawable) {
    // Order matters here: the debug group is popped and encoding ended before the drawable is
    // presented and the buffer committed.
    encoder.popDebugGroup();
    encoder.endEncoding();
    commandBuffer.presentDrawable(std::move(drawable));
    commandBuffer.commit();
}

void detachAndStopModal(metal::MTKView& view, GalleryEngineViewController* parent, long stopCode) {
    view.removeFromSuperview();
    if (parent) parent->stopInputTracking();
    appkit::Application::shared().stopModalWithCode(stopCode);
}

void destroyHostedImGui(ImGuiContext*& context) {
    if (!context) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context);
    ImGui_ImplMetal_Shutdown();
    ImGui_ImplOSX_Shutdown();
    ImGui::DestroyContext(context);
    // If the destroyed context was current, nothing is current afterwards; otherwise the earlier
    // context comes back, e.g. with A current and B destroyed, A is current again.
    ImGui::SetCurrentContext(previous == context ? nullptr : previous);
    context = nullptr;
}

void releaseFrameDriver(metal::MTKView* view, metal::MTKViewDelegate* driver, ImGuiContext*& context) {
    // The delegate is cleared only while it is still this driver, so a driver that was already
    // replaced does not unhook its successor.
    if (view && view->delegate() == driver) view->setDelegate(nullptr);
    destroyHostedImGui(context);
}

}  // namespace hosted_frame
