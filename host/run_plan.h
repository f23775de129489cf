#pragma once
// What a run of the host will read and write, planned and checked before the
// effect is loaded: a refusal never leaves a frame half done, and makes
// nothing, not even the output folder.
#include <filesystem>
#include <string>
#include <vector>

#include "pf_effect.h"

namespace qvhost {

struct RunPlan {
    std::vector<std::filesystem::path> inputs;
    std::vector<std::filesystem::path> outputs;
    std::vector<unsigned> inputDepths;  // each input's samples: 8 or 16 bits
    std::vector<std::string> skipped;   // "NAME: why", entries whose status cannot be read
};

// A file to a file, or a folder of frames to a folder (which the first frame
// written makes if it is missing). Throws HostError for anything that would
// fail or destroy: no frames, an output that cannot be written or replaced,
// an output that is one of the inputs (through links too), an input that is
// no PNG.
RunPlan planRun(const std::string& input, const std::string& output);

// The diagnostics log is made anew at its name before the first frame:
// throws HostError when that would replace one of the plan's inputs or
// outputs, whatever second path (a link, a linked or mounted folder) leads
// from one name to the other.
void refuseLogOverFrames(const std::filesystem::path& log, const RunPlan& plan);

// A world suite that reports the pixel format of another depth than the
// world's has the effect walk the world with pixels of the wrong size:
// throws CommandLineError when reported is the format of one of the three
// depths and a frame's world (worldDepth, or 0 for each PNG's own depth) is
// of another. A format of no depth is taken: the effect leaves such a world
// alone.
void refuseFormatOfAnotherDepth(PF_PixelFormat reported, int worldDepth, const RunPlan& plan);

}  // namespace qvhost
