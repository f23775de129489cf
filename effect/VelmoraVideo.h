#pragma once
// The effect's engine: reads its five visible parameters every frame.
#include "PluginVideoEngine.h"

// Parameter indices as the entry point registers them (0 is the input layer).
enum VelmoraParam {
    VELMORA_INPUT = 0,
    VELMORA_ALPHA = 1,
    VELMORA_SHOW_MASK = 2,
    VELMORA_SENSITIVITY = 3,
    VELMORA_WARMTH = 4,
    VELMORA_PORTRAIT_SCALE = 5,
    VELMORA_INPUT_COLORSPACE = 6,
    VELMORA_UPDATE_CRASH = 7,
    VELMORA_LAYER = 8,
    VELMORA_NUM_PARAMS = 9,
};

// The range every integer slider is registered with; a host that ignores it
// still gets values inside it.
inline constexpr int kSliderValidMin = 0;
inline constexpr int kSliderValidMax = 100;

class VelmoraVideo : public PluginVideoEngine {
public:
    static VelmoraVideo& GetInstance();

    void Print(std::string text) override;
    // params: the host's parameter array (PF_ParamDef* per index). Slider
    // values are clamped to their registered range.
    bool UpdateTuneArgs(void* params) override;
};
