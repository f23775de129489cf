#pragma once
// A run of PNG frames through the effect: each input is read, rendered with
// the session's current values and written to its output, in order, with
// reading and writing on worker threads beside the rendering.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "frame_pipeline.h"
#include "host_session.h"
#include "png_io.h"

namespace qvhost {

struct FrameRunOptions {
    int depth = 0;      // world depth 8, 16 or 32; 0: each PNG's own
    int outDepth = 0;   // written PNG depth 8 or 16; 0: the input's
    PngCompression compression = PngCompression::fast;
    PipelineLimits limits = defaultPipelineLimits();
    // Called in order as each frame's file is in place.
    std::function<void(std::size_t index)> written;
    // A non-zero answer (a signal's number) stops the run: see runFramePipeline.
    std::function<int()> stopRequested;
};

struct FrameRunTimes {
    double renderSeconds = 0;  // inside the effect's render commands
    double wallSeconds = 0;    // the whole run
};

// Throws HostError for the first frame that cannot be read, rendered or
// written, after the frames before it are written; RunStopped when stopped.
FrameRunTimes renderFrames(HostSession& session, const std::vector<std::filesystem::path>& inputs,
                           const std::vector<std::filesystem::path>& outputs, const FrameRunOptions& options);

// A command failed if it returned an error or left a message (the effect
// reports some failures only as a message); throws HostError then.
void require(const CommandResult& result);

}  // namespace qvhost
