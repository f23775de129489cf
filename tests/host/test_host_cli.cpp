// The host stand-in as a program: files and folders in, files out, and a
// clear message with a non-zero exit for every kind of bad input.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "host_test_support.h"
#include "offline_services.h"
#include "temp_root.h"

namespace fs = std::filesystem;
using hosttest::runHost;

namespace {

class HostCli : public ::testing::Test {
protected:
    void SetUp() override {
        qv::test::prepareOfflineEngine();  // global setup fetches nothing
        dir = root.path() / "work";
        fs::create_directories(dir);
    }
    fs::path writePng(const std::string& name, unsigned w, unsigned h, unsigned depth, unsigned seed = 1) {
        const fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::string error;
        EXPECT_TRUE(writePngAtomically(p.string(), hosttest::testImage(w, h, depth, seed), error)) << error;
        return p;
    }
    // Through another PNG library than the host's.
    RgbaImage readBack(const fs::path& p) {
        lodepng::State state;
        std::vector<unsigned char> png, raw;
        RgbaImage image;
        if (lodepng::load_file(png, p.string()) != 0 || lodepng_inspect(&image.width, &image.height, &state, png.data(), png.size()) != 0) {
            ADD_FAILURE() << "cannot read " << p;
            return image;
        }
        image.bitDepth = state.info_png.color.bitdepth == 16 ? 16 : 8;
        EXPECT_EQ(lodepng::decode(raw, image.width, image.height, png, LCT_RGBA, image.bitDepth), 0u) << p;
        image.pixels.resize(raw.size() / (image.bitDepth / 8));
        for (std::size_t i = 0; i < image.pixels.size(); ++i)
            image.pixels[i] = image.bitDepth == 16 ? uint16_t(raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
        return image;
    }

    qv::test::TempRoot root;
    fs::path dir;
};

TEST_F(HostCli, AboutPrintsTextVersionAndFlags) {
    const auto r = runHost({"--about"}, root.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Quorvane Velmora Premiere v1.0\nFor using lut files.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("version 1.0.0 (stage 3, build 7) 0x80607"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("flags 0x6000440, 0x1480"), std::string::npos) << r.out;
}

TEST_F(HostCli, RendersOneImageAtEachDepth) {
    struct Case {
        unsigned pngDepth;
        const char* worldDepth;
        const char* render;
    };
    for (const Case& c : {Case{8, "8", "smart"}, Case{16, "16", "classic"}, Case{16, "32", "smart"},
                          Case{8, "32", "classic"}}) {
        SCOPED_TRACE(std::string("png ") + std::to_string(c.pngDepth) + " world " + c.worldDepth);
        const fs::path in = writePng("in.png", 33, 21, c.pngDepth);
        const fs::path out = dir / "out.png";
        fs::remove(out);
        const auto r = runHost({"--depth", c.worldDepth, "--render", c.render, "--param", "Sensitivity=0",
                                "--quiet", in.string(), out.string()},
                               root.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const RgbaImage a = readBack(in), b = readBack(out);
        EXPECT_EQ(b.bitDepth, c.pngDepth);
        EXPECT_EQ(b.width, 33u);
        // Sensitivity 0 passes every value through; 16-bit goes through the
        // host's 0 ... 32768 range, so allow one step there.
        ASSERT_EQ(a.pixels.size(), b.pixels.size());
        for (std::size_t i = 0; i < a.pixels.size(); ++i)
            ASSERT_NEAR(a.pixels[i], b.pixels[i], c.pngDepth == 16 ? 2 : 0) << i;
    }
}

TEST_F(HostCli, FolderOfFramesInNameOrder) {
    for (const char* name : {"f002.png", "f001.png", "f003.PNG"}) writePng(std::string("frames/") + name, 12, 10, 8);
    qv::test::writeFile(dir / "frames" / "notes.txt", "not a frame");
    const auto r = runHost({(dir / "frames").string(), (dir / "out").string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* name : {"f001.png", "f002.png", "f003.PNG"}) EXPECT_TRUE(fs::exists(dir / "out" / name)) << name;
    EXPECT_FALSE(fs::exists(dir / "out" / "notes.txt"));
    const auto first = r.err.find("[1/3] f001.png"), last = r.err.find("[3/3] f003.PNG");
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(last, std::string::npos) << r.err;
    EXPECT_LT(first, last);
    EXPECT_NE(r.err.find("3 frames written"), std::string::npos);
}

// A host shows its user its own lines and the effect's message boxes; what
// the effect writes to standard output, standard error and the system log
// goes to the diagnostics log.
TEST_F(HostCli, TerminalShowsTheHostAndTheLogHoldsTheDiagnostics) {
    const fs::path in = writePng("in.png", 24, 20, 8);
    const fs::path out = dir / "out.png";
    const auto r = runHost({in.string(), out.string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err << r.log;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[1/1] in.png\n1 frame written\n");
    EXPECT_NE(r.log.find("HELLO FROM PREDICT: "), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("runModel "), std::string::npos) << r.log;

    // A log of the user's choice instead.
    fs::remove(qvhost::defaultDiagnosticsLog());
    const fs::path chosen = dir / "chosen.log";
    const auto c = runHost({"--log", chosen.string(), in.string(), out.string()}, root.path());
    ASSERT_EQ(c.exitCode, 0) << c.err;
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "[1/1] in.png\n1 frame written\n");
    EXPECT_EQ(c.log, "");
    EXPECT_NE(qv::test::readFile(chosen).find("HELLO FROM PREDICT: "), std::string::npos);

    // Live on the terminal, for debugging.
    const auto live = runHost({"--show-diagnostics", in.string(), out.string()}, root.path());
    ASSERT_EQ(live.exitCode, 0) << live.err;
    EXPECT_NE(live.out.find("HELLO FROM PREDICT: "), std::string::npos) << live.out;
    EXPECT_EQ(live.log, "");

    const auto help = runHost({"--help"}, root.path());
    EXPECT_NE(help.out.find("--log FILE"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("(default: " + qvhost::defaultDiagnosticsLog() + ")"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--show-diagnostics"), std::string::npos) << help.out;
}

// A model that cannot be read makes the effect show a box at global setup;
// the frames then run on. The terminal shows the box once, before the frames,
// and nothing of what the effect writes to standard error meanwhile.
TEST_F(HostCli, MessageBoxesReachTheTerminalOnceEachInOrder) {
    writePng("seq/a.png", 10, 10, 8);
    writePng("seq/b.png", 10, 10, 8);
    const fs::path model = qv::paths::systemTemp() + "model.mlmodel";
    fs::remove(model);
    fs::create_directories(model);  // written nowhere, read as a folder
    const fs::path endpoints = qv::paths::privateTmp() + "endpoints_cache.txt";
    fs::remove(endpoints);
    fs::create_directories(endpoints);  // refused on standard error
    const auto r = runHost({(dir / "seq").string(), (dir / "seqout").string()}, root.path(), {}, true);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string box = "+-- Quorvane Velmora Premiere Error\n"
                            "| Quorvane Velmora Premiere:\n"
                            "| Failed to parse model! Can't continue.\n";
    ASSERT_EQ(r.out.rfind(box, 0), 0u) << r.out;
    const std::size_t boxEnd = r.out.find("+--\n", box.size());
    ASSERT_NE(boxEnd, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(boxEnd), "+--\n[1/2] a.png\n[2/2] b.png\n2 frames written\n");
    // The log has the effect's own echo of it too.
    EXPECT_NE(r.log.find("Quorvane Velmora Premiere:\nFailed to parse model!"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Ignoring endpoint cache file"), std::string::npos) << r.log;
}

// The log is made anew: a link planted at its name is replaced, not followed.
TEST_F(HostCli, LogReplacesALinkAtItsName) {
    const fs::path victim = dir / "victim.txt";
    qv::test::writeFile(victim, "keep me");
    fs::create_symlink(victim, qvhost::defaultDiagnosticsLog());
    const fs::path in = writePng("in.png", 8, 8, 8);
    const auto r = runHost({"--quiet", in.string(), (dir / "out.png").string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qv::test::readFile(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(qvhost::defaultDiagnosticsLog()));
    EXPECT_NE(r.log.find("HELLO FROM PREDICT: "), std::string::npos);
}

struct BadInputCase {
    const char* what;
    std::vector<std::string> args;
    const char* message;
};

class HostCliBadInput : public HostCli {
protected:
    void SetUp() override {
        HostCli::SetUp();
        good = writePng("good.png", 8, 8, 8).string();
        out = (dir / "result.png").string();
    }
    void expectRefused(const std::vector<BadInputCase>& cases) {
        for (const BadInputCase& c : cases) {
            SCOPED_TRACE(c.what);
            const auto r = runHost(c.args, root.path());
            EXPECT_NE(r.exitCode, 0);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
        // Nothing was left behind next to the output either (no temporary files).
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_NE(e.path().filename().string().rfind(".result", 0), 0u) << e.path();
    }
    std::string good, out;
};

// Refused before the effect starts up.
TEST_F(HostCliBadInput, FilesAndFolders) {
    const std::string goodBytes = qv::test::readFile(good);
    qv::test::writeFile(dir / "text.png", "this is not a PNG file at all");
    fs::create_directories(dir / "empty");
    expectRefused({
        {"missing file", {(dir / "none.png").string(), out}, "no such file or folder"},
        {"not a PNG", {(dir / "text.png").string(), out}, "is not a PNG file"},
        {"empty folder", {(dir / "empty").string(), (dir / "o").string()}, "no PNG frames"},
        {"output folder missing", {good, (dir / "nowhere" / "x.png").string()}, "does not exist"},
        {"output over the input", {good, good}, "must not overwrite the input"},
        {"bad depth", {"--depth", "12", good, out}, "8, 16 or 32"},
        {"bad compression", {"--compression", "9", good, out}, "fast or small"},
        {"unknown option", {"--colour", good, out}, "unknown option"},
        {"log over the input", {"--log", good, good, out}, "the diagnostics log must not replace a frame"},
        {"log over the output", {"--log", out, good, out}, "the diagnostics log must not replace a frame"},
        {"log folder missing", {"--log", (dir / "nowhere" / "x.log").string(), good, out},
         "cannot create the diagnostics log"},
        {"log and live", {"--log", (dir / "x.log").string(), "--show-diagnostics", good, out}, "exclude each other"},
    });
    EXPECT_EQ(qv::test::readFile(good), goodBytes);
    EXPECT_FALSE(fs::exists(dir / "o" / "x.png"));
}

// Refused once the effect has registered its parameters, or while rendering.
TEST_F(HostCliBadInput, ParametersAndFrames) {
    const std::string bytes = qv::test::readFile(good);
    qv::test::writeFile(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    expectRefused({
        {"truncated PNG", {(dir / "cut.png").string(), out}, "cannot decode"},
        {"slider out of range", {"--param", "Sensitivity=101", good, out}, "from 0 to 100"},
        {"slider not a number", {"--param", "Warmth=warm", good, out}, "from 0 to 100"},
        {"unknown parameter", {"--param", "Glow=3", good, out}, "unknown parameter \"Glow\""},
        {"hidden parameter", {"--param", "UpdateCrash=3", good, out}, "unknown parameter"},
        {"popup choice", {"--param", "Portrait Scale=Wide", good, out}, "Close-up, Half-length, Full-length"},
        {"popup number beyond the names", {"--param", "Input Colorspace=3", good, out}, "Rec. 709, Log"},
        {"checkbox value", {"--param", "Show Mask=maybe", good, out}, "use on or off"},
        {"effect fault", {"--host-fault", "iterate:int:77", good, out}, "Velmora PREMIERE Error! 77"},
    });
}

// Frames are read ahead and written behind the rendering: a corrupt frame in
// the middle still stops the run right there.
TEST_F(HostCli, ACorruptFrameStopsTheFolderWithTheFramesBeforeItComplete) {
    const std::vector<std::string> names = {"a.png", "b.png", "c.png", "d.png", "e.png"};
    for (std::size_t i = 0; i < names.size(); ++i) writePng("seq/" + names[i], 40, 30, 8, unsigned(i));
    const fs::path corrupt = dir / "seq" / "c.png";
    fs::resize_file(corrupt, fs::file_size(corrupt) / 2);  // a PNG header, then nothing decodable
    const auto r = runHost({"--param", "Sensitivity=0", (dir / "seq").string(), (dir / "seqout").string()}, root.path());
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("cannot decode " + corrupt.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(2 of 5 frames written)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[2/5] b.png"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[3/5]"), std::string::npos) << r.err;
    for (std::size_t i = 0; i < 2; ++i)  // complete: every value passed through
        EXPECT_EQ(readBack(dir / "seqout" / names[i]).pixels, hosttest::testImage(40, 30, 8, unsigned(i)).pixels) << names[i];
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "seqout")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.png", "b.png"}));  // nothing after it, no temporary files
}

// The engine's float buffers for a 2600 x 2200 frame are 68 MB each; with
// allocations above 64 MB refused (everything else the host and the model need
// stays below), the effect shows its box and passes the input through.
TEST_F(HostCli, AllocationFailureCopiesTheInputToTheOutput) {
#if defined(__SANITIZE_ADDRESS__)
    const fs::path in = writePng("big.png", 2600, 2200, 8);
    const fs::path out = dir / "big-out.png";
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string env = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                            ":allocator_may_return_null=1:max_allocation_size_mb=64";
    const auto r = runHost({"--param", "Sensitivity=100", in.string(), out.string()}, root.path(), {env});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Shown once on the terminal, and echoed by the effect into the log.
    const std::string box = "| Not enough RAM to process the image!\n";
    const std::size_t at = r.out.find(box);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(box, at + 1), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("Quorvane Velmora Premiere:\nNot enough RAM to process the image!\n"), std::string::npos);
    EXPECT_EQ(readBack(in).pixels, readBack(out).pixels);
#else
    GTEST_SKIP() << "needs the allocator limit of an AddressSanitizer build";
#endif
}

}  // namespace
