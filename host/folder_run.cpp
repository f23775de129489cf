/*
 * Runs PNG frames through the effect with runFramePipeline. The read stage decodes a PNG into a
 * RunFrame's input world. The render stage calls the session and returns the input buffer early.
 * The write stage encodes the output into a staged file, which the pipeline puts in place in frame
 * order. All stages share one BufferShelf, so later frames reuse buffers that earlier ones
 * released.
 */
#include "folder_run.h"

#include <chrono>
#include <mutex>
#include <string>

#include "output_folder.h"
#include "shown_name.h"

namespace qvhost {

namespace {

// Frame buffers handed back after use: the next frames reuse their memory
// rather than mapping and faulting in tens of megabytes afresh each time.
class BufferShelf {
public:
    void take(HostWorld& world) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shelf_.empty()) return;
        world.storage = std::move(shelf_.back());
        shelf_.pop_back();
    }
    // storage is emptied in every case, so a world given twice (input after render, then in the
    // destructor) hands nothing back the second time. Empty buffers are not kept, and neither is
    // any buffer beyond kMost.
    void give(HostWorld& world) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (world.storage.capacity() && shelf_.size() < kMost) shelf_.push_back(std::move(world.storage));
        world.storage = {};
    }

private:
    static constexpr std::size_t kMost = 16;
    std::mutex mutex_;
    std::vector<FrameBytes> shelf_;
};

struct RunFrame : PipelineFrame {
    explicit RunFrame(BufferShelf& s) : shelf(s) {}
    // Returns both buffers whenever a frame is destroyed, including when a stage throws.
    ~RunFrame() override {
        shelf.give(input);
        shelf.give(output);
    }
    BufferShelf& shelf;
    HostWorld input, output;
    unsigned pngDepth = 8;
    PngColour colour;  // the input's, for the output
};

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Only PF_Err_NONE with no message passes; a message with error 0 still throws, as "the effect
// failed in X with error 0: text".
void require(const CommandResult& r) {
    if (r.err == PF_Err_NONE && r.message.empty()) return;
    std::string text = std::string("the effect failed in ") + commandName(r.cmd) + std::string(" with error ") + std::to_string(r.err);
    if (!r.message.empty()) text += ": " + r.message;
    throw HostError(text);
}

FrameRunTimes renderFrames(HostSession& session, const std::vector<std::filesystem::path>& inputs,
                           const std::vector<std::filesystem::path>& outputs, const FrameRunOptions& options) {
    if (inputs.size() != outputs.size()) throw HostError("every input frame needs one output");
    const auto start = std::chrono::steady_clock::now();
    FrameRunTimes times;
    BufferShelf shelf;
    FrameStages stages;
    stages.read = [&](std::size_t i) {
        PngReader png;
        std::string error;
        if (!png.open(inputs[i].string(), error)) throw HostError(error);
        auto frame = std::make_unique<RunFrame>(shelf);
        frame->pngDepth = png.bitDepth();
        frame->colour = png.colour();
        // A depth of 0 keeps the PNG's own depth, so a 16-bit PNG gives a 16-bit world; any other
        // value overrides it.
        const int depth = options.depth ? options.depth : int(png.bitDepth());
        // Taken before allocate, so each world starts from a shelved buffer when one is free; take
        // runs on reader threads under the shelf's mutex.
        shelf.take(frame->input);
        shelf.take(frame->output);
        frame->input.allocate(int(png.width()), int(png.height()), depth);
        frame->output.allocate(int(png.width()), int(png.height()), depth);
        HostWorld& input = frame->input;
        const bool decoded = png.decode(
            [&](unsigned y, const unsigned char* samples) {
                // 16-bit PNG rows arrive as 16-bit samples scaled from 65535, others as bytes
                // scaled from 255, whatever the world's depth.
                if (png.bitDepth() == 16)
                    samplesToWorldRow(reinterpret_cast<const uint16_t*>(samples), 65535, input, int(y));
                else
                    samplesToWorldRow(samples, 255, input, int(y));
            },
            error);
        if (!decoded) throw HostError(error);
        return std::unique_ptr<PipelineFrame>(std::move(frame));
    };
    stages.render = [&](std::size_t, PipelineFrame& base) {
        // Valid because the read stage only ever produces RunFrame.
        auto& frame = static_cast<RunFrame&>(base);
        const auto t0 = std::chrono::steady_clock::now();
        const CommandResult result = session.render(frame.input, frame.output);
        // runFramePipeline calls render only on its calling thread, so this sum needs no lock; the
        // time counts even when require then throws.
        times.renderSeconds += secondsSince(t0);
        require(result);
        shelf.give(frame.input);  // only the output waits for its write
    };
    stages.write = [&](std::size_t i, std::unique_ptr<PipelineFrame> base) {
        const auto& frame = static_cast<const RunFrame&>(*base);
        // An outDepth of 0 writes the input PNG's depth, e.g. 8 bits for an 8-bit input rendered
        // in a 32-bit world.
        const unsigned depth = options.outDepth ? unsigned(options.outDepth) : frame.pngDepth;
        std::string png, error;
        const bool encoded = encodePngRows(
            unsigned(frame.output.def.width), unsigned(frame.output.def.height), depth, options.compression,
            [&](unsigned y, unsigned char* samples) {
                if (depth == 16)
                    worldRowToSamples(frame.output, int(y), 65535, reinterpret_cast<uint16_t*>(samples));
                else
                    worldRowToSamples(frame.output, int(y), 255, samples);
            },
            png, error, frame.colour);
        // Dropped before the folder and file work, so the output buffer goes back to the shelf for
        // reads still to come.
        base.reset();
        if (!encoded) throw HostError(error);
        // A folder run's folder is made by its first frame written, not before.
        std::error_code made;
        makeFolder(outputs[i].parent_path(), made);
        if (made)
            throw HostError("cannot create the output folder " + shownName(outputs[i].parent_path().string()) + ": " +
                            made.message());
        // Only staged here: the pipeline puts the file in place later, in frame order.
        StagedFile file;
        if (!file.write(outputs[i], png, error)) throw HostError("cannot write " + shownName(outputs[i].string()) + ": " + error);
        return file;
    };
    // Called through the pipeline's report on the calling thread, once per frame, in order.
    stages.written = [&](std::size_t i) {
        if (options.written) options.written(i);
    };
    stages.stopRequested = options.stopRequested;
    // Throws the earliest failure once the frames before it are in place, or RunStopped;
    // wallSeconds is set only on success.
    runFramePipeline(inputs.size(), stages, options.limits);
    times.wallSeconds = secondsSince(start);
    return times;
}

}  // namespace qvhost
