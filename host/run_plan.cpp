#include "run_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "host_session.h"
#include "output_folder.h"
#include "png_io.h"
#include "safe_file.h"
#include "same_file.h"
#include "shown_name.h"
#include "special_files.h"

namespace fs = std::filesystem;

namespace qvhost {

namespace {

bool isPng(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".png";
}

// The folder's PNG frames in name order. A link that leads nowhere is no
// frame; an entry whose status cannot be read at all (a link loop, a folder
// we may not search) is skipped and noted in the plan.
void listFrames(const fs::path& folder, RunPlan& plan) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& entry = it->path();
        if (!isPng(entry)) continue;
        struct stat st {};
        if (stat(entry.c_str(), &st) != 0) {
            if (errno != ENOENT) plan.skipped.push_back(shownName(entry.filename().string()) + ": " + std::strerror(errno));
            continue;
        }
        if (S_ISREG(st.st_mode)) plan.inputs.push_back(entry);
    }
    if (ec) throw HostError("cannot list the folder " + shownName(folder.string()) + ": " + ec.message());
    std::sort(plan.inputs.begin(), plan.inputs.end());
    std::sort(plan.skipped.begin(), plan.skipped.end());
}

// An output is replaced by a new file: never a device, FIFO, socket or folder
// (a link is replaced itself, not what it points to); and its name must be
// one the file system takes.
void refuseUnwritableOutput(const fs::path& output) {
    const std::string kind = specialFileKind(output);
    if (!kind.empty())
        throw HostError("will not replace the output " + shownName(output.string()) + ": it is " + kind + ", not a file");
    const std::string reason = qv::files::unwritableNameReason(output);
    if (!reason.empty()) throw HostError("cannot write " + shownName(output.string()) + ": " + reason);
}

// No output may be an input, whatever links lead there: its frame would be
// lost, before it is read or after it was.
void refuseOutputsOverInputs(const RunPlan& plan) {
    std::map<std::pair<dev_t, ino_t>, const fs::path*> inputs;
    for (const fs::path& input : plan.inputs)
        if (const auto id = fileIdOf(input)) inputs.emplace(std::make_pair(id->device, id->inode), &input);
    for (const fs::path& output : plan.outputs) {
        const auto id = fileIdOf(output);
        if (!id) continue;
        const auto same = inputs.find({id->device, id->inode});
        if (same != inputs.end())
            throw HostError("the output must not overwrite the input: " + shownName(output.string()) + " is the input " +
                            shownName(same->second->string()));
    }
}

}  // namespace

RunPlan planRun(const std::string& input, const std::string& output) {
    RunPlan plan;
    std::error_code ec;
    const fs::path in(input), out(output);
    const std::string shownInput = shownName(input), shownOutput = shownName(output);
    if (fs::is_directory(in, ec)) {
        listFrames(in, plan);
        if (plan.inputs.empty()) throw HostError("no PNG frames in the folder " + shownInput);
        if (fs::exists(out, ec) && !fs::is_directory(out, ec))
            throw HostError("the output for a folder of frames must be a folder: " + shownOutput);
        if (fs::equivalent(in, out, ec)) throw HostError("the output folder must differ from the input folder");
        if (const std::error_code refused = folderRefusal(out)) {
            if (fs::is_directory(out, ec)) throw HostError("cannot write into the output folder " + shownOutput);
            throw HostError("cannot create the output folder " + shownOutput + ": " + refused.message());
        }
        for (const auto& p : plan.inputs) plan.outputs.push_back(out / p.filename());
    } else if (fs::exists(in, ec)) {
        if (!fs::is_regular_file(in, ec)) throw HostError("not a file or folder: " + shownInput);
        if (fs::is_directory(out, ec)) throw HostError("the output for one image must be a file name: " + shownOutput);
        const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
        if (!fs::is_directory(folder, ec)) throw HostError("the output folder does not exist: " + shownName(folder.string()));
        if (folderRefusal(folder)) throw HostError("cannot write into the output folder " + shownName(folder.string()));
        plan.inputs.push_back(in);
        plan.outputs.push_back(out);
    } else {
        throw HostError("no such file or folder: " + shownInput);
    }
    refuseOutputsOverInputs(plan);
    for (const auto& p : plan.outputs) refuseUnwritableOutput(p);
    // Refuse files that are not PNG at all before the effect starts up.
    for (const auto& p : plan.inputs) {
        std::string error;
        unsigned depth = 8;
        if (!inspectPng(p.string(), error, &depth)) throw HostError(error);
        plan.inputDepths.push_back(depth);
    }
    return plan;
}

void refuseLogOverFrames(const fs::path& log, const RunPlan& plan) {
    // A log that exists is refused when it is a frame's file by any name;
    // one that does not yet, when it would take the place an output's write
    // takes (the output's own, or its folder's while that is missing).
    const auto logFile = fileIdOf(log);
    const auto logEntry = entryIdOf(log);
    for (const auto& [frames, role] : {std::pair(&plan.inputs, "input"), std::pair(&plan.outputs, "output")})
        for (const fs::path& frame : *frames)
            if ((logFile && fileIdOf(frame) == logFile) || (logEntry && placeIdOf(frame) == logEntry))
                throw HostError("the diagnostics log must not replace a frame: " + shownName(log.string()) + " names the " + role +
                                " " + shownName(frame.string()));
}

void refuseFormatOfAnotherDepth(PF_PixelFormat reported, int worldDepth, const RunPlan& plan) {
    const int reportedDepth = depthOfFormat(reported);
    if (!reportedDepth) return;
    for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
        const int depth = worldDepth ? worldDepth : int(plan.inputDepths[i]);
        if (depth == reportedDepth) continue;
        throw CommandLineError("--report-format " + formatName(reported) + " is the format of " + worldOfDepth(reportedDepth) +
                               ", but " + shownName(plan.inputs[i].string()) + " is rendered in " + worldOfDepth(depth) +
                               " (give --depth " + std::to_string(reportedDepth) +
                               ", or a format of no depth to see the effect leave the frame alone)");
    }
}

}  // namespace qvhost
