#pragma once
// Frame steps that the two frame drivers (GalleryEngineRenderer and the
// older Renderer) take alike.
#include <memory>
#include <string>

#include "appkit.h"
#include "metal.h"

struct ImGuiContext;
class GalleryEngineViewController;

namespace hosted_frame {

// A new layer (BGRA8, the view's device, the given colour space) becomes the
// layer of the view's window's content view.
void installContentLayer(metal::MTKView& view, std::shared_ptr<appkit::ColorSpace> colorspace);

// Colour attachment 0 clears to dark grey and targets the drawable; the new
// encoder has the debug group pushed.
std::shared_ptr<metal::RenderCommandEncoder> beginHostedPass(metal::CommandBuffer& commandBuffer,
                                                             metal::RenderPassDescriptor& descriptor,
                                                             const metal::Drawable& drawable, const std::string& debugGroup);
void endHostedPass(metal::RenderCommandEncoder& encoder, metal::CommandBuffer& commandBuffer,
                   std::shared_ptr<metal::Drawable> drawable);

// The Metal view leaves its superview (no further frames), the content view
// stops tracking input, and the modal session stops with the code.
void detachAndStopModal(metal::MTKView& view, GalleryEngineViewController* parent, long stopCode);

// Shuts the ImGui back ends down and destroys the context; safe to repeat.
void destroyHostedImGui(ImGuiContext*& context);

// A frame driver going away stops being the view's delegate and tears down
// its ImGui context.
void releaseFrameDriver(metal::MTKView* view, metal::MTKViewDelegate* driver, ImGuiContext*& context);

}  // namespace hosted_frame
