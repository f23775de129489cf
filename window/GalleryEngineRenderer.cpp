#include "GalleryEngineRenderer.h"

#include <imgui.h>

#include <mutex>

#include "GalleryEngineViewController.h"
#include "imgui_impl_metal.h"
#include "imgui_impl_osx.h"

namespace {
std::mutex self_mutex;  // held for each whole frame step

void installContentLayer(metal::MTKView& view, std::shared_ptr<appkit::ColorSpace> colorspace) {
    if (!view.window() || !view.window()->contentView()) return;
    auto layer = std::make_shared<metal::MetalLayer>();
    layer->colorspace = std::move(colorspace);
    layer->pixelFormat = metal::PixelFormat::BGRA8Unorm;
    layer->device = view.device();
    view.window()->contentView()->setLayer(layer);
    view.window()->contentView()->setWantsLayer(true);
}
}  // namespace

std::shared_ptr<GalleryEngineRenderer> GalleryEngineRenderer::initWithView(const std::shared_ptr<metal::MTKView>& view,
                                                                           GalleryEngineViewController* parent,
                                                                           std::shared_ptr<appkit::Object> monitor) {
    auto r = std::make_shared<GalleryEngineRenderer>();
    r->device = view->device();
    r->commandQueue = r->device->newCommandQueue();
    r->monitor = std::move(monitor);
    r->parent = parent;
    r->view = view;
    view->setDelegate(r.get());

    IMGUI_CHECKVERSION();
    r->context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(r->context_);
    ImGui::StyleColorsDark();
    // No window-layout file: the system writes nothing into the working folder.
    ImGui::GetIO().IniFilename = nullptr;
    const float s = static_cast<float>(framebufferScale(*view));
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(s, s);
    ImGui_ImplMetal_Init(r->device);
    return r;
}

GalleryEngineRenderer::~GalleryEngineRenderer() {
    if (view && view->delegate() == this) view->setDelegate(nullptr);
    shutdownImGui();
}

void GalleryEngineRenderer::start() {
    if (engine && *engine) (*engine)->Prepare();
    ImGui_ImplMetal_CreateFontsTexture(device);
    installContentLayer(*view, nullptr);
}

double GalleryEngineRenderer::framebufferScale(metal::MTKView& view) {
    double s = 0;
    if (view.window()) {
        if (auto screen = view.window()->screen()) s = screen->backingScaleFactor;
    }
    if (s == 0) {
        if (auto main = appkit::Screen::main()) s = main->backingScaleFactor;
    }
    return s;
}

void GalleryEngineRenderer::drawInMTKView(metal::MTKView& v) {
    std::lock_guard<std::mutex> lock(self_mutex);
    if (!engine || !*engine) return;
    TGUIWindow* hosted = *engine;

    if (hosted->IsICCChanged()) {
        void* data = nullptr;
        unsigned size = 0;
        hosted->GetICC(data, &size);
        if (size != 0) installContentLayer(v, appkit::ColorSpace::fromICCProfileData(data, size));
    }

    const double s = framebufferScale(v);
    const appkit::Rect bounds = v.bounds();
    v.metalLayer()->drawableSize = appkit::Size{bounds.size.width * s, bounds.size.height * s};

    std::shared_ptr<metal::Drawable> drawable = v.metalLayer()->nextDrawable();
    std::shared_ptr<metal::CommandBuffer> commandBuffer = commandQueue->commandBuffer();
    std::shared_ptr<metal::RenderPassDescriptor> descriptor = v.currentRenderPassDescriptor();
    if (!descriptor || !drawable || !context_) {
        commandBuffer->commit();
        return;
    }

    auto& attachment = descriptor->colorAttachments[0];
    attachment.clearColor = metal::ClearColor{double(0.1f), double(0.1f), double(0.1f), 1.0};
    attachment.texture = drawable->texture();
    attachment.loadAction = metal::LoadAction::Clear;
    attachment.storeAction = metal::StoreAction::Store;

    std::shared_ptr<metal::RenderCommandEncoder> encoder = commandBuffer->renderCommandEncoder(*descriptor);
    encoder->pushDebugGroup("LutManagerDialog");

    ImGui_ImplMetal_NewFrame(*descriptor);
    ImGui_ImplOSX_NewFrame(&v);
    ImGui::NewFrame();

    const bool keepOpen = hosted->LoadWindow(static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height),
                                             hosted->frameFlag);

    ImGui::Render();
    ImGui_ImplMetal_RenderDrawData(ImGui::GetDrawData(), *commandBuffer, *encoder, true);

    encoder->popDebugGroup();
    encoder->endEncoding();
    commandBuffer->presentDrawable(drawable);
    commandBuffer->commit();

    if (!keepOpen) closeFromFrame();
}

void GalleryEngineRenderer::closeFromFrame() {
    view->removeFromSuperview();  // no further frames
    if (parent) parent->stopInputTracking();
    appkit::Application::shared().stopModalWithCode(appkit::ModalResponseAbort);
    shutdownImGui();
}

void GalleryEngineRenderer::shutdownImGui() {
    if (!context_) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    ImGui_ImplMetal_Shutdown();
    ImGui_ImplOSX_Shutdown();
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous == context_ ? nullptr : previous);
    context_ = nullptr;
}
