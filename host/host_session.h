#pragma once
// The host stand-in's core: loads an effect bundle, checks its PiPL, provides
// the suites and callbacks an effect expects, and drives it command by
// command. Used by the command-line host, its tests and the benchmark.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "box_display.h"
#include "frame_memory.h"
#include "pf_effect.h"
#include "png_io.h"
#include "worker_pool.h"

namespace qvhost {

// One frame buffer as the effect sees it.
struct HostWorld {
    PF_LayerDef def{};
    int depth = 8;  // storage: 8, 16 or 32 bits per channel; the world suite reports the matching format
    FrameBytes storage;

    HostWorld() = default;
    HostWorld(const HostWorld&) = delete;
    HostWorld& operator=(const HostWorld&) = delete;

    void allocate(int width, int height, int depth);
    unsigned char* row(int y) { return static_cast<unsigned char*>(def.data) + std::size_t(y) * def.rowbytes; }
    const unsigned char* row(int y) const {
        return static_cast<const unsigned char*>(def.data) + std::size_t(y) * def.rowbytes;
    }
};

// 8, 16 or 32 for the pixel formats of those depths; 0 for any other format.
int depthOfFormat(PF_PixelFormat format);
// The format's four characters, as a host names it ("ae32").
std::string formatName(PF_PixelFormat format);
// "an 8-bit world", "a 16-bit world", "a 32-bit world".
std::string worldOfDepth(int depth);

// PNG values to a world of the given depth and back (alpha included).
void imageToWorld(const RgbaImage& image, HostWorld& world, int depth);
void worldToImage(const HostWorld& world, unsigned bitDepth, RgbaImage& image);
// The same for one row: RGBA samples (uint8_t or uint16_t, 0 ... maxIn or
// maxOut) to and from row y of an allocated world.
template <typename Sample>
void samplesToWorldRow(const Sample* samples, unsigned maxIn, HostWorld& world, int y);
template <typename Sample>
void worldRowToSamples(const HostWorld& world, int y, unsigned maxOut, Sample* samples);

// A failure the command line reports and exits on.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad command line: options that do not go together, or with the files.
struct CommandLineError : HostError {
    using HostError::HostError;
};

// A parameter name or value the effect does not take.
struct ParamError : CommandLineError {
    using CommandLineError::CommandLineError;
};

// Makes one host callback throw, to see how the effect maps exceptions.
struct HostFault {
    std::string where;  // "add_param", "iterate" or "checkout_param"
    std::string kind;   // "bad_alloc", "int:N" or "other"
};

struct HostOptions {
    int iterateThreads = 0;            // 0: the hardware's thread count
    bool smartRender = true;           // SMART_PRE_RENDER + SMART_RENDER, else RENDER
    bool trace = false;                // one line per command on traceTo
    std::FILE* traceTo = nullptr;      // null: standard error
    BoxDisplay* boxes = nullptr;       // shows the effect's message boxes after each command
    std::set<std::string> missingSuites;
    PF_PixelFormat reportFormat = 0;   // non-zero: the world suite reports this format
    HostFault fault;
    bool premiere = false;             // appl_id "PrMr" instead of "FXTC"
};

struct CommandResult {
    PF_Cmd cmd = 0;
    PF_Err err = PF_Err_NONE;
    A_long outFlags = 0;
    std::string message;
};

std::map<std::string, std::string> readPipl(const std::string& file);

// Ends a process that has hosted the effect: flushes the standard streams,
// runs the leak check of a sanitizer build now, and leaves without static
// destructors, which the effect's detached update-check thread may still need.
[[noreturn]] void exitHostProcess(int code);
const char* commandName(PF_Cmd cmd);

class HostSession {
public:
    explicit HostSession(HostOptions options = {});
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // Reads the PiPL beside the bundle and resolves its entry point.
    void load(const std::string& bundlePath);
    // Closes the bundle, as a host may after global setdown.
    void unload();
    const std::map<std::string, std::string>& pipl() const { return pipl_; }

    CommandResult about();
    CommandResult globalSetup();   // also checks version and flags against the PiPL
    CommandResult paramsSetup();
    CommandResult globalSetdown();
    // Renders input into output (same size and depth) with the current values.
    CommandResult render(HostWorld& input, HostWorld& output);
    CommandResult command(PF_Cmd cmd, PF_ParamDef** params, PF_LayerDef* output, void* extra);

    // Registered parameters, index 1 ... (index 0 is the input layer).
    const std::vector<PF_ParamDef>& params() const { return params_; }
    A_long reportedNumParams() const { return outData_.num_params; }
    A_u_long reportedVersion() const { return outData_.my_version; }
    A_long reportedOutFlags2() const { return outData_.out_flags2; }
    // Sets a visible parameter by its name (or a checkbox's label); throws
    // ParamError for a name or value it does not take.
    void setParam(const std::string& name, const std::string& value);
    std::string describeParams() const;

    // Every command issued so far, in order.
    const std::vector<CommandResult>& history() const { return history_; }

    // Host-side callbacks reach the session through the effect reference.
    static HostSession& from(PF_ProgPtr ref) { return *reinterpret_cast<HostSession*>(ref); }
    const HostOptions& options() const { return options_; }
    void maybeFault(const char* where) const;
    HostWorld* currentInput = nullptr;
    HostWorld* currentOutput = nullptr;
    PF_InData inData{};
    // Host threads that the pixel iterator spreads rows over, kept for the
    // session as a real host keeps its render threads.
    qv::WorkerPool& pool() { return *pool_; }

private:
    void checkAgainstPipl();

    HostOptions options_;
    std::map<std::string, std::string> pipl_;
    void* library_ = nullptr;
    PF_EntryPointFunc entry_ = nullptr;
    PF_OutData outData_{};
    PF_UtilCallbacks utils_{};
    std::vector<PF_ParamDef> params_;  // [0] is the input layer
    std::vector<CommandResult> history_;
    A_long frameTime_ = 0;
    std::unique_ptr<qv::WorkerPool> pool_;
};

}  // namespace qvhost
