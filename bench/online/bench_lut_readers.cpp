// The LUT readers on 65^3 files (274,625 data lines) against the floor of
// reading the file's bytes and converting every number with std::from_chars;
// and on files with one blob line of 256 MiB, time and peak memory against
// a plain read of the file's bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "LUTClass.h"
#include "bench_child.h"

namespace {

// Number of grid points per axis. readFile rejects any read whose lut.size differs from it.
constexpr int kSize = 65;

struct Files {
    std::string dir, cube, hvt;
    Files() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/qv-bench-lut-XXXXXX";
        dir = mkdtemp(pattern);
        cube = dir + "/bench.cube";
        hvt = dir + "/bench.3dl";
        // The step is 1/64, so index 64 lands exactly on 1.0.
        const float step = 1.0f / (kSize - 1);
        {
            std::FILE* f = std::fopen(cube.c_str(), "w");
            // A title, a comment line and domain lines come before the size, so the reader has to
            // get past them. For the baseline they are tokens that fail to parse.
            std::fprintf(f, "TITLE \"bench\"\n# 65 points\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE %d\n", kSize);
            for (int b = 0; b < kSize; ++b)
                for (int g = 0; g < kSize; ++g)
                    for (int r = 0; r < kSize; ++r)
                        std::fprintf(f, "%.6f %.6f %.6f\n", r * step, g * step * g * step, 0.1 + 0.8 * b * step);
            std::fclose(f);
        }
        {
            std::FILE* f = std::fopen(hvt.c_str(), "w");
            // The first line holds 65 shaper values from 0 to 1023, separated by spaces, with a
            // newline after the last. For example, i = 32 gives 32736 / 64 = 511.
            for (int i = 0; i < kSize; ++i) std::fprintf(f, "%d%c", i * 1023 / (kSize - 1), i + 1 < kSize ? ' ' : '\n');
            // In this file blue changes fastest and red is outermost. Every value runs from 0 to
            // 4095, so r = 64 gives 4095.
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

// The static is built on the first benchmark that asks for it, and its destructor deletes the
// files at exit.
const Files& files() {
    static Files f;
    return f;
}

// The floor: the file's bytes into memory, every number through from_chars.
float baseline(const std::string& path) {
    // ios::ate opens the file at its end, so tellg gives the byte count for sizing the string.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const char* p = text.data();
    const char* end = p + text.size();
    float sum = 0.0f;
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    // Each pass skips whitespace and takes one token. Tokens that from_chars cannot parse, such as
    // TITLE, add nothing. Returning the sum keeps the conversions from being optimised away.
    while (p < end) {
        while (p < end && space(*p)) ++p;
        const char* token = p;
        while (p < end && !space(*p)) ++p;
        float v = 0.0f;
        if (std::from_chars(token, p, v).ec == std::errc()) sum += v;
    }
    return sum;
}

// Every iteration gets a fresh blob string and a fresh Lut, and the Lut is released before the
// next read.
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

// Each reader is paired with a floor on the same file, so the gap between the two is the reader's
// own cost.
BENCHMARK(BM_CubeReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CubeBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_3dlReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_3dlBaseline)->Unit(benchmark::kMillisecond);

// ---- One blob line of 256 MiB (and of 64 MiB, to show time linear in it) ----

struct LongBlobFiles {
    // The blob line's length in bytes. readLut compares the returned blob's size with it.
    std::size_t line;
    std::string dir, cube, hvt;
    explicit LongBlobFiles(std::size_t lineBytes) : line(lineBytes) {
        char pattern[] = "/tmp/qv-bench-lut-blob-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        dir = pattern;
        cube = dir + "/blob.cube";
        hvt = dir + "/blob.3dl";
        // Size 2 means 2^3 = 8 entries. Bit 0 of i gives red, bit 1 green and bit 2 blue, so i = 5
        // writes "1 0 1".
        std::string cubeHead = "LUT_3D_SIZE 2\n";
        for (int i = 0; i < 8; ++i)
            cubeHead += std::to_string(i & 1) + " " + std::to_string(i >> 1 & 1) + " " + std::to_string(i >> 2) + "\n";
        // Six shaper values make a size-6 grid, which needs 6^3 = 216 data lines.
        std::string hvtHead = "0 204 409 613 818 1023\n";
        for (int i = 0; i < 216; ++i) hvtHead += std::to_string(i * 4) + " 0 1023\n";
        // After the marker line, write appends "#", the blob characters and a newline.
        write(cube, cubeHead + " #64BLOB\n", line);
        write(hvt, hvtHead + "#64BLOB\n", line);
    }
    ~LongBlobFiles() {
        std::remove(cube.c_str());
        std::remove(hvt.c_str());
        rmdir(dir.c_str());
    }
    // head, then "#" and the line of base64-like characters.
    static void write(const std::string& path, const std::string& head, std::size_t line) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // The blob is written in whole 1 MiB blocks that cycle through the 64 characters. The line
        // length is always a whole number of MiB, so exactly line bytes are written.
        std::string block(std::size_t(1) << 20, 'A');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = kDigits[i % 64];
        bool ok = f && std::fputs((head + "#").c_str(), f) >= 0;
        for (std::size_t n = 0; ok && n < line; n += block.size())
            ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
        ok = ok && std::fputs("\n", f) >= 0;
        // Any failure to open, write or close aborts, so no benchmark ever runs on a partial file.
        if (!f || std::fclose(f) != 0 || !ok) std::abort();
    }
};

// The files with a line of mib MiB, made on first use.
const LongBlobFiles& longBlobFiles(std::int64_t mib) {
    // The map is keyed by MiB, so each size's files are built once and stay on disk until exit.
    static std::map<std::int64_t, std::unique_ptr<LongBlobFiles>> made;
    auto& files = made[mib];
    // Shifting left by 20 converts MiB to bytes: 64 becomes 67,108,864.
    if (!files) files = std::make_unique<LongBlobFiles>(static_cast<std::size_t>(mib) << 20);
    return *files;
}

// The floor: the file's bytes into one string of its size.
bool readBytes(const std::string& path) {
    // The file is read with POSIX read into a string sized by fstat. The loop continues after
    // short reads and stops when read returns 0 or a negative value.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    for (ssize_t n; got < bytes.size() && (n = ::read(fd, bytes.data() + got, bytes.size() - got)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    return got == bytes.size();
}

// A read counts only if the Lut is valid and the blob came back at its full length.
bool readLut(Lut (*reader)(std::string, std::string&, bool), const std::string& path, std::size_t line) {
    std::string blob;
    Lut lut = reader(path, blob, false);
    const bool read = lut.valid && blob.size() == line;
    lut.release();
    return read;
}

// Time per read and the largest peak over the reads, in MiB and as a
// multiple of the blob line.
void longBlob(benchmark::State& state, const std::function<bool(const LongBlobFiles&)>& work) {
    // The argument is the blob size in MiB and picks which files are used.
    const LongBlobFiles& files = longBlobFiles(state.range(0));
    long peak = 0;
    for (auto _ : state) {
        // The child's seconds become the manual iteration time, and its grownKilobytes feed the
        // peak.
        const qv::bench::ChildRun run = qv::bench::runInChild([&] { return work(files); });
        if (!run.ok) {
            state.SkipWithError("the child failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        peak = std::max(peak, run.grownKilobytes);
    }
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
    // This converts kB to bytes and divides by the line length. For example, a 524,288 kB peak on
    // a 256 MiB line gives 2.0.
    state.counters["peak_per_line"] = static_cast<double>(peak) * 1024.0 / static_cast<double>(files.line);
}

void BM_LongBlobCube(benchmark::State& state) {
    longBlob(state, [](const LongBlobFiles& f) { return readLut(Lut::loadFromFileCUBE, f.cube, f.line); });
}
void BM_LongBlob3dl(benchmark::State& state) {
    longBlob(state, [](const LongBlobFiles& f) { return readLut(Lut::loadFromFileHVT, f.hvt, f.line); });
}
void BM_LongBlobFileBytes(benchmark::State& state) {
    // This reads the cube file's bytes and nothing more, the floor the two readers are measured
    // against.
    longBlob(state, [](const LongBlobFiles& f) { return readBytes(f.cube); });
}

// Argument: the line's size in MiB.
BENCHMARK(BM_LongBlobCube)->Arg(64)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
// With manual time, the reported time is the sum of the children's seconds. Each size runs exactly
// three iterations.
BENCHMARK(BM_LongBlob3dl)->Arg(64)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongBlobFileBytes)->Arg(64)->Arg(256)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// BENCHMARK_MAIN supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
