#pragma once
// What a run of the host will read and write, planned and checked before the
// effect is loaded: a refusal never leaves a frame half done, and a run that
// ends before its first frame takes back the folders it made.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "pf_effect.h"

namespace qvhost {

// The folders a run made for its output, so that a run ending with none of
// its frames written leaves no trace of itself.
class MadeFolders {
public:
    // Makes folder and the folders missing above it, noting each one made.
    void make(const std::filesystem::path& folder, std::error_code& ec);
    // Removes the folders made, deepest first, each only while it is empty.
    void removeEmpty() noexcept;

private:
    std::vector<std::filesystem::path> made_;
};

struct RunPlan {
    std::vector<std::filesystem::path> inputs;
    std::vector<std::filesystem::path> outputs;
    std::vector<unsigned> inputDepths;  // each input's samples: 8 or 16 bits
    std::vector<std::string> skipped;   // "NAME: why", entries whose status cannot be read
};

// A file to a file, or a folder of frames to a folder (made if missing, in
// made). Throws HostError for anything that would fail or destroy: no frames,
// an output that cannot be written or replaced, an output that is one of the
// inputs (through links too), an input that is no PNG.
RunPlan planRun(const std::string& input, const std::string& output, MadeFolders& made);

// A world suite that reports the pixel format of another depth than the
// world's has the effect walk the world with pixels of the wrong size:
// throws CommandLineError when reported is the format of one of the three
// depths and a frame's world (worldDepth, or 0 for each PNG's own depth) is
// of another. A format of no depth is taken: the effect leaves such a world
// alone.
void refuseFormatOfAnotherDepth(PF_PixelFormat reported, int worldDepth, const RunPlan& plan);

}  // namespace qvhost
