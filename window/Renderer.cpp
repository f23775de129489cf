#include "Renderer.h"

#include <imgui.h>

#include "GalleryEngineViewController.h"
#include "imgui_impl_metal.h"
#include "imgui_impl_osx.h"

std::shared_ptr<Renderer> Renderer::initWithView(const std::shared_ptr<metal::MTKView>& view, appkit::View* parent,
                                                 std::shared_ptr<appkit::Object> monitor) {
    auto r = std::make_shared<Renderer>();
    r->device = view->device();
    if (!r->device) return nullptr;
    r->commandQueue = r->device->newCommandQueue();
    r->monitor = std::move(monitor);
    r->parent = parent;
    r->view = view;
    IMGUI_CHECKVERSION();
    r->context_ = ImGui::CreateContext();  // current only when none was
    ImGui::StyleColorsDark();
    // No window-layout file: the system writes nothing into the working folder.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplMetal_Init(r->device);
    return r;
}

Renderer::~Renderer() {
    if (view && view->delegate() == this) view->setDelegate(nullptr);
    shutdownImGui();
}

void Renderer::start() {
    if (engine && *engine) (*engine)->Prepare();
    ImGui_ImplMetal_CreateFontsTexture(device);
    if (view->window() && view->window()->contentView()) {
        auto layer = std::make_shared<metal::MetalLayer>();
        layer->pixelFormat = metal::PixelFormat::BGRA8Unorm;
        layer->device = view->device();
        view->window()->contentView()->setLayer(layer);
        view->window()->contentView()->setWantsLayer(true);
    }
}

void Renderer::drawInMTKView(metal::MTKView& v) {
    if (!engine || !*engine || !ImGui::GetCurrentContext()) return;
    TGUIWindow* hosted = *engine;
    ImGuiIO& io = ImGui::GetIO();
    const appkit::Rect bounds = v.bounds();
    io.DisplaySize = ImVec2(static_cast<float>(bounds.size.width), static_cast<float>(bounds.size.height));
    v.metalLayer()->drawableSize = bounds.size;
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.DeltaTime = 1.0f / static_cast<float>(v.preferredFramesPerSecond ? v.preferredFramesPerSecond : 60);

    std::shared_ptr<metal::Drawable> drawable = v.metalLayer()->nextDrawable();
    std::shared_ptr<metal::CommandBuffer> commandBuffer = commandQueue->commandBuffer();
    std::shared_ptr<metal::RenderPassDescriptor> descriptor = v.currentRenderPassDescriptor();
    if (!descriptor || !drawable) {
        commandBuffer->commit();
        return;
    }
    auto& attachment = descriptor->colorAttachments[0];
    attachment.clearColor = metal::ClearColor{double(0.1f), double(0.1f), double(0.1f), 1.0};
    attachment.texture = drawable->texture();
    attachment.loadAction = metal::LoadAction::Clear;
    attachment.storeAction = metal::StoreAction::Store;

    std::shared_ptr<metal::RenderCommandEncoder> encoder = commandBuffer->renderCommandEncoder(*descriptor);
    encoder->pushDebugGroup("Blemora");
    ImGui_ImplMetal_NewFrame(*descriptor);
    ImGui::NewFrame();
    const bool keepOpen = hosted->LoadWindow(static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height), false);
    ImGui::Render();
    ImGui_ImplMetal_RenderDrawData(ImGui::GetDrawData(), *commandBuffer, *encoder, false);
    encoder->popDebugGroup();
    encoder->endEncoding();
    commandBuffer->presentDrawable(drawable);
    commandBuffer->commit();

    if (!keepOpen) closeFromFrame();
}

void Renderer::closeFromFrame() {
    view->removeFromSuperview();
    if (auto* content = dynamic_cast<GalleryEngineViewController*>(parent)) content->stopInputTracking();
    appkit::Application::shared().stopModalWithCode(1);
    // Sheets are not modelled by the window layer; there is none to end.
    shutdownImGui();
}

void Renderer::shutdownImGui() {
    if (!context_) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    ImGui_ImplMetal_Shutdown();
    ImGui_ImplOSX_Shutdown();
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
    context_ = nullptr;
}
