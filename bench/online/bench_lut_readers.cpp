// The LUT readers on 65^3 files (274,625 data lines) against the floor of
// reading the file's bytes and converting every number with std::from_chars.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "LUTClass.h"

namespace {

constexpr int kSize = 65;

struct Files {
    std::string dir, cube, hvt;
    Files() {
        char pattern[] = "/tmp/qv-bench-lut-XXXXXX";
        dir = mkdtemp(pattern);
        cube = dir + "/bench.cube";
        hvt = dir + "/bench.3dl";
        const float step = 1.0f / (kSize - 1);
        {
            std::FILE* f = std::fopen(cube.c_str(), "w");
            std::fprintf(f, "TITLE \"bench\"\n# 65 points\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE %d\n", kSize);
            for (int b = 0; b < kSize; ++b)
                for (int g = 0; g < kSize; ++g)
                    for (int r = 0; r < kSize; ++r)
                        std::fprintf(f, "%.6f %.6f %.6f\n", r * step, g * step * g * step, 0.1 + 0.8 * b * step);
            std::fclose(f);
        }
        {
            std::FILE* f = std::fopen(hvt.c_str(), "w");
            for (int i = 0; i < kSize; ++i) std::fprintf(f, "%d%c", i * 1023 / (kSize - 1), i + 1 < kSize ? ' ' : '\n');
            for (int r = 0; r < kSize; ++r)
                for (int g = 0; g < kSize; ++g)
                    for (int b = 0; b < kSize; ++b)
                        std::fprintf(f, "%d %d %d\n", r * 4095 / (kSize - 1), g * 4095 / (kSize - 1), b * 4095 / (kSize - 1));
            std::fclose(f);
        }
    }
    ~Files() {
        std::remove(cube.c_str());
        std::remove(hvt.c_str());
        rmdir(dir.c_str());
    }
};

const Files& files() {
    static Files f;
    return f;
}

// The floor: the file's bytes into memory, every number through from_chars.
float baseline(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const char* p = text.data();
    const char* end = p + text.size();
    float sum = 0.0f;
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (p < end) {
        while (p < end && space(*p)) ++p;
        const char* token = p;
        while (p < end && !space(*p)) ++p;
        float v = 0.0f;
        if (std::from_chars(token, p, v).ec == std::errc()) sum += v;
    }
    return sum;
}

void readFile(benchmark::State& state, Lut (*reader)(std::string, std::string&, bool), const std::string& path) {
    for (auto _ : state) {
        std::string blob;
        Lut lut = reader(path, blob, false);
        if (lut.size != kSize) state.SkipWithError("file not read");
        benchmark::DoNotOptimize(lut.data);
        lut.release();
    }
}

void BM_CubeReader(benchmark::State& state) { readFile(state, Lut::loadFromFileCUBE, files().cube); }
void BM_CubeBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(baseline(files().cube));
}
void BM_3dlReader(benchmark::State& state) { readFile(state, Lut::loadFromFileHVT, files().hvt); }
void BM_3dlBaseline(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(baseline(files().hvt));
}

BENCHMARK(BM_CubeReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CubeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_3dlReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_3dlBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
