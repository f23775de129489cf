#!/usr/bin/python3
"""Writes the portrait-retouching mask network as an ONNX file.

Input  "image": 1 x 1152 x 1152 x 3 float, interleaved RGB in 0..1 (the
                layout the engine feeds).
Output "mask":  1 x 1 x 1152 x 1152 float in [-1, 1], one value per input
                pixel in row order.

What it computes:
    Y      luma (Rec. 601 weights)
    skin   a soft skin-tone likelihood: a sigmoid of the normalised squared
           distance of the pixel's chroma (Cb, Cr) from a skin-tone centre
    On a grid of 4x4-pixel cells (average pool of [Y * skin, skin]), with
    skin-weighted means blur(Y * skin) / blur(skin):
    fine   the skin's mean luma over a few pixels
    wide   the mean luma of the surrounding skin, leaving out cells far from
           a first estimate of it (brows, eyes, nostrils, hair shadows)
    d      wide - fine: positive where the skin is darker than around it
    corr   tanh(gain * d), faded out where |d| is far beyond a blemish's and
           next to the left-out cells (features, not flaws)
    mask   corr brought back to full resolution (bilinear) times skin

So the mask is positive where skin is locally darker than its surroundings
(lighten it), negative where it is locally brighter (darken it) and near 0
away from skin. Working on cell means keeps the mask smooth: the skin's fine
texture is left as it is.

Tiling: neighbouring tiles must join without seams. The tiles are cut at
multiples of 8 pixels (step 896, 768 or 704 and margin 128), so the cell grid
of every tile lies on one global grid, and the receptive radius (pool 4 +
2 x 9 cells x 4 + upsample 4 pixels, about 80) stays inside the 128-pixel
margin. Everything is built from operators that OpenCV dnn 4.6 imports:
Transpose, Conv, Resize, AveragePool, Sigmoid, Tanh, Mul, Add, Sub, Div,
Concat, Split.

The file is padded with a metadata entry to exactly the size the product
embeds.

Usage: make_portrait_mask.py OUTPUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZE = 1152                  # model input edge, pixels
POOL = 4                     # cell edge of the local-mean grid, pixels
TARGET_BYTES = 4_568_760     # size of the embedded model

# Skin-tone centre and spread in (Cb, Cr) for RGB in 0..1, and the steepness
# of the likelihood's edge. Chroma is not normalised by luma, so the spread
# is wide enough for shadowed and highlighted skin alike.
SKIN_CB, SKIN_CR = -0.075, 0.085
SKIN_SPREAD_CB, SKIN_SPREAD_CR = 0.075, 0.06
SKIN_EDGE = 4.0

# Gaussian sigmas and radii of the means, in cells.
FINE_SIGMA_CELLS, FINE_RADIUS_CELLS = 1.0, 3        # about 4 pixels
WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS = 3.5, 9        # about 14 pixels
CLEAR_SIGMA_CELLS, CLEAR_RADIUS_CELLS = 1.5, 4      # reach of a feature

GAIN = 8.0                   # d = 0.03 gives tanh(0.24) = 0.24
# sigmoid(edge * (1 - (x / width)^2)): about 1 for |x| well below width,
# fading to 0 beyond it.
TAPER_WIDTH, TAPER_EDGE = 0.12, 4.0    # of d: larger differences are features
KEEP_WIDTH, KEEP_EDGE = 0.08, 4.0      # of fine - wide0: cells left out of wide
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

    # NHWC -> NCHW
    x = node("Transpose", ["image"], "rgb", perm=[0, 3, 1, 2])

    # Luma, and the two chroma offsets from the skin-tone centre in units of
    # the spread (two 1x1 convolutions: cheaper here than one split after).
    inits += [const("luma_w", np.array([0.299, 0.587, 0.114]).reshape(1, 3, 1, 1))]
    node("Conv", [x, "luma_w"], "luma", kernel_shape=[1, 1])
    w = np.array([
        np.array([-0.168736, -0.331264, 0.5]) / SKIN_SPREAD_CB,  # (Cb - c) / s
        np.array([0.5, -0.418688, -0.081312]) / SKIN_SPREAD_CR,  # (Cr - c) / s
    ]).reshape(2, 3, 1, 1)
    b = np.array([-SKIN_CB / SKIN_SPREAD_CB, -SKIN_CR / SKIN_SPREAD_CR])
    inits += [const("chroma_w", w), const("chroma_b", b)]
    node("Conv", [x, "chroma_w", "chroma_b"], "chroma", kernel_shape=[1, 1])

    # skin = sigmoid(edge * (1 - |chroma|^2))
    sq = node("Mul", ["chroma", "chroma"], "chroma_sq")
    inits += [const("dist_w", np.full((1, 2, 1, 1), -SKIN_EDGE)),
              const("dist_b", [SKIN_EDGE])]
    d = node("Conv", [sq, "dist_w", "dist_b"], "skin_logit", kernel_shape=[1, 1])
    skin = node("Sigmoid", [d], "skin")

    # [Y * skin, skin] at 1/8 resolution.
    ys = node("Mul", ["luma", skin], "luma_skin")
    pair = node("Concat", [ys, skin], "weighted", axis=1)
    low = node("AveragePool", [pair], "weighted_low",
               kernel_shape=[POOL, POOL], strides=[POOL, POOL])

    def blur(tag, src, sigma, radius):
        """Separable Gaussian over both channels of a [value, weight] pair."""
        g = gaussian(sigma, radius)
        inits.extend([const(tag + "_h", np.tile(g.reshape(1, 1, 1, -1), (2, 1, 1, 1))),
                      const(tag + "_v", np.tile(g.reshape(1, 1, -1, 1), (2, 1, 1, 1)))])
        bh = node("Conv", [src, tag + "_h"], tag + "_rows", group=2,
                  kernel_shape=[1, 2 * radius + 1], pads=[0, radius, 0, radius])
        return node("Conv", [bh, tag + "_v"], tag + "_cols", group=2,
                    kernel_shape=[2 * radius + 1, 1], pads=[radius, 0, radius, 0])

    def normalised(tag, pair):
        """value / (weight + eps) of a blurred [value * weight, weight] pair."""
        nodes.append(helper.make_node("Split", [pair], [tag + "_num", tag + "_den"],
                                      name=tag + "_split", axis=1, split=[1, 1]))
        den = node("Add", [tag + "_den", "eps"], tag + "_den_eps")
        return node("Div", [tag + "_num", den], tag + "_mean"), tag + "_den"

    inits.append(const("eps", np.full((1, 1, 1, 1), EPS)))
    # fine: the skin's mean luma over a few pixels; wide0: over its
    # surroundings.
    fine, fine_w = normalised("fine", blur("fine", low, FINE_SIGMA_CELLS, FINE_RADIUS_CELLS))
    wide0, _ = normalised("wide0", blur("wide0", low, WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS))
    # The surroundings again, leaving out cells far from wide0 (brows, eyes,
    # nostrils, hair shadows), so that dark features do not pull the level of
    # the skin next to them down.
    gap = node("Sub", [fine, wide0], "gap")
    inits += [const("keep_w", np.full((1, 1, 1, 1), -KEEP_EDGE / KEEP_WIDTH ** 2)),
              const("keep_b", [KEEP_EDGE])]
    keep = node("Sigmoid", [node("Conv", [node("Mul", [gap, gap], "gap_sq"), "keep_w", "keep_b"],
                                 "keep_logit", kernel_shape=[1, 1])], "keep")
    kept_w = node("Mul", [fine_w, keep], "kept_weight")
    kept = node("Concat", [node("Mul", [fine, kept_w], "kept_luma"), kept_w], "kept", axis=1)
    wide, _ = normalised("wide", blur("wide", kept, WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS))

    # d = wide - fine: positive where the skin is darker than around it.
    # correction = tanh(gain * d) * taper(d); the taper fades it out for
    # differences far beyond a blemish's (eyes, brows, the hairline), which
    # are features rather than flaws.
    diff = node("Sub", [wide, fine], "contrast")
    inits.append(const("gain", np.full((1, 1, 1, 1), GAIN)))
    t = node("Tanh", [node("Mul", [diff, "gain"], "contrast_gain")], "correction_raw")
    d2 = node("Mul", [diff, diff], "contrast_sq")
    inits += [const("taper_w", np.full((1, 1, 1, 1), -TAPER_EDGE / TAPER_WIDTH ** 2)),
              const("taper_b", [TAPER_EDGE])]
    taper = node("Sigmoid", [node("Conv", [d2, "taper_w", "taper_b"], "taper_logit",
                                  kernel_shape=[1, 1])], "taper")
    # Skin right next to a feature is left alone too: the level there is
    # uncertain. clear = how free of left-out cells the neighbourhood is.
    g = gaussian(CLEAR_SIGMA_CELLS, CLEAR_RADIUS_CELLS)
    inits += [const("clear_h", g.reshape(1, 1, 1, -1)), const("clear_v", g.reshape(1, 1, -1, 1))]
    clear_rows = node("Conv", [keep, "clear_h"], "clear_rows", kernel_shape=[1, 2 * CLEAR_RADIUS_CELLS + 1],
                      pads=[0, CLEAR_RADIUS_CELLS, 0, CLEAR_RADIUS_CELLS])
    clear = node("Conv", [clear_rows, "clear_v"], "clear", kernel_shape=[2 * CLEAR_RADIUS_CELLS + 1, 1],
                 pads=[CLEAR_RADIUS_CELLS, 0, CLEAR_RADIUS_CELLS, 0])
    clear2 = node("Mul", [clear, clear], "clear_sq")
    corr_low = node("Mul", [node("Mul", [t, taper], "correction_tapered"), clear2], "correction_low")

    # Back to full resolution (bilinear, half-pixel centres), on skin only.
    inits.append(const("roi", []))
    inits.append(const("scales", [1, 1, POOL, POOL]))
    corr = node("Resize", [corr_low, "roi", "scales"], "correction", mode="linear",
                coordinate_transformation_mode="half_pixel")
    nodes.append(helper.make_node("Mul", [corr, skin], ["mask"], name="mask"))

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


def pad_to(model, size):
    """Adds a metadata entry whose value brings the file to exactly size bytes."""
    entry = model.metadata_props.add()
    entry.key = "padding"
    entry.value = ""
    length = size - len(model.SerializeToString())
    # The entry's length prefixes grow with the value; settle them by retrying.
    for _ in range(8):
        if length < 0:
            break
        entry.value = "." * length
        excess = len(model.SerializeToString()) - size
        if excess == 0:
            return model
        length -= excess
    raise SystemExit(f"cannot pad the model to {size} bytes")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    model = pad_to(build(), TARGET_BYTES)
    data = model.SerializeToString()
    assert len(data) == TARGET_BYTES
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
