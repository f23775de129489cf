#pragma once
// The processing engine: float frame buffers sized to the current frame, the
// tuning values copied from the effect's parameters, the model holder and the
// online-service client. One instance per process (VelmoraVideo::GetInstance).
//
// InitModel is defined with the model holder (AIObject.cpp); CheckVersion and
// UpdateMessage with the update check (CheckVersion.cpp).
#include <mutex>
#include <optional>
#include <string>

#include "AIObject.h"
#include "image_template.h"

class QorvOnlineAPI;

// What a mask depends on besides the frame's pixels: the downscale factor
// "Portrait Scale" gives at the frame's size, and whether the input goes
// through the Log curve first.
struct MaskInputs {
    int downscale = 1;
    bool logMapped = false;
    bool operator==(const MaskInputs&) const = default;
};

// The settings section (and product name) the effect's engine and model holder use.
inline constexpr const char* kProductSection = "Quorvane Velmora Premiere";

class PluginVideoEngine {
public:
    PluginVideoEngine();
    ~PluginVideoEngine();  // not virtual: the one instance is destroyed as itself
    PluginVideoEngine(const PluginVideoEngine&) = delete;
    PluginVideoEngine& operator=(const PluginVideoEngine&) = delete;

    static PluginVideoEngine& GetInstance();
    // Frees the frame buffers of the effect's engine; the caller holds the render mutex.
    static void DeallocateGlobal();
    // A stable, non-empty identifier of this installation (a keyed hash of
    // the machine id, see installation_id.h).
    static std::string InstallationId();

    // Virtual operations, in slot order.
    virtual bool InitModel();
    virtual void Print(std::string text);
    virtual bool Prepair(int width, int height);
    virtual image_float* GetOutputImage(int time, bool changed);
    virtual image_float* GetSrcImage();
    virtual bool UpdateTuneArgs(void* params);
    virtual bool AllocateArrays(int width, int height);
    virtual bool AllocateOpenCL(int width, int height);
    virtual bool DeallocateArrays();
    virtual bool DeallocateOpenCL();
    virtual void UpdateMessage();
    virtual std::string CheckVersion(bool show);

    bool CheckNull(std::string name, void* p);
    void PredictByTilesFloat(float* output, unsigned long outputBytes, const float* input, unsigned width,
                             unsigned height, unsigned channels, int tile, int step, int downscale);
    static int CalcNetDownscaleL(int baseSize, int portraitScale, int width, int height);
    // The values the network is given for the current frame: the source, or
    // its Log-curve mapping, with 0 wherever that is not a finite value.
    const float* NetworkInput(bool logMapped);
    // The next frame computes its mask afresh, whatever its pixels.
    void ForgetMask();
    std::string GetProgressText();
    static void RGBFloatToGrayByte(const image_float& src, image_uchar& dst);

    double sensitivity = 100.0;
    double warmth = 0.0;
    int portraitScale = 1;
    int inputColorspace = 0;
    int showMask = 0;
    QorvOnlineAPI* onlineApi = nullptr;
    int frameWidth = 0, frameHeight = 0;
    int allocatedWidth = 0, allocatedHeight = 0;
    image_float srcImage;
    image_float netInputImage;
    image_float outputImage;
    image_float maskImage;
    // What maskImage was computed with; empty when it holds no mask that a
    // frame may reuse (new buffers, or the last inference failed).
    std::optional<MaskInputs> maskInputs;
    image_uint auxImage;
    int netBaseSize = 80;
    std::mutex arraysMutex;
    std::mutex outputMutex;
    std::string progressText;
    AIObject aiObject;
    std::string productSection;
};

// Log footage is mapped through this cubic before inference.
inline float LogToNetInput(float g) { return ((g * -3.0f) * g) * g + (g * 4.3f) * g + g * -0.3f; }

// Strength in percent for the blend: clamped to 0 ... 100 (NaN gives 0).
inline float BlendStrength(double sensitivity) {
    if (sensitivity > 100.0) return 100.0f;
    if (sensitivity > 0.0) return static_cast<float>(sensitivity);
    return 0.0f;
}
inline float WarmthFactor(double warmth) { return static_cast<float>(warmth) / 100.0f + 1.0f; }
