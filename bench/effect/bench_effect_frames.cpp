// Frame cost through the host stand-in and the real effect bundle: an
// unchanged frame (conversion, blend, write-back) against two memcpy passes
// over the frame's float RGB bytes measured in the same run, and a changed
// frame (which also runs the inference), and the changed frame against bare
// OpenCV dnn forwards of the same network over as many tiles, in one run.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "host_session.h"
#include "paths.h"
#include "property_list.h"

using namespace qvhost;
using qv::bench::median;
using qv::bench::timedMs;

namespace {

// The update check and the endpoint directory must not leave the machine:
// their hosts point at a closed loopback port.
void keepServicesOnLoopback() {
    const auto file = qv::paths::settingsFile();
    std::filesystem::create_directories(file.parent_path());
    qv::plist::Dictionary settings;
    settings.setString("Quorvane Common_online_api_host", "127.0.0.1:9");
    settings.setString("Quorvane Common_online_lut_host", "127.0.0.1:9");
    settings.setString("Quorvane Velmora Premiere_update_server_host", "127.0.0.1:9");
    std::string error;
    if (!settings.writeFileAtomically(file, error)) std::abort();
}

// Settings and caches go under a scratch root, never to the machine's paths.
HostSession& session() {
    static std::unique_ptr<HostSession> s = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        setenv("QV_TEST_ROOT", pattern.c_str(), 1);
        qv::paths::setTestRoot(pattern);
        std::filesystem::create_directories(qv::paths::privateTmp());
        std::ofstream(qv::paths::privateTmp() + "endpoints_cache.txt").flush();
        keepServicesOnLoopback();
        auto h = std::make_unique<HostSession>();
        h->load(QV_BENCH_BUNDLE);
        h->globalSetup();
        h->paramsSetup();
        h->setParam("Sensitivity", "75");
        h->setParam("Warmth", "30");
        return h;
    }();
    return *s;
}

void fillWorld(HostWorld& world, int w, int h, int depth, int seed) {
    RgbaImage image;
    image.width = unsigned(w);
    image.height = unsigned(h);
    image.bitDepth = 8;
    image.pixels.resize(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = uint16_t((i * 131 + seed) % 256);
    imageToWorld(image, world, depth);
}

std::string frameLabel(int w, int h, int depth) {
    return std::to_string(w) + "x" + std::to_string(h) + (depth == 32 ? " float" : " 8-bit");
}

double twoMemcpySeconds(std::size_t bytes) {
    std::vector<float> a(bytes / sizeof(float), 0.5f), b(a.size()), c(a.size());
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(b.data(), a.data(), bytes);
        std::memcpy(c.data(), b.data(), bytes);
        benchmark::DoNotOptimize(c.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_UnchangedFrame(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), depth = int(state.range(2));
    HostSession& s = session();
    HostWorld input, output;
    fillWorld(input, w, h, depth, 1);
    output.allocate(w, h, depth);
    s.render(input, output);  // the changed frame: allocation and the mask
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const CommandResult r = s.render(input, output);
        if (r.err) state.SkipWithError("render failed");
    }
    const double perFrame = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                            double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const double memcpy2 = twoMemcpySeconds(std::size_t(w) * h * 3 * sizeof(float));
    state.counters["two_memcpy_ms"] = memcpy2 * 1e3;
    state.counters["x_two_memcpy"] = perFrame / memcpy2;
    state.SetLabel(frameLabel(w, h, depth));
}

// Two frames of different pixels rendered in turn, so every render is a
// changed frame; the first one (allocation) is done on construction.
struct AlternatingFrames {
    HostSession& session;
    HostWorld a, b, output;
    bool flip = false;

    AlternatingFrames(HostSession& s, int w, int h, int depth) : session(s) {
        fillWorld(a, w, h, depth, 1);
        fillWorld(b, w, h, depth, 2);
        output.allocate(w, h, depth);
        session.render(a, output);
    }
    bool next() {
        flip = !flip;
        return !session.render(flip ? b : a, output).err;
    }
};

void BM_ChangedFrame(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), depth = int(state.range(2));
    AlternatingFrames frames(session(), w, h, depth);
    for (auto _ : state)
        if (!frames.next()) state.SkipWithError("render failed");
    state.SetLabel(frameLabel(w, h, depth));
}

const char* const kPortraitScales[] = {"Close-up", "Half-length", "Full-length"};

// The tiles the inference cuts from a frame at a "Portrait Scale" (0-based):
// the engine's downscale d, then 896 * d-pixel steps over the frame.
int tileCount(int w, int h, int portraitScale) {
    int d = ((w + h) / 2) / ((portraitScale * 10 + 10) * 80);
    if (d < 2) d = 1;
    const int step = 896 * d;
    return ((w + step - 1) / step) * ((h + step - 1) / step);
}

// A changed frame through the host against the network alone on the same
// number of tiles (a bare OpenCV dnn forward each, as the runner would do
// without conversion, tiling, downscale, upscale, blend or write-back), in
// alternation so that machine noise hits both alike, at each "Portrait
// Scale". ratio = frame / network.
void BM_ChangedFrameOverNetwork(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), depth = int(state.range(2));
    const int portraitScale = int(state.range(3));
    session().setParam("Portrait Scale", kPortraitScales[portraitScale]);
    AlternatingFrames frames(session(), w, h, depth);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(QV_BENCH_MODEL);
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const int sizes[4] = {1, 1152, 1152, 3};
    cv::Mat tile(4, sizes, CV_32F);
    cv::randu(tile, 0.3f, 0.9f);
    std::vector<cv::Mat> outputs;
    const int tiles = tileCount(w, h, portraitScale);
    auto network = [&] {
        for (int i = 0; i < tiles; ++i) {
            net.setInput(tile, "image");
            net.forward(outputs, "mask");
            benchmark::DoNotOptimize(outputs[0].data);
        }
    };
    network();  // first forward sets the network up

    std::vector<double> frameMs, netMs;
    auto frame = [&] {
        if (!frames.next()) state.SkipWithError("render failed");
    };
    for (auto _ : state) {
        if (!frames.flip) {
            frameMs.push_back(timedMs(frame));
            netMs.push_back(timedMs(network));
        } else {
            netMs.push_back(timedMs(network));
            frameMs.push_back(timedMs(frame));
        }
    }
    state.counters["tiles"] = tiles;
    state.counters["frame_ms"] = median(frameMs);
    state.counters["network_ms"] = median(netMs);
    state.counters["ratio"] = median(frameMs) / median(netMs);
    state.SetLabel(frameLabel(w, h, depth) + " " + kPortraitScales[portraitScale]);
    session().setParam("Portrait Scale", "Half-length");
}

void frameSizes(benchmark::internal::Benchmark* b) {
    for (int depth : {8, 32}) {
        b->Args({1920, 1080, depth});
        b->Args({3840, 2160, depth});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void frameSizesAndScales(benchmark::internal::Benchmark* b) {
    for (int depth : {8, 32})
        for (int scale : {0, 1, 2}) {
            b->Args({1920, 1080, depth, scale});
            b->Args({3840, 2160, depth, scale});
        }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_UnchangedFrame)->Apply(frameSizes);
BENCHMARK(BM_ChangedFrame)->Apply(frameSizes)->Iterations(3);
BENCHMARK(BM_ChangedFrameOverNetwork)->Apply(frameSizesAndScales)->Iterations(12);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    exitHostProcess(0);  // the effect's update check may still be running
}
