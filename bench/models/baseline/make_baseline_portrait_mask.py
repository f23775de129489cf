#!/usr/bin/python3
"""Frozen copy of the first portrait network's generator: the network stays
as it was, the baseline the network benchmark compares the embedded network
with (only this note is shorter, and the file is not padded).

Writes the portrait-retouching mask network as an ONNX file.

Input  "image": 1 x 1152 x 1152 x 3 float, interleaved RGB in 0..1 (the
                layout the engine feeds).
Output "mask":  1 x 1 x 1152 x 1152 float in [-1, 1], one value per input
                pixel in row order.

It computes the mask that models/make_portrait_mask.py describes, every
stage at full resolution: luma, skin likelihood, area and core, fine, two
local means on 4x4-pixel cells, the taper and tanh.

Tiling: neighbouring tiles must join without seams. The tiles are cut at
multiples of 8 pixels (step 896, 768 or 704 and margin 128), so the cell grid
of every tile lies on one global grid, and the receptive radius (area 2 +
two local means of pool 4, 6 cells x 4 and upsample 4 pixels + the taper's
cell 8, about 80) stays inside the 128-pixel margin. Everything is built
from operators that OpenCV dnn 4.6 imports: Transpose, Conv, Resize,
AveragePool, Sigmoid, Tanh, Mul, Add, Sub, Div, Concat, Split.

Usage: make_baseline_portrait_mask.py OUTPUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZE = 1152                  # model input edge, pixels
POOL = 4                     # cell edge of the local-mean grid, pixels

# Skin likelihood. Chroma is divided by luma (plus a little, so dark pixels
# stay finite), which makes it a property of the surface rather than of the
# lighting: shadowed and lit skin land together, while brown hair (yellower),
# grey or white backgrounds (too pale) and saturated clothing land apart.
# Axes: "warmth" = (Cr - Cb) / sqrt 2, how far towards orange-red, and
# "tint" = (Cb + Cr) / sqrt 2, red-magenta (+) against yellow-green (-).
CHROMA_EPS = 0.1
SKIN_WARMTH, SKIN_WARMTH_SPREAD = 0.19, 0.13
SKIN_TINT, SKIN_TINT_SPREAD = 0.01, 0.035
SKIN_EDGE = 7.0              # steepness of the likelihood's edge

# Gaussian sigmas and radii: fine detail in pixels, the local mean in cells.
FINE_SIGMA, FINE_RADIUS = 0.8, 1
WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS = 2.0, 6        # about 8 pixels

GAIN = 3.0                   # d = 0.05 gives tanh(0.15) = 0.15
# sigmoid(edge * (1 - (x / width)^2)): about 1 for |x| well below width,
# fading to 0 beyond it.
TAPER_WIDTH, TAPER_EDGE = 0.12, 4.0    # of d: larger differences are features
KEEP_WIDTH, KEEP_EDGE = 0.10, 4.0      # of a pixel's luma from the first mean
# Skin area and core: the likelihood blurred (pixels) and cut at a level.
AREA_SIGMA, AREA_RADIUS = 1.2, 2
AREA_LEVEL, AREA_EDGE = 0.5, 12.0
CORE_LEVEL, CORE_EDGE = 0.9, 30.0
# Correct only where this much of the local mean's neighbourhood is skin.
INNER_LEVEL, INNER_EDGE = 0.6, 15.0
EPS = 1e-3                   # keeps the normalised means finite off skin


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def gaussian(sigma, radius):
    x = np.arange(-radius, radius + 1, dtype=np.float64)
    k = np.exp(-0.5 * (x / sigma) ** 2)
    return (k / k.sum()).astype(np.float32)


def build():
    nodes, inits = [], []

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    def scalar(name, value):
        inits.append(const(name, np.full((1, 1, 1, 1), value)))
        return name

    def conv1x1(tag, src, weights, bias):
        w = np.asarray(weights, dtype=np.float64)
        w = w.reshape(w.shape[0], -1, 1, 1)
        inits.extend([const(tag + "_w", w), const(tag + "_b", bias)])
        return node("Conv", [src, tag + "_w", tag + "_b"], tag, kernel_shape=[1, 1])

    def soft_step(tag, src, level, edge):
        """sigmoid(edge * (src - level)): 0 below level, 1 above."""
        return node("Sigmoid", [conv1x1(tag + "_logit", src, [[edge]], [-edge * level])], tag)

    def soft_window(tag, square, width, edge):
        """sigmoid(edge * (1 - x^2 / width^2)) of square = x^2: about 1 for
        |x| well below width, fading to 0 beyond it."""
        return node("Sigmoid", [conv1x1(tag + "_logit", square, [[-edge / width ** 2]], [edge])], tag)

    def gaussian2d(tag, src, channels, sigma, radius):
        """One depthwise Gaussian over each channel (zero outside)."""
        g = gaussian(sigma, radius)
        k = np.outer(g, g).reshape(1, 1, 2 * radius + 1, 2 * radius + 1)
        inits.append(const(tag + "_k", np.tile(k, (channels, 1, 1, 1))))
        return node("Conv", [src, tag + "_k"], tag, group=channels,
                    kernel_shape=[2 * radius + 1] * 2, pads=[radius] * 4)

    def blur(tag, src, channels, sigma, radius):
        """Separable Gaussian over each channel (zero outside)."""
        g = gaussian(sigma, radius)
        inits.extend([const(tag + "_h", np.tile(g.reshape(1, 1, 1, -1), (channels, 1, 1, 1))),
                      const(tag + "_v", np.tile(g.reshape(1, 1, -1, 1), (channels, 1, 1, 1)))])
        bh = node("Conv", [src, tag + "_h"], tag + "_rows", group=channels,
                  kernel_shape=[1, 2 * radius + 1], pads=[0, radius, 0, radius])
        return node("Conv", [bh, tag + "_v"], tag + "_cols", group=channels,
                    kernel_shape=[2 * radius + 1, 1], pads=[radius, 0, radius, 0])

    def cells(tag, src):
        return node("AveragePool", [src], tag, kernel_shape=[POOL, POOL], strides=[POOL, POOL])

    inits.append(const("roi", []))
    inits.append(const("scales", [1, 1, POOL, POOL]))

    def upsample(tag, src):
        """Cell grid back to pixels (bilinear, half-pixel centres)."""
        return node("Resize", [src, "roi", "scales"], tag, mode="linear",
                    coordinate_transformation_mode="half_pixel")

    scalar("eps", EPS)

    def local_mean(tag, value, weight):
        """The weighted mean blur(value * weight) / blur(weight) on the cell
        grid, and the blurred weight (how much of the neighbourhood counts)."""
        pair = node("Concat", [cells(tag + "_cells_value", node("Mul", [value, weight], tag + "_weighted")),
                               cells(tag + "_cells_weight", weight)], tag + "_cells", axis=1)
        nodes.append(helper.make_node("Split", [blur(tag, pair, 2, WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS)],
                                      [tag + "_num", tag + "_den"], name=tag + "_split", axis=1, split=[1, 1]))
        den = node("Add", [tag + "_den", "eps"], tag + "_den_eps")
        return node("Div", [tag + "_num", den], tag + "_low"), tag + "_den"

    # NHWC -> NCHW
    x = node("Transpose", ["image"], "rgb", perm=[0, 3, 1, 2])

    # Luma, and the chroma's offset from the skin tone in units of its
    # spread, on the warmth and tint axes, divided by (luma + eps):
    # (c / level - centre) / spread = (c - centre * level) / (spread * level).
    luma_w = np.array([0.299, 0.587, 0.114])
    cb = np.array([-0.168736, -0.331264, 0.5])
    cr = np.array([0.5, -0.418688, -0.081312])
    axes = [((cr - cb) / np.sqrt(2), SKIN_WARMTH, SKIN_WARMTH_SPREAD),
            ((cb + cr) / np.sqrt(2), SKIN_TINT, SKIN_TINT_SPREAD)]
    luma = conv1x1("luma", x, [luma_w], [0.0])
    offset_num = conv1x1("skin_offset_num", x, [(a - c * luma_w) / s for a, c, s in axes],
                         [-c * CHROMA_EPS / s for _, c, s in axes])
    level = conv1x1("chroma_level", x, [luma_w, luma_w], [CHROMA_EPS, CHROMA_EPS])
    offset = node("Div", [offset_num, level], "skin_offset")

    # skin = sigmoid(edge * (1 - |offset|^2)). Very dark pixels have their
    # chroma shrunk by eps towards grey, so they do not count as skin.
    sq = node("Mul", [offset, offset], "skin_offset_sq")
    skin = node("Sigmoid", [conv1x1("skin_logit", sq, [[-SKIN_EDGE, -SKIN_EDGE]], [SKIN_EDGE])], "skin")

    # Small spots that stand out from the skin (freckles, blemishes) often
    # fail that test by themselves. The skin area: the likelihood blurred a
    # little and cut again at a level, so such spots take the likelihood of
    # the skin around them while the area's edges stay where they were. The
    # core, cut at a higher level, leaves out the area's rim, whose pixels
    # are part skin, part something else.
    spread = gaussian2d("skin_spread", skin, 1, AREA_SIGMA, AREA_RADIUS)
    area = soft_step("skin_area", spread, AREA_LEVEL, AREA_EDGE)
    core = soft_step("skin_core", spread, CORE_LEVEL, CORE_EDGE)

    # fine: the luma over a pixel or two, so that the grain of the image
    # stays as it is.
    fine = gaussian2d("fine", luma, 1, FINE_SIGMA, FINE_RADIUS)

    # The surrounding skin's level: a first estimate, then again leaving out
    # pixels far from it (folds, eyelids, nostrils, shine), so that features
    # do not pull the level of the skin next to them.
    first_low, _ = local_mean("first", luma, area)
    gap = node("Sub", [fine, upsample("first", first_low)], "first_gap")
    keep = soft_window("keep", node("Mul", [gap, gap], "first_gap_sq"), KEEP_WIDTH, KEEP_EDGE)
    wide_low, wide_weight = local_mean("wide", luma, node("Mul", [area, keep], "kept"))
    wide = upsample("wide", wide_low)
    # Only well inside the skin: next to its edges and to left-out pixels the
    # level is uncertain and the skin is often in a feature's shade.
    inner = upsample("inner", soft_step("inner_low", wide_weight, INNER_LEVEL, INNER_EDGE))

    # d = wide - fine: positive where the skin is darker than around it.
    # mask = tanh(gain * d) * taper * core * inner. The taper fades the
    # correction out where the differences around are far beyond a
    # blemish's (eyes, brows, folds, the hairline): features rather than
    # flaws. It looks at the squared difference over the cell around the
    # pixel, so that a feature's rim fades with it instead of standing out
    # as a ring.
    diff = node("Sub", [wide, fine], "contrast")
    t = node("Tanh", [node("Mul", [diff, scalar("gain", GAIN)], "contrast_gain")], "correction_raw")
    near_sq = upsample("contrast_sq_near", cells("contrast_sq_cells", node("Mul", [diff, diff], "contrast_sq")))
    taper = soft_window("taper", near_sq, TAPER_WIDTH, TAPER_EDGE)
    weight = node("Mul", [node("Mul", [taper, core], "taper_core"), inner], "correction_weight")
    nodes.append(helper.make_node("Mul", [t, weight], ["mask"], name="mask"))

    graph = helper.make_graph(
        nodes, "portrait_mask",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, SIZE, SIZE, 3])],
        [helper.make_tensor_value_info("mask", TensorProto.FLOAT, [1, 1, SIZE, SIZE])],
        inits)
    model = helper.make_model(graph, producer_name="make_portrait_mask",
                              opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 7
    model.doc_string = "Portrait retouching mask: lighten locally dark skin, darken locally bright skin."
    onnx.checker.check_model(model)
    return model


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    onnx.save(build(), sys.argv[1])


if __name__ == "__main__":
    main()
