#!/usr/bin/python3
"""Writes the portrait-retouching mask network as an ONNX file.

Input  "image": 1 x 1152 x 1152 x 3 float, interleaved RGB in 0..1 (the
                layout the engine feeds).
Output "mask":  1 x 1 x 1152 x 1152 float in [-1, 1], one value per input
                pixel in row order.

What it computes, per pixel:
    Y     luma (Rec. 601 weights)
    skin  a soft skin-tone likelihood: a sigmoid of the normalised squared
          distance of the pixel's chroma (Cb, Cr) from a skin-tone centre
    mean  the local mean luma of the skin around the pixel: a normalised
          convolution, blur(Y * skin) / blur(skin), taken at 1/8 resolution
          (8x8 average pool, separable Gaussian, bilinear upsample back)
    mask  tanh(gain * (mean - Y)) * skin

So the mask is positive where skin is locally darker than its surroundings
(lighten it), negative where it is locally brighter (darken it) and near 0
away from skin.

Tiling: neighbouring tiles must join without seams. The tiles are cut at
multiples of 8 pixels (step 896, 768 or 704 and margin 128), so the 8x8 pool
grid of every tile lies on one global grid, and the receptive radius
(pool 8 + blur 7 cells x 8 + upsample 8 pixels, about 80) stays inside the
128-pixel margin. Everything is built from operators that OpenCV dnn 4.6
imports: Transpose, Conv, Resize, AveragePool, Sigmoid, Tanh, Mul,
Add, Sub, Div, Concat, Split.

The file is padded with a metadata entry to exactly the size the product
embeds.

Usage: make_portrait_mask.py OUTPUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZE = 1152                  # model input edge, pixels
POOL = 8                     # reduction of the local-mean branch
TARGET_BYTES = 4_568_760     # size of the embedded model

# Skin-tone centre and spread in (Cb, Cr) for RGB in 0..1, and the steepness
# of the likelihood's edge. Chroma is not normalised by luma, so the spread
# is wide enough for shadowed and highlighted skin alike.
SKIN_CB, SKIN_CR = -0.075, 0.085
SKIN_SPREAD_CB, SKIN_SPREAD_CR = 0.075, 0.06
SKIN_EDGE = 4.0

BLUR_SIGMA_CELLS = 2.5       # 20 pixels at full resolution
BLUR_RADIUS_CELLS = 7
GAIN = 6.0                   # luma difference 0.1 -> mask tanh(0.6) = 0.54
EPS = 1e-3                   # keeps the normalised mean finite off skin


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

    # Local skin mean at 1/8 resolution: pool [Y*skin, skin], blur both,
    # divide, and bring the quotient back to full resolution.
    ys = node("Mul", ["luma", skin], "luma_skin")
    pair = node("Concat", [ys, skin], "weighted", axis=1)
    low = node("AveragePool", [pair], "weighted_low",
               kernel_shape=[POOL, POOL], strides=[POOL, POOL])
    g = gaussian(BLUR_SIGMA_CELLS, BLUR_RADIUS_CELLS)
    r = BLUR_RADIUS_CELLS
    inits += [const("blur_h", np.tile(g.reshape(1, 1, 1, -1), (2, 1, 1, 1))),
              const("blur_v", np.tile(g.reshape(1, 1, -1, 1), (2, 1, 1, 1)))]
    bh = node("Conv", [low, "blur_h"], "blur_rows", group=2,
              kernel_shape=[1, 2 * r + 1], pads=[0, r, 0, r])
    bv = node("Conv", [bh, "blur_v"], "blur_cols", group=2,
              kernel_shape=[2 * r + 1, 1], pads=[r, 0, r, 0])
    nodes.append(helper.make_node("Split", [bv], ["num_low", "den_low"],
                                  name="split_pair", axis=1, split=[1, 1]))
    inits.append(const("eps", np.full((1, 1, 1, 1), EPS)))
    den = node("Add", ["den_low", "eps"], "den_low_eps")
    mean_low = node("Div", ["num_low", den], "mean_low")
    inits.append(const("roi", []))
    inits.append(const("scales", [1, 1, POOL, POOL]))
    mean = node("Resize", [mean_low, "roi", "scales"], "local_mean", mode="linear",
                coordinate_transformation_mode="half_pixel")

    # mask = tanh(gain * (mean - Y)) * skin
    diff = node("Sub", [mean, "luma"], "contrast")
    inits.append(const("gain", np.full((1, 1, 1, 1), GAIN)))
    scaled = node("Mul", [diff, "gain"], "contrast_gain")
    t = node("Tanh", [scaled], "correction")
    nodes.append(helper.make_node("Mul", [t, skin], ["mask"], name="mask"))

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
