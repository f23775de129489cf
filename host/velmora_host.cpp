// The host stand-in's command line: plays the host application for the
// effect bundle on PNG files.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "box_display.h"
#include "diagnostics_log.h"
#include "folder_run.h"
#include "host_session.h"
#include "main_queue.h"
#include "png_io.h"
#include "run_plan.h"
#include "safe_file.h"
#include "shown_name.h"
#include "stop_signals.h"

namespace fs = std::filesystem;
using namespace qvhost;

namespace {

// defaultDiagnosticsLog gives an empty path when there is no private temporary folder, so usage
// prints the reason instead of a name.
std::string defaultLogText() {
    const std::string log = defaultDiagnosticsLog();
    return log.empty() ? "none: there is no private temporary folder" : log;
}

// The limits are formatted from png_io.h's constants at call time. The file limit works out as
// 2^27 pixels times 8 bytes, which is 1073741824, plus a sixty-fourth of that, 16777216, plus
// 8388608 of metadata, plus 1048576. That makes 1099956224 bytes, shown as 1049 MB.
std::string usage() {
    return "usage: velmora-host [options] INPUT OUTPUT\n"
           "       velmora-host [options] --about | --list-params\n"
           "\n"
           "INPUT is a PNG file or a folder of PNG frames; OUTPUT is then a PNG file, or a\n"
           "folder that receives frames of the same names. A folder run\n"
           "takes the folder's files (or links to files) whose names end in \".png\",\n"
           "in any case, in name order; subfolders and other files are skipped.\n"
           "A missing output folder is made when its first frame is written, and never\n"
           "removed: a run that fails before then leaves none.\n"
           "An entry whose status cannot be read (a link loop, no permission) is skipped\n"
           "and named at the end. Every output name is checked before the first frame.\n"
           "An output file that exists is replaced by the new frame (a link there is\n"
           "replaced itself, never written through); an output that is a folder, device,\n"
           "FIFO or socket is refused. Frames are taken up to " + std::to_string(kMaxFrameSide) +
           " pixels on a side and\n" + std::to_string(kMaxFramePixels) +
           " pixels in all; a frame's metadata up to " + std::to_string(kMaxMetadataChunkBytes >> 20) +
           " MB a chunk, " + std::to_string(kMaxMetadataBytes >> 20) + " MB in all;\n"
           "a PNG file up to " + std::to_string(kMaxPngFileBytes) + " bytes (" + std::to_string(kMaxPngFileBytes >> 20) +
           " MB: the largest frame stored\nuncompressed, with its framing and metadata), read up to its end chunk only.\n"
           "An animated PNG gives its default image only (the one programs without\n"
           "animation show). The output keeps the input's colour information (gAMA,\n"
           "sRGB, iCCP, cHRM and sBIT). A palette index past the palette refuses the frame.\n"
           "Names are shown with control characters and bytes that are no UTF-8\n"
           "escaped (\\n, \\x1b).\n"
           "\n"
           "options:\n"
           "  --param NAME=VALUE   set one of the effect's parameters; repeatable:\n"
           "                         \"Show Mask\"          on or off (default off)\n"
           "                         \"Sensitivity\"        0 to 100 (default 75)\n"
           "                         \"Warmth\"             0 to 100 (default 0)\n"
           "                         \"Portrait Scale\"     Close-up, Half-length or Full-length\n"
           "                                              (default Half-length)\n"
           "                         \"Input Colorspace\"   Rec. 709 or Log (default Rec. 709)\n"
           "  --depth 8|16|32      render in an 8-bit, 16-bit or float world (default: the PNG's depth);\n"
           "                       a 16-bit world holds 32769 levels (0 to 32768), so a 16-bit PNG\n"
           "                       through it comes back with alpha and untouched colours off by\n"
           "                       one code each in about half the pixels: --depth 32 is exact\n"
           "  --out-depth 8|16     bit depth of the written PNG (default: the input's)\n"
           "  --compression fast|small  PNG compression: fast (default) writes frames quickly;\n"
           "                       small writes files up to a tenth smaller, many times slower\n"
           "  --render smart|classic  SMART_PRE_RENDER + SMART_RENDER (default) or RENDER\n"
           "  --threads N          threads the host's pixel iterator uses (default: all)\n"
           "  --bundle PATH        the effect bundle (default: the one built with this host)\n"
           "  --about              print the effect's about text, version and flags\n"
           "  --list-params        print the registered parameters with their current values\n"
           "  --quiet              no progress display\n"
           "  --trace              one line per host command on standard error\n"
           "\n"
           "The terminal shows the host's progress, results and errors, and the effect's\n"
           "message boxes. The effect's diagnostics (its standard output, standard error\n"
           "and system-log lines) go to a log file, created anew for every run:\n"
           "  --log FILE           the log file (default: " + defaultLogText() + ")\n"
           "                       while another run writes the default, or where it cannot be\n"
           "                       used, a fresh name beside it, said on the terminal\n"
           "                       a device (such as /dev/null) is written to as it is; a\n"
           "                       folder, FIFO or socket there is refused, never replaced,\n"
           "                       and so is a frame of the run, whatever path names it\n"
           "  --show-diagnostics   no log file: show the diagnostics live on the terminal\n"
           "  --                   ends the options: every later word is a file name\n"
           "\n"
           "exit status:\n"
           "  0    every frame written\n"
           "  1    a file, a frame or the effect failed (the frames before it are written)\n"
           "  64   a bad command line, a parameter name or value the effect does not take\n"
           "  130, 143, 129  stopped by SIGINT, SIGTERM or SIGHUP (128 + the signal's number):\n"
           "       the frames written so far stay, no partial file is left; a second\n"
           "       signal ends at once\n"
           "\n"
           "testing options:\n"
           "  --host-fault WHERE:KIND   make a host callback throw (WHERE: add_param, iterate,\n"
           "                            checkout_param; KIND: bad_alloc, int:N, other)\n"
           "  --without-suite NAME      act as a host that lacks this suite\n"
           "  --report-format FOURCC    the world suite reports this pixel format; the format\n"
           "                            of another depth than the world's (ae32 for an 8-bit\n"
           "                            world) is refused\n"
           "  --premiere                identify as Premiere Pro\n";
}

// depth and outDepth stay 0 when their options are not given. refuseFormatOfAnotherDepth reads a
// depth of 0 as each PNG's own depth.
struct Cli {
    HostOptions host;
    std::vector<std::pair<std::string, std::string>> params;
    int depth = 0;
    int outDepth = 0;
    PngCompression compression = PngCompression::fast;
    std::string bundle;
    bool about = false, listParams = false, quiet = false;
    std::string log;             // empty: the default
    bool showDiagnostics = false;
    std::string input, output;
};

// This exits with 64 straight away. It is reached only from parse, before main has installed
// handlers or opened anything. The text may quote an argument, so it passes through shownName.
[[noreturn]] void usageError(const std::string& text) {
    std::cerr << "velmora-host: " << shownName(text) << "\n\n" << usage();
    std::exit(64);
}

// The match is on exact text, so "08" or "+16" is refused. The message picks its list by how many
// depths are allowed: three for --depth, two for --out-depth.
int parseDepth(const std::string& v, std::initializer_list<int> allowed, const char* option) {
    for (int a : allowed)
        if (v == std::to_string(a)) return a;
    usageError(std::string(option) + " takes " + (allowed.size() == 3 ? "8, 16 or 32" : "8 or 16") + ", not \"" + v + "\"");
}

// One pass reads the arguments, and options and file names may be mixed. A lone "-" counts as a
// file name. -h prints usage and exits 0 at once, before later arguments are checked.
Cli parse(int argc, char** argv) {
    Cli cli;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (optionsEnded) {
            positional.push_back(a);
            continue;
        }
        // The next word is taken as the value even when it starts with a dash, so "--log --quiet"
        // makes the log "--quiet".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--param") {
            const std::string v = value();
            // The split is at the first '=', so a value may hold '=': "Warmth=a=b" sets Warmth to
            // "a=b". An empty name or an empty value is refused.
            const auto eq = v.find('=');
            if (eq == std::string::npos || eq == 0) usageError("--param takes NAME=VALUE, not \"" + v + "\"");
            if (eq + 1 == v.size()) usageError("--param " + v + " needs a value after the =");
            cli.params.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--depth") {
            cli.depth = parseDepth(value(), {8, 16, 32}, "--depth");
        } else if (a == "--out-depth") {
            cli.outDepth = parseDepth(value(), {8, 16}, "--out-depth");
        } else if (a == "--compression") {
            const std::string v = value();
            if (v != "fast" && v != "small") usageError("--compression takes fast or small");
            cli.compression = v == "fast" ? PngCompression::fast : PngCompression::small;
        } else if (a == "--render") {
            const std::string v = value();
            if (v != "smart" && v != "classic") usageError("--render takes smart or classic");
            cli.host.smartRender = v == "smart";
        } else if (a == "--threads") {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            // The end pointer refuses trailing text such as "8x", and an empty string is refused
            // outright. strtol clamps an overflowing number to LONG_MAX, which the range check
            // then refuses.
            if (v.empty() || *end || n < 1 || n > 256) usageError("--threads takes a number from 1 to 256");
            cli.host.iterateThreads = int(n);
        } else if (a == "--bundle") {
            cli.bundle = value();
        } else if (a == "--about") {
            cli.about = true;
        } else if (a == "--list-params") {
            cli.listParams = true;
        } else if (a == "--quiet") {
            cli.quiet = true;
        } else if (a == "--trace") {
            cli.host.trace = true;
        } else if (a == "--log") {
            cli.log = value();
            if (cli.log.empty()) usageError("--log needs a file name");
        } else if (a == "--show-diagnostics") {
            cli.showDiagnostics = true;
        } else if (a == "--host-fault") {
            const std::string v = value();
            // The split is at the first colon. WHERE and KIND are not checked here.
            const auto colon = v.find(':');
            if (colon == std::string::npos) usageError("--host-fault takes WHERE:KIND");
            cli.host.fault = {v.substr(0, colon), v.substr(colon + 1)};
        } else if (a == "--without-suite") {
            cli.host.missingSuites.insert(value());
        } else if (a == "--report-format") {
            const std::string v = value();
            // Exactly four bytes are required, one for each character of the FourCC.
            if (v.size() != 4) usageError("--report-format takes four characters");
            cli.host.reportFormat = PF_FourCC(v[0], v[1], v[2], v[3]);
        } else if (a == "--premiere") {
            cli.host.premiere = true;
        } else if (a == "--") {
            optionsEnded = true;
        } else if (a == "-h" || a == "--help") {
            std::cout << usage();
            std::exit(0);
        } else if (a.size() > 1 && a[0] == '-') {
            usageError("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // These combinations are checked after the loop, so the options may come in any order.
    if (cli.showDiagnostics && !cli.log.empty()) usageError("--log and --show-diagnostics exclude each other");
    if (cli.about || cli.listParams) {
        if (!positional.empty()) usageError("--about and --list-params take no files");
    } else {
        // A render needs exactly two file names. --about and --list-params need none.
        if (positional.size() != 2) usageError("give one INPUT and one OUTPUT");
        cli.input = positional[0];
        cli.output = positional[1];
    }
    return cli;
}

std::string defaultBundle() {
    // The bundle built with this host, found relative to the executable.
    char self[4096] = {};
    // readlink does not add a terminator. The length n is used instead, and the buffer keeps one
    // spare byte. If readlink fails, the current directory stands in for the executable's folder.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const fs::path dir = n > 0 ? fs::path(std::string(self, size_t(n))).parent_path() : fs::current_path();
    // The first candidate that exists wins, and its path is made canonical. If none exists, the
    // built-in path is returned anyway, so loading it reports the error.
    for (const fs::path& candidate :
         {dir / "../bundle" / QV_BUNDLE_FILE, dir / "bundle" / QV_BUNDLE_FILE, fs::path(QV_BUNDLE_DEFAULT_PATH)})
        if (fs::exists(candidate)) return fs::weakly_canonical(candidate).string();
    return QV_BUNDLE_DEFAULT_PATH;
}

std::string aboutText(std::string text) {
    // Each return becomes a newline, so the effect's line breaks show on the terminal.
    std::replace(text.begin(), text.end(), '\r', '\n');
    return text;
}

// Where the host's own lines go.
struct Terminal {
    // These are stdout and stderr by default. main swaps in the log's terminal streams when
    // diagnostics go to a log file.
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// The bundle is loaded first. Then one of three paths is taken: the about text, the parameter
// list, or rendering. On each path, globalSetup is followed by globalSetdown, on the way out
// through errors as well.
int run(const Cli& cli, const RunPlan& job, const HostOptions& options, const Terminal& terminal) {
    HostSession session(options);
    session.load(cli.bundle.empty() ? defaultBundle() : cli.bundle);
    if (cli.about) {
        CommandResult about = session.about();
        // A failed about command is raised only when it reports an error. Its message is printed
        // after global setup succeeds.
        if (about.err) require(about);
        require(session.globalSetup());
        const A_u_long v = session.reportedVersion();
        std::fprintf(terminal.out, "%s\n", aboutText(about.message).c_str());
        // The version is unpacked from bit fields: 13 bits from bit 19, 4 from bit 15, 4 from bit
        // 11, 2 from bit 9, and 9 from bit 0. For example, v = 0x80000 prints "version 1.0.0
        // (stage 0, build 0)".
        std::fprintf(terminal.out, "version %u.%u.%u (stage %u, build %u) 0x%x\n", v >> 19 & 0x1fff, v >> 15 & 0xf, v >> 11 & 0xf,
                    v >> 9 & 0x3, v & 0x1ff, unsigned(v));
        // The flags come from the latest command in the session's history, here the global setup,
        // with REFRESH_UI masked out.
        std::fprintf(terminal.out, "flags 0x%x, 0x%x\n", unsigned(session.history().back().outFlags & ~PF_OutFlag_REFRESH_UI),
                    unsigned(session.reportedOutFlags2()));
        require(session.globalSetdown());
        return 0;
    }
    require(session.globalSetup());
    try {
        require(session.paramsSetup());
        // params() counts the input layer too. An effect that adds five parameters must therefore
        // report six.
        if (session.reportedNumParams() != A_long(session.params().size()))
            throw HostError(std::string("the effect reports ") + std::to_string(session.reportedNumParams()) +
                            " parameters but added " + std::to_string(session.params().size() - 1) + " (plus the input layer)");
        // Parameters are applied in command-line order, after the effect's parameter setup.
        for (const auto& [name, value] : cli.params) session.setParam(name, value);
    } catch (const HostError&) {
        // Set down on this way out too: the effect's settings write in
        // progress finishes before the process ends.
        session.globalSetdown();
        // Setdown's own result is ignored here, so the original error is the one that propagates.
        throw;
    }
    if (cli.listParams) {
        std::fprintf(terminal.out, "%s", session.describeParams().c_str());
        require(session.globalSetdown());
        return 0;
    }
    // Only frames reported through the callback are counted, so the stop and failure messages
    // count finished frames.
    std::size_t written = 0;
    try {
        FrameRunOptions run;
        run.depth = cli.depth;
        run.outDepth = cli.outDepth;
        run.compression = cli.compression;
        run.written = [&](std::size_t i) {
            ++written;
            if (!cli.quiet)
                std::fprintf(terminal.err, "[%zu/%zu] %s\n", i + 1, job.inputs.size(),
                             shownName(job.inputs[i].filename().string()).c_str());
        };
        // renderFrames is given the poll of the first stop signal.
        run.stopRequested = StopSignals::received;
        renderFrames(session, job.inputs, job.outputs, run);
        // A signal that arrives during the last frame still ends as stopped, with 128 plus its
        // number, even though every frame was written.
        if (const int signal = StopSignals::received()) throw RunStopped(signal);  // after the last frame
    } catch (const RunStopped& stop) {
        session.globalSetdown();
        std::fprintf(terminal.err, "velmora-host: stopped by %s; %zu of %zu frame%s written\n", stopSignalName(stop.signal),
                     written, job.inputs.size(), job.inputs.size() == 1 ? "" : "s");
        // For example, SIGINT is 2, which gives exit status 130.
        return 128 + stop.signal;
    } catch (const HostError& e) {
        session.globalSetdown();
        std::string text = e.what();
        // The count is appended only for folder runs with more than one frame. The error is thrown
        // on to main, which prints it along with the log's path.
        if (job.inputs.size() > 1)
            text += std::string(" (") + std::to_string(written) + std::string(" of ") + std::to_string(job.inputs.size()) + " frames written)";
        throw HostError(text);
    }
    // On success, a failed setdown is still raised, and main then exits with 1.
    require(session.globalSetdown());
    if (!cli.quiet) std::fprintf(terminal.err, "%zu frame%s written\n", written, written == 1 ? "" : "s");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // parse runs before the handlers are installed. A command-line error exits with 64 before
    // anything else is made.
    const Cli cli = parse(argc, argv);
    const StopSignals stopSignals;
    Terminal terminal;
    std::optional<DiagnosticsLog> log;
    std::optional<BoxDisplay> boxes;
    int rc = 1;
    // job stays empty for --about and --list-params. The log check and the skipped-entry report
    // then have nothing to do.
    RunPlan job;
    try {
        if (!cli.about && !cli.listParams) {
            // Planning comes before the log file or the effect exist, so a refusal here creates
            // nothing.
            job = planRun(cli.input, cli.output);
            // cli.depth of 0 means each PNG is rendered at its own depth.
            refuseFormatOfAnotherDepth(cli.host.reportFormat, cli.depth, job);
            // Staged frames a run killed outright left behind.
            qv::files::removeStaleTemporaries(job.outputs, std::chrono::minutes(1));
        }
        HostOptions options = cli.host;
        if (!cli.showDiagnostics) {
            // The default log is used when --log is absent. The second argument to emplace tells
            // whether the path is that default.
            const std::string path = cli.log.empty() ? defaultDiagnosticsLog() : cli.log;
            if (path.empty())
                throw HostError("there is no private temporary folder for the diagnostics log: give --log FILE or "
                                "--show-diagnostics");
            // This check comes before emplace, because making the log anew would replace any frame
            // it names.
            refuseLogOverFrames(path, job);
            log.emplace(path, cli.log.empty());
            // From here on, the host's lines and the error messages below go through the log's
            // terminal streams.
            terminal = {log->terminalOut(), log->terminalErr()};
            // A refusal means the log went to another name. log->path() gives the one actually
            // used.
            if (!log->refusal().empty())
                std::fprintf(terminal.err, "velmora-host: cannot create the diagnostics log %s (%s); it is %s\n",
                             shownName(path).c_str(), log->refusal().c_str(), shownName(log->path()).c_str());
            // The boxes live in main, so they outlive run, which reaches them through
            // options.boxes.
            boxes.emplace(terminal.out);
            options.boxes = &*boxes;
        }
        // Trace lines go to the terminal's error stream whether or not a log file is used.
        options.traceTo = terminal.err;
        rc = run(cli, job, options, terminal);
    } catch (const ParamError& e) {
        std::fprintf(terminal.err, "velmora-host: %s (see --list-params)\n", e.what());
        rc = 64;
    } catch (const CommandLineError& e) {
        std::fprintf(terminal.err, "velmora-host: %s\n", e.what());
        rc = 64;
    } catch (const std::exception& e) {
        std::fprintf(terminal.err, "velmora-host: %s\n", e.what());
        // The log's path is named only for other failures, where the effect's diagnostics may
        // explain them.
        if (log) std::fprintf(terminal.err, "velmora-host: the effect's diagnostics are in %s\n", shownName(log->path()).c_str());
        rc = 1;
    }
    // Skipped entries are reported after every outcome. If planning itself threw, job is empty and
    // nothing is listed.
    for (const std::string& entry : job.skipped) std::fprintf(terminal.err, "velmora-host: skipped %s\n", entry.c_str());
    qv::mainqueue::drain();
    if (boxes) boxes->showNew();
    // The effect leaves its update check running on a detached thread, as it
    // does in a real host; tearing down the process's statics under it would
    // crash that thread.
    exitHostProcess(rc);
}
