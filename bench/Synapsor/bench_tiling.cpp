// The float tiled path with a back end that costs nothing, so only the
// library's own work is timed: the patch cuts, the pastes (on the hardware
// threads), the downscale and the block upscales, plus the run's two settings
// writes. Each run also times one memcpy of the frame and the settings writes
// and reports the ratios: x_memcpy for the whole call, x_memcpy_machinery
// without the settings writes.
//
//   bench_tiling --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "SynapsorClass.h"
#include "synapsor_test_backend.h"
#include "temp_root.h"
#include "utils_image_cropping.h"
#include "utils_registry_mac.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kChannels = 3;
constexpr int kTile = 1152, kStep = 896;

// Best of a few copies of the frame into a buffer already touched.
double memcpySeconds(const std::vector<float>& frame) {
    std::vector<float> copy(frame.size(), 1.0f);
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), frame.data(), frame.size() * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// Best of a few of the two settings writes that end every successful run
// (the settings store flushes its file to disk on each write).
double settingsSeconds() {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        setToReg("Synapsor", "tilessplit", std::to_string(1000 + i));
        setToReg("Synapsor", "Device", "Synapsor ONNX");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void BM_Tiling(benchmark::State& state) {
    qv::test::TempRoot root;  // the run's settings writes stay in a temporary folder
    const int scale = static_cast<int>(state.range(0));
    const std::vector<float> frame = synapsor_test::makeInput(kWidth, kHeight, kChannels);
    synapsor_test::FunctionBackEnd* backEnd = nullptr;
    const std::unique_ptr<Synapsor> context = synapsor_test::makeContext("bench", backEnd);
    backEnd->zeroCost = true;
    // One run outside the timing: the output and the back end's buffer exist.
    if (!context->predictByTilesFloat(frame.data(), kWidth, kHeight, kChannels, kTile, kStep, scale, nullptr, nullptr)) {
        state.SkipWithError("tiled run failed");
        return;
    }
    const double copySeconds = memcpySeconds(frame);
    const double settings = settingsSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const float* out =
            context->predictByTilesFloat(frame.data(), kWidth, kHeight, kChannels, kTile, kStep, scale, nullptr, nullptr);
        benchmark::DoNotOptimize(out);
    }
    const double perRun =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    context->deallocateImage();
    state.counters["memcpy_ms"] = copySeconds * 1e3;
    state.counters["x_memcpy"] = perRun / copySeconds;
    // The machinery alone: cut, paste, downscale and upscale, without the
    // settings writes.
    state.counters["settings_ms"] = settings * 1e3;
    state.counters["x_memcpy_machinery"] = (perRun - settings) / copySeconds;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size() * sizeof(float)));
}

// The two pieces of a scale-1 run on their own, same tiles and origins: the
// 15 patch cuts (calling thread) and the 15 block pastes (hardware threads,
// new ones per paste).
void BM_Piece(benchmark::State& state) {
    const bool paste = state.range(0) != 0;
    const std::vector<float> frame = synapsor_test::makeInput(kWidth, kHeight, kChannels);
    const image_float input(const_cast<float*>(frame.data()), kWidth, kHeight, kChannels);
    image_float patch, block, output;
    patch.allocate(kTile, kTile, kChannels);
    block.allocate(kTile, kTile, 1);
    output.allocate(kWidth, kHeight, 1);
    std::memset(block.data, 0, static_cast<size_t>(block.byteSize()));
    std::memset(output.data, 0, static_cast<size_t>(output.byteSize()));
    const int margin = (kTile - kStep) / 2;
    const double copySeconds = memcpySeconds(frame);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int j = 0; j * kStep < kHeight; ++j)
            for (int i = 0; i * kStep < kWidth; ++i) {
                if (paste)
                    Image::PasteRectangle(output, block, i * kStep, j * kStep, margin, margin, kStep, kStep);
                else
                    Image::CutPatchWithPadding(input, patch, i * kStep - margin, j * kStep - margin);
            }
        benchmark::ClobberMemory();
    }
    const double perRun =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
    state.counters["x_memcpy"] = perRun / copySeconds;
    patch.dispose();
    block.dispose();
    output.dispose();
}

}  // namespace

BENCHMARK(BM_Piece)->ArgName("paste")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tiling)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
