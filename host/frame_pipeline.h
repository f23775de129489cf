#pragma once
// Runs a sequence of frames through read, render and write with the file work
// on worker threads: frames are read ahead and written behind while the
// calling thread renders them one at a time in order. Written frames land in
// order: frame i's file is put in place only after every frame before it, so
// a run that stops leaves exactly the frames before the first failure.
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>

#include "safe_file.h"

namespace qvhost {

using qv::files::StagedFile;

// What a read made of one frame; the stages agree on the concrete type.
struct PipelineFrame {
    virtual ~PipelineFrame() = default;
};

struct FrameStages {
    // On a worker thread: frame i read and made ready to render.
    std::function<std::unique_ptr<PipelineFrame>(std::size_t i)> read;
    // On the calling thread, in frame order, one frame at a time.
    std::function<void(std::size_t i, PipelineFrame& frame)> render;
    // On a worker thread: the rendered frame written to a staged file.
    std::function<StagedFile(std::size_t i, std::unique_ptr<PipelineFrame> frame)> write;
    // On the calling thread, in frame order, once frame i's file is in place.
    std::function<void(std::size_t i)> written;
    // Asked between frames and while waiting; a non-zero answer (a signal's
    // number) stops the run. Empty: never.
    std::function<int()> stopRequested;
};

// A run stopped on request: the frames in place stay, no other file does.
struct RunStopped : std::runtime_error {
    explicit RunStopped(int signal) : std::runtime_error("stopped"), signal(signal) {}
    int signal;
};

struct PipelineLimits {
    unsigned workers = 2;      // threads for writes
    unsigned readAhead = 2;    // frames read beyond the one being rendered, one thread each
    unsigned writeBehind = 2;  // rendered frames waiting for their writes
};

// Limits for frames of a run on this machine: enough writers that frames'
// encodings, each longer than a changed frame's render, never hold up the
// rendering; never the whole machine, which the effect's rendering uses.
PipelineLimits defaultPipelineLimits();

// Runs frames 0 ... count - 1. A stage's exception stops the run: the frames
// before the failing one are still written (unless one of their writes fails
// first, which then counts as the failure), nothing after it is, and the
// exception of the earliest failing frame is passed on. A stop request takes
// no further frame and puts no further file in place; the files written but
// not yet in place are removed, and RunStopped is thrown.
void runFramePipeline(std::size_t count, const FrameStages& stages, const PipelineLimits& limits);

}  // namespace qvhost
