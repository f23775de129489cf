// Float tiled inference: the model runs over overlapping square patches of a
// (possibly box-downscaled) float image, and the centre block of every patch's
// output is pasted into one full-size result, upscaled bilinearly when the
// image was downscaled.
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "SynapsorClass.h"
#include "utils_image_cropping.h"
#include "utils_image_resize.h"
#include "utils_registry_mac.h"

namespace {

// Calls currently inside the float tiled path, process-wide.
std::atomic<int> enterCount{0};

const char* const kNoRamText =
    "Not enough RAM to process the image. Please try to downscale the image or add more RAM\n";
const char* const kNoRamLog =
    "Not enough RAM to process the image. Please try to downscale the image or add more ram";
const char* const kNoRamInference = "Not enough RAM during AI inference";

// Lowers enterCount exactly once on every way out of a call.
struct EntryGuard {
    ~EntryGuard() { enterCount.fetch_sub(1); }
};

// Frees a work image on every way out.
template <typename Image>
struct DisposeOnExit {
    Image& image;
    ~DisposeOnExit() { image.dispose(); }
};

// Ends a run as a failure; the message is already in the error text.
struct Failed {};

std::string fixed6(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return buffer;
}

}  // namespace

image_template<float> Synapsor::predictByTilesImageFloat(image_template<float> input, int tile0, int step0,
                                                         int scale, SynapsorProgressCallback progress,
                                                         void* user) {
    log("*predictByTilesImageFloat start");
    if (enterCount.fetch_add(1) + 1 > 1) {
        enterCount.fetch_sub(1);
        throw SynapsorException();
    }
    const EntryGuard entryGuard;

    if (!modelLogic) {
        outputFloat.dispose();
        return {};
    }

    const int W = input.width, H = input.height, C = input.numChannels;
    // 0 and 1 both mean no downscale; a factor beyond the image is refused
    // below, so s fits an int from there on.
    const std::int64_t s64 = std::max<std::int64_t>(std::llabs(static_cast<long long>(scale)), 1);
    const int s = static_cast<int>(std::min<std::int64_t>(s64, INT_MAX));
    const int m = (tile0 - step0) / 2;

    image_template<float> patch;
    const DisposeOnExit<image_template<float>> patchGuard{patch};
    image_template<float, std::shared_ptr<float[]>> downscaled;

    auto fail = [&](const std::string& text) {
        errorText += text;
        throw Failed{};
    };
    auto failOutOfRam = [&] {
        errorText += kNoRamText;
        log(kNoRamLog);
        throw Failed{};
    };

    try {
        // Inputs the tiling cannot cover: no pixels to cut or paste.
        if (input.data == nullptr || W <= 0 || H <= 0 || C <= 0)
            fail("Invalid input for tiled inference: the image has no pixels\n");
        if (step0 <= 0 || tile0 < step0)
            fail("Invalid input for tiled inference: the step must be positive and the tile at least the step\n");
        if (W / s64 == 0 || H / s64 == 0)
            fail("Invalid input for tiled inference: the downscale factor is larger than the image\n");

        if (static_cast<std::int64_t>(tile0) * s > INT_MAX)
            fail("Invalid input for tiled inference: the tile is too large for the downscale factor\n");

        // Small frames: up to two rounds that shrink tile and step alike, so
        // the margin stays.
        int tile = tile0, step = step0;
        int S = step0 * s;
        if (W < S - 128 * s && H < S - 128 * s) {
            S -= 128 * s;
            tile -= 128;
            step -= 128;
        }
        if (W < S - 64 * s && H < S - 64 * s) {
            S -= 64 * s;
            tile -= 64;
            step -= 64;
        }

        image_template<float> work = input;
        if (s > 1) {
            if (!downscaled.allocate(W / s, H / s, C)) failOutOfRam();
            ImageDownscaleIntegralClamp(input, downscaled, s);
            work = Image::ConvertSharedToUnshared(downscaled);
        }

        const int tilesX = static_cast<int>(std::ceil(static_cast<float>(W) / static_cast<float>(S)));
        const int tilesY = static_cast<int>(std::ceil(static_cast<float>(H) / static_cast<float>(S)));
        int started = 0;

        for (int j = 0; j < tilesY; ++j) {
            for (int i = 0; i < tilesX; ++i) {
                if (patch.data == nullptr && !patch.allocate(tile, tile, C)) failOutOfRam();
                if (progress) {
                    const float percent = static_cast<float>(started) /
                                          static_cast<float>(static_cast<double>(tilesX * tilesY) / 100.0);
                    if (progress(user, percent)) throw Failed{};
                    ++started;
                }
                Image::CutPatchWithPadding(work, patch, i * step - m, j * step - m);
                if (s > 1 && scale < 0) throw std::runtime_error("Not implemented");

                modelLogic->invalidateCache();
                log("*** Processing tile " + std::to_string(i) + "x" + std::to_string(j));
                image_template<float> out;
                try {
                    out = modelLogic->runModel(patch.data, static_cast<unsigned>(tile), static_cast<unsigned>(tile),
                                               static_cast<unsigned>(C));
                } catch (const std::exception& e) {
                    errorText += std::string("Exception in runModel ") + e.what();
                    log("PredictByTilesImageFloat exception! Quitting");
                    throw Failed{};
                }
                if (out.numChannels == 0 || out.data == nullptr) {
                    errorText += oclErrorLog + "\nModel returned 0 channels\n";
                    log("PredictByTilesImageFloat Model returned 0 channels");
                    throw Failed{};
                }
                // The pasted block reads the output up to m + step in both
                // directions (step stays at least 1 through the shrink rounds).
                if (out.width < m + step || out.height < m + step)
                    fail("Invalid model output for tiled inference: " + std::to_string(out.width) + "x" +
                         std::to_string(out.height) + " does not cover the tile's block\n");

                if (!outputFloat.realloc(W, H, out.numChannels)) fail(kNoRamInference);
                // Downscaled, the block is upscaled straight into place,
                // clipped at the output's right and bottom edges.
                if (s >= 2)
                    Image::UpscaleBilinearRectInto(out, s, m, m, step, step, outputFloat, i * S, j * S);
                else
                    Image::PasteRectangle(outputFloat, out, i * S, j * S, m, m, S, S);
            }
        }
        patch.dispose();
        if (progress) progress(user, 100.0f);

        ++tilesSplit;
        setToReg("Synapsor", "tilessplit", std::to_string(tilesSplit));
        setToReg("Synapsor", "Device", getDeviceName(nullptr));
    } catch (const Failed&) {
        outputFloat.dispose();
        return {};
    } catch (const std::exception& e) {
        const std::string text = std::string("Exception in predictByTilesImageFloat: ") + e.what();
        errorText += text;
        log(text);
        outputFloat.dispose();
        return {};
    }

    log("PredictByTilesImageFloat Done, returning " +
        fixed6(outputFloat.data != nullptr ? outputFloat.data[0] : 0.0f));
    if (!errorText.empty()) return {};
    return outputFloat;
}
