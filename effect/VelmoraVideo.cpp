#include "VelmoraVideo.h"

#include <algorithm>

#include "pf_effect.h"

namespace {

double SliderValue(const PF_ParamDef& def) {
    return static_cast<double>(std::clamp<A_long>(def.u.sd.value, kSliderValidMin, kSliderValidMax));
}

}  // namespace

// Created on first use and never destroyed: the detached update-check thread
// may still be using the engine while the process exits, so destroying it
// with the other statics would pull the engine out from under that thread.
VelmoraVideo& VelmoraVideo::GetInstance() {
    static VelmoraVideo* const instance = new VelmoraVideo();
    return *instance;
}

void VelmoraVideo::Print(std::string) {}

bool VelmoraVideo::UpdateTuneArgs(void* params) {
    PF_ParamDef** p = static_cast<PF_ParamDef**>(params);
    if (p == nullptr) return true;  // nothing to read: keep the previous values
    showMask = p[VELMORA_SHOW_MASK]->u.bd.value;
    sensitivity = SliderValue(*p[VELMORA_SENSITIVITY]);
    warmth = SliderValue(*p[VELMORA_WARMTH]);
    portraitScale = p[VELMORA_PORTRAIT_SCALE]->u.pd.value - 1;
    inputColorspace = p[VELMORA_INPUT_COLORSPACE]->u.pd.value - 1;
    return true;
}
