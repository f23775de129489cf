// 8-bit tiled inference: overlapping square tiles of an interleaved 3-byte
// image, each optionally box-downscaled before the network and scaled back up
// after it; the centre block of every tile's 8-bit result (channel index under
// argmax, else scaled values) is pasted into the context's 8-bit output.
#include <climits>
#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "ModelLogicONNX.h"  // imageCalculateArgMax
#include "SynapsorClass.h"
#include "utils_image_cropping.h"
#include "utils_image_operations.h"
#include "utils_image_resize.h"

namespace {

// The work images of one run, freed on every way out.
struct TileWork {
    // Reused for every tile: the T x T float window is cut from the source once per tile.
    image_template<float> patch;
    image_template<float> input;  // the downscaled network input, when s >= 2
    // Filled only by the non-destructive downscale, when scale is negative.
    image_template<float> residual;
    image_template<float> result;  // the upscaled model output, when s >= 2
    // The tile's 8-bit result, one byte per pixel under argmax, otherwise one byte per channel.
    std::unique_ptr<unsigned char[]> bytes;

    // The byte buffer frees itself through unique_ptr, so only the images need disposing.
    ~TileWork() {
        patch.dispose();
        input.dispose();
        residual.dispose();
        result.dispose();
    }
};

}  // namespace

const unsigned char* Synapsor::predictByTiles(const unsigned char* data, unsigned int width, unsigned int height,
                                              unsigned int channels, int tile, int step, bool argmax,
                                              float inputMultiplier, float outputScale, int scale,
                                              SynapsorProgressCallback progress, void* user) {
    // Without a back end the call returns null and leaves no error text.
    if (!modelLogic) return nullptr;

    // The absolute value is taken in 64 bits so that INT_MIN cannot overflow; the sign of scale
    // only picks the kind of downscale.
    const std::int64_t s = std::abs(static_cast<std::int64_t>(scale));
    // Inputs the tiling cannot cover: reject before any pixel is read.
    std::string invalid;
    // The upper bounds hold because width and height are cast to int below.
    if (data == nullptr || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX)
        invalid = "the image has no pixels";
    else if (channels != 3)
        invalid = "the input must have 3 channels";
    else if (s == 0)
        invalid = "the scale must not be 0";
    else if (step <= 0 || tile < step)
        invalid = "the step must be positive and the tile at least the step";
    else if (static_cast<std::int64_t>(tile) * s > INT_MAX)
        invalid = "the tile is too large for the scale";
    if (!invalid.empty()) {
        errorText += "Synapsor error: invalid input for predictByTiles: " + invalid;
        return nullptr;
    }

    const int W = static_cast<int>(width), H = static_cast<int>(height);
    // For example, tile 256, step 192 and scale 2 give T 512, S 384 and m 64. A width of 1000 then
    // needs ceil(1000/384) = 3 tile columns.
    const int T = tile * static_cast<int>(s);
    const int S = step * static_cast<int>(s);
    const int m = (T - S) / 2;
    const int tilesX = static_cast<int>(std::ceil(static_cast<float>(W) / static_cast<float>(S)));
    const int tilesY = static_cast<int>(std::ceil(static_cast<float>(H) / static_cast<float>(S)));
    const image_template<unsigned char> source(const_cast<unsigned char*>(data), W, H, 3);

    TileWork work;
    int counter = 0;
    // This appends the text, counts a failure and yields null for a direct return. The cancel,
    // zero-channel and allocation paths return without counting.
    auto failCounted = [&](const char* text) {
        errorText += text;
        ++failureCount;
        return nullptr;
    };

    try {
        for (int j = 0; j < tilesY; ++j) {
            for (int i = 0; i < tilesX; ++i) {
                if (progress) {
                    const float percent = static_cast<float>(counter) /
                                          (static_cast<float>(tilesX * tilesY) / 100.0f);
                    // A cancel returns null with no error text, and the output keeps any tiles
                    // pasted so far.
                    if (progress(user, percent)) return nullptr;
                    ++counter;
                }
                if (work.patch.data == nullptr && !work.patch.allocate(T, T, static_cast<int>(channels)))
                    return nullptr;
                // The window starts m pixels left of and above the block this tile pastes, so edge
                // tiles reach outside the image. inputMultiplier is passed along to the
                // conversion.
                Image::CutPatchWithPadding(source, work.patch, i * S - m, j * S - m, inputMultiplier);

                image_template<float> netInput = work.patch;
                if (s >= 2) {
                    // A negative scale keeps a residual beside the downscaled input; a positive
                    // one does not.
                    const bool ok = scale < 0
                                        ? ImageNonDestructiveDownscale(work.patch, static_cast<int>(s), work.input,
                                                                       work.residual)
                                        : ImageDownscale(work.patch, static_cast<int>(s), work.input);
                    if (!ok || work.input.data == nullptr) {
                        errorText += "Synapsor error - failed to allocate memory for rescaling";
                        return nullptr;
                    }
                    netInput = work.input;
                }
                // The check runs on every tile, after the patch has been cut.
                if (!modelLogic->isLoaded()) return failCounted("Synapsor error: model not loaded, can't predict");

                modelLogic->invalidateCache();
                const image_template<float> out =
                    modelLogic->runModel(netInput.data, static_cast<unsigned>(tile), static_cast<unsigned>(tile),
                                         channels);
                // This failure is neither counted nor given error text.
                if (out.numChannels == 0 || out.data == nullptr) return nullptr;
                // The tile's result is read as T x T pixels.
                if (out.width != tile || out.height != tile)
                    return failCounted("Synapsor error: model output does not match the tile size");

                image_template<float> result = out;
                if (s >= 2) {
                    work.input.dispose();
                    work.residual.dispose();
                    work.result = ImageNonDestructiveUpsample(out, work.residual, static_cast<int>(s));
                    if (work.result.data == nullptr)
                        return failCounted("Synapsor error: failed to allocate RAM buffer for argmax");
                    result = work.result;
                }

                int resultChannels = result.numChannels;
                // Computed in 64 bits so that T * T cannot overflow; with T 512 it is 262144.
                const std::uint64_t pixels = static_cast<std::uint64_t>(T) * static_cast<std::uint64_t>(T);
                // The previous tile's buffer is freed before the new allocation.
                work.bytes.reset();
                if (argmax) {
                    work.bytes.reset(new (std::nothrow) unsigned char[pixels]);
                    if (!work.bytes) return failCounted("Synapsor error: failed to allocate RAM buffer for argmax");
                    imageCalculateArgMax(result.data, work.bytes.get(),
                                         static_cast<unsigned int>(pixels * static_cast<std::uint64_t>(resultChannels)),
                                         resultChannels);
                    // Argmax leaves one channel, so the output image gets a single channel.
                    resultChannels = 1;
                } else {
                    work.bytes.reset(new (std::nothrow) unsigned char[pixels * resultChannels]);
                    if (!work.bytes)
                        return failCounted("Synapsor error: failed to allocate RAM buffer for bitdepth conversion");
                    Image::ConvertImageFloatTo8(result, work.bytes.get(), outputScale);
                }
                work.result.dispose();

                // Reallocated on every tile, because the channel count is known only from a tile's
                // result.
                if (!outputChar.realloc(W, H, resultChannels))
                    return failCounted("Synapsor error: failed to allocated RAM for outputCharFull");
                if (outputChar.data == nullptr) return nullptr;
                const image_template<unsigned char> tileBytes(work.bytes.get(), T, T, resultChannels);
                // The S x S block at offset (m, m) in the tile lands at (i*S, j*S), so the blocks
                // of adjacent tiles abut without overlapping.
                Image::PasteRectangle(outputChar, tileBytes, i * S, j * S, m, m, S, S);
            }
        }
    } catch (const std::exception& e) {
        // The message is appended before the temporary string ends.
        return failCounted((std::string("Exception in processing tile: ") + e.what()).c_str());
    } catch (...) {
        return failCounted("Exception in processing tile: ...");
    }

    work.bytes.reset();
    work.patch.dispose();
    work.input.dispose();
    if (progress) progress(user, 100.0f);
    // The returned pointer belongs to the context's 8-bit output, not to the caller.
    return outputChar.data;
}
