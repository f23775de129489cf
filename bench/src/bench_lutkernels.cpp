// Applies a 33^3 and a 65^3 LUT to one 3840 x 2160 float RGBA frame through
// the CPU path and through OpenCL, as the median time of a warm frame; the
// CPU path also into an 8-bit frame. With QV_LUT_BENCH_EXPORT=<folder> it first
// writes the same frame (planar G, B, R, A floats) and LUTs (".cube") there,
// for the anchor script's ffmpeg run, and exits.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "OpenCLKernelLUT.h"

namespace {

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

// Smooth gradients with a little deterministic grain, all inside 0..1.
const std::vector<float>& frame() {
    static const std::vector<float> pixels = [] {
        std::vector<float> px(std::size_t(kWidth) * kHeight * 4);
        std::uint32_t state = 12345;
        auto grain = [&state] {
            state = state * 1664525u + 1013904223u;
            return float(state >> 8) / float(1u << 24) * 0.06f - 0.03f;
        };
        auto unit = [](float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); };
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                float* p = &px[(std::size_t(y) * kWidth + x) * 4];
                const float u = float(x) / kWidth, v = float(y) / kHeight;
                p[0] = unit(u + grain());
                p[1] = unit(v + grain());
                p[2] = unit(0.5f + 0.45f * std::sin(6.0f * u + 4.0f * v) + grain());
                p[3] = 1.0f;
            }
        return px;
    }();
    return pixels;
}

// A colour grade with some curvature in every channel.
std::vector<float> grade(int n) {
    std::vector<float> grid(std::size_t(n) * n * n * 4);
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const float x = float(r) / float(n - 1), y = float(g) / float(n - 1), z = float(b) / float(n - 1);
                float* e = &grid[(std::size_t(r) + std::size_t(n) * g + std::size_t(n) * n * b) * 4];
                e[0] = std::pow(x, 0.8f) * 0.9f + 0.1f * y * z;
                e[1] = 0.85f * y + 0.1f * x * x + 0.05f * z;
                e[2] = std::sqrt(z) * 0.8f + 0.2f * x * y;
                e[3] = 1.0f;
            }
    return grid;
}

void exportForAnchor(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto& px = frame();
    const std::size_t count = std::size_t(kWidth) * kHeight;
    std::vector<float> plane(count);
    std::ofstream raw(folder / "frame.gbrapf32le", std::ios::binary);
    for (int channel : {1, 2, 0, 3}) {  // planes in G, B, R, A order
        for (std::size_t i = 0; i < count; ++i) plane[i] = px[i * 4 + channel];
        raw.write(reinterpret_cast<const char*>(plane.data()), std::streamsize(count * sizeof(float)));
    }
    for (int n : {33, 65}) {
        const auto grid = grade(n);
        std::ofstream cube(folder / ("grade" + std::to_string(n) + ".cube"));
        cube << "LUT_3D_SIZE " << n << "\n";
        char line[96];
        for (std::size_t i = 0; i < grid.size(); i += 4) {
            std::snprintf(line, sizeof line, "%.9g %.9g %.9g\n", grid[i], grid[i + 1], grid[i + 2]);
            cube << line;
        }
    }
}

// Everything a run needs, made once per LUT size and path and kept across
// repetitions: fresh frame buffers cost far more to touch than to fill.
struct Setup {
    std::vector<float> grid;
    std::vector<unsigned char> dst;
    int dstPixelBytes = 16;
    OpenCLProcessorLUT processor;
    bool warm = false;
    std::string warmError;
};

Setup& setup(int n, bool openCL, int dstPixelBytes) {
    static std::unique_ptr<Setup> setups[2][2][2];
    auto& slot = setups[n == 65][openCL][dstPixelBytes == 4];
    if (!slot) {
        slot = std::make_unique<Setup>();
        slot->grid = grade(n);
        slot->dstPixelBytes = dstPixelBytes;
        slot->dst.assign(std::size_t(kWidth) * kHeight * std::size_t(dstPixelBytes), 0);
        slot->processor.ok = openCL;
    }
    return *slot;
}

std::string run(Setup& s, int n) {
    return s.processor.RunOpenCLPlugin(kWidth, kHeight, const_cast<float*>(frame().data()), s.dst.data(), false,
                                       s.grid.data(), n, 1.0f, 0.0f, 1.0f, 16, 4, s.dstPixelBytes, 4);
}

// One frame per repetition: the median over repetitions is the time of a
// warm frame, the same figure the anchor script takes from ffmpeg.
void applyLut(benchmark::State& state, bool openCL, int dstPixelBytes) {
    const int n = int(state.range(0));
    Setup& s = setup(n, openCL, dstPixelBytes);
    if (!s.warm) {  // builds the kernel, warms the caches
        s.warmError = run(s, n);
        s.warm = true;
    }
    if (!s.warmError.empty() || s.processor.ok != openCL) {
        state.SkipWithError(("OpenCL is not usable: " + s.warmError).c_str());
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(run(s, n));
        benchmark::ClobberMemory();
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(kWidth) * kHeight * double(state.iterations()) / 1e6,
                                                 benchmark::Counter::kIsRate);
}

void BM_LutCpuPath(benchmark::State& state) { applyLut(state, false, 16); }
void BM_LutCpuPath8Bit(benchmark::State& state) { applyLut(state, false, 4); }
void BM_LutOpenCL(benchmark::State& state) { applyLut(state, true, 16); }

BENCHMARK(BM_LutCpuPath)->Arg(33)->Arg(65)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(40)->ReportAggregatesOnly(true);
BENCHMARK(BM_LutCpuPath8Bit)->Arg(33)->Arg(65)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(40)->ReportAggregatesOnly(true);
BENCHMARK(BM_LutOpenCL)->Arg(33)->Arg(65)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)
    ->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (const char* folder = std::getenv("QV_LUT_BENCH_EXPORT")) {
        exportForAnchor(folder);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
