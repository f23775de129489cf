#include "VelmoraVideo.h"

#include "pf_effect.h"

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
    sensitivity = static_cast<double>(p[VELMORA_SENSITIVITY]->u.sd.value);
    warmth = static_cast<double>(p[VELMORA_WARMTH]->u.sd.value);
    portraitScale = p[VELMORA_PORTRAIT_SCALE]->u.pd.value - 1;
    inputColorspace = p[VELMORA_INPUT_COLORSPACE]->u.pd.value - 1;
    return true;
}
