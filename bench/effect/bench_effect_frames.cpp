// Frame cost through the host stand-in and the real effect bundle: an
// unchanged frame (conversion, blend, write-back) against two memcpy passes
// over the frame's float RGB bytes measured in the same run, and a changed
// frame (which also runs the inference).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host_session.h"
#include "paths.h"
#include "property_list.h"

using namespace qvhost;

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
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (depth == 32 ? " float" : " 8-bit"));
}

void BM_ChangedFrame(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1)), depth = int(state.range(2));
    HostSession& s = session();
    HostWorld a, b, output;
    fillWorld(a, w, h, depth, 1);
    fillWorld(b, w, h, depth, 2);
    output.allocate(w, h, depth);
    s.render(a, output);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        const CommandResult r = s.render(flip ? b : a, output);
        if (r.err) state.SkipWithError("render failed");
    }
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + (depth == 32 ? " float" : " 8-bit"));
}

void frameSizes(benchmark::internal::Benchmark* b) {
    for (int depth : {8, 32}) {
        b->Args({1920, 1080, depth});
        b->Args({3840, 2160, depth});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_UnchangedFrame)->Apply(frameSizes);
BENCHMARK(BM_ChangedFrame)->Apply(frameSizes)->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    exitHostProcess(0);  // the effect's update check may still be running
}
