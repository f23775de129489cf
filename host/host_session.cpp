/*
 * Loads an effect from a shared library whose PiPL, a text file of key=value lines beside it,
 * gives the entry point and the flags the effect must report. HostSession sends the effect its
 * commands, records each result, and gives it the callbacks and suites it calls back into. Those
 * callbacks find their session through effect_ref or through the output world's platform_ref.
 * render sets currentInput and currentOutput only for the length of the call, and the world,
 * iterate and smart-render callbacks refuse to work outside it. Images of 8 or 16-bit RGBA samples
 * are converted to and from ARGB worlds of 8, 16 or 32-bit float channels, and parameters can be
 * set by name from text.
 */
#include "host_session.h"

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <cerrno>
#include <cctype>

#include "main_queue.h"
#include "shown_name.h"

#include <unistd.h>

#include <iostream>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qvhost {

// ---------------------------------------------------------------------------
// Worlds and pixel conversion

namespace {

// Four channels of 1, 2 or 4 bytes; any depth other than 8 or 16 is taken as 32-bit float, so 32
// gives 16 bytes.
int pixelBytes(int depth) { return depth == 8 ? 4 : depth == 16 ? 8 : 16; }

// Same fall-through as pixelBytes: every depth but 8 and 16 reports the 128-bit float format.
PF_PixelFormat formatOfDepth(int depth) {
    return depth == 8 ? PF_PixelFormat_ARGB32 : depth == 16 ? PF_PixelFormat_ARGB64 : PF_PixelFormat_ARGB128;
}

// Rescales v from the range 0..from to 0..to with rounding, then clamps the result to 0..to.
// Example: 255 from 255 to 32768 gives 32768, and 128 gives round(16448.25) = 16448.
uint16_t scaleRounded(double v, double from, double to) {
    const double s = std::round(v * to / from);
    return static_cast<uint16_t>(std::clamp(s, 0.0, to));
}

uint16_t floatToPng(float v, unsigned maxValue) {
    // The negated test sends NaN as well as zero and negatives to 0; at or above 1.0 gives
    // maxValue; 0.5 at 255 gives lround(127.5) = 128.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return static_cast<uint16_t>(maxValue);
    return static_cast<uint16_t>(std::lround(double(v) * maxValue));
}

}  // namespace

// Inverse of formatOfDepth over 8, 16 and 32. Any other format gives 0, which render takes as
// nothing to check.
int depthOfFormat(PF_PixelFormat format) {
    for (const int depth : {8, 16, 32})
        if (format == formatOfDepth(depth)) return depth;
    return 0;
}

// The format is a four-character code; its bytes are taken from the most significant down, then
// passed through shownName for display.
std::string formatName(PF_PixelFormat format) {
    std::string name;
    for (const int shift : {24, 16, 8, 0}) name += char(A_u_long(format) >> shift & 0xff);
    return shownName(name);
}

std::string worldOfDepth(int depth) { return (depth == 8 ? "an " : "a ") + std::to_string(depth) + "-bit world"; }

// A world's row of the widest frame a PNG may bring, at the deepest pixels,
// fits its row-size type.
static_assert(std::int64_t(kMaxFrameSide) * 16 <= std::numeric_limits<A_long>::max());

// Every limit is checked before anything is allocated, and the pixel count is multiplied in 64
// bits so it cannot overflow. A zero side is allowed and leaves empty storage. Rows are packed
// with no padding; for example 1920 pixels at depth 16 give 1920 × 8 = 15360 bytes per row.
void HostWorld::allocate(int width, int height, int depth_) {
    if (width < 0 || height < 0 || unsigned(width) > kMaxFrameSide || unsigned(height) > kMaxFrameSide ||
        std::uint64_t(width) * unsigned(height) > kMaxFramePixels)
        throw HostError("a frame of " + std::to_string(width) + "x" + std::to_string(height) +
                        " pixels is beyond the host's limits");
    depth = depth_;
    const std::size_t rowbytes = std::size_t(width) * pixelBytes(depth);
    // Zero-filled, so a fresh world is transparent black whatever its previous contents were.
    storage.assign(rowbytes * std::size_t(height), 0);
    // Reset first, so no field of an earlier allocation, platform_ref included, survives. data is
    // taken only after assign, which may have moved the buffer.
    def = PF_LayerDef{};
    def.data = storage.data();
    def.rowbytes = static_cast<A_long>(rowbytes);
    def.width = width;
    def.height = height;
    def.extent_hint = {0, 0, width, height};
    // Both 16-bit and float worlds are flagged as deep.
    def.world_flags = PF_WorldFlag_WRITEABLE | (depth != 8 ? PF_WorldFlag_DEEP : 0);
    def.pix_aspect_ratio = {1, 1};
}

template <typename Sample>
void samplesToWorldRow(const Sample* samples, unsigned maxIn, HostWorld& world, int y) {
    unsigned char* row = world.row(y);
    const int depth = world.depth;
    for (int x = 0; x < world.def.width; ++x) {
        const Sample* p = samples + std::size_t(x) * 4;
        if (depth == 8) {
            auto* o = reinterpret_cast<PF_Pixel*>(row) + x;
            // 8-bit samples pass straight through. Wider ones are scaled: 65535 gives 255, and
            // 32768 gives round(127.50) = 128.
            auto to8 = [&](unsigned v) { return uint8_t(maxIn == 255 ? v : scaleRounded(v, maxIn, 255)); };
            *o = {to8(p[3]), to8(p[0]), to8(p[1]), to8(p[2])};
        } else if (depth == 16) {
            auto* o = reinterpret_cast<PF_Pixel16*>(row) + x;
            // Scaled to PF_MAX_CHAN16 rather than 65535, so a full 8-bit 255 becomes 32768.
            auto to16 = [&](unsigned v) { return scaleRounded(v, maxIn, PF_MAX_CHAN16); };
            *o = {to16(p[3]), to16(p[0]), to16(p[1]), to16(p[2])};
        } else {
            auto* o = reinterpret_cast<PF_PixelFloat*>(row) + x;
            // Float channels are plain fractions of full scale: 255 at maxIn 255 gives 1.0.
            auto toF = [&](unsigned v) { return static_cast<float>(v / double(maxIn)); };
            *o = {toF(p[3]), toF(p[0]), toF(p[1]), toF(p[2])};
        }
    }
}

template <typename Sample>
void worldRowToSamples(const HostWorld& world, int y, unsigned maxOut, Sample* samples) {
    const unsigned char* row = world.row(y);
    for (int x = 0; x < world.def.width; ++x) {
        Sample* o = samples + std::size_t(x) * 4;
        unsigned r, g, b, a;
        if (world.depth == 8) {
            const auto* p = reinterpret_cast<const PF_Pixel*>(row) + x;
            // Multiplying by 257 maps 0..255 exactly onto 0..65535; for example 128 becomes 32896.
            auto from8 = [&](uint8_t v) { return maxOut == 255 ? v : v * 257u; };
            r = from8(p->red), g = from8(p->green), b = from8(p->blue), a = from8(p->alpha);
        } else if (world.depth == 16) {
            const auto* p = reinterpret_cast<const PF_Pixel16*>(row) + x;
            // Channels above PF_MAX_CHAN16 are capped first, so every out-of-range value lands on
            // maxOut.
            auto from16 = [&](uint16_t v) { return scaleRounded(std::min<int>(v, PF_MAX_CHAN16), PF_MAX_CHAN16, maxOut); };
            r = from16(p->red), g = from16(p->green), b = from16(p->blue), a = from16(p->alpha);
        } else {
            const auto* p = reinterpret_cast<const PF_PixelFloat*>(row) + x;
            r = floatToPng(p->red, maxOut), g = floatToPng(p->green, maxOut), b = floatToPng(p->blue, maxOut),
            a = floatToPng(p->alpha, maxOut);
        }
        // Each of r, g, b, a is at most maxOut by construction, so the narrowing keeps its value
        // when maxOut fits Sample.
        o[0] = Sample(r), o[1] = Sample(g), o[2] = Sample(b), o[3] = Sample(a);
    }
}

// Explicit instantiations for 8 and 16-bit samples, the only sample types these templates are
// built for.
template void samplesToWorldRow(const uint8_t*, unsigned, HostWorld&, int);
template void samplesToWorldRow(const uint16_t*, unsigned, HostWorld&, int);
template void worldRowToSamples(const HostWorld&, int, unsigned, uint8_t*);
template void worldRowToSamples(const HostWorld&, int, unsigned, uint16_t*);

void imageToWorld(const RgbaImage& image, HostWorld& world, int depth) {
    // allocate checks the size and throws HostError before any row is read. Each row starts y ×
    // width × 4 samples into the pixel vector.
    world.allocate(static_cast<int>(image.width), static_cast<int>(image.height), depth);
    for (unsigned y = 0; y < image.height; ++y)
        samplesToWorldRow(&image.pixels[std::size_t(y) * image.width * 4], image.maxValue(), world, int(y));
}

void worldToImage(const HostWorld& world, unsigned bitDepth, RgbaImage& image) {
    image.width = static_cast<unsigned>(world.def.width);
    image.height = static_cast<unsigned>(world.def.height);
    // bitDepth is stored before the loop that asks image.maxValue() for each row's scale.
    image.bitDepth = bitDepth;
    image.pixels.assign(std::size_t(image.width) * image.height * 4, 0);
    for (unsigned y = 0; y < image.height; ++y)
        worldRowToSamples(world, int(y), image.maxValue(), &image.pixels[std::size_t(y) * image.width * 4]);
}

// ---------------------------------------------------------------------------
// PiPL

std::map<std::string, std::string> readPipl(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw HostError("cannot read the effect's PiPL " + file);
    std::map<std::string, std::string> values;
    std::string line;
    // Strips spaces, tabs and carriage returns at both ends, so files with CRLF line ends parse
    // too; a line of only blanks becomes empty.
    auto trim = [](std::string s) {
        const auto b = s.find_first_not_of(" \t\r");
        const auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw HostError("malformed PiPL line in " + file + ": " + line);
        // The split is at the first '=', so a value may itself hold '='. A key seen twice keeps
        // its last value. For example "name = Blur" stores "Blur" under "name".
        values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    // All five keys must be present. checkAgainstPipl later reads version, out_flags and
    // out_flags2 as numbers.
    for (const char* key : {"name", "entry_point", "version", "out_flags", "out_flags2"})
        if (values.find(key) == values.end()) throw HostError(std::string("the PiPL lacks \"") + key + "\": " + file);
    return values;
}

void exitHostProcess(int code) {
    // Both the C++ streams and every C stdio stream are flushed by hand, since _exit runs no
    // destructors or atexit handlers.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer, a detected leak turns a zero exit code into 23; a non-zero code
    // stays as it is.
    if (__lsan_do_recoverable_leak_check() != 0) code = code ? code : 23;
#endif
    _exit(code);
}

// Names used by the trace line; any command not listed shows as "COMMAND".
const char* commandName(PF_Cmd cmd) {
    switch (cmd) {
    case PF_Cmd_ABOUT: return "ABOUT";
    case PF_Cmd_GLOBAL_SETUP: return "GLOBAL_SETUP";
    case PF_Cmd_GLOBAL_SETDOWN: return "GLOBAL_SETDOWN";
    case PF_Cmd_PARAMS_SETUP: return "PARAMS_SETUP";
    case PF_Cmd_RENDER: return "RENDER";
    case PF_Cmd_USER_CHANGED_PARAM: return "USER_CHANGED_PARAM";
    case PF_Cmd_EVENT: return "EVENT";
    case PF_Cmd_SMART_PRE_RENDER: return "SMART_PRE_RENDER";
    case PF_Cmd_SMART_RENDER: return "SMART_RENDER";
    default: return "COMMAND";
    }
}

// ---------------------------------------------------------------------------
// Host callbacks and suites

namespace {

// Sessions render at the same time, and the effect calls the suites from
// threads of its own, so each call finds its session in what it is handed:
// an output world carries the session rendering into it (platform_ref, the
// host's own field). Input worlds are left alone: sessions may share one.
HostSession* sessionOfWorld(const PF_EffectWorld* world) {
    return world ? static_cast<HostSession*>(world->platform_ref) : nullptr;
}

// Suite acquisition is handed nothing but a name: a suite that a session's
// host lacks is refused to every acquisition while that session runs a command.
class RefusedSuites {
public:
    // Counted per name, so sessions whose commands overlap can refuse the same suite. For example,
    // two sessions refusing one name leave a count of 2, and the suite stays refused until both
    // commands end.
    void add(const std::set<std::string>& names) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : names) ++counts_[name];
    }
    void remove(const std::set<std::string>& names) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : names)
            if (--counts_[name] == 0) counts_.erase(name);
    }
    // Locked because acquisitions arrive from the effect's own threads while commands start and
    // end.
    bool refuses(const char* name) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_.count(name) != 0;
    }

private:
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};
// Built on the heap and never destroyed, so it is still usable by effect threads at process exit.
RefusedSuites& refusedSuites() {
    static RefusedSuites* const suites = new RefusedSuites();  // effect threads may outlive static destruction
    return *suites;
}

HostWorld* knownWorld(HostSession& s, const PF_LayerDef* def) {
    // Worlds are matched by the address of their def, so only this session's current worlds
    // qualify, and outside render both pointers are null.
    if (s.currentOutput && def == &s.currentOutput->def) return s.currentOutput;
    if (s.currentInput && def == &s.currentInput->def) return s.currentInput;
    return nullptr;
}

// Fault injection: "bad_alloc" throws std::bad_alloc, "int:N" throws the int N (for example
// "int:7" throws 7), and any other kind throws a std::string, so the effect sees exceptions of
// several types.
[[noreturn]] void throwFault(const std::string& kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind.rfind("int:", 0) == 0) throw std::stoi(kind.substr(4));
    throw std::string("host fault");
}

PF_Err hostAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def);
PF_Err hostCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long, A_long, A_u_long, PF_ParamDef* param);
// Checkout hands out a copy, so there is nothing to take back.
PF_Err hostCheckinParam(PF_ProgPtr, PF_ParamDef*) { return PF_Err_NONE; }

int hostSprintf(char* buffer, const char* format, ...) {
    // Every message buffer of the interface is PF_MAX_EFFECT_MSG_LEN + 1 long.
    va_list args;
    va_start(args, format);
    // The bound is the message buffer length plus the terminator. The return value is what
    // vsnprintf reports, which may exceed what fit.
    const int n = std::vsnprintf(buffer, PF_MAX_EFFECT_MSG_LEN + 1, format, args);
    va_end(args);
    return n;
}
char* hostStrcpy(char* destination, const char* source) {
    // Copies at most PF_MAX_EFFECT_MSG_LEN characters and always terminates the destination.
    std::snprintf(destination, PF_MAX_EFFECT_MSG_LEN + 1, "%s", source);
    return destination;
}

PF_Err hostCopy(PF_ProgPtr ref, PF_EffectWorld* src, PF_EffectWorld* dst, PF_Rect*, PF_Rect*) {
    // The destination must be a current world of this session, and the sizes must match. Both
    // rects are ignored and whole rows are copied, with the row length taken from the
    // destination's depth and the source stepped by its own rowbytes.
    HostWorld* out = knownWorld(HostSession::from(ref), dst);
    if (!out || !src || src->width != dst->width || src->height != dst->height) return PF_Err_BAD_CALLBACK_PARAM;
    const std::size_t bytes = std::size_t(dst->width) * pixelBytes(out->depth);
    for (int y = 0; y < dst->height; ++y)
        std::memcpy(out->row(y), static_cast<const unsigned char*>(src->data) + std::size_t(y) * src->rowbytes, bytes);
    return PF_Err_NONE;
}

PF_Err worldGetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) {
    // Only a world whose platform_ref names a session, and which is that session's current input
    // or output, gets an answer.
    HostSession* s = sessionOfWorld(world);
    HostWorld* w = s ? knownWorld(*s, world) : nullptr;
    if (!w || !format) return PF_Err_BAD_CALLBACK_PARAM;
    *format = s->options().reportFormat ? s->options().reportFormat : formatOfDepth(w->depth);
    return PF_Err_NONE;
}
PF_Err worldNew(PF_ProgPtr, A_long, A_long, PF_Boolean, PF_PixelFormat, PF_EffectWorld*) {
    return PF_Err_INVALID_CALLBACK;  // effects of this kind never ask for scratch worlds
}
PF_Err worldDispose(PF_ProgPtr, PF_EffectWorld*) { return PF_Err_INVALID_CALLBACK; }

// Spreads the destination's rows over several threads, as a real host does.
PF_Err iterate(PF_InData* in_data, A_long, A_long, PF_EffectWorld* src, const PF_Rect* area, void* refcon,
               PF_IteratePixel8Func pix_fn, PF_EffectWorld* dst) {
    HostSession& s = HostSession::from(in_data->effect_ref);
    // The fault point is tested before any argument is checked.
    s.maybeFault("iterate");
    HostWorld* out = knownWorld(s, dst);
    if (!out || !src || !pix_fn || src->width != dst->width || src->height != dst->height)
        return PF_Err_BAD_CALLBACK_PARAM;
    const int bytes = pixelBytes(out->depth);
    // A missing area means the whole destination; the area is clipped to it. For example
    // {-5,0,10,4} on an 8×4 world becomes {0,0,8,4}. An area left empty returns success with no
    // calls.
    PF_Rect r = area ? *area : PF_Rect{0, 0, dst->width, dst->height};
    r.left = std::max(r.left, 0), r.top = std::max(r.top, 0);
    r.right = std::min(r.right, dst->width), r.bottom = std::min(r.bottom, dst->height);
    if (r.left >= r.right || r.top >= r.bottom) return PF_Err_NONE;
    // Rows are striped across the pool: thread t takes rows top+t, top+t+threads and so on. With 3
    // threads and top 0, thread 1 takes rows 1, 4, 7.
    const unsigned threads = s.pool().size();
    // One error slot per thread, so no slot is shared. A thread stops at its first error while the
    // others go on. The error returned is the first non-zero one in thread order, not necessarily
    // the lowest row.
    std::vector<PF_Err> errors(threads, PF_Err_NONE);
    const std::function<void(unsigned)> work = [&](unsigned t) {
        for (A_long y = r.top + A_long(t); y < r.bottom && !errors[t]; y += A_long(threads)) {
            auto* in = static_cast<unsigned char*>(src->data) + std::size_t(y) * src->rowbytes;
            auto* o = static_cast<unsigned char*>(dst->data) + std::size_t(y) * dst->rowbytes;
            for (A_long x = r.left; x < r.right; ++x) {
                // Pixels are handed over as PF_Pixel pointers at every depth, but each one's
                // offset is x × the true pixel size of the depth.
                if (PF_Err e = pix_fn(refcon, x, y, reinterpret_cast<PF_Pixel*>(in + std::size_t(x) * bytes),
                                      reinterpret_cast<PF_Pixel*>(o + std::size_t(x) * bytes))) {
                    errors[t] = e;
                    break;
                }
            }
        }
    };
    s.pool().run(work);
    for (PF_Err e : errors)
        if (e) return e;
    return PF_Err_NONE;
}

const PF_WorldSuite2 kWorldSuite = {worldNew, worldDispose, worldGetPixelFormat};
const PF_Iterate8Suite1 kIterateSuite = {iterate};
const PF_ANSICallbacksSuite1 kAnsiSuite = {hostSprintf, hostStrcpy};
// Reports 0 for every host-info query.
PF_Err helperGetHostInfo(A_long, A_long* value) {
    if (value) *value = 0;
    return PF_Err_NONE;
}
PF_Err helperCursorAction(A_long) { return PF_Err_NONE; }
const AEGP_PluginHelperSuite2 kHelperSuite = {helperGetHostInfo, helperCursorAction};

struct SuiteEntry {
    const char* name;
    A_long version;
    const void* suite;
};
// Acquisition needs both the name and the exact version listed here; any other version of a listed
// suite is not found.
const SuiteEntry kSuites[] = {
    {kPFWorldSuite, kPFWorldSuiteVersion2, &kWorldSuite},
    {kPFIterate8Suite, kPFIterate8SuiteVersion1, &kIterateSuite},
    {kPFANSISuite, kPFANSISuiteVersion1, &kAnsiSuite},
    {kAEGPPluginHelperSuite2, kAEGPPluginHelperSuite2Version2, &kHelperSuite},
};

SPErr acquireSuite(const char* name, A_long version, const void** suite) {
    *suite = nullptr;
    // Refusals are checked before the table, so a refused name is not found even though it is
    // listed.
    if (refusedSuites().refuses(name)) return kSPSuiteNotFoundError;
    for (const SuiteEntry& e : kSuites)
        if (std::strcmp(e.name, name) == 0 && e.version == version) {
            *suite = e.suite;
            return kSPNoError;
        }
    return kSPSuiteNotFoundError;
}
// The suites are static tables, so releasing one does nothing.
SPErr releaseSuite(const char*, A_long) { return kSPNoError; }
const SPBasicSuite kBasicSuite = {acquireSuite, releaseSuite};

// Smart-render callbacks.
PF_Err checkoutLayer(PF_ProgPtr ref, PF_ParamIndex index, A_long, const PF_RenderRequest* req, A_long, A_long,
                     A_u_long, PF_CheckoutResult* result) {
    HostSession& s = HostSession::from(ref);
    // Only parameter 0, the input layer, can be checked out, and only during a render.
    if (index != 0 || !s.currentInput || !result) return PF_Err_BAD_CALLBACK_PARAM;
    const PF_LRect full = {0, 0, s.currentInput->def.width, s.currentInput->def.height};
    // The request is clipped to the input; with no request the whole input is used. For example
    // {-10,-10,50,50} on a 40×30 input becomes {0,0,40,30}.
    PF_LRect r = req ? req->rect : full;
    r.left = std::max(r.left, 0), r.top = std::max(r.top, 0);
    r.right = std::min(r.right, full.right), r.bottom = std::min(r.bottom, full.bottom);
    result->result_rect = r;
    result->max_result_rect = full;
    result->ref_width = full.right;
    result->ref_height = full.bottom;
    result->par = {1, 1};
    return PF_Err_NONE;
}
PF_Err checkoutLayerPixels(PF_ProgPtr ref, A_long, PF_EffectWorld** pixels) {
    HostSession& s = HostSession::from(ref);
    *pixels = s.currentInput ? &s.currentInput->def : nullptr;
    return *pixels ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}
PF_Err checkinLayerPixels(PF_ProgPtr, A_long) { return PF_Err_NONE; }
PF_Err checkoutOutput(PF_ProgPtr ref, PF_EffectWorld** output) {
    HostSession& s = HostSession::from(ref);
    *output = s.currentOutput ? &s.currentOutput->def : nullptr;
    return *output ? PF_Err_NONE : PF_Err_BAD_CALLBACK_PARAM;
}

}  // namespace

// ---------------------------------------------------------------------------
// Session

// A video host renders frame after frame with buffers of the same sizes, so it
// keeps freed memory in the process. Left to its defaults, glibc hands a
// per-frame buffer of tens of megabytes back to the system on free and the
// next frame faults every page of it in again.
namespace {
void keepFrameMemory() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);   // up to 32 MB from the heaps, not fresh mappings
    mallopt(M_TRIM_THRESHOLD, 512 << 20);  // and not trimmed back on free
}
}  // namespace

// A non-positive iterateThreads means one thread per hardware thread. hardware_concurrency may
// report 0, hence the floor of 1.
HostSession::HostSession(HostOptions options)
    : options_(std::move(options)),
      pool_(std::make_unique<qv::WorkerPool>(options_.iterateThreads > 0
                                             ? unsigned(options_.iterateThreads)
                                             : std::max(1u, std::thread::hardware_concurrency()))) {
    // mallopt settings are process-wide, so every session sets them again with the same values.
    keepFrameMemory();
    utils_.copy = hostCopy;
    utils_.ansi.sprintf = hostSprintf;
    utils_.ansi.strcpy = hostStrcpy;
    inData.inter.add_param = hostAddParam;
    inData.inter.checkout_param = hostCheckoutParam;
    inData.inter.checkin_param = hostCheckinParam;
    inData.utils = &utils_;
    // The callbacks turn effect_ref back into this session with HostSession::from.
    inData.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
    inData.version = {13, 28};
    // The application id is chosen by the premiere option.
    inData.appl_id = options_.premiere ? PF_FourCC('P', 'r', 'M', 'r') : PF_FourCC('F', 'X', 'T', 'C');
    inData.quality = 1;
    inData.time_step = 1;
    inData.local_time_step = 1;
    inData.time_scale = 30;
    inData.pixel_aspect_ratio = {1, 1};
    inData.downsample_x = {1, 1};
    inData.downsample_y = {1, 1};
    inData.pica_basicP = &kBasicSuite;
    // Parameter 0 is always the input layer. paramsSetup trims the list back to this one entry.
    PF_ParamDef layer{};
    layer.param_type = PF_Param_LAYER;
    params_.push_back(layer);
}

// The bundle stays loaded: its engine lives until process exit, as in a real host.
HostSession::~HostSession() = default;

void HostSession::maybeFault(const char* where) const {
    // Compares the option's fault point with the given name as strings, so only a matching point
    // throws.
    if (options_.fault.where == where) throwFault(options_.fault.kind);
}

namespace {

PF_Err hostAddParam(PF_ProgPtr ref, PF_ParamIndex index, PF_ParamDefPtr def) {
    HostSession& s = HostSession::from(ref);
    s.maybeFault("add_param");
    // Only index -1, which means append, is accepted. The definition is copied, so later changes
    // the effect makes to its own struct are not seen here.
    if (index != -1 || !def) return PF_Err_INVALID_INDEX;
    // params() is a const accessor, so the list is cast to writable to append to it.
    const_cast<std::vector<PF_ParamDef>&>(s.params()).push_back(*def);
    return PF_Err_NONE;
}

PF_Err hostCheckoutParam(PF_ProgPtr ref, PF_ParamIndex index, A_long, A_long, A_u_long, PF_ParamDef* param) {
    HostSession& s = HostSession::from(ref);
    s.maybeFault("checkout_param");
    if (!param || index < 0 || std::size_t(index) >= s.params().size()) return PF_Err_INVALID_INDEX;
    *param = s.params()[std::size_t(index)];
    // During a render, parameter 0 is given the current input's layer instead of the stored empty
    // one.
    if (index == 0 && s.currentInput) param->u.ld = s.currentInput->def;
    return PF_Err_NONE;
}

}  // namespace

void HostSession::load(const std::string& bundlePath) {
    std::string base = bundlePath;
    // The PiPL sits beside the bundle without ".so": "fx/blur.so" reads "fx/blur.pipl", and
    // "fx/blur" reads the same file.
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) base.resize(base.size() - 3);
    pipl_ = readPipl(base + ".pipl");
    // A missing kind counts as an effect. operator[] inserts an empty "kind" entry in that case.
    if (pipl_["kind"] != "" && pipl_["kind"] != "effect") throw HostError("the PiPL does not describe an effect");
    // RTLD_NOW binds every symbol at load, so an unresolved symbol fails here rather than during a
    // later command.
    library_ = dlopen(bundlePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) throw HostError(std::string("cannot load the effect bundle: ") + dlerror());
    entry_ = reinterpret_cast<PF_EntryPointFunc>(dlsym(library_, pipl_["entry_point"].c_str()));
    if (!entry_) throw HostError("the bundle has no entry point \"" + pipl_["entry_point"] + "\"");
}

void HostSession::unload() {
    // The entry point is cleared first, so any command after unloading throws "no effect loaded".
    entry_ = nullptr;
    if (library_) dlclose(library_);
    library_ = nullptr;
}

CommandResult HostSession::command(PF_Cmd cmd, PF_ParamDef** params, PF_LayerDef* output, void* extra) {
    if (!entry_) throw HostError("no effect loaded");
    // Flags and message are cleared before each command, so a result shows only what this command
    // set.
    outData_.out_flags = 0;
    outData_.return_msg[0] = '\0';
    // num_params is taken from the current list, which PARAMS_SETUP grows through add_param.
    inData.num_params = static_cast<A_long>(params_.size());
    inData.current_time = frameTime_;
    struct Refusing {
        const std::set<std::string>& names;
        explicit Refusing(const std::set<std::string>& n) : names(n) { refusedSuites().add(names); }
        ~Refusing() { refusedSuites().remove(names); }
    } refusing(options_.missingSuites);
    CommandResult result;
    result.cmd = cmd;
    result.err = entry_(cmd, &inData, &outData_, params, output, extra);
    result.outFlags = outData_.out_flags;
    result.message = outData_.return_msg;
    history_.push_back(result);
    if (options_.trace) {
        std::string shown;
        // A carriage return in the message is shown as the two characters \r, so the trace stays
        // on one line.
        for (char c : result.message) shown += c == '\r' ? "\\r" : std::string(1, c);
        std::fprintf(options_.traceTo ? options_.traceTo : stderr, "[host] %s err=%d out_flags=0x%x msg=\"%s\"\n", commandName(cmd), int(result.err),
                     unsigned(result.outFlags), shown.c_str());
    }
    qv::mainqueue::drain();  // message boxes the command posted appear now
    if (options_.boxes) options_.boxes->showNew();
    return result;
}

CommandResult HostSession::about() { return command(PF_Cmd_ABOUT, nullptr, nullptr, nullptr); }

CommandResult HostSession::globalSetup() {
    CommandResult r = command(PF_Cmd_GLOBAL_SETUP, nullptr, nullptr, nullptr);
    // The PiPL is compared only after a global setup that succeeded without a message.
    if (r.err == PF_Err_NONE && r.message.empty()) checkAgainstPipl();
    return r;
}

void HostSession::checkAgainstPipl() {
    // Base 0 accepts decimal or "0x" hex text, and stoul throws on text that is not a number.
    auto number = [this](const char* key) { return std::stoul(pipl_.at(key), nullptr, 0); };
    // The REFRESH_UI flag is masked out before comparing, so an effect that also sets it still
    // matches a PiPL without it.
    const A_long flags = outData_.out_flags & ~A_long(PF_OutFlag_REFRESH_UI);
    if (outData_.my_version != number("version") || A_u_long(flags) != number("out_flags") ||
        A_u_long(outData_.out_flags2) != number("out_flags2")) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "the effect's global setup (version 0x%x, flags 0x%x/0x%x) does not match its PiPL",
                      unsigned(outData_.my_version), unsigned(flags), unsigned(outData_.out_flags2));
        throw HostError(text);
    }
}

CommandResult HostSession::paramsSetup() {
    // Back to only the layer entry, so running setup again does not append a second copy of every
    // parameter.
    params_.resize(1);
    return command(PF_Cmd_PARAMS_SETUP, nullptr, nullptr, nullptr);
}

CommandResult HostSession::globalSetdown() { return command(PF_Cmd_GLOBAL_SETDOWN, nullptr, nullptr, nullptr); }

CommandResult HostSession::render(HostWorld& input, HostWorld& output) {
    // The effect sizes its pixels by the reported format: one of another
    // depth would have it read and write past the world's memory.
    if (const int reported = depthOfFormat(options_.reportFormat); reported && reported != output.depth)
        throw HostError("the world suite would report " + formatName(options_.reportFormat) + ", the format of " +
                        worldOfDepth(reported) + ", for " + worldOfDepth(output.depth));
    currentInput = &input;
    currentOutput = &output;
    // platform_ref marks the output as this session's, which lets world-suite calls from any
    // thread find the session.
    output.def.platform_ref = this;
    // The guard clears the current worlds and platform_ref on every exit, including exceptions
    // thrown by the effect.
    struct Reset {
        HostSession* s;
        ~Reset() {
            s->currentOutput->def.platform_ref = nullptr;
            s->currentInput = s->currentOutput = nullptr;
        }
    } reset{this};
    // Incremented before each frame, so the first render sees time 1.
    ++frameTime_;
    if (!options_.smartRender) {
        // A copy is rendered with, so the input layer goes into defs[0] without touching the
        // stored list.
        std::vector<PF_ParamDef> defs = params_;
        defs[0].u.ld = input.def;
        std::vector<PF_ParamDef*> list;
        for (auto& d : defs) list.push_back(&d);
        return command(PF_Cmd_RENDER, list.data(), &output.def, nullptr);
    }
    PF_PreRenderInput preIn{};
    preIn.output_request.rect = {0, 0, output.def.width, output.def.height};
    preIn.output_request.preserve_rgb_of_zero_alpha = true;
    preIn.bitdepth = static_cast<int16_t>(output.depth);
    PF_PreRenderOutput preOut{};
    PF_PreRenderCallbacks preCb{checkoutLayer};
    PF_PreRenderExtra pre{&preIn, &preOut, &preCb};
    CommandResult r = command(PF_Cmd_SMART_PRE_RENDER, nullptr, nullptr, &pre);
    // An error or a message from pre-render ends the frame before smart render is sent.
    if (r.err != PF_Err_NONE || !r.message.empty()) return r;
    PF_SmartRenderInput smartIn{};
    smartIn.output_request = preIn.output_request;
    smartIn.bitdepth = preIn.bitdepth;
    PF_SmartRenderCallbacks smartCb{checkoutLayerPixels, checkinLayerPixels, checkoutOutput};
    PF_SmartRenderExtra smart{&smartIn, &smartCb};
    // As real hosts do, smart render passes no parameter array.
    return command(PF_Cmd_SMART_RENDER, nullptr, nullptr, &smart);
}

// ---------------------------------------------------------------------------
// Parameters by name

namespace {

std::string lower(std::string s) {
    // Cast to unsigned char so that bytes above 127 are valid arguments to tolower.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Splits on '|': "A|B|C" gives three names, "A|" gives "A" and an empty name, and null or "" gives
// none.
std::vector<std::string> splitChoices(const char* names) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = names ? names : ""; *p; ++p) {
        if (*p == '|') {
            out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (names && *names) out.push_back(current);
    return out;
}

std::string displayName(const PF_ParamDef& def) {
    // The name field comes first; a checkbox without one falls back to its nameptr.
    if (def.name[0]) return def.name;
    if (def.param_type == PF_Param_CHECKBOX && def.u.bd.nameptr) return def.u.bd.nameptr;
    return "";
}

// Hidden when flagged as having no effect-controls UI or when it has no name.
bool visible(const PF_ParamDef& def) { return !(def.ui_flags & PF_PUI_NO_ECW_UI) && !displayName(def).empty(); }

// The whole text must parse in base 10; strtol allows leading blanks and a sign. "12x" fails, and
// so does a value out of range, which sets errno.
bool parseInteger(const std::string& text, long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

}  // namespace

void HostSession::setParam(const std::string& name, const std::string& value) {
    // Starts at 1 to skip the input layer. Matching ignores case and skips hidden parameters; the
    // first match is set and the call returns.
    for (std::size_t i = 1; i < params_.size(); ++i) {
        PF_ParamDef& def = params_[i];
        if (!visible(def) || lower(displayName(def)) != lower(name)) continue;
        const std::string v = lower(value);
        long n = 0;
        switch (def.param_type) {
        case PF_Param_CHECKBOX:
            // Accepts on, 1, true, yes and off, 0, false, no in any case; the value text was
            // lowered above.
            if (v == "on" || v == "1" || v == "true" || v == "yes") def.u.bd.value = 1;
            else if (v == "off" || v == "0" || v == "false" || v == "no") def.u.bd.value = 0;
            else throw ParamError(std::string("\"") + displayName(def) + "\" is a checkbox: use on or off, not \"" + shownName(value) + "\"");
            return;
        case PF_Param_SLIDER:
            // The number must lie within the slider's valid_min to valid_max.
            if (!parseInteger(value, n) || n < def.u.sd.valid_min || n > def.u.sd.valid_max)
                throw ParamError(std::string("\"") + displayName(def) + "\" takes a whole number from " +
                                std::to_string(def.u.sd.valid_min) + std::string(" to ") + std::to_string(def.u.sd.valid_max) +
                                ", not \"" + shownName(value) + "\"");
            def.u.sd.value = static_cast<A_long>(n);
            return;
        case PF_Param_POPUP: {
            const std::vector<std::string> choices = splitChoices(def.u.pd.namesptr);
            // A choice matches by name in any case, else by its 1-based number. With "Fast|Best",
            // "best" and "2" both give 2.
            for (std::size_t c = 0; c < choices.size(); ++c)
                if (lower(choices[c]) == v) {
                    def.u.pd.value = static_cast<A_long>(c + 1);
                    return;
                }
            if (parseInteger(value, n) && n >= 1 && n <= long(choices.size())) {
                def.u.pd.value = static_cast<A_long>(n);
                return;
            }
            std::string list;
            for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
            throw ParamError(std::string("\"") + displayName(def) + "\" is one of: " + list + " (not \"" + shownName(value) + "\")");
        }
        default:
            throw ParamError(std::string("\"") + displayName(def) + "\" cannot be set from the command line");
        }
    }
    // No visible parameter matched, so the error lists every visible name.
    std::string known;
    for (std::size_t i = 1; i < params_.size(); ++i)
        if (visible(params_[i])) known += (known.empty() ? "" : ", ") + (std::string("\"") + displayName(params_[i]) + "\"");
    throw ParamError("unknown parameter \"" + shownName(name) + "\"; the effect has " + known);
}

std::string HostSession::describeParams() const {
    std::ostringstream out;
    // Each line is numbered by its index in the parameter list, starting at 1, and hidden
    // parameters are listed too, marked as such.
    for (std::size_t i = 1; i < params_.size(); ++i) {
        const PF_ParamDef& def = params_[i];
        out << i << ": ";
        const std::string name = displayName(def);
        out << (name.empty() ? "(unnamed)" : "\"" + name + "\"");
        switch (def.param_type) {
        case PF_Param_CHECKBOX: out << " checkbox, " << (def.u.bd.value ? "on" : "off"); break;
        case PF_Param_SLIDER:
            out << " slider " << def.u.sd.valid_min << " to " << def.u.sd.valid_max << ", " << def.u.sd.value;
            break;
        case PF_Param_FLOAT_SLIDER:
            out << " float slider " << def.u.fs_d.valid_min << " to " << def.u.fs_d.valid_max << ", "
                << def.u.fs_d.value;
            break;
        case PF_Param_POPUP: {
            out << " popup \"" << (def.u.pd.namesptr ? def.u.pd.namesptr : "") << "\" (" << def.u.pd.num_choices
                << " choices), ";
            const std::vector<std::string> choices = splitChoices(def.u.pd.namesptr);
            // A value outside 1..the number of choices is shown as a raw number.
            if (def.u.pd.value >= 1 && std::size_t(def.u.pd.value) <= choices.size())
                out << choices[std::size_t(def.u.pd.value) - 1];
            else
                out << "choice " << def.u.pd.value;
            break;
        }
        case PF_Param_LAYER: out << " layer"; break;
        default: out << " type " << def.param_type; break;
        }
        if (!visible(def)) out << " [hidden]";
        out << "\n";
    }
    return out.str();
}

}  // namespace qvhost
