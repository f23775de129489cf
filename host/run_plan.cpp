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
#include "png_io.h"
#include "safe_file.h"
#include "shown_name.h"
#include "special_files.h"

namespace fs = std::filesystem;

namespace qvhost {

void MadeFolders::make(const fs::path& folder, std::error_code& ec) {
    ec.clear();
    fs::path made;
    for (const fs::path& part : folder) {
        made /= part;
        if (mkdir(made.c_str(), 0777) == 0)
            made_.push_back(made);
        else if (errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return;
        }
    }
    if (!fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

void MadeFolders::removeEmpty() noexcept {
    // rmdir takes a folder only while it is empty: whatever landed in one
    // meanwhile keeps it, and the folders above it.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) rmdir(it->c_str());
    made_.clear();
}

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
    for (const fs::path& input : plan.inputs) {
        struct stat st {};
        if (stat(input.c_str(), &st) == 0) inputs.emplace(std::make_pair(st.st_dev, st.st_ino), &input);
    }
    for (const fs::path& output : plan.outputs) {
        struct stat st {};
        if (stat(output.c_str(), &st) != 0) continue;
        const auto same = inputs.find({st.st_dev, st.st_ino});
        if (same != inputs.end())
            throw HostError("the output must not overwrite the input: " + shownName(output.string()) + " is the input " +
                            shownName(same->second->string()));
    }
}

}  // namespace

RunPlan planRun(const std::string& input, const std::string& output, MadeFolders& made) {
    RunPlan plan;
    std::error_code ec;
    const fs::path in(input), out(output);
    const std::string shownInput = shownName(input), shownOutput = shownName(output);
    if (fs::is_directory(in, ec)) {
        listFrames(in, plan);
        if (plan.inputs.empty()) throw HostError("no PNG frames in the folder " + shownInput);
        if (fs::exists(out, ec) && !fs::is_directory(out, ec))
            throw HostError("the output for a folder of frames must be a folder: " + shownOutput);
        made.make(out, ec);
        if (ec) throw HostError("cannot create the output folder " + shownOutput + ": " + ec.message());
        if (fs::equivalent(in, out, ec)) throw HostError("the output folder must differ from the input folder");
        for (const auto& p : plan.inputs) plan.outputs.push_back(out / p.filename());
    } else if (fs::exists(in, ec)) {
        if (!fs::is_regular_file(in, ec)) throw HostError("not a file or folder: " + shownInput);
        if (fs::is_directory(out, ec)) throw HostError("the output for one image must be a file name: " + shownOutput);
        plan.inputs.push_back(in);
        plan.outputs.push_back(out);
    } else {
        throw HostError("no such file or folder: " + shownInput);
    }
    const fs::path folder = plan.outputs.front().has_parent_path() ? plan.outputs.front().parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ec)) throw HostError("the output folder does not exist: " + shownName(folder.string()));
    if (access(folder.c_str(), W_OK) != 0) throw HostError("cannot write into the output folder " + shownName(folder.string()));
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
