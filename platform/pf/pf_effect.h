/*
 * Declares the C-linkage records the host and the effect exchange: the entry-point signature,
 * command and error numbers, flag bits, pixel and world layouts, parameter definitions, callback
 * tables in the input record, smart-render and event records, and suite tables. Everything is
 * plain data or tables of function pointers, so either side can fill a record and the other can
 * read it. Suites are reached through SPBasicSuite by a name macro paired with a version number,
 * and each pair yields one of the suite structs declared here.
 */
#pragma once
// Our own layer over the host effect interface: commands, records, pixel
// types, flags, error codes and the suites the effect uses. The host stand-in
// (host/) implements the host side of it, the effect (effect/) the plug-in side.
#include <cstdint>

extern "C" {

// Fixed-width integer typedefs keep each record's layout the same on both sides of the interface.
typedef int32_t A_long;
typedef uint32_t A_u_long;
typedef int32_t PF_Err;
typedef int32_t PF_Cmd;
typedef int32_t PF_ParamIndex;
typedef uint8_t PF_Boolean;
typedef int32_t SPErr;
// A pointer to an incomplete struct, so the effect can only pass it back to host callbacks and
// never look inside.
typedef struct PF_ProgressInfo* PF_ProgPtr;  // the host's opaque effect reference

// --- version --------------------------------------------------------------
enum { PF_Stage_DEVELOP = 0, PF_Stage_ALPHA = 1, PF_Stage_BETA = 2, PF_Stage_RELEASE = 3 };

// Packs five fields into 32 bits: vers in bits 19–31, subvers 15–18, bugvers 11–14, stage 9–10 and
// build 0–8. PF_VERSION(1, 2, 3, PF_Stage_RELEASE, 4) is 524288 + 65536 + 6144 + 1536 + 4 =
// 597508. Out-of-range parts are masked off, so a build of 512 becomes 0.
constexpr A_u_long PF_VERSION(A_u_long vers, A_u_long subvers, A_u_long bugvers, A_u_long stage,
                              A_u_long build) {
    return ((vers & 0x1fffu) << 19) | ((subvers & 0xfu) << 15) | ((bugvers & 0xfu) << 11) |
           ((stage & 0x3u) << 9) | (build & 0x1ffu);
}

// --- commands -------------------------------------------------------------
enum {
    // The command numbers are fixed values that both sides must agree on; numbers missing from
    // this list have no command here.
    PF_Cmd_ABOUT = 0,
    PF_Cmd_GLOBAL_SETUP = 1,
    PF_Cmd_GLOBAL_SETDOWN = 3,
    PF_Cmd_PARAMS_SETUP = 4,
    PF_Cmd_SEQUENCE_SETUP = 5,
    PF_Cmd_SEQUENCE_SETDOWN = 8,
    PF_Cmd_FRAME_SETUP = 10,
    PF_Cmd_RENDER = 11,
    PF_Cmd_FRAME_SETDOWN = 12,
    PF_Cmd_USER_CHANGED_PARAM = 13,
    PF_Cmd_UPDATE_PARAMS_UI = 14,
    PF_Cmd_EVENT = 15,
    PF_Cmd_SMART_PRE_RENDER = 23,
    PF_Cmd_SMART_RENDER = 24,
};

// --- error codes ----------------------------------------------------------
enum {
    // Both sides return these error values; PF_Err_NONE, zero, means success.
    PF_Err_NONE = 0,
    PF_Err_OUT_OF_MEMORY = 4,
    PF_Err_INTERNAL_STRUCT_DAMAGED = 512,
    PF_Err_INVALID_INDEX = 513,
    PF_Err_UNRECOGNIZED_PARAM_TYPE = 514,
    PF_Err_INVALID_CALLBACK = 515,
    PF_Err_BAD_CALLBACK_PARAM = 516,
};
// What a suite handler throws when the host lacks a suite.
constexpr int PF_SuiteMissingError = PF_Err_BAD_CALLBACK_PARAM;

// --- out flags ------------------------------------------------------------
enum : A_long {
    // These bits are OR-ed into out_flags.
    PF_OutFlag_NONE = 0,
    PF_OutFlag_USE_OUTPUT_EXTENT = 1 << 6,
    PF_OutFlag_PIX_INDEPENDENT = 1 << 10,
    PF_OutFlag_CUSTOM_UI = 1 << 15,
    PF_OutFlag_DEEP_COLOR_AWARE = 1 << 25,
    PF_OutFlag_SEND_UPDATE_PARAMS_UI = 1 << 26,
    PF_OutFlag_REFRESH_UI = 1 << 29,
};
// These bits belong in out_flags2. Bit positions repeat between the two sets (1 << 10 is both
// PIX_INDEPENDENT and SUPPORTS_SMART_RENDER), so a flag put in the wrong field means something
// else.
enum : A_long {
    PF_OutFlag2_NONE = 0,
    PF_OutFlag2_REVEALS_ZERO_ALPHA = 1 << 7,
    PF_OutFlag2_SUPPORTS_SMART_RENDER = 1 << 10,
    PF_OutFlag2_FLOAT_COLOR_AWARE = 1 << 12,
};

// --- geometry -------------------------------------------------------------
struct PF_LRect {
    A_long left, top, right, bottom;
};
typedef PF_LRect PF_UnionableRect;
typedef PF_LRect PF_Rect;
struct PF_Point {
    A_long h, v;
};
struct PF_RationalScale {
    // The numerator is signed and the denominator unsigned.
    A_long num;
    A_u_long den;
};

// --- pixels and worlds ----------------------------------------------------
// All three records keep the channels in the order alpha, red, green, blue.
struct PF_Pixel {
    // An 8-bit channel is full at PF_MAX_CHAN8, 255.
    uint8_t alpha, red, green, blue;
};
struct PF_Pixel16 {
    uint16_t alpha, red, green, blue;  // 0 ... 32768
};
struct PF_PixelFloat {
    float alpha, red, green, blue;  // 1.0 is full
};
typedef PF_Pixel PF_Pixel8;
constexpr A_long PF_MAX_CHAN8 = 255;
// The 16-bit maximum is 2^15, not 65535, so code that scales between depths must use these
// constants.
constexpr A_long PF_MAX_CHAN16 = 32768;

typedef A_long PF_PixelFormat;
// Packs the first character into the top byte: PF_FourCC('a','b','c','d') is 0x61626364. The cast
// to uint8_t before shifting keeps a negative char from sign-extending into the higher bytes.
constexpr PF_PixelFormat PF_FourCC(char a, char b, char c, char d) {
    return (A_long)(((A_u_long)(uint8_t)a << 24) | ((A_u_long)(uint8_t)b << 16) |
                    ((A_u_long)(uint8_t)c << 8) | (A_u_long)(uint8_t)d);
}
constexpr PF_PixelFormat PF_PixelFormat_ARGB32 = PF_FourCC('a', 'r', 'g', 'b');
constexpr PF_PixelFormat PF_PixelFormat_ARGB64 = PF_FourCC('a', 'e', '1', '6');
constexpr PF_PixelFormat PF_PixelFormat_ARGB128 = PF_FourCC('a', 'e', '3', '2');
constexpr PF_PixelFormat PF_PixelFormat_BGRA32 = PF_FourCC('b', 'g', 'r', 'a');
// A value distinct from the four real formats, for a world whose format is not one of them.
constexpr PF_PixelFormat PF_PixelFormat_INVALID = PF_FourCC('b', 'a', 'd', 'f');

// Bit masks tested against world_flags.
enum : A_long { PF_WorldFlag_DEEP = 1 << 0, PF_WorldFlag_WRITEABLE = 1 << 1 };
// Stored in a layer parameter's dephault field: -1 selects the effect's own layer and 0 selects
// none.
constexpr A_long PF_LayerDefault_MYSELF = -1;
constexpr A_long PF_LayerDefault_NONE = 0;

// A frame buffer ("world"): rows of pixels, rowbytes apart.
struct PF_LayerDef {
    // A pixel at (x, y) starts y × rowbytes bytes after data, then x pixel records in. rowbytes
    // can exceed width times the pixel size, so rows must be stepped by rowbytes, never by width.
    A_long world_flags;
    void* data;
    A_long rowbytes;
    A_long width;
    A_long height;
    PF_UnionableRect extent_hint;
    void* platform_ref;  // host's own
    PF_RationalScale pix_aspect_ratio;
    A_long origin_x;
    A_long origin_y;
    A_long dephault;  // layer parameters: default layer
};
typedef PF_LayerDef PF_EffectWorld;

// --- parameters -----------------------------------------------------------
enum {
    // Only the layer, slider, float slider, checkbox and popup types have a member in
    // PF_ParamDefUnion.
    PF_Param_LAYER = 0,
    PF_Param_SLIDER = 1,
    PF_Param_FIX_SLIDER = 2,
    PF_Param_ANGLE = 3,
    PF_Param_CHECKBOX = 4,
    PF_Param_COLOR = 5,
    PF_Param_POINT = 6,
    PF_Param_POPUP = 7,
    PF_Param_CUSTOM = 8,
    PF_Param_NO_DATA = 9,
    PF_Param_FLOAT_SLIDER = 10,
};
typedef A_long PF_ParamType;

// Bit masks for ui_flags.
enum : A_long { PF_PUI_NONE = 0, PF_PUI_TOPIC = 1 << 0, PF_PUI_CONTROL = 1 << 1, PF_PUI_NO_ECW_UI = 1 << 4 };

// The name array holds 31 characters plus a terminator.
constexpr int PF_MAX_EFFECT_PARAM_NAME_LEN = 31;

struct PF_SliderDef {
    A_long value;
    A_long valid_min, valid_max;
    A_long slider_min, slider_max;
    A_long dephault;
};
struct PF_FloatSliderDef {
    double value;
    double valid_min, valid_max;
    double slider_min, slider_max;
    double dephault;
    int16_t precision;
    int16_t display_flags;
    A_long fs_flags;
    float curve_tolerance;
};
struct PF_CheckBoxDef {
    A_long value;
    A_long dephault;
    // A borrowed pointer; the record does not own the string.
    const char* nameptr;  // label beside the box
};
// Choices are 1-based; names are separated by '|'.
struct PF_PopupDef {
    // With namesptr "A|B|C", num_choices is 3 and value 2 selects B.
    A_long value;
    int16_t num_choices;
    int16_t dephault;
    const char* namesptr;
};

// Only the member that matches param_type is meaningful. The union is as large as its largest
// member, the layer world.
union PF_ParamDefUnion {
    PF_LayerDef ld;
    PF_SliderDef sd;
    PF_FloatSliderDef fs_d;
    PF_CheckBoxDef bd;
    PF_PopupDef pd;
};

struct PF_ParamDef {
    // id and change_flags share storage, so writing one overwrites the other.
    union {
        A_long id;
        A_long change_flags;
    } uu;
    A_long ui_flags;
    int16_t ui_width;
    int16_t ui_height;
    PF_ParamType param_type;
    char name[PF_MAX_EFFECT_PARAM_NAME_LEN + 1];
    A_long flags;
    PF_ParamDefUnion u;
};
typedef PF_ParamDef* PF_ParamDefPtr;
// An array of parameter pointers, the same shape as the params argument of the entry point.
typedef PF_ParamDef** PF_ParamList;

// --- callbacks in the host's input record ---------------------------------
struct PF_InteractCallbacks {
    PF_Err (*checkout_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long what_time,
                             A_long time_step, A_u_long time_scale, PF_ParamDef* param);
    PF_Err (*checkin_param)(PF_ProgPtr effect_ref, PF_ParamDef* param);
    // The definition is passed by pointer along with the index at which it is added.
    PF_Err (*add_param)(PF_ProgPtr effect_ref, PF_ParamIndex index, PF_ParamDefPtr def);
    PF_Err (*abort)(PF_ProgPtr effect_ref);
    PF_Err (*progress)(PF_ProgPtr effect_ref, A_long current, A_long total);
};

struct PF_ANSICallbacks {
    // A variadic pointer, so callers pass arguments as they would to printf.
    int (*sprintf)(char* buffer, const char* format, ...);
    char* (*strcpy)(char* destination, const char* source);
};

struct PF_UtilCallbacks {
    PF_Err (*copy)(PF_ProgPtr effect_ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect* src_r,
                   PF_Rect* dst_r);
    PF_ANSICallbacks ansi;
};

struct SPBasicSuite;

// effect_ref is the value every callback takes first. The same global, sequence and frame data
// slots also appear in PF_OutData.
struct PF_InData {
    PF_InteractCallbacks inter;
    PF_UtilCallbacks* utils;
    PF_ProgPtr effect_ref;
    A_long quality;
    struct {
        int16_t major, minor;
    } version;
    A_long appl_id;  // four characters, for example "PrMr" or "FXTC"
    A_long num_params;
    A_long current_time;
    A_long time_step;
    A_long total_time;
    A_long local_time_step;
    A_u_long time_scale;
    A_long width;
    A_long height;
    PF_Rect extent_hint;
    PF_RationalScale downsample_x;
    PF_RationalScale downsample_y;
    PF_RationalScale pixel_aspect_ratio;
    A_long in_flags;
    void* global_data;
    void* sequence_data;
    void* frame_data;
    // The suite directory through which every suite below is acquired.
    const SPBasicSuite* pica_basicP;
};

constexpr int PF_MAX_EFFECT_MSG_LEN = 255;
constexpr int PF_MAX_EFFECT_NAME_LEN = 31;

struct PF_OutData {
    // Of type A_u_long, the same type PF_VERSION returns.
    A_u_long my_version;
    char name[PF_MAX_EFFECT_NAME_LEN + 1];
    void* global_data;
    A_long num_params;
    void* sequence_data;
    void* frame_data;
    A_long width;
    A_long height;
    A_long out_flags;
    // Holds up to 255 characters plus a terminator.
    char return_msg[PF_MAX_EFFECT_MSG_LEN + 1];
    // Takes the PF_OutFlag2 bits, while out_flags takes the first set.
    A_long out_flags2;
};

// --- smart render ---------------------------------------------------------
struct PF_RenderRequest {
    PF_LRect rect;
    A_long field;
    A_long channel_mask;
    // PF_Boolean is one byte, so zero is false and any other value is true.
    PF_Boolean preserve_rgb_of_zero_alpha;
};
struct PF_CheckoutResult {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_RationalScale par;
    A_long solid;
    A_long ref_width;
    A_long ref_height;
};
struct PF_PreRenderInput {
    PF_RenderRequest output_request;
    int16_t bitdepth;
};
struct PF_PreRenderOutput {
    PF_LRect result_rect;
    PF_LRect max_result_rect;
    PF_Boolean solid;
    A_long flags;
};
struct PF_PreRenderCallbacks {
    // The checkout_idL given here is the same A_long key that checkout_layer_pixels and
    // checkin_layer_pixels take during smart render.
    PF_Err (*checkout_layer)(PF_ProgPtr effect_ref, PF_ParamIndex index, A_long checkout_idL,
                             const PF_RenderRequest* req, A_long what_time, A_long time_step,
                             A_u_long time_scale, PF_CheckoutResult* checkout_result);
};
struct PF_PreRenderExtra {
    PF_PreRenderInput* input;
    PF_PreRenderOutput* output;
    PF_PreRenderCallbacks* cb;
};

struct PF_SmartRenderInput {
    PF_RenderRequest output_request;
    int16_t bitdepth;
};
struct PF_SmartRenderCallbacks {
    // The world comes back through the double pointer; the effect does not allocate it.
    PF_Err (*checkout_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL, PF_EffectWorld** pixels);
    PF_Err (*checkin_layer_pixels)(PF_ProgPtr effect_ref, A_long checkout_idL);
    PF_Err (*checkout_output)(PF_ProgPtr effect_ref, PF_EffectWorld** output);
};
struct PF_SmartRenderExtra {
    PF_SmartRenderInput* input;
    PF_SmartRenderCallbacks* cb;
};

// --- events (custom user interface) ---------------------------------------
enum {
    PF_Event_NEW_CONTEXT = 0,
    PF_Event_ACTIVATE = 1,
    PF_Event_DO_CLICK = 2,
    PF_Event_DRAG = 3,
    PF_Event_DRAW = 4,
    PF_Event_DEACTIVATE = 5,
    PF_Event_CLOSE_CONTEXT = 6,
    PF_Event_IDLE = 7,
    PF_Event_ADJUST_CURSOR = 9,
};
enum { PF_Window_COMP = 0, PF_Window_LAYER = 1, PF_Window_EFFECT = 2 };
enum { PF_EA_NONE = 0, PF_EA_PARAM_TITLE = 1, PF_EA_CONTROL = 2 };
// Bit masks for evt_out_flags.
enum : A_long { PF_EO_NONE = 0, PF_EO_HANDLED_EVENT = 1 << 0, PF_EO_ALWAYS_UPDATE = 1 << 1 };
// Masks tested against the modifiers field of click and cursor events.
enum : A_long { PF_Mod_CMD_CTRL_KEY = 0x100, PF_Mod_SHIFT_KEY = 0x200 };
typedef A_long PF_CursorType;

struct PF_Context {
    A_u_long magic;
    A_long w_type;
};
typedef PF_Context* PF_ContextH;

struct PF_DoClickEventInfo {
    A_u_long when;
    PF_Point screen_point;
    A_long num_clicks;
    A_long modifiers;
    intptr_t continue_refcon[4];
    PF_Boolean send_drag;
};
struct PF_DrawEventInfo {
    PF_UnionableRect update_rect;
    A_long depth;
};
struct PF_AdjustCursorEventInfo {
    PF_Point screen_point;
    A_long modifiers;
    PF_CursorType set_cursor;
};
// Which member is valid follows e_type: do_click for clicks, draw for draw events and
// adjust_cursor for cursor events.
union PF_EventUnion {
    PF_DoClickEventInfo do_click;
    PF_DrawEventInfo draw;
    PF_AdjustCursorEventInfo adjust_cursor;
};
struct PF_EffectWindowInfo {
    A_long index;
    A_long area;
    PF_UnionableRect current_frame;
};
struct PF_EventExtra {
    PF_ContextH contextH;
    A_long e_type;
    PF_EventUnion u;
    PF_EffectWindowInfo effect_win;
    A_long evt_in_flags;
    A_long evt_out_flags;
};

// --- suites ---------------------------------------------------------------
// The host's suite directory: suites are acquired by name and version.
struct SPBasicSuite {
    // AcquireSuite writes a pointer to the suite table for that name and version, which the caller
    // casts to the matching struct. ReleaseSuite takes the same pair back.
    SPErr (*AcquireSuite)(const char* name, A_long version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, A_long version);
};
// Success is zero. Any other SPErr, such as kSPSuiteNotFoundError, leaves the suite unusable.
constexpr SPErr kSPNoError = 0;
constexpr SPErr kSPSuiteNotFoundError = 0x53214e46;  // "S!NF"

// Each name macro goes with its version macro: kPFWorldSuite with kPFWorldSuiteVersion2 yields a
// PF_WorldSuite2. The three drawing suites all use kDRAWBOT_SuiteVersion1.
#define kPFWorldSuite "PF World Suite"
#define kPFWorldSuiteVersion2 2
#define kPFIterate8Suite "PF Iterate8 Suite"
#define kPFIterate8SuiteVersion1 1
#define kPFANSISuite "PF ANSI Suite"
#define kPFANSISuiteVersion1 1
#define kAEGPPluginHelperSuite2 "AE Plugin Helper Suite2"
#define kAEGPPluginHelperSuite2Version2 2
#define kPFEffectCustomUISuite "PF Effect Custom UI Suite"
#define kPFEffectCustomUISuiteVersion1 1
#define kDRAWBOT_DrawSuite "Drawbot Draw Suite"
#define kDRAWBOT_SupplierSuite "Drawbot Supplier Suite"
#define kDRAWBOT_SurfaceSuite "Drawbot Surface Suite"
#define kDRAWBOT_SuiteVersion1 1

struct PF_WorldSuite2 {
    // The new world's description is written into the caller's PF_EffectWorld, and clear asks for
    // a zeroed buffer.
    PF_Err (*PF_NewWorld)(PF_ProgPtr effect_ref, A_long width, A_long height, PF_Boolean clear,
                          PF_PixelFormat format, PF_EffectWorld* world);
    PF_Err (*PF_DisposeWorld)(PF_ProgPtr effect_ref, PF_EffectWorld* world);
    PF_Err (*PF_GetPixelFormat)(const PF_EffectWorld* world, PF_PixelFormat* format);
};

// Called once per pixel of the destination world. The pixel pointers point to
// records of the world's real depth (PF_Pixel, PF_Pixel16 or PF_PixelFloat).
typedef PF_Err (*PF_IteratePixel8Func)(void* refcon, A_long x, A_long y, PF_Pixel* in, PF_Pixel* out);

struct PF_Iterate8Suite1 {
    // refcon is passed unchanged to pix_fn for every pixel, which lets the callback reach the
    // effect's own state.
    PF_Err (*iterate)(PF_InData* in_data, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                      const PF_Rect* area, void* refcon, PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst);
};

struct PF_ANSICallbacksSuite1 {
    int (*sprintf)(char* buffer, const char* format, ...);
    char* (*strcpy)(char* destination, const char* source);
};

struct AEGP_PluginHelperSuite2 {
    PF_Err (*AEGP_GetHostInfo)(A_long selector, A_long* value);
    PF_Err (*AEGP_SetCursorAction)(A_long action);
};

// Each reference points to a distinct incomplete struct, so the compiler keeps them apart. Font
// and brush are both object references, so ReleaseObject accepts either.
typedef struct DRAWBOT_OpaqueDrawRef* DRAWBOT_DrawRef;
typedef struct DRAWBOT_OpaqueSupplierRef* DRAWBOT_SupplierRef;
typedef struct DRAWBOT_OpaqueSurfaceRef* DRAWBOT_SurfaceRef;
typedef struct DRAWBOT_OpaqueObjectRef* DRAWBOT_ObjectRef;
typedef DRAWBOT_ObjectRef DRAWBOT_FontRef;
typedef DRAWBOT_ObjectRef DRAWBOT_BrushRef;
// DrawString takes text as 16-bit UTF-16 code units.
typedef uint16_t DRAWBOT_UTF16Char;
// The channel order here is red, green, blue, alpha, unlike PF pixels, which put alpha first.
struct DRAWBOT_ColorRGBA {
    float red, green, blue, alpha;
};
struct DRAWBOT_PointF32 {
    float x, y;
};
enum { kDRAWBOT_TextAlignment_Left = 0 };
enum { kDRAWBOT_TextTruncation_None = 0 };

struct PF_EffectCustomUISuite1 {
    // Gives the drawing reference from which the supplier and surface are obtained for custom UI
    // drawing.
    PF_Err (*PF_GetDrawingReference)(const PF_ContextH context, DRAWBOT_DrawRef* reference);
};
struct DRAWBOT_DrawbotSuite1 {
    SPErr (*GetSupplier)(DRAWBOT_DrawRef draw, DRAWBOT_SupplierRef* supplier);
    SPErr (*GetSurface)(DRAWBOT_DrawRef draw, DRAWBOT_SurfaceRef* surface);
};
struct DRAWBOT_SupplierSuite1 {
    SPErr (*NewBrush)(DRAWBOT_SupplierRef supplier, const DRAWBOT_ColorRGBA* color, DRAWBOT_BrushRef* brush);
    SPErr (*GetDefaultFontSize)(DRAWBOT_SupplierRef supplier, float* size);
    SPErr (*NewDefaultFont)(DRAWBOT_SupplierRef supplier, float size, DRAWBOT_FontRef* font);
    SPErr (*ReleaseObject)(DRAWBOT_ObjectRef object);
};
struct DRAWBOT_SurfaceSuite1 {
    SPErr (*DrawString)(DRAWBOT_SurfaceRef surface, DRAWBOT_BrushRef brush, DRAWBOT_FontRef font,
                        const DRAWBOT_UTF16Char* text, const DRAWBOT_PointF32* origin, A_long alignment,
                        A_long truncation, float truncation_width);
};

// The one function an effect exports.
typedef PF_Err (*PF_EntryPointFunc)(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                    PF_ParamDef* params[], PF_LayerDef* output, void* extra);

}  // extern "C"
