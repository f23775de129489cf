/*
 * Drives one modal session of a hosted window through Metal and ImGui. initWithView makes a new
 * ImGui context current and registers the renderer as the view's delegate; start then runs the
 * hosted window's Prepare, builds the font texture and installs the content layer. Each frame
 * wraps the hosted window's LoadWindow in an ImGui frame and a render pass, and ends the session
 * when it returns false.
 */
#include "GalleryEngineRenderer.h"

#include <imgui.h>

#include <mutex>

#include "hosted_frame.h"
#include "imgui_impl_metal.h"
#include "imgui_impl_osx.h"

namespace {
// Being at file scope, this is one lock for every renderer, so two sessions never draw a frame at
// the same time.
std::mutex self_mutex;  // held for each whole frame step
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
    // The view gets only a raw pointer, so the returned shared_ptr is what keeps the renderer
    // alive.
    view->setDelegate(r.get());

    IMGUI_CHECKVERSION();
    r->context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(r->context_);
    ImGui::StyleColorsDark();
    // No window-layout file: the system writes nothing into the working folder.
    ImGui::GetIO().IniFilename = nullptr;
    // Example: a screen with backing scale 2 gives DisplayFramebufferScale (2, 2); with no window
    // screen and no main screen it is (0, 0).
    const float s = static_cast<float>(framebufferScale(*view));
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(s, s);
    ImGui_ImplMetal_Init(r->device);
    return r;
}

GalleryEngineRenderer::~GalleryEngineRenderer() { hosted_frame::releaseFrameDriver(view.get(), this, context_); }

void GalleryEngineRenderer::start() {
    if (engine && *engine) (*engine)->Prepare();
    ImGui_ImplMetal_CreateFontsTexture(device);
    hosted_frame::installContentLayer(*view, nullptr);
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
        // An empty profile leaves the current content layer as it is.
        if (size != 0) hosted_frame::installContentLayer(v, appkit::ColorSpace::fromICCProfileData(data, size));
    }

    const double s = framebufferScale(v);
    const appkit::Rect bounds = v.bounds();
    // Example: bounds of 800 x 600 at scale 2 give a 1600 x 1200 drawable.
    v.metalLayer()->drawableSize = appkit::Size{bounds.size.width * s, bounds.size.height * s};

    std::shared_ptr<metal::Drawable> drawable = v.metalLayer()->nextDrawable();
    std::shared_ptr<metal::CommandBuffer> commandBuffer = commandQueue->commandBuffer();
    std::shared_ptr<metal::RenderPassDescriptor> descriptor = v.currentRenderPassDescriptor();
    // The frame is skipped without calling LoadWindow, but the command buffer already taken is
    // still committed.
    if (!descriptor || !drawable || !context_) {
        commandBuffer->commit();
        return;
    }

    std::shared_ptr<metal::RenderCommandEncoder> encoder =
        hosted_frame::beginHostedPass(*commandBuffer, *descriptor, *drawable, "LutManagerDialog");

    ImGui_ImplMetal_NewFrame(*descriptor);
    ImGui_ImplOSX_NewFrame(&v);
    ImGui::NewFrame();

    const bool keepOpen = hosted->LoadWindow(static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height),
                                             hosted->frameFlag);

    ImGui::Render();
    ImGui_ImplMetal_RenderDrawData(ImGui::GetDrawData(), *commandBuffer, *encoder, true);

    hosted_frame::endHostedPass(*encoder, *commandBuffer, drawable);

    // Closing waits until the pass has ended, and still runs under the frame lock.
    if (!keepOpen) closeFromFrame();
}

void GalleryEngineRenderer::closeFromFrame() {
    hosted_frame::detachAndStopModal(*view, parent, appkit::ModalResponseAbort);
    shutdownImGui();
}

void GalleryEngineRenderer::shutdownImGui() { hosted_frame::destroyHostedImGui(context_); }
