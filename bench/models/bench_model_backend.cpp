// One tile of the embedded network: the back end's runModel (runner copies
// included) against a bare OpenCV dnn forward of the same network, measured
// in one process; the embedded network against the frozen baseline network
// (bench/models/baseline); and a whole frame through the float tiled path
// against as many bare forwards. Quote medians and the ratios, never single
// times.
//
//   bench_model_backend --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   QV_BENCH_LAYERS=1 bench_model_backend --benchmark_filter=Baseline   # per-layer medians too
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ModelLogicONNX.h"
#include "Synapsor.h"
#include "bench_util.h"
#include "embedded_model.h"
#include "paths.h"

namespace {

using qv::bench::median;
using qv::bench::timedMs;

constexpr int kTile = 1152;

// A skin-toned tile with some structure, so no branch of the network idles.
std::vector<float> sampleTile() {
    std::vector<float> v(static_cast<std::size_t>(kTile) * kTile * 3);
    for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x) {
            float* p = &v[(static_cast<std::size_t>(y) * kTile + x) * 3];
            const float t = 0.1f * static_cast<float>((x / 23 + y / 31) % 4);
            p[0] = 0.75f + t, p[1] = 0.58f + t, p[2] = 0.47f + t;
        }
    return v;
}

// The runner's model copy and the library's records of its runs go under a
// scratch root, never to the machine's paths.
void useScratchRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    qv::paths::setTestRoot(pattern);
    std::filesystem::create_directories(qv::paths::privateTmp());
}

struct Fixture {
    bool scratchRoot = (useScratchRoot(), true);  // before anything touches a path
    std::vector<char> bytes = qv::models::unscrambledModel();
    std::vector<float> tile = sampleTile();
    cv::dnn::Net net;
    cv::Mat blob;
    std::vector<cv::Mat> outputs;
    ModelLogicONNX backEnd;
    std::ostringstream sink;

    Fixture() {
        net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        const int sizes[4] = {1, kTile, kTile, 3};
        blob = cv::Mat(4, sizes, CV_32F, tile.data());
        Quiet quiet(*this);
        if (!backEnd.initModel(bytes.data(), static_cast<unsigned>(bytes.size()), "", ""))
            throw std::runtime_error("the embedded model does not load");
        bare();
    }

    // The back end reports every run on standard output; keep it out of the
    // benchmark's own report.
    struct Quiet {
        explicit Quiet(Fixture& f) : old(std::cout.rdbuf(f.sink.rdbuf())) {}
        ~Quiet() { std::cout.rdbuf(old); }
        std::streambuf* old;
    };

    void bare() { forward(net); }
    void forward(cv::dnn::Net& n) {
        n.setInput(blob, "image");
        n.forward(outputs, "mask");
        benchmark::DoNotOptimize(outputs[0].data);
    }
    void backEndRun() {
        const auto out = backEnd.runModel(tile.data(), kTile, kTile, 3);
        benchmark::DoNotOptimize(out.data);
        sink.str({});
    }
    double flops() {
        return static_cast<double>(net.getFLOPS(std::vector<int>{1, kTile, kTile, 3}));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_BareOpenCvForward(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) f.bare();
    state.counters["GFLOP/s"] = benchmark::Counter(f.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BackEndRunModel(benchmark::State& state) {
    Fixture& f = fixture();
    Fixture::Quiet quiet(f);
    for (auto _ : state) f.backEndRun();
    state.counters["GFLOP/s"] = benchmark::Counter(f.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Both in alternation, each first in every other pair, so machine noise and
// cache state hit them alike: the medians' ratio is the back end's overhead.
void BM_BackEndOverBare(benchmark::State& state) {
    Fixture& f = fixture();
    Fixture::Quiet quiet(f);
    std::vector<double> bareMs, backMs;
    bool bareFirst = true;
    for (auto _ : state) {
        if (bareFirst) {
            bareMs.push_back(timedMs([&] { f.bare(); }));
            backMs.push_back(timedMs([&] { f.backEndRun(); }));
        } else {
            backMs.push_back(timedMs([&] { f.backEndRun(); }));
            bareMs.push_back(timedMs([&] { f.bare(); }));
        }
        bareFirst = !bareFirst;
    }
    state.counters["bare_ms"] = median(bareMs);
    state.counters["backend_ms"] = median(backMs);
    state.counters["ratio"] = median(backMs) / median(bareMs);
    state.counters["GFLOP"] = f.flops() * 1e-9;
}

// Per-layer times of a network's last forward, in milliseconds by layer name.
std::vector<std::pair<std::string, double>> layerTimes(cv::dnn::Net& net) {
    std::vector<double> ticks;
    net.getPerfProfile(ticks);
    const std::vector<cv::String> names = net.getLayerNames();
    std::vector<std::pair<std::string, double>> out;
    for (std::size_t i = 0; i < ticks.size() && i < names.size(); ++i)
        out.emplace_back(names[i], ticks[i] * 1e3 / cv::getTickFrequency());
    return out;
}

// Median of each layer's time over the recorded forwards, largest first.
void printLayerMedians(const char* title, const std::vector<std::vector<std::pair<std::string, double>>>& runs) {
    if (runs.empty()) return;
    std::vector<std::pair<double, std::string>> rows;
    for (std::size_t l = 0; l < runs[0].size(); ++l) {
        std::vector<double> v;
        for (const auto& run : runs) v.push_back(run[l].second);
        rows.emplace_back(median(v), runs[0][l].first);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::cerr << title << " (median ms per layer)\n";
    for (const auto& [ms, name] : rows)
        if (ms >= 0.05) std::cerr << "  " << ms << "  " << name << "\n";
}

// The embedded network against the baseline network it replaced, both bare
// OpenCV dnn forwards on the same tile, in alternation (each first in every
// other pair). ratio = embedded / baseline.
void BM_NetworkOverBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    cv::dnn::Net baseline = cv::dnn::readNetFromONNX(QV_BASELINE_MODEL);
    f.forward(baseline);
    const bool layers = std::getenv("QV_BENCH_LAYERS") != nullptr;
    std::vector<std::vector<std::pair<std::string, double>>> netLayers, baseLayers;
    std::vector<double> netMs, baseMs;
    bool netFirst = true;
    auto runNet = [&] {
        netMs.push_back(timedMs([&] { f.bare(); }));
        if (layers) netLayers.push_back(layerTimes(f.net));
    };
    auto runBase = [&] {
        baseMs.push_back(timedMs([&] { f.forward(baseline); }));
        if (layers) baseLayers.push_back(layerTimes(baseline));
    };
    for (auto _ : state) {
        if (netFirst) {
            runNet();
            runBase();
        } else {
            runBase();
            runNet();
        }
        netFirst = !netFirst;
    }
    state.counters["network_ms"] = median(netMs);
    state.counters["baseline_ms"] = median(baseMs);
    state.counters["ratio"] = median(netMs) / median(baseMs);
    printLayerMedians("embedded network", netLayers);
    printLayerMedians("baseline network", baseLayers);
}

// A whole frame through the inference library's float tiled path (cutting,
// the back end per tile, pasting) against bare forwards over as many tiles,
// in alternation: the tiling's share of a changed frame.
void BM_TiledFrameOverBare(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    Fixture& f = fixture();
    Fixture::Quiet quiet(f);
    void* context = createContext(0, "segmentationVelmora");
    if (!loadModelEx(context, f.bytes.data(), static_cast<unsigned>(f.bytes.size()), "", "", 1, 1)) {
        state.SkipWithError("the embedded model does not load");
        deleteContext(context);
        return;
    }
    std::vector<float> frame(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = f.tile[i % f.tile.size()];
    const int tiles = ((w + 895) / 896) * ((h + 895) / 896);  // step 896, no downscale
    auto tiledRun = [&] {
        if (!predictByTilesFloat(context, frame.data(), w, h, 3, 1152, 896, 1, nullptr, nullptr))
            state.SkipWithError("tiled inference failed");
        f.sink.str({});
    };
    auto bareRuns = [&] {
        for (int i = 0; i < tiles; ++i) f.bare();
    };
    tiledRun();
    std::vector<double> tiledMs, bareMs;
    bool bareFirst = true;
    for (auto _ : state) {
        if (bareFirst) bareMs.push_back(timedMs(bareRuns));
        tiledMs.push_back(timedMs(tiledRun));
        if (!bareFirst) bareMs.push_back(timedMs(bareRuns));
        bareFirst = !bareFirst;
    }
    deallocateImage(context);
    deleteContext(context);
    state.counters["tiles"] = tiles;
    state.counters["tiled_ms"] = median(tiledMs);
    state.counters["bare_ms"] = median(bareMs);
    state.counters["ratio"] = median(tiledMs) / median(bareMs);
}

BENCHMARK(BM_BareOpenCvForward)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackEndRunModel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackEndOverBare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_NetworkOverBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_TiledFrameOverBare)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

}  // namespace
