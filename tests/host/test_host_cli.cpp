// The host stand-in as a program: files and folders in, files out, and a
// clear message with a non-zero exit for every kind of bad input.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <filesystem>
#include <sstream>
#include <thread>

#include "crafted_png.h"
#include "host_test_support.h"
#include "offline_services.h"
#include "safe_file.h"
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
        // Sensitivity 0 passes every value through; a 16-bit world holds
        // 0 ... 32768, one code off for a 16-bit PNG, a float world none.
        ASSERT_EQ(a.pixels.size(), b.pixels.size());
        const int off = std::string(c.worldDepth) == "16" ? 1 : 0;
        for (std::size_t i = 0; i < a.pixels.size(); ++i) ASSERT_NEAR(a.pixels[i], b.pixels[i], off) << i;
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

// A copy of the bundle, with its PiPL, whose embedded model no longer parses.
fs::path bundleWithBrokenModel(const fs::path& folder) {
    const fs::path bundle = hosttest::bundlePath();
    fs::create_directories(folder);
    fs::path pipl = bundle;
    pipl.replace_extension(".pipl");
    fs::copy_file(pipl, folder / pipl.filename());
    void* lib = dlopen(bundle.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* model = lib ? static_cast<const char*>(dlsym(lib, "segmentationVelmora_v140_final4_simpl_1152")) : nullptr;
    std::string bytes = qv::test::readFile(bundle);
    const std::size_t at = model ? bytes.find(std::string(model, 256)) : std::string::npos;
    if (at == std::string::npos || at + 4096 > bytes.size()) return {};
    std::fill_n(bytes.begin() + std::ptrdiff_t(at), 4096, '\xFF');
    const fs::path copy = folder / bundle.filename();
    qv::test::writeFile(copy, bytes);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

// A model that cannot be read makes the effect show a box at global setup;
// the frames then run on. The terminal shows the box once, before the frames,
// and nothing of what the effect writes to standard error meanwhile.
TEST_F(HostCli, MessageBoxesReachTheTerminalOnceEachInOrder) {
    writePng("seq/a.png", 10, 10, 8);
    writePng("seq/b.png", 10, 10, 8);
    const fs::path broken = bundleWithBrokenModel(dir / "broken");
    ASSERT_FALSE(broken.empty()) << "the model's bytes are not found in the bundle";
    const fs::path endpoints = qv::paths::privateTmp() + "endpoints_cache.txt";
    fs::remove(endpoints);
    fs::create_directories(endpoints);  // refused on standard error
    const auto r = runHost({"--bundle", broken.string(), (dir / "seq").string(), (dir / "seqout").string()},
                           root.path(), {}, true);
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
    int exitCode;  // 64: a bad command line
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
            EXPECT_EQ(r.exitCode, c.exitCode);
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
        {"missing file", {(dir / "none.png").string(), out}, "no such file or folder", 1},
        {"not a PNG", {(dir / "text.png").string(), out}, "is not a PNG file", 1},
        {"empty folder", {(dir / "empty").string(), (dir / "o").string()}, "no PNG frames", 1},
        {"output folder missing", {good, (dir / "nowhere" / "x.png").string()}, "does not exist", 1},
        {"output over the input", {good, good}, "must not overwrite the input", 1},
        {"bad depth", {"--depth", "12", good, out}, "8, 16 or 32", 64},
        {"bad compression", {"--compression", "9", good, out}, "fast or small", 64},
        {"unknown option", {"--colour", good, out}, "unknown option", 64},
        {"log over the input", {"--log", good, good, out}, "the diagnostics log must not replace a frame", 1},
        {"log over the output", {"--log", out, good, out}, "the diagnostics log must not replace a frame", 1},
        {"log folder missing", {"--log", (dir / "nowhere" / "x.log").string(), good, out},
         "cannot create the diagnostics log", 1},
        {"log and live", {"--log", (dir / "x.log").string(), "--show-diagnostics", good, out}, "exclude each other", 64},
        {"parameter without a value", {"--param", "Sensitivity=", good, out}, "needs a value", 64},
        {"a third file after --", {"--", good, out, "-x.png"}, "give one INPUT and one OUTPUT", 64},
    });
    EXPECT_EQ(qv::test::readFile(good), goodBytes);
    EXPECT_FALSE(fs::exists(dir / "o" / "x.png"));
}

// Refused once the effect has registered its parameters, or while rendering.
TEST_F(HostCliBadInput, ParametersAndFrames) {
    const std::string bytes = qv::test::readFile(good);
    qv::test::writeFile(dir / "cut.png", bytes.substr(0, bytes.size() / 2));
    expectRefused({
        {"truncated PNG", {(dir / "cut.png").string(), out}, "cannot decode", 1},
        {"slider out of range", {"--param", "Sensitivity=101", good, out}, "from 0 to 100", 64},
        {"slider not a number", {"--param", "Warmth=warm", good, out}, "from 0 to 100", 64},
        {"unknown parameter", {"--param", "Glow=3", good, out}, "unknown parameter \"Glow\"", 64},
        {"hidden parameter", {"--param", "UpdateCrash=3", good, out}, "unknown parameter", 64},
        {"popup choice", {"--param", "Portrait Scale=Wide", good, out}, "Close-up, Half-length, Full-length", 64},
        {"popup number beyond the names", {"--param", "Input Colorspace=3", good, out}, "Rec. 709, Log", 64},
        {"checkbox value", {"--param", "Show Mask=maybe", good, out}, "use on or off", 64},
        {"effect fault", {"--host-fault", "iterate:int:77", good, out}, "Velmora PREMIERE Error! 77", 1},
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

// Frames from outside that declare more than they hold, or more than the host
// takes, are refused with their size and before the host grows: its peak
// stays far below what the declared sizes would take.
TEST_F(HostCli, OutsideFramesAreRefusedWithinAMemoryBound) {
    using namespace hosttest;
    const std::string tinyIdat = pngChunk("IDAT", deflatedZeros(8));
    std::string badIdatCrc = blackPng(64, 48);
    badIdatCrc[badIdatCrc.size() - 12 - 1] ^= 1;  // IDAT's checksum, just before IEND
    const std::string gigabyte = deflatedZeros(std::size_t(1) << 30);
    const auto bomb = [&](const char* type, const char* keyword) {
        return pngChunk(type, std::string(keyword) + std::string(2, '\0') + gigabyte);
    };
    const std::string pixels = pngChunk("IDAT", deflatedZeros(std::size_t(64 * 4 + 1) * 48));
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"header bomb", pngFile({rgbaHeader(20000, 20000), tinyIdat}), "declares a frame of 20000x20000 pixels"},
        {"largest header", pngFile({rgbaHeader(65535, 65535), tinyIdat}), "declares a frame of 65535x65535 pixels"},
        {"width just over the limit", pngFile({rgbaHeader(16385, 48), tinyIdat}), "declares a frame of 16385x48 pixels"},
        {"size at the limit", pngFile({rgbaHeader(16384, 8192), tinyIdat}), "cannot hold the 16384x8192 pixels"},
        {"zTXt bomb", pngFile({rgbaHeader(64, 48), bomb("zTXt", "Comment"), pixels}), "metadata is larger than the host takes"},
        {"iCCP bomb", pngFile({rgbaHeader(64, 48), bomb("iCCP", "profile"), pixels}), "metadata is larger than the host takes"},
        {"bad IDAT checksum", badIdatCrc, "invalid chunk checksum"},
    };
    // A run of a small frame peaks well below half a gigabyte even in a
    // sanitizer build; the declared sizes above would take gigabytes.
    const long boundKilobytes = 512 * 1024;
    const fs::path out = dir / "out.png";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "outside.png";
        qv::test::writeFile(in, c.bytes);
        const auto r = runHost({"--quiet", in.string(), out.string()}, root.path());
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(in.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LT(r.peakKilobytes, boundKilobytes);
        EXPECT_FALSE(fs::exists(out));
    }
}

// What may sit at a name instead of a file, made in the test's own folder.
struct SpecialFile {
    const char* what;
    std::function<bool(const fs::path&)> make;
    const char* kind;  // as the host names it
};
const std::vector<SpecialFile>& specialFiles() {
    static const std::vector<SpecialFile> files = {
        {"device", [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, "a device"},
        {"FIFO", [](const fs::path& p) { return mkfifo(p.c_str(), 0666) == 0; }, "a FIFO"},
        {"socket",
         [](const fs::path& p) {
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
             const bool made = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             close(fd);
             return made;
         },
         "a socket"},
        {"folder", [](const fs::path& p) { return fs::create_directory(p); }, "a folder"},
    };
    return files;
}

// An output that is a device, FIFO, socket or folder is refused before any
// rendering and left as it was; a link is replaced, its target untouched.
TEST_F(HostCli, SpecialOutputsAreRefusedAndKept) {
    const fs::path in = writePng("in.png", 12, 10, 8);
    for (const SpecialFile& special : specialFiles()) {
        for (const bool folderRun : {false, true}) {
            SCOPED_TRACE(std::string(special.what) + (folderRun ? " in a folder run" : ""));
            const fs::path out = folderRun ? dir / "outs" / "in.png" : dir / (std::string("out-") + special.what);
            fs::create_directories(out.parent_path());
            if (!special.make(out)) {
                ADD_FAILURE() << "cannot make " << out << ": " << std::strerror(errno);
                continue;
            }
            struct stat before {};
            ASSERT_EQ(lstat(out.c_str(), &before), 0);
            if (folderRun) fs::create_directories(dir / "ins"), fs::copy_file(in, dir / "ins" / "in.png", fs::copy_options::overwrite_existing);
            const auto r = runHost({folderRun ? (dir / "ins").string() : in.string(), folderRun ? (dir / "outs").string() : out.string()},
                                   root.path());
            EXPECT_NE(r.exitCode, 0);
            if (!folderRun && std::string(special.what) == "folder")
                EXPECT_NE(r.err.find("must be a file name"), std::string::npos) << r.err;
            else
                EXPECT_NE(r.err.find("will not replace the output " + out.string() + ": it is " + special.kind), std::string::npos) << r.err;
            EXPECT_EQ(r.log, "") << "the effect was started";
            struct stat after {};
            ASSERT_EQ(lstat(out.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
            fs::remove_all(out);
        }
    }
    // A link is replaced by the new frame; what it points to stays.
    const fs::path target = dir / "target.txt", link = dir / "link.png";
    qv::test::writeFile(target, "keep me");
    fs::create_symlink(target, link);
    const auto r = runHost({"--quiet", in.string(), link.string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readBack(link).width, 12u);
    EXPECT_EQ(qv::test::readFile(target), "keep me");
}

// Hidden staged names in a folder, as the host's staged writes make them.
std::vector<std::string> stagedFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
    return names;
}

// The colour chunks of a PNG file by type, with their data; an iCCP
// chunk's data is its profile, decompressed.
std::map<std::string, std::string> colourChunks(const std::string& png) {
    std::map<std::string, std::string> chunks;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::size_t length = std::size_t(uint8_t(png[at])) << 24 | std::size_t(uint8_t(png[at + 1])) << 16 |
                                   std::size_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
        const std::string type = png.substr(at + 4, 4);
        std::string data = png.substr(at + 8, length);
        if (type == "iCCP") {
            const std::size_t nameEnd = data.find('\0');
            std::string profile(1 << 16, '\0');
            uLongf size = uLongf(profile.size());
            const std::string z = data.substr(nameEnd + 2);
            if (uncompress(reinterpret_cast<Bytef*>(profile.data()), &size, reinterpret_cast<const Bytef*>(z.data()), uLong(z.size())) == Z_OK)
                data = profile.substr(0, size);
        }
        if (type == "gAMA" || type == "sRGB" || type == "cHRM" || type == "iCCP" || type == "sBIT") chunks[type] = data;
        at += 12 + length;
    }
    return chunks;
}

// A stop signal while a frame is being written: the frames in place are
// complete, no staged file is left, and the exit status names the signal.
TEST_F(HostCli, AStopSignalLeavesOnlyCompleteFrames) {
    const unsigned frames = 8;
    for (unsigned i = 0; i < frames; ++i) writePng("sig/f" + std::to_string(i) + ".png", 1000, 750, 16, i);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        const fs::path out = dir / "sigout";
        fs::remove_all(out);
        fs::create_directories(out);
        const pid_t pid = hosttest::startHost({"--param", "Sensitivity=0", "--compression", "small", (dir / "sig").string(), out.string()},
                                              root.path());
        // Wait until a frame is being written: its staged file is there.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool staged = false;
        while (!staged && std::chrono::steady_clock::now() < until) {
            staged = !stagedFiles(out).empty();
            if (!staged) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(staged) << "no frame was ever staged";
        kill(pid, signal);
        const auto r = hosttest::finishHost(pid, root.path());
        EXPECT_EQ(r.exitCode, 128 + signal) << r.err;
        EXPECT_EQ(stagedFiles(out), std::vector<std::string>{});
        std::size_t complete = 0;
        for (const auto& e : fs::directory_iterator(out)) {
            EXPECT_EQ(readBack(e.path()).width, 1000u) << e.path();
            ++complete;
        }
        EXPECT_LT(complete, frames);
        const std::string report = std::string("stopped by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + "; " +
                                   std::to_string(complete) + " of " + std::to_string(frames) + " frames written";
        EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
    }
}

// Staged files a killed run left are removed by the next run into the folder:
// only the host's own names for this run's outputs, only old ones.
TEST_F(HostCli, ALaterRunRemovesOldStagedFiles) {
    writePng("frames/a.png", 10, 8, 8);
    writePng("frames/b.png", 10, 8, 8);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const auto plant = [&](const std::string& name, std::chrono::seconds age) {
        qv::test::writeFile(out / name, "half a frame");
        const auto when = fs::file_time_type::clock::now() - age;
        fs::last_write_time(out / name, when);
    };
    using std::chrono::seconds;
    const auto staged = [&](const std::string& frame, const std::string& randomPart) {
        return qv::files::temporaryNameFor(out / frame, randomPart);
    };
    const std::string longName = std::string(250, 'l') + ".png";  // its staged names are cut short
    writePng("frames/" + longName, 10, 8, 8);
    plant(staged("a.png", "Xy3kQ9mZ2b"), seconds(120));     // left by a killed run
    plant(staged(longName, "Lm4nOp5qRs"), seconds(120));    // the same, for a long name
    plant(staged("b.png", "Pq7RsT1uVw"), seconds(5));       // could still be a running write's
    plant(staged("c.png", "Ab1Cd2Ef3G"), seconds(120));     // not an output of this run
    plant(staged("a.png", "Xy3kQ9mZ2"), seconds(120));      // one letter short of a staged name
    plant(".a.png.notes", seconds(120));                    // not a staged name
    plant(".a.png.backup2024", seconds(120));               // the user's own, shaped like an old staged name
    const auto r = runHost({"--quiet", (dir / "frames").string(), out.string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> left = stagedFiles(out);
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {".a.png.backup2024", ".a.png.notes", staged("a.png", "Xy3kQ9mZ2"),
                                     staged("b.png", "Pq7RsT1uVw"), staged("c.png", "Ab1Cd2Ef3G")};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
}

// Something the run cannot replace at the default log's name (here a folder)
// leaves the run going with a log under a fresh name, said on one line.
TEST_F(HostCli, AnUnusableDefaultLogNameDoesNotStopARun) {
    fs::create_directories(fs::path(qvhost::defaultDiagnosticsLog()) / "planted");
    const fs::path in = writePng("in.png", 12, 10, 8);
    const auto r = runHost({in.string(), (dir / "out.png").string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string prefix = "velmora-host: cannot create the diagnostics log " + qvhost::defaultDiagnosticsLog() + " (";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    const std::size_t at = r.err.find("); it is ");
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t end = r.err.find('\n', at);
    const fs::path fresh = r.err.substr(at + 9, end - at - 9);
    EXPECT_EQ(fresh.parent_path(), fs::path(qvhost::defaultDiagnosticsLog()).parent_path());
    EXPECT_NE(qv::test::readFile(fresh).find("HELLO FROM PREDICT: "), std::string::npos) << fresh;
    EXPECT_EQ(r.err.substr(end + 1), "[1/1] in.png\n1 frame written\n");
    EXPECT_TRUE(fs::is_directory(fs::path(qvhost::defaultDiagnosticsLog()) / "planted"));
}

// --help gives every visible parameter's default as --list-params reports
// it, with a popup's default by its name.
TEST_F(HostCli, HelpGivesTheParameterDefaults) {
    const auto list = runHost({"--list-params"}, root.path());
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("\"Portrait Scale\" popup \"Close-up|Half-length|Full-length\" (4 choices), Half-length\n"),
              std::string::npos)
        << list.out;
    const auto help = runHost({"--help"}, root.path());
    std::istringstream lines(list.out);
    std::size_t checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[hidden]") != std::string::npos) continue;
        const std::size_t open = line.find('"'), close = line.find('"', open + 1);
        ASSERT_NE(close, std::string::npos) << line;
        const std::string name = line.substr(open, close - open + 1);
        const std::string value = line.substr(line.rfind(", ") + 2);
        const std::size_t at = help.out.find("  " + name + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << help.out;
        // Its entry ends at the next parameter's name, or the next option.
        const std::size_t end = std::min(help.out.find('"', at + name.size() + 2), help.out.find("--depth", at));
        EXPECT_NE(help.out.substr(at, end - at).find("(default " + value + ")"), std::string::npos) << name << " " << value;
        ++checked;
    }
    EXPECT_EQ(checked, 5u);
    for (const char* said : {"replaced", "\".png\",\nin any case", "subfolders and other files are skipped", "16384 pixels on a side",
                             "134217728 pixels", "64   a bad command line", "130, 143, 129",
                             "a 16-bit world holds 32769 levels", "--depth 32 is exact"})
        EXPECT_NE(help.out.find(said), std::string::npos) << said;
}

// What --log names decides how the log is made: a device is written to as
// it is, anything else that is no file is refused before the effect starts;
// none of them is ever replaced, and a FIFO is never waited on.
TEST_F(HostCli, ALogAtADeviceFifoSocketOrFolderIsNeverReplaced) {
    const fs::path in = writePng("in.png", 12, 10, 8);
    for (const SpecialFile& special : specialFiles()) {
        SCOPED_TRACE(special.what);
        const bool device = std::string(special.what) == "device";  // written to, as /dev/null is
        const fs::path log = dir / (std::string("log-") + special.what);
        const fs::path out = dir / (std::string("out-") + special.what + ".png");
        if (!special.make(log)) {
            std::printf("[  SKIPPED ] cannot make a %s here (%s)\n", special.what, std::strerror(errno));
            continue;
        }
        struct stat before {};
        ASSERT_EQ(lstat(log.c_str(), &before), 0);
        const auto r = runHost({"--log", log.string(), in.string(), out.string()}, root.path());
        if (!device) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("will not replace " + log.string() + " with the diagnostics log: it is " + special.kind +
                                 ", not a file"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(out)) << "the effect ran";
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "[1/1] in.png\n1 frame written\n");
        }
        struct stat after {};
        ASSERT_EQ(lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
    }
}

// Every name the host takes can be written, up to the file system's limit:
// a staged write never needs a longer name than its target. A name past the
// limit is refused with its reason before the first frame is rendered.
TEST_F(HostCli, OutputNamesUpToTheNameLimitAreWrittenAndLongerOnesRefusedFirst) {
    const fs::path in = writePng("in.png", 12, 10, 8);
    struct Case {
        std::size_t bytes;
        const char* refusal;  // empty: written
    };
    for (const Case& c : {Case{244, ""}, Case{255, ""}, Case{256, "its name is 256 bytes; the file system takes 255"}}) {
        SCOPED_TRACE(c.bytes);
        const fs::path out = dir / "long" / (std::string(c.bytes - 4, 'n') + ".png");
        fs::create_directories(out.parent_path());
        fs::remove(qvhost::defaultDiagnosticsLog());
        const auto r = runHost({in.string(), out.string()}, root.path());
        if (!*c.refusal) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(readBack(out).width, 12u);
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find("cannot write " + out.string() + ": " + c.refusal), std::string::npos) << r.err;
            EXPECT_EQ(r.log, "") << "the effect was started";
        }
        EXPECT_EQ(stagedFiles(out.parent_path()), std::vector<std::string>{});
    }
    // A folder run whose last output's path is past the system's limit
    // writes none of its frames.
    fs::path deep = dir / "deep";
    while (deep.native().size() < 3900) deep /= std::string(200, 'd');
    fs::create_directories(deep);
    const std::string longFrame = std::string(240, 'z') + ".png";
    writePng("seq/a.png", 8, 8, 8);
    writePng("seq/" + longFrame, 8, 8, 8);
    const auto r = runHost({(dir / "seq").string(), deep.string()}, root.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write " + (deep / longFrame).string() + ": its path is longer than the system takes"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(deep / "a.png"));
}

// A file is read up to its end chunk and no further, and one larger than the
// largest frame could need is refused by its size before it is read.
TEST_F(HostCli, AFramesMemoryFollowsTheFrameNotTheFile) {
    const std::string png = hosttest::blackPng(1, 1);
    struct Case {
        const char* what;
        std::uint64_t size;
        bool taken;
    };
    const Case cases[] = {
        {"a hole up to the cap", kMaxPngFileBytes, true},
        {"one byte past the cap", kMaxPngFileBytes + 1, false},
        {"a 2 GiB hole", std::uint64_t(2) << 30, false},
    };
    const long boundKilobytes = 512 * 1024;  // a small frame's run, even in a sanitizer build
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "holey.png", out = dir / "holey-out.png";
        qv::test::writeFile(in, png);
        fs::resize_file(in, c.size);  // sparse: the bytes after IEND are a hole
        fs::remove(qvhost::defaultDiagnosticsLog());
        const auto r = runHost({"--quiet", in.string(), out.string()}, root.path());
        if (c.taken) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(readBack(out).width, 1u);
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find(in.string() + " is " + std::to_string(c.size) + " bytes; the host takes PNG files of up to " +
                                 std::to_string(kMaxPngFileBytes) + " bytes"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.log, "") << "the effect was started";
        }
        EXPECT_LT(r.peakKilobytes, boundKilobytes);
        fs::remove(in);
        fs::remove(out);
    }
    const auto help = runHost({"--help"}, root.path());
    EXPECT_NE(help.out.find("a PNG file up to " + std::to_string(kMaxPngFileBytes) + " bytes"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("An animated PNG gives its default image only"), std::string::npos) << help.out;
}

// Names reach the terminal with their control characters and bytes that are
// no UTF-8 escaped, in progress lines and error lines alike.
TEST_F(HostCli, NamesAreShownEscaped) {
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"a\x1b[2Jb.png", "a\\x1b[2Jb.png"},
        {"line\nbreak.png", "line\\nbreak.png"},
        {"bad\xff" "byte.png", "bad\\xffbyte.png"},
        {"c1\xc2\x9b" "31m.png", "c1\\xc2\\x9b31m.png"},
        {"caf\xc3\xa9.png", "caf\xc3\xa9.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        fs::remove_all(dir / "frames");
        fs::remove_all(dir / "out");
        writePng("frames/" + c.name, 8, 8, 8);
        const auto r = runHost({(dir / "frames").string(), (dir / "out").string()}, root.path());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "[1/1] " + c.shown + "\n1 frame written\n");
        // An error line names the file the same way.
        const fs::path text = dir / c.name;
        qv::test::writeFile(text, "no PNG");
        const auto e = runHost({text.string(), (dir / "x.png").string()}, root.path());
        EXPECT_EQ(e.exitCode, 1);
        EXPECT_EQ(e.err.rfind("velmora-host: " + dir.string() + "/" + c.shown + " is not a PNG file (", 0), 0u) << e.err;
        if (c.shown != c.name) {
            EXPECT_EQ(e.err.find(c.name), std::string::npos) << e.err;
        }
        fs::remove(text);
    }
}

// An entry of the input folder whose status cannot be read (here a link
// loop) is skipped like a link that leads nowhere, and named at the end.
TEST_F(HostCli, AnUnreadableEntryIsSkippedAndNamed) {
    writePng("frames/a.png", 8, 8, 8);
    writePng("frames/c.png", 8, 8, 8);
    fs::create_symlink("loop.png", dir / "frames" / "loop.png");
    fs::create_symlink("nowhere.png", dir / "frames" / "gone.png");
    const auto r = runHost({(dir / "frames").string(), (dir / "out").string()}, root.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "[1/2] a.png\n[2/2] c.png\n2 frames written\n"
                     "velmora-host: skipped loop.png: " + std::string(std::strerror(ELOOP)) + "\n");
    EXPECT_TRUE(fs::exists(dir / "out" / "a.png"));
    EXPECT_TRUE(fs::exists(dir / "out" / "c.png"));
}

// `--` ends the options: a frame whose name begins with a dash.
TEST_F(HostCli, DoubleDashEndsTheOptions) {
    writePng("-in.png", 8, 8, 8);
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const auto plain = runHost({"-in.png", "-out.png"}, root.path());
    const auto ended = runHost({"--quiet", "--", "-in.png", "-out.png"}, root.path());
    fs::current_path(before);
    EXPECT_EQ(plain.exitCode, 64);
    EXPECT_NE(plain.err.find("unknown option -in.png"), std::string::npos) << plain.err;
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(readBack(dir / "-out.png").width, 8u);
}

// The colour information of each frame is in its output: the same gamma,
// intent, chromaticities and profile; significant bits within the depth.
TEST_F(HostCli, ColourChunksAreCarriedToTheOutputs) {
    using namespace hosttest;
    const std::string gama = pngChunk("gAMA", bigEndian(100000));
    std::string chrmData;
    for (uint32_t v : {31270u, 32900u, 64000u, 33000u, 30000u, 60000u, 15000u, 6000u}) chrmData += bigEndian(v);
    const std::string chrm = pngChunk("cHRM", chrmData);
    const std::string profile = "a colour profile, as far as the host cares";
    const std::string iccp = [&] {
        uLongf size = compressBound(uLong(profile.size()));
        std::string z(size, '\0');
        compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(profile.data()), uLong(profile.size()));
        z.resize(size);
        return pngChunk("iCCP", std::string("Wide RGB\0\0", 10) + z);
    }();
    const auto header = [](unsigned depth, unsigned type) {
        return pngChunk("IHDR", bigEndian(4) + bigEndian(4) + std::string{char(depth), char(type), 0, 0, 0});
    };
    const auto pixels = [](std::size_t rowBytes) { return pngChunk("IDAT", deflatedZeros((rowBytes + 1) * 4)); };
    struct Case {
        const char* what;
        std::string png;
        std::vector<std::string> outDepth;
        std::map<std::string, std::string> expected;  // chunk type: its data in the output
    };
    const Case cases[] = {
        {"gAMA, cHRM, sBIT", pngFile({header(8, 6), gama, chrm, pngChunk("sBIT", std::string{5, 6, 5, 8}), pixels(16)}), {},
         {{"gAMA", bigEndian(100000)}, {"cHRM", chrmData}, {"sBIT", std::string{5, 6, 5, 8}}}},
        {"sRGB", pngFile({header(8, 2), pngChunk("sRGB", std::string(1, '\1')), pixels(12)}), {}, {{"sRGB", std::string(1, '\1')}}},
        {"iCCP", pngFile({header(8, 6), iccp, pixels(16)}), {}, {{"iCCP", profile}}},
        {"16-bit sBIT written at 8 bits", pngFile({header(16, 6), pngChunk("sBIT", std::string{12, 12, 10, 16}), pixels(32)}),
         {"--out-depth", "8"}, {{"sBIT", std::string{8, 8, 8, 8}}}},
        {"grey sBIT without alpha, at 16 bits", pngFile({header(8, 0), pngChunk("sBIT", std::string{4}), pixels(4)}),
         {"--out-depth", "16"}, {{"sBIT", std::string{4, 4, 4, 16}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path in = dir / "tagged.png", out = dir / "tagged-out.png";
        qv::test::writeFile(in, c.png);
        std::vector<std::string> args = c.outDepth;
        for (const std::string& a : {std::string("--quiet"), in.string(), out.string()}) args.push_back(a);
        const auto r = runHost(args, root.path());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(colourChunks(qv::test::readFile(out)), c.expected);
    }
}

// A palette index past the palette's end is no colour: the frame is refused.
TEST_F(HostCli, APaletteIndexPastThePaletteIsRefused) {
    using namespace hosttest;
    const std::string header = pngChunk("IHDR", bigEndian(2) + bigEndian(1) + std::string{8, 3, 0, 0, 0});
    const std::string plte = pngChunk("PLTE", std::string{10, 20, 30, 40, 50, 60});  // two colours
    const auto pixels = [](std::string row) {
        uLongf size = compressBound(uLong(row.size()));
        std::string z(size, '\0');
        compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(row.data()), uLong(row.size()));
        z.resize(size);
        return pngChunk("IDAT", z);
    };
    const fs::path in = dir / "palette.png", out = dir / "palette-out.png";
    qv::test::writeFile(in, pngFile({header, plte, pixels(std::string{0, 1, 5})}));
    const auto r = runHost({"--quiet", in.string(), out.string()}, root.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot decode " + in.string() + ": pixel 1,0 has palette index 5, past the end of its palette of 2 colours"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(out));
    // Within the palette the same file is taken, with the palette's colours.
    qv::test::writeFile(in, pngFile({header, plte, pixels(std::string{0, 1, 0})}));
    const auto taken = runHost({"--quiet", "--param", "Sensitivity=0", in.string(), out.string()}, root.path());
    ASSERT_EQ(taken.exitCode, 0) << taken.err;
    EXPECT_EQ(readBack(out).pixels, (std::vector<uint16_t>{40, 50, 60, 255, 10, 20, 30, 255}));
}

// A folder run never replaces one of its own inputs, whichever frame's output
// a link leads to: refused before the first frame, every picture kept. A
// link to a picture elsewhere is a frame like any other.
TEST_F(HostCli, AFolderRunNeverWritesOverItsOwnInputs) {
    struct Case {
        const char* what;
        const char* picture;  // where the only copy is, under dir
        const char* output;   // the output it would be taken for; empty: none
        std::function<void(const fs::path& from, const fs::path& to)> link;
    };
    const auto symbolic = [](const fs::path& from, const fs::path& to) { fs::create_symlink(fs::relative(from, to.parent_path()), to); };
    const auto hard = [](const fs::path& from, const fs::path& to) { fs::create_hard_link(from, to); };
    const Case cases[] = {
        {"a link to its own output", "out/a.png", "out/a.png", symbolic},
        {"a link to another frame's output", "out/b.png", "out/b.png", symbolic},
        {"a hard link to its own output", "out/a.png", "out/a.png", hard},
        {"a link to a picture elsewhere", "elsewhere/a.png", "", symbolic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"in", "out", "elsewhere"}) fs::remove_all(dir / folder);
        fs::remove(qvhost::defaultDiagnosticsLog());
        const fs::path picture = writePng(c.picture, 10, 8, 8, 3);
        const std::string bytes = qv::test::readFile(picture);
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "in");
        c.link(picture, dir / "in" / "a.png");
        writePng("in/b.png", 10, 8, 8, 4);
        const auto r = runHost({"--quiet", (dir / "in").string(), (dir / "out").string()}, root.path());
        EXPECT_EQ(qv::test::readFile(picture), bytes);
        if (!*c.output) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(readBack(dir / "out" / "a.png").width, 10u);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("the output must not overwrite the input: " + (dir / c.output).string() + " is the input " +
                             (dir / "in" / "a.png").string()),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.log, "") << "the effect was started";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir / "out")) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{fs::path(c.picture).filename().string()});
    }
}

// The log is never made over a frame the run reads or writes, whatever
// second path names it: a linked or bind-mounted folder, a hard link, or an
// output's place that is still empty. A log elsewhere through a link is made.
TEST_F(HostCli, TheLogNeverReplacesAFrameByAnotherPath) {
    struct Case {
        const char* what;
        const char* log;     // under dir
        const char* input;   // under dir
        const char* output;  // under dir
        const char* named;   // "input NAME" or "output NAME" under dir the refusal names; empty: rendered
        std::vector<std::string> launcher;  // runs the host: a bind mount of in at mnt
    };
    const std::string bindIn = "mount --bind \"$0\" \"$1\" || exit 99; shift; exec \"$@\"";
    const Case cases[] = {
        {"an input through a linked folder", "inlink/a.png", "in/a.png", "out.png", "input in/a.png", {}},
        {"an input of a folder run through a linked folder", "inlink/b.png", "in", "outs", "input in/b.png", {}},
        {"an input by a hard link", "hard.png", "in/a.png", "out.png", "input in/a.png", {}},
        {"an output there through a linked folder", "outslink/a.png", "in", "outs", "output outs/a.png", {}},
        {"an output not yet there through a linked folder", "outslink/b.png", "in", "outs", "output outs/b.png", {}},
        {"where the output folder is to be made", "here/new", "in", "new", "output new/a.png", {}},
        {"an input through a bind mount", "mnt/a.png", "in/a.png", "out.png", "input in/a.png",
         {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", bindIn, (dir / "in").string(), (dir / "mnt").string()}},
        {"elsewhere through a linked folder", "inlink/run.log", "in/a.png", "out.png", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"in", "outs", "new", "mnt", "inlink", "outslink", "here", "hard.png", "out.png"})
            fs::remove_all(dir / name);
        const std::string a = qv::test::readFile(writePng("in/a.png", 10, 8, 8, 1)), b = qv::test::readFile(writePng("in/b.png", 10, 8, 8, 2));
        const std::string old = qv::test::readFile(writePng("outs/a.png", 10, 8, 8, 3));
        fs::create_directory_symlink("in", dir / "inlink");
        fs::create_directory_symlink("outs", dir / "outslink");
        fs::create_directory_symlink(".", dir / "here");
        fs::create_hard_link(dir / "in" / "a.png", dir / "hard.png");
        fs::create_directories(dir / "mnt");
        const auto r = hosttest::finishHost(
            hosttest::startHost({"--log", (dir / c.log).string(), (dir / c.input).string(), (dir / c.output).string()},
                                root.path(), {}, false, c.launcher),
            root.path());
        if (!c.launcher.empty() && r.exitCode == 99) {
            std::cerr << "no bind mount here: " << c.what << " not tried\n";
            continue;
        }
        EXPECT_EQ(qv::test::readFile(dir / "in" / "a.png"), a);
        EXPECT_EQ(qv::test::readFile(dir / "in" / "b.png"), b);
        if (!*c.named) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(qv::test::readFile(dir / c.log).find("HELLO FROM PREDICT: "), std::string::npos);
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        const std::string named(c.named);
        const std::size_t space = named.find(' ');
        EXPECT_NE(r.err.find("the diagnostics log must not replace a frame: " + (dir / c.log).string() + " names the " +
                             named.substr(0, space + 1) + (dir / named.substr(space + 1)).string()),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(qv::test::readFile(dir / "outs" / "a.png"), old);
        EXPECT_FALSE(fs::exists(dir / "outs" / "b.png"));
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
}

// --list-params shows the values --param gives, and refuses what a render
// refuses.
TEST_F(HostCli, ListParamsTakesTheGivenValues) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* said;  // on standard output, or standard error for a refusal
    };
    const Case cases[] = {
        {{"--param", "Sensitivity=10"}, 0, "3: \"Sensitivity\" slider 0 to 100, 10\n"},
        {{"--param", "Input Colorspace=Log"}, 0, "(3 choices), Log\n"},
        {{"--param", "Glow=3"}, 64, "unknown parameter \"Glow\""},
        {{"--param", "Sensitivity=101"}, 64, "from 0 to 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = c.args;
        args.push_back("--list-params");
        const auto r = runHost(args, root.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE((c.exitCode ? r.err : r.out).find(c.said), std::string::npos) << r.out << r.err;
    }
}

// A folder run's output folder is made by its first frame written: a run
// that fails before then leaves none, and a folder that was there stays.
TEST_F(HostCli, ARunFailingBeforeItsFirstFrameMakesNoFolder) {
    writePng("frames/a.png", 8, 8, 8);
    fs::create_directories(dir / "nopng");
    qv::test::writeFile(dir / "nopng" / "a.png", "not a PNG");
    const fs::path cut = writePng("cut/a.png", 8, 8, 8);  // a PNG header, then nothing decodable
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const fs::path there = dir / "there";  // the user's, empty
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* input;
        fs::path output;
        int exitCode;
        std::string said;
    };
    const Case cases[] = {
        {"a parameter the effect does not take", {"--param", "Glow=3"}, "frames", there / "new" / "deeper", 64, "Glow"},
        {"a reported format of another depth", {"--report-format", "ae32"}, "frames", there / "new" / "deeper", 64, "ae32"},
        {"a frame that is no PNG", {}, "nopng", there / "new" / "deeper", 1, "not a PNG"},
        {"a first frame that cannot be decoded", {}, "cut", there / "new" / "deeper", 1, "cannot decode"},
        {"the effect failing at the first frame", {"--host-fault", "iterate:int:77"}, "frames", there / "new", 1, "77"},
        {"a file in the way", {}, "frames", there / "file" / "deeper", 1,
         "cannot create the output folder " + (there / "file" / "deeper").string() + ": Not a directory"},
        {"the log in the folder to be made", {"--log", (there / "new" / "run.log").string()}, "frames", there / "new", 1,
         "cannot create the diagnostics log"},
        {"into a folder that was there", {"--param", "Glow=3"}, "frames", there, 64, "Glow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(there);
        fs::create_directories(there);
        qv::test::writeFile(there / "file", "the user's");
        std::vector<std::string> args = c.args;
        for (const fs::path& p : {dir / c.input, c.output}) args.push_back(p.string());
        const auto r = runHost(args, root.path());
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        ASSERT_TRUE(fs::is_directory(there));
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(there)) left.push_back(fs::relative(e.path(), there).string());
        EXPECT_EQ(left, std::vector<std::string>{"file"});
    }
    // The first frame makes every missing level.
    const auto r = runHost({"--quiet", (dir / "frames").string(), (there / "new" / "deeper").string()}, root.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readBack(there / "new" / "deeper" / "a.png").width, 8u);
}

// Two runs into one new folder at once, one of them failing at its first
// frame: the other writes all its frames, every round. The first round is
// held in the order that loses a folder made before its frames: the failing
// run has started (its log is made), the good one has planned its run,
// and the failing run ends before the good one writes anything.
TEST_F(HostCli, AFailingRunNeverTakesAFolderFromARunBesideIt) {
    constexpr int kFrames = 8;
    std::vector<std::string> frames;
    for (int i = 1; i <= kFrames; ++i) {
        frames.push_back("f" + std::to_string(i) + ".png");
        writePng("good/" + frames.back(), 24, 16, 8, unsigned(i));
    }
    const fs::path cut = writePng("bad/f0.png", 24, 16, 8);  // a PNG header, then nothing decodable
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const fs::path shared = dir / "shared", goodLog = dir / "good.log", badLog = dir / "bad.log";
    const fs::path goodScratch = dir / "good-run", badScratch = dir / "bad-run";
    fs::create_directories(goodScratch);
    fs::create_directories(badScratch);
    const auto waitFor = [](const fs::path& p) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!fs::exists(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int round = 0; round < 4; ++round) {
        const bool held = round == 0;
        SCOPED_TRACE(held ? "held in order" : "at once, round " + std::to_string(round));
        fs::remove_all(shared);
        fs::remove(goodLog);
        fs::remove(badLog);
        const pid_t bad = hosttest::startHost({"--log", badLog.string(), (dir / "bad").string(), shared.string()}, badScratch);
        if (held) {
            waitFor(badLog);
            kill(bad, SIGSTOP);
        }
        const pid_t good =
            hosttest::startHost({"--quiet", "--log", goodLog.string(), (dir / "good").string(), shared.string()}, goodScratch);
        if (held) {
            waitFor(goodLog);
            kill(good, SIGSTOP);
            kill(bad, SIGCONT);
        }
        const auto badResult = hosttest::finishHost(bad, badScratch);
        if (held) kill(good, SIGCONT);
        const auto goodResult = hosttest::finishHost(good, goodScratch);
        EXPECT_EQ(badResult.exitCode, 1);
        EXPECT_NE(badResult.err.find("cannot decode " + cut.string()), std::string::npos) << badResult.err;
        EXPECT_EQ(goodResult.exitCode, 0) << goodResult.err;
        std::vector<std::string> written;
        if (fs::is_directory(shared))
            for (const auto& e : fs::directory_iterator(shared)) written.push_back(e.path().filename().string());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, frames);
    }
}

// --report-format names a format for the effect to take or to leave alone:
// the format of another depth than a frame's world is refused before the
// effect starts and before any frame is written.
TEST_F(HostCli, AReportedFormatOfAnotherDepthIsRefusedFirst) {
    const fs::path in8 = writePng("mixed/b.png", 12, 10, 8), in16 = writePng("mixed/a.png", 12, 10, 16);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string said;  // empty: rendered
    };
    const Case cases[] = {
        {"ae32 for an 8-bit frame", {"--report-format", "ae32", in8.string()},
         "--report-format ae32 is the format of a 32-bit world, but " + in8.string() + " is rendered in an 8-bit world"},
        {"ae16 for a float world", {"--report-format", "ae16", "--depth", "32", in16.string()},
         "--report-format ae16 is the format of a 16-bit world, but " + in16.string() + " is rendered in a 32-bit world"},
        {"ae16 for the second frame of a folder", {"--report-format", "ae16", (dir / "mixed").string()},
         "--report-format ae16 is the format of a 16-bit world, but " + in8.string() + " is rendered in an 8-bit world"},
        {"ae32 for a float world", {"--report-format", "ae32", "--depth", "32", in8.string()}, ""},
        {"argb for an 8-bit frame", {"--report-format", "argb", in8.string()}, ""},
        {"a format of no depth", {"--report-format", "bgra", in16.string()}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path out = dir / (fs::is_directory(c.args.back()) ? "outs" : "out.png");
        fs::remove_all(dir / "outs");
        fs::remove(dir / "out.png");
        fs::remove(qvhost::defaultDiagnosticsLog());
        std::vector<std::string> args = c.args;
        args.push_back(out.string());
        const auto r = runHost(args, root.path());
        if (c.said.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, 64);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.log, "") << "the effect was started";
        EXPECT_FALSE(fs::exists(out));
    }
}

// Two runs at once with the default log: the log a run writes is never
// replaced while it runs; the later run writes its own under a fresh name
// and says which, and each names its own log when it fails.
TEST_F(HostCli, RunsAtOnceEachKeepTheirOwnLog) {
    for (const char* name : {"a.png", "b.png", "c.png"}) writePng(std::string("first/") + name, 40, 30, 8);
    const fs::path cut = dir / "first" / "c.png";  // fails the first run at its end
    fs::resize_file(cut, fs::file_size(cut) / 2);
    const fs::path in = writePng("second.png", 12, 10, 8);
    const fs::path log = qvhost::defaultDiagnosticsLog();
    const fs::path firstScratch = dir / "first-run", secondScratch = dir / "second-run";
    fs::create_directories(firstScratch);
    fs::create_directories(secondScratch);
    // The first run is held still once its log is made (the effect has said
    // something there) until the second has finished.
    fs::remove(log);
    const pid_t first = hosttest::startHost({(dir / "first").string(), (dir / "first-out").string()}, firstScratch);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (qv::test::readFile(firstScratch / "host.err").find("[1/3]") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(first, SIGSTOP);
    struct stat firstLog {};
    ASSERT_EQ(stat(log.c_str(), &firstLog), 0);
    const auto second = runHost({"--param", "Sensitivity=0", in.string(), (dir / "second-out.png").string()}, secondScratch);
    kill(first, SIGCONT);
    const auto firstResult = hosttest::finishHost(first, firstScratch);

    ASSERT_EQ(second.exitCode, 0) << second.err;
    const std::string said = "velmora-host: cannot create the diagnostics log " + log.string() +
                             " (another run of the host is writing it); it is ";
    ASSERT_EQ(second.err.rfind(said, 0), 0u) << second.err;
    const fs::path secondLog = second.err.substr(said.size(), second.err.find('\n') - said.size());
    EXPECT_EQ(secondLog.parent_path(), log.parent_path());
    EXPECT_NE(qv::test::readFile(secondLog).find("HELLO FROM PREDICT: "), std::string::npos);

    EXPECT_EQ(firstResult.exitCode, 1) << firstResult.err;
    EXPECT_NE(firstResult.err.find("velmora-host: the effect's diagnostics are in " + log.string() + "\n"), std::string::npos)
        << firstResult.err;
    struct stat atEnd {};
    ASSERT_EQ(stat(log.c_str(), &atEnd), 0);
    EXPECT_EQ(atEnd.st_ino, firstLog.st_ino) << "the first run's log was replaced";
    EXPECT_NE(firstResult.log.find("HELLO FROM PREDICT: "), std::string::npos);

    // Once no run writes it, the default log is made anew again.
    const auto third = runHost({"--quiet", in.string(), (dir / "third-out.png").string()}, secondScratch);
    EXPECT_EQ(third.exitCode, 0) << third.err;
    EXPECT_EQ(third.err, "");
    struct stat anew {};
    ASSERT_EQ(stat(log.c_str(), &anew), 0);
    EXPECT_NE(anew.st_ino, firstLog.st_ino);
}

}  // namespace
