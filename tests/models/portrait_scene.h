#pragma once
// A synthetic portrait drawn analytically, so any window of an unbounded
// canvas can be rendered: a skin-toned face disc with a darker blemish and a
// brighter highlight (subtle ones, as on real skin: about 0.05 in luma), on a
// blue-grey background with a soft gradient; optionally brown hair in 3-pixel
// strands of alternating luma behind the face.
#include <cstddef>
#include <vector>

namespace portrait_test {

struct Disc {
    float cx, cy, r;
    bool contains(float x, float y) const { return (x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r; }
};

struct Scene {
    Disc face, blemish, highlight;
    Disc feature{0, 0, 0};  // a much darker spot, like an eye or a nostril
    Disc hair{0, 0, 0};     // drawn only where the face is not

    void pixel(int x, int y, float* rgb) const {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        if (feature.contains(fx, fy)) {
            rgb[0] = 0.30f, rgb[1] = 0.20f, rgb[2] = 0.14f;
        } else if (blemish.contains(fx, fy)) {
            rgb[0] = 0.80f, rgb[1] = 0.60f, rgb[2] = 0.48f;
        } else if (highlight.contains(fx, fy)) {
            rgb[0] = 0.90f, rgb[1] = 0.70f, rgb[2] = 0.57f;
        } else if (face.contains(fx, fy)) {
            rgb[0] = 0.85f, rgb[1] = 0.65f, rgb[2] = 0.52f;
        } else if (hair.contains(fx, fy)) {
            const float k = (x / 3) % 2 == 0 ? 1.25f : 0.8f;
            rgb[0] = 0.35f * k, rgb[1] = 0.26f * k, rgb[2] = 0.10f * k;
        } else {
            const float g = 0.05f * static_cast<float>((x / 37 + y / 53) % 5) / 4.0f;
            rgb[0] = 0.30f + g, rgb[1] = 0.40f + g, rgb[2] = 0.60f + g;
        }
    }

    // The window of the canvas whose top-left corner is (ox, oy).
    std::vector<float> render(int ox, int oy, int width, int height) const {
        std::vector<float> v(static_cast<std::size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pixel(ox + x, oy + y, &v[(static_cast<std::size_t>(y) * width + x) * 3]);
        return v;
    }
};

// The scenes the network suites share: a face with a feature and hair filling
// one model tile, a face across the tile seams of a 1920 x 1080 frame, and a
// face in a 640 x 480 frame, which runs on reduced tiles.
inline Scene tilePortrait() {
    Scene scene{{576, 576, 420}, {430, 520, 10}, {720, 640, 10}, {576, 820, 14}};
    scene.hair = {576, 150, 300};
    return scene;
}
inline Scene fullHdPortrait() { return {{960, 540, 430}, {880, 880, 10}, {1250, 560, 10}}; }
inline Scene smallPortrait() { return {{320, 240, 200}, {250, 220, 10}, {400, 260, 10}}; }

}  // namespace portrait_test
