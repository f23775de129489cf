// Folders of 3840 x 2160 8-bit frames through the host stand-in, as a user
// runs them, in one run:
// - frames that all differ (every one runs the network): wall time per frame
//   over the effect's own render time per frame, measured by the host around
//   its render commands (ratio_to_render);
// - unchanged frames: wall time per frame over the time one thread takes to
//   read and write one such frame with the same PNG library and level,
//   measured in alternation with the runs (ratio_to_one_thread_io).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "folder_run.h"
#include "host_session.h"
#include "offline_services.h"
#include "paths.h"

namespace fs = std::filesystem;
using namespace qvhost;
using qv::bench::median;
using qv::bench::timedMs;

namespace {

constexpr unsigned kWidth = 3840, kHeight = 2160;

// Settings, caches and frames go under a scratch root, never to the machine's paths.
const fs::path& scratch() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        setenv("QV_TEST_ROOT", pattern.c_str(), 1);
        qv::paths::setTestRoot(pattern);
        qv::test::prepareOfflineEngine();  // the effect reaches no service
        return fs::path(pattern);
    }();
    return root;
}

HostSession& session() {
    static std::unique_ptr<HostSession> s = [] {
        scratch();
        auto h = std::make_unique<HostSession>();
        h->load(QV_BENCH_BUNDLE);
        require(h->globalSetup());
        require(h->paramsSetup());
        h->setParam("Sensitivity", "75");
        return h;
    }();
    return *s;
}

// A picture with the smooth areas, edges and sensor noise of a video frame,
// so that PNG compresses it as it would a real one; seed shifts it.
RgbaImage videoFrame(unsigned seed) {
    RgbaImage image;
    image.width = kWidth;
    image.height = kHeight;
    image.pixels.resize(std::size_t(kWidth) * kHeight * 4);
    uint32_t noise = 2463534242u + seed;
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x) {
            const double fx = (x + seed * 40.0) / kWidth, fy = double(y) / kHeight;
            const double base[3] = {120 + 80 * std::sin(fx * 7 + fy * 3), 100 + 60 * std::cos(fy * 9 - fx * 2),
                                    90 + 50 * std::sin((fx + fy) * 11)};
            const bool edge = (int(fx * 13) + int(fy * 9)) % 2 == 0;
            uint16_t* p = &image.pixels[(std::size_t(y) * kWidth + x) * 4];
            for (int c = 0; c < 3; ++c) {
                noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
                const double v = base[c] + (edge ? 25 : 0) + double(noise % 7) - 3;
                p[c] = uint16_t(std::clamp(v, 0.0, 255.0));
            }
            p[3] = 255;
        }
    return image;
}

struct Folder {
    std::vector<fs::path> inputs, outputs;
};

Folder writeFolder(const std::string& name, int frames, bool allDiffer) {
    Folder folder;
    const std::string folderName = name + std::to_string(frames);
    const fs::path in = scratch() / (folderName + "-in"), out = scratch() / (folderName + "-out");
    fs::create_directories(in);
    fs::create_directories(out);
    for (int i = 0; i < frames; ++i) {
        const std::string file = "frame" + std::to_string(1000 + i) + ".png";
        folder.inputs.push_back(in / file);
        folder.outputs.push_back(out / file);
        if (i == 0 || allDiffer) {
            std::string error;
            if (!writePngAtomically(folder.inputs.back().string(), videoFrame(allDiffer ? unsigned(i) : 0), error))
                std::abort();
        } else {
            fs::copy_file(folder.inputs.front(), folder.inputs.back(), fs::copy_options::overwrite_existing);
        }
    }
    return folder;
}

FrameRunTimes runFolder(const Folder& folder) {
    FrameRunOptions options;
    return renderFrames(session(), folder.inputs, folder.outputs, options);
}

void BM_FramesThatAllDiffer(benchmark::State& state) {
    const int frames = int(state.range(0));
    const Folder folder = writeFolder("differ", frames, true);
    session();
    std::vector<double> wall, render;
    for (auto _ : state) {
        const FrameRunTimes t = runFolder(folder);
        wall.push_back(t.wallSeconds * 1e3 / frames);
        render.push_back(t.renderSeconds * 1e3 / frames);
    }
    state.counters["wall_ms_per_frame"] = median(wall);
    state.counters["render_ms_per_frame"] = median(render);
    state.counters["ratio_to_render"] = median(wall) / median(render);
    state.counters["workers"] = defaultPipelineLimits().workers;
    state.SetLabel("3840x2160 8-bit, every frame differs");
}

void BM_UnchangedFrames(benchmark::State& state) {
    const int frames = int(state.range(0));
    const Folder folder = writeFolder("same", frames, false);
    runFolder(folder);  // the first frame of the first run is a changed one
    std::vector<double> wall, render, io;
    // One thread reading and writing one frame, as the host did before.
    auto oneThreadIo = [&] {
        RgbaImage image;
        std::string error;
        if (!readPng(folder.inputs.front().string(), image, error) ||
            !writePngAtomically(folder.outputs.front().string(), image, error))
            state.SkipWithError(error.c_str());
    };
    for (auto _ : state) {
        io.push_back(timedMs(oneThreadIo));
        const FrameRunTimes t = runFolder(folder);
        wall.push_back(t.wallSeconds * 1e3 / frames);
        render.push_back(t.renderSeconds * 1e3 / frames);
        io.push_back(timedMs(oneThreadIo));
    }
    state.counters["wall_ms_per_frame"] = median(wall);
    state.counters["render_ms_per_frame"] = median(render);
    state.counters["one_thread_io_ms"] = median(io);
    state.counters["ratio_to_one_thread_io"] = median(wall) / median(io);
    state.SetLabel("3840x2160 8-bit, unchanged frames");
}

}  // namespace

// Twenty-four frames are one second of 24 fps video; eight and sixteen show
// how the first frame's read and the last frame's write, which nothing
// overlaps, weigh more in shorter runs.
BENCHMARK(BM_FramesThatAllDiffer)->Arg(8)->Arg(16)->Arg(24)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedFrames)->Arg(8)->Arg(16)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    exitHostProcess(0);  // the effect's update check may still be running
}
