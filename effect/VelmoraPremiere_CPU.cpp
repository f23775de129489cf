// The effect's entry point: host commands, parameter registration, events,
// smart render, and the render task that drives the engine once per frame.
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "VelmoraVideo.h"
#include "exit_guard.h"
#include "mac_utils.h"
#include "pf_effect.h"
#include "pf_suite_handler.h"
#include "pixel_conversion.h"
#include "worker_pool.h"

namespace {

// The popup strings are '|'-separated choice lists handed to the host through namesptr.
const char* const strName = "Quorvane Velmora Premiere";
const char* const strDescription = "For using lut files.";
const char* const strShowMask_ParamName = "Show Mask";
const char* const strPortraitScale_Popup = "Close-up|Half-length|Full-length";
const char* const strInputColorspace_Popup = "Rec. 709|Log";

// PF_VERSION packs major 1, minor 0, bug 0, the release stage and build 7 into one word, which
// GlobalSetup reports as my_version.
constexpr A_u_long kVersion = PF_VERSION(1, 0, 0, PF_Stage_RELEASE, 7);
constexpr A_long kOutFlags = PF_OutFlag_USE_OUTPUT_EXTENT | PF_OutFlag_PIX_INDEPENDENT |
                             PF_OutFlag_DEEP_COLOR_AWARE | PF_OutFlag_SEND_UPDATE_PARAMS_UI;
constexpr A_long kOutFlags2 =
    PF_OutFlag2_REVEALS_ZERO_ALPHA | PF_OutFlag2_SUPPORTS_SMART_RENDER | PF_OutFlag2_FLOAT_COLOR_AWARE;
// Compile-time check that the packed version and both flag words keep their exact values.
static_assert(kVersion == 0x80607 && kOutFlags == 0x6000440 && kOutFlags2 == 0x1480);

// Shared by every frame and by set-down, so set-down never frees buffers while a frame is using
// them.
std::mutex renderMutex;

// ---------------------------------------------------------------------------
// Render task

void chooseCallbacks(PF_PixelFormat format, PF_IteratePixel8Func& convert, PF_IteratePixel8Func& writeBack) {
    // Both callbacks start null, so a format outside the three listed skips both iterate passes.
    convert = writeBack = nullptr;
    if (format == PF_PixelFormat_ARGB128) {
        // Each pixel type gets a matching reader into the float source image and a matching writer
        // back into the output world.
        convert = &ConvertARGBtoFloatImageRGB<PF_PixelFloat>;
        writeBack = &ProcessRow<PF_PixelFloat>;
    } else if (format == PF_PixelFormat_ARGB64) {
        convert = &ConvertARGBtoFloatImageRGB<PF_Pixel16>;
        writeBack = &ProcessRow<PF_Pixel16>;
    } else if (format == PF_PixelFormat_ARGB32) {
        convert = &ConvertARGBtoFloatImageRGB<PF_Pixel>;
        writeBack = &ProcessRow<PF_Pixel>;
    }
}

void renderTask(PF_InData* in_data, PF_Err& err, PF_LayerDef* output, PF_LayerDef* input, PF_ParamDef* params[]) {
    // Held for the whole frame, so one frame's Prepair, source fill, inference and write-back
    // never interleave with another frame's.
    std::lock_guard<std::mutex> lock(renderMutex);
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    VelmoraVideo& engine = VelmoraVideo::GetInstance();
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    // err arrives from Render as PF_Err_NONE, so the format query runs.
    if (err == PF_Err_NONE) {
        const void* world = nullptr;
        err = AEFX_AcquireSuite(in_data, kPFWorldSuite, kPFWorldSuiteVersion2, &world);
        if (err == PF_Err_NONE) {
            err = static_cast<const PF_WorldSuite2*>(world)->PF_GetPixelFormat(output, &format);
            // A failed query's answer is not trusted, whatever it wrote.
            if (err != PF_Err_NONE) format = PF_PixelFormat_INVALID;
            AEFX_ReleaseSuite(in_data, kPFWorldSuite, kPFWorldSuiteVersion2);
        }
    }
    // The row count comes from the extent hint, while the buffers are sized to the full world
    // width and height.
    const A_long rows = output->extent_hint.bottom - output->extent_hint.top;
    // If allocation fails, the input is copied through unchanged, and the copy's error is kept
    // only when no error is already pending.
    if (!engine.Prepair(output->width, output->height)) {
        const PF_Err copied = in_data->utils->copy(in_data->effect_ref, input, output, nullptr, nullptr);
        if (err == PF_Err_NONE) err = copied;
        return;
    }
    engine.UpdateTuneArgs(params);

    // refcon gives each per-row callback the destination buffer and frame size. Its changed flag,
    // read after the fill, tells GetOutputImage whether to recompute the mask.
    IterateRefcon refcon;
    refcon.buffer = engine.GetSrcImage()->data;
    refcon.width = output->width;
    refcon.height = output->height;

    PF_IteratePixel8Func convert, writeBack;
    chooseCallbacks(format, convert, writeBack);
    if (convert) {
        // Fills the engine's float source image from the input, row by row.
        err = suites.Iterate8Suite1()->iterate(in_data, 0, rows, input, nullptr, &refcon, convert, output);
        if (err != PF_Err_NONE) {
            // The source buffer now holds part of this frame: comparing the
            // next frame against it says nothing about the kept mask.
            engine.ForgetMask();
            return;
        }
    }
    // Also runs when no converter matched the format.
    image_float* image = engine.GetOutputImage(in_data->current_time, refcon.changed.load(std::memory_order_relaxed));
    // The writer must read the processed image, not the source, so the buffer pointer is swapped
    // between the two passes.
    refcon.buffer = image->data;
    // This pass's result overwrites err.
    if (writeBack) err = suites.Iterate8Suite1()->iterate(in_data, 0, rows, input, nullptr, &refcon, writeBack, output);
}

// Runs the frame on a thread of its own and waits for it. An exception from
// the task is passed on to the entry point's error mapping rather than
// reported as a rendered frame.
PF_Err Render(PF_InData* in_data, PF_OutData*, PF_LayerDef* input, PF_ParamDef* params[], PF_LayerDef* output) {
    PF_Err err = PF_Err_NONE;
    std::exception_ptr failure;
    // The lambda captures by reference, so the err and failure that the worker sets are read by
    // this function after join.
    auto task = [&] {
        try {
            renderTask(in_data, err, output, input, params);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    try {
        // join must come before err or failure is read, because the worker writes them.
        std::thread worker = qv::startThread(task);
        worker.join();
    } catch (const std::system_error&) {
        // When no thread can be created, the same task runs on the caller's thread with the same
        // shared err and failure.
        task();  // no thread to be had: run the frame here
    }
    if (failure) std::rethrow_exception(failure);
    return err;
}

// ---------------------------------------------------------------------------
// Commands

PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    // The host's sprintf fills return_msg; 1 and 0 are the major and minor numbers shown.
    suites.ANSICallbacksSuite1()->sprintf(out_data->return_msg, "%s v%d.%d\r%s", strName, 1, 0, strDescription);
    return PF_Err_NONE;
}

PF_Err GlobalSetup(PF_OutData* out_data) {
    // The version and both flag words come from the constants checked by the static_assert above.
    out_data->my_version = kVersion;
    out_data->out_flags = kOutFlags;
    out_data->out_flags2 = kOutFlags2;
    qv::ExitGuard::reopen();  // in case an earlier set-down closed it
    VelmoraVideo& engine = VelmoraVideo::GetInstance();
    engine.InitModel();  // failures are reported by the model holder's own boxes
    return PF_Err_NONE;
}

PF_Err GlobalSetdown() {
    // Waits until no frame is in flight before the frame buffers are freed.
    std::lock_guard<std::mutex> lock(renderMutex);
    PluginVideoEngine::DeallocateGlobal();
    // The host may end the process right after this, without exit handlers:
    // the update check's settings write must not be cut off half-way.
    qv::ExitGuard::closeAfterWork();
    return PF_Err_NONE;
}

void setName(PF_ParamDef& def, const char* name) {
    // strncpy does not terminate a name that fills the field, so the last byte is zeroed
    // explicitly.
    std::strncpy(def.name, name, sizeof def.name - 1);
    def.name[sizeof def.name - 1] = '\0';
}

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    PF_ParamDef defs[8];
    // Zeroing all eight definitions leaves every field not set below at 0.
    std::memset(defs, 0, sizeof defs);

    PF_ParamDef& alpha = defs[0];
    alpha.param_type = PF_Param_FLOAT_SLIDER;
    setName(alpha, "Alpha");
    alpha.u.fs_d.valid_min = alpha.u.fs_d.slider_min = 0;
    alpha.u.fs_d.valid_max = alpha.u.fs_d.slider_max = 100;
    alpha.u.fs_d.value = alpha.u.fs_d.dephault = 100.0;
    alpha.u.fs_d.precision = 1;
    alpha.u.fs_d.display_flags = 0;
    alpha.u.fs_d.curve_tolerance = 0.05f;
    // Alpha is registered but kept out of the effect controls, as are UpdateCrash and the layer
    // parameter.
    alpha.ui_flags = PF_PUI_NO_ECW_UI;

    PF_ParamDef& showMask = defs[1];
    showMask.param_type = PF_Param_CHECKBOX;
    // The checkbox takes its label through nameptr instead of the name field.
    showMask.u.bd.nameptr = strShowMask_ParamName;

    // Both sliders share the range kSliderValidMin to kSliderValidMax and differ only in name and
    // default.
    auto slider = [](PF_ParamDef& def, const char* name, A_long value) {
        def.param_type = PF_Param_SLIDER;
        setName(def, name);
        def.u.sd.valid_min = def.u.sd.slider_min = kSliderValidMin;
        def.u.sd.valid_max = def.u.sd.slider_max = kSliderValidMax;
        def.u.sd.value = def.u.sd.dephault = value;
    };
    slider(defs[2], "Sensitivity", 75);
    slider(defs[3], "Warmth", 0);

    auto popup = [](PF_ParamDef& def, const char* name, const char* names, int16_t choices, int16_t value) {
        def.param_type = PF_Param_POPUP;
        setName(def, name);
        def.u.pd.namesptr = names;
        def.u.pd.num_choices = choices;
        def.u.pd.value = def.u.pd.dephault = value;
    };
    popup(defs[4], "Portrait Scale", strPortraitScale_Popup, 4, 2);
    popup(defs[5], "Input Colorspace", strInputColorspace_Popup, 3, 1);

    slider(defs[6], "UpdateCrash", 0);
    defs[6].ui_flags = PF_PUI_NO_ECW_UI;

    PF_ParamDef& layer = defs[7];
    layer.param_type = PF_Param_LAYER;
    layer.u.ld.dephault = PF_LayerDefault_MYSELF;
    layer.ui_flags = PF_PUI_NO_ECW_UI;

    // Ids run from 1 to 8 in array order. The first add_param error stops registration and is
    // returned, so later parameters are not added.
    for (int i = 0; i < 8; ++i) {
        defs[i].uu.id = i + 1;
        if (PF_Err err = in_data->inter.add_param(in_data->effect_ref, -1, &defs[i])) return err;
    }
    out_data->num_params = VELMORA_NUM_PARAMS;
    return PF_Err_NONE;
}

PF_Err SmartPreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
    // Asks the input for the region the host wants from the output, without keeping RGB under zero
    // alpha.
    PF_RenderRequest request = extra->input->output_request;
    request.preserve_rgb_of_zero_alpha = false;
    PF_CheckoutResult result;
    std::memset(&result, 0, sizeof result);
    const PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, VELMORA_INPUT, 0, &request,
                                                 in_data->current_time, in_data->time_step, in_data->time_scale,
                                                 &result);
    // The output's result and maximum rectangles are widened to cover what the input checkout
    // returned.
    UnionLRect(&result.result_rect, &extra->output->result_rect);
    UnionLRect(&result.max_result_rect, &extra->output->max_result_rect);
    return err;
}

// Hosts pass no parameter array with smart render: the visible parameters are
// checked out for the frame's time and checked in again afterwards.
class CheckedOutParams {
public:
    explicit CheckedOutParams(PF_InData* in_data) : in_data_(in_data) {
        std::memset(defs_, 0, sizeof defs_);
        // list_ points at defs_ slot for slot, so list() can stand in for the host's parameter
        // array under the same indices.
        for (int i = 0; i < VELMORA_NUM_PARAMS; ++i) list_[i] = &defs_[i];
    }
    ~CheckedOutParams() {
        // Only slots whose checkout succeeded are checked in, so a failure part-way releases just
        // the slots already out.
        for (int i = 0; i < VELMORA_NUM_PARAMS; ++i)
            if (out_[i]) in_data_->inter.checkin_param(in_data_->effect_ref, &defs_[i]);
    }
    CheckedOutParams(const CheckedOutParams&) = delete;
    CheckedOutParams& operator=(const CheckedOutParams&) = delete;

    PF_Err checkout() {
        if (!in_data_->inter.checkout_param || !in_data_->inter.checkin_param) return PF_Err_INVALID_CALLBACK;
        // Only the indices from VELMORA_SHOW_MASK to VELMORA_INPUT_COLORSPACE are checked out; the
        // other slots stay zeroed.
        for (int i = VELMORA_SHOW_MASK; i <= VELMORA_INPUT_COLORSPACE; ++i) {
            if (PF_Err err = in_data_->inter.checkout_param(in_data_->effect_ref, i, in_data_->current_time,
                                                            in_data_->time_step, in_data_->time_scale, &defs_[i]))
                return err;
            out_[i] = true;
        }
        return PF_Err_NONE;
    }
    PF_ParamDef** list() { return list_; }

private:
    PF_InData* in_data_;
    PF_ParamDef defs_[VELMORA_NUM_PARAMS];
    PF_ParamDef* list_[VELMORA_NUM_PARAMS];
    bool out_[VELMORA_NUM_PARAMS] = {};
};

PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_SmartRenderExtra* extra) {
    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    extra->cb->checkout_layer_pixels(in_data->effect_ref, VELMORA_INPUT, &input);
    extra->cb->checkout_output(in_data->effect_ref, &output);
    if (!input || !output) return PF_Err_BAD_CALLBACK_PARAM;  // nothing to read or write
    // A host-given parameter array is used as it is.
    if (params) return Render(in_data, out_data, input, params, output);
    // checkedOut's destructor checks the parameters back in after Render returns or throws.
    CheckedOutParams checkedOut(in_data);
    if (PF_Err err = checkedOut.checkout()) return err;
    return Render(in_data, out_data, input, checkedOut.list(), output);
}

PF_Err DrawProgressText(PF_InData* in_data, PF_EventExtra* event) {
    DRAWBOT_Suites drawbot;
    // Without the drawing suites nothing else is tried and their error is returned.
    PF_Err err = AEFX_AcquireDrawbotSuites(in_data, &drawbot);
    if (err) return err;
    DRAWBOT_DrawRef drawRef = nullptr;
    const void* customUI = nullptr;
    err = AEFX_AcquireSuite(in_data, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, &customUI);
    if (!err) {
        err = static_cast<const PF_EffectCustomUISuite1*>(customUI)->PF_GetDrawingReference(event->contextH,
                                                                                            &drawRef);
        AEFX_ReleaseSuite(in_data, kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1);
    }
    DRAWBOT_SupplierRef supplier = nullptr;
    DRAWBOT_SurfaceRef surface = nullptr;
    if (!err) err = drawbot.drawbot_suiteP->GetSupplier(drawRef, &supplier);
    if (!err) err = drawbot.drawbot_suiteP->GetSurface(drawRef, &surface);
    // Text is drawn only in the control area, but the drawing suites are released on every path
    // below.
    if (!err && event->effect_win.area == PF_EA_CONTROL) {
        float fontSize = 0;
        DRAWBOT_FontRef font = nullptr;
        DRAWBOT_BrushRef brush = nullptr;
        err = drawbot.supplier_suiteP->GetDefaultFontSize(supplier, &fontSize);
        if (!err) err = drawbot.supplier_suiteP->NewDefaultFont(supplier, fontSize, &font);
        DRAWBOT_UTF16Char text[256] = {};
        // The progress text is converted into a UTF-16 buffer of 256 units.
        if (!err) UTF8toUTF16(VelmoraVideo::GetInstance().GetProgressText().c_str(), text, 256);
        const DRAWBOT_ColorRGBA white = {1, 1, 1, 1};
        if (!err) err = drawbot.supplier_suiteP->NewBrush(supplier, &white, &brush);
        if (!err) {
            const PF_UnionableRect& frame = event->effect_win.current_frame;
            // The text starts 5 units right of the frame's left edge and 5 below its vertical
            // middle. For example, top 0 and bottom 20 give y = 0 + 10 + 5 = 15.
            const DRAWBOT_PointF32 origin = {static_cast<float>(frame.left + 5),
                                             static_cast<float>(frame.top + (frame.bottom - frame.top) / 2 + 5)};
            err = drawbot.surface_suiteP->DrawString(surface, brush, font, text, &origin,
                                                     kDRAWBOT_TextAlignment_Left, kDRAWBOT_TextTruncation_None, 0);
        }
        // Each object is released only if it was created, whatever err holds.
        if (brush) drawbot.supplier_suiteP->ReleaseObject(brush);
        if (font) drawbot.supplier_suiteP->ReleaseObject(font);
    }
    AEFX_ReleaseDrawbotSuites(in_data, &drawbot);
    // Continuous redraw is requested only after a successful draw.
    if (!err) event->evt_out_flags = PF_EO_ALWAYS_UPDATE;
    return err;
}

PF_Err HandleEvent(PF_InData* in_data, PF_EventExtra* extra) {
    PF_Err err = PF_Err_NONE;
    switch (extra->e_type) {
    case PF_Event_DO_CLICK:
        // For a host whose appl_id is the 'PrMr' code, the click count is set to 5; any other host
        // gets a cursor action instead.
        if (in_data->appl_id == PF_FourCC('P', 'r', 'M', 'r')) {
            extra->u.do_click.num_clicks = 5;
        } else {
            AEGP_SuiteHandler suites(in_data->pica_basicP);
            err = suites.PluginHelperSuite2()->AEGP_SetCursorAction(14);
        }
        // Drag events are requested only when the click handling succeeded.
        if (!err) {
            extra->u.do_click.send_drag = true;
            extra->evt_out_flags = PF_EO_HANDLED_EVENT;
        }
        break;
    case PF_Event_DRAG:
        if (extra->contextH && extra->contextH->w_type == PF_Window_EFFECT && extra->effect_win.area == PF_EA_CONTROL)
            extra->u.do_click.continue_refcon[1] = extra->u.do_click.screen_point.h;
        break;
    case PF_Event_DRAW:
        err = DrawProgressText(in_data, extra);
        break;
    case PF_Event_ADJUST_CURSOR:
        // Shift is tested first, so it decides the cursor when both modifier keys are held.
        if (extra->u.adjust_cursor.modifiers & PF_Mod_SHIFT_KEY)
            extra->u.adjust_cursor.set_cursor = 13;
        else if (extra->u.adjust_cursor.modifiers & PF_Mod_CMD_CTRL_KEY)
            extra->u.adjust_cursor.set_cursor = 8;
        break;
    default:
        break;
    }
    // Set for every event type, on top of any flags set above.
    extra->evt_out_flags |= PF_EO_ALWAYS_UPDATE;
    return err;
}

PF_Err Dispatch(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra) {
    switch (cmd) {
    case PF_Cmd_ABOUT:
        return About(in_data, out_data);
    case PF_Cmd_GLOBAL_SETUP:
        return GlobalSetup(out_data);
    case PF_Cmd_GLOBAL_SETDOWN:
        return GlobalSetdown();
    case PF_Cmd_PARAMS_SETUP:
        return ParamsSetup(in_data, out_data);
    case PF_Cmd_RENDER:
        // The classic render reads its input from the world held in the input layer parameter.
        return Render(in_data, out_data, &params[VELMORA_INPUT]->u.ld, params, output);
    case PF_Cmd_USER_CHANGED_PARAM:
        if (in_data && out_data && params && extra) AEGP_SuiteHandler suites(in_data->pica_basicP);
        return PF_Err_NONE;
    case PF_Cmd_EVENT:
        return HandleEvent(in_data, static_cast<PF_EventExtra*>(extra));
    case PF_Cmd_SMART_PRE_RENDER:
        return SmartPreRender(in_data, static_cast<PF_PreRenderExtra*>(extra));
    case PF_Cmd_SMART_RENDER:
        return SmartRender(in_data, out_data, params, static_cast<PF_SmartRenderExtra*>(extra));
    default:
        return PF_Err_NONE;
    }
}

void reportError(PF_InData* in_data, PF_OutData* out_data, const char* format, int code, bool withCode) {
    if (!out_data) return;
    char* msg = out_data->return_msg;
    // Prefers the host's sprintf. Otherwise snprintf is used, bounded by return_msg's size.
    if (in_data && in_data->utils && in_data->utils->ansi.sprintf) {
        if (withCode)
            in_data->utils->ansi.sprintf(msg, format, code);
        else
            in_data->utils->ansi.sprintf(msg, format);
    } else if (withCode) {
        std::snprintf(msg, sizeof out_data->return_msg, format, code);
    } else {
        // Without a code, the text is printed through "%s", so a '%' in it is not read as a
        // directive.
        std::snprintf(msg, sizeof out_data->return_msg, "%s", format);
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PF_Err EntryPointFunc(PF_Cmd cmd, PF_InData* in_data,
                                                                        PF_OutData* out_data, PF_ParamDef* params[],
                                                                        PF_LayerDef* output, void* extra) {
    PF_Err err = PF_Err_NONE;
    // Every exception is caught here, so none crosses into the host.
    try {
        err = Dispatch(cmd, in_data, out_data, params, output, extra);
    } catch (const std::bad_alloc&) {
        // An allocation failure reports and returns PF_Err_OUT_OF_MEMORY.
        reportError(in_data, out_data, "Velmora PREMIERE Error! %d", PF_Err_OUT_OF_MEMORY, true);
        err = PF_Err_OUT_OF_MEMORY;
    } catch (int n) {
        // A thrown int is both shown in the message and returned as the error code.
        reportError(in_data, out_data, "Velmora PREMIERE Error! %d", n, true);
        err = n;
    } catch (...) {
        reportError(in_data, out_data, "Velmora PREMIERE Error!", 0, false);
        // Any other exception leaves a message in return_msg but returns PF_Err_NONE.
        err = PF_Err_NONE;
    }
    // A UI refresh is requested after every command, including failed ones.
    if (out_data) out_data->out_flags |= PF_OutFlag_REFRESH_UI;
    return err;
}
