/*
 * A simpler frame driver for the same hosted-window interface: it fixes the framebuffer scale at
 * 1, handles no ICC profile and takes no lock. Each frame sets ImGui's display size and time step
 * itself and passes LoadWindow a false flag; when LoadWindow returns false the modal ends with
 * code 1 and the context is destroyed.
 */
#include "Renderer.h"

#include <imgui.h>

#include "GalleryEngineViewController.h"
#include "hosted_frame.h"
#include "imgui_impl_metal.h"

std::shared_ptr<Renderer> Renderer::initWithView(const std::shared_ptr<metal::MTKView>& view, appkit::View* parent,
                                                 std::shared_ptr<appkit::Object> monitor) {
    auto r = std::make_shared<Renderer>();
    r->device = view->device();
    // A view without a device yields null, and no ImGui context is created.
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

Renderer::~Renderer() { hosted_frame::releaseFrameDriver(view.get(), this, context_); }

void Renderer::start() {
    if (engine && *engine) (*engine)->Prepare();
    ImGui_ImplMetal_CreateFontsTexture(device);
    hosted_frame::installContentLayer(*view, nullptr);
}

void Renderer::drawInMTKView(metal::MTKView& v) {
    // The frame is also skipped when no ImGui context is current.
    if (!engine || !*engine || !ImGui::GetCurrentContext()) return;
    TGUIWindow* hosted = *engine;
    ImGuiIO& io = ImGui::GetIO();
    const appkit::Rect bounds = v.bounds();
    io.DisplaySize = ImVec2(static_cast<float>(bounds.size.width), static_cast<float>(bounds.size.height));
    // The drawable is sized in points: bounds of 800 x 600 give an 800 x 600 drawable whatever the
    // screen.
    v.metalLayer()->drawableSize = bounds.size;
    io.DisplayFramebufferScale = ImVec2(1, 1);
    // A rate of 0 counts as 60, so the step is 1/60 s, about 0.0167; at 120 it is 1/120.
    io.DeltaTime = 1.0f / static_cast<float>(v.preferredFramesPerSecond ? v.preferredFramesPerSecond : 60);

    std::shared_ptr<metal::Drawable> drawable = v.metalLayer()->nextDrawable();
    std::shared_ptr<metal::CommandBuffer> commandBuffer = commandQueue->commandBuffer();
    std::shared_ptr<metal::RenderPassDescriptor> descriptor = v.currentRenderPassDescriptor();
    if (!descriptor || !drawable) {
        commandBuffer->commit();
        return;
    }
    std::shared_ptr<metal::RenderCommandEncoder> encoder =
        hosted_frame::beginHostedPass(*commandBuffer, *descriptor, *drawable, "Blemora");
    ImGui_ImplMetal_NewFrame(*descriptor);
    ImGui::NewFrame();
    const bool keepOpen = hosted->LoadWindow(static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height), false);
    ImGui::Render();
    ImGui_ImplMetal_RenderDrawData(ImGui::GetDrawData(), *commandBuffer, *encoder, false);
    hosted_frame::endHostedPass(*encoder, *commandBuffer, drawable);

    if (!keepOpen) closeFromFrame();
}

void Renderer::closeFromFrame() {
    // A parent of another view type is passed as null here.
    hosted_frame::detachAndStopModal(*view, dynamic_cast<GalleryEngineViewController*>(parent), 1);
    // Sheets are not modelled by the window layer; there is none to end.
    shutdownImGui();
}

void Renderer::shutdownImGui() { hosted_frame::destroyHostedImGui(context_); }
