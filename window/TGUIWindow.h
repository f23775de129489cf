#pragma once
// Base of every window hosted by the native window host
// (GalleryEngineStartMetalWindow). The host reads and writes the members
// below and calls the operations in this order: GetTitle once; metalDevice
// written once; Prepare once; then per frame IsICCChanged (GetICC when it
// answered true) and LoadWindow; Close from the close button.
#include <functional>
#include <string>

class TGUIWindow {
public:
    virtual ~TGUIWindow() = default;

    // 0 while open; 2 after the close button; any other non-zero value set
    // by the hosted window ends the modal session after the current frame.
    int resultCode = 0;
    std::function<void()> callback;
    std::string name;
    std::string title;

    // The GL device (metal::Device*) to make textures with; set before Prepare.
    void* metalDevice = nullptr;
    // Passed unchanged as LoadWindow's flag each frame.
    bool frameFlag = false;

    virtual std::string GetTitle() { return title; }
    // Fonts added to the ImGui atlas and textures made here are in place
    // before the first frame.
    virtual void Prepare() {}
    virtual bool IsICCChanged() { return false; }
    // Hands out the waiting profile (the hosted window keeps owning the
    // bytes) and clears the changed flag.
    virtual void GetICC(void*& data, unsigned* size) {
        data = nullptr;
        *size = 0;
    }
    // Draws one frame inside an ImGui frame; width and height are the view's
    // bounds in points. Returns true while the result code is 0.
    virtual bool LoadWindow(int width, int height, bool flag) { return resultCode == 0; }
    virtual void Close() { resultCode = 2; }
};
