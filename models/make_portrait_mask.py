#!/usr/bin/python3
"""Writes the portrait-retouching mask network as an ONNX file.

Input  "image": 1 x 1152 x 1152 x 3 float, interleaved RGB in 0..1 (the
                layout the engine feeds).
Output "mask":  1 x 1 x 1152 x 1152 float in [-1, 1], one value per input
                pixel in row order.

What it computes, on samples of 2x2 pixels (the mean pixel of each block):
    Y      luma (Rec. 601 weights)
    skin   a skin-tone likelihood from chroma divided by luma (so it does not
           depend on how brightly the skin is lit): near 1 for skin tones
           from pale to deep brown, near 0 for hair, greys, whites and
           saturated clothing
    area   skin blurred a little and cut again: freckles and blemishes count
           as skin; core, cut higher, leaves out the area's rim
    wide   the mean luma of the surrounding skin, blur(Y * w) / blur(w) on a
           grid of 4x4-pixel cells (w = area), then again leaving out samples
           whose pixels lie far from that first estimate (eyelids, folds,
           nostrils, shine, edges)
    d      wide - Y: positive where the skin is darker than around it
    mask   clip(gain * d), faded out where the differences around are far
           beyond a blemish's (features, not flaws), off the skin's core and
           where little of the neighbourhood is skin; then upsampled to the
           pixels (bilinear)

So the mask is positive where skin is locally darker than its surroundings
(lighten it), negative where it is locally brighter (darken it), small on
smooth skin and 0 on hair, eyes, lips, clothing and background. Shading
broader than the local mean (the face's form) is left as it is.

Cost: OpenCV dnn spends its time on full-resolution layers, on exponentials
and on the fixed cost of each layer. So the only full-resolution work is
reading the input and the final upsample. One convolution reads each 2x2
block: the luma and chroma of its mean pixel, and the luma's Haar details,
which give the spread of the block's pixels around their mean, so that how
far each pixel lies from the first local mean is known on the samples (a
sample that straddles an edge or a strand of hair must not count as smooth
skin). The detail a blemish leaves in a 2x2 sample is what the correction
needs: bilinear upsampling of the 2x2 means blurs about as much as a 1-2-1
kernel over the pixels. The input is read as one channel of interleaved
values by a convolution that strides over whole pixels, so no transpose is
needed; small blurs are box filters (pooling), and the local means'
Gaussians run on every second cell; scalings are Mul and Add, not 1x1
convolutions; the soft steps are HardSigmoid ramps (scale and offset folded
in, no exponential), as steep at their middle as a logistic step of the
same edge over 6 (skin: 6.5) instead of 4, a closer fit overall; and
tanh(x) is clip(x, -1, 1), the same where the weight lets the correction
through.

Tiling: neighbouring tiles must join without seams. The tiles are cut at
multiples of 8 pixels (step 896, 768 or 704 and margin 128), so the half-
resolution grid, the cells and every second cell of every tile lie on one
global grid. The receptive radius is at most about 80 pixels by
construction (2x2 samples, 1-2-1 spread, two local means of one cell pool,
4.5 cells of blur on every second cell and the upsamples after it each, the
taper's cell and its upsample, the final upsample); changing single pixels
of a textured portrait moves the mask up to 44 pixels away. Both are well
inside the 128-pixel margin. Everything is built from operators that
OpenCV dnn 4.6 imports at opset 11: Reshape, Conv, Resize, AveragePool,
HardSigmoid, Mul, Add, Sub, Div, Concat, Split.

The file is padded with a metadata entry to exactly the size the product
embeds.

Usage: make_portrait_mask.py OUTPUT.onnx
"""

import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZE = 1152                  # model input edge, pixels
HALF = 2                     # pixels per half-resolution sample, each way
POOL = 4                     # cell edge of the local-mean grid, pixels
TARGET_BYTES = 4_568_760     # size of the embedded model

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

# The local mean's Gaussian, in cells; with the blur of its bilinear upsample
# it spreads about as far as one of sigma 2 cells (8 pixels).
WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS = 1.7, 4

GAIN = 3.0                   # d = 0.05 gives a mask of 0.15
# Ramps as steep at their middle as sigmoid(edge * x) over RAMP instead of 4
# (a closer fit to the logistic step overall).
RAMP, SKIN_RAMP = 6.0, 6.5
# window(edge * (1 - (x / width)^2)): about 1 for |x| well below width,
# fading to 0 beyond it.
TAPER_WIDTH, TAPER_EDGE = 0.12, 4.0    # of d: larger differences are features
KEEP_WIDTH, KEEP_EDGE = 0.10, 4.0      # of a pixel's luma from the first mean
# Skin area and core: the likelihood blurred (1-2-1 over half-resolution
# samples) and cut at a level.
AREA_LEVEL, AREA_EDGE = 0.5, 12.0
CORE_LEVEL, CORE_EDGE = 0.9, 30.0
# Correct only where this much of the local mean's neighbourhood is skin.
INNER_LEVEL, INNER_EDGE = 0.6, 15.0
EPS = 1e-3                   # keeps the normalised means finite off skin


def const(name, array, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(array, dtype=dtype), name)


def build():
    nodes, inits = [], []

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    def split(src, outputs, sizes):
        nodes.append(helper.make_node("Split", [src], outputs, name=src + "_split", axis=1, split=sizes))
        return outputs

    def scalar(name, value):
        inits.append(const(name, np.full((1, 1, 1, 1), value)))
        return name

    def conv(tag, src, kernel, bias=None, **attrs):
        inits.append(const(tag + "_w", kernel))
        inputs = [src, tag + "_w"]
        if bias is not None:
            inits.append(const(tag + "_b", bias))
            inputs.append(tag + "_b")
        return node("Conv", inputs, tag, kernel_shape=list(np.shape(kernel)[2:]), **attrs)

    def affine(tag, src, scale, shift):
        """scale * src + shift (a 1x1 convolution of one channel costs more)."""
        scaled = node("Mul", [src, scalar(tag + "_scale", scale)], tag + "_scaled")
        return node("Add", [scaled, scalar(tag + "_shift", shift)], tag)

    def ramp(tag, src, scale, shift, steepness=RAMP):
        """A ramp from 0 to 1 of scale * src + shift, as steep at 0 as the
        logistic step sigmoid(scale * src + shift) over steepness / 4."""
        return node("HardSigmoid", [src], tag, alpha=scale / steepness, beta=0.5 + shift / steepness)

    def soft_step(tag, src, level, edge):
        """0 below level, 1 above."""
        return ramp(tag, src, edge, -edge * level)

    def soft_window(tag, square, width, edge, steepness=RAMP):
        """About 1 for |x| well below width, fading to 0 beyond it, from
        square = x^2."""
        return ramp(tag, square, -edge / width ** 2, edge, steepness)

    def binomial(tag, src):
        """The 1-2-1 kernel each way (close to a Gaussian of sigma 0.7) as
        two 2x2 box filters, the second shifted back by one sample."""
        right = node("AveragePool", [src], tag + "_right", kernel_shape=[2, 2], pads=[0, 0, 1, 1])
        return node("AveragePool", [right], tag, kernel_shape=[2, 2], pads=[1, 1, 0, 0])

    def blur(tag, src, channels, sigma, radius, bias=None):
        """Separable Gaussian over each channel (zero outside), plus bias,
        computed on every second sample and upsampled back: the taps sit
        halfway between samples (2 * radius + 2 of them), so each result
        lies at the centre of a 2x2 group, where the bilinear upsample
        expects it."""
        taps = np.arange(-radius - 0.5, radius + 1.0)
        g = np.exp(-0.5 * (taps / sigma) ** 2)
        g /= g.sum()
        rows = conv(tag + "_rows", src, np.tile(g.reshape(1, 1, 1, -1), (channels, 1, 1, 1)), group=channels,
                    pads=[0, radius, 0, radius], strides=[1, 2])
        cols = conv(tag + "_cols", rows, np.tile(g.reshape(1, 1, -1, 1), (channels, 1, 1, 1)), bias, group=channels,
                    pads=[radius, 0, radius, 0], strides=[2, 1])
        return upsample(tag + "_back", cols, 2)

    def pool(tag, src, k):
        return node("AveragePool", [src], tag, kernel_shape=[k, k], strides=[k, k])

    inits.append(const("roi", []))
    for k in sorted({HALF, POOL // HALF}):
        inits.append(const("scales%d" % k, [1, 1, k, k]))

    def upsample(tag, src, k):
        """k times as many samples each way (bilinear, half-sample centres)."""
        return node("Resize", [src, "roi", "scales%d" % k], tag, mode="linear",
                    coordinate_transformation_mode="half_pixel")

    def local_mean(tag, value, weight):
        """The weighted mean (blur(value * weight) + eps * CHROMA_EPS) /
        (blur(weight) + eps) on the cell grid of half-resolution value and
        weight, and the blurred weight plus eps (how much of the neighbourhood
        counts). The value is a level, luma + CHROMA_EPS: the mean is the
        luma's mean plus CHROMA_EPS, exactly, wherever the weight is."""
        pair = node("Concat", [node("Mul", [value, weight], tag + "_weighted"), weight], tag + "_pair", axis=1)
        num, den = split(blur(tag, pool(tag + "_cells", pair, POOL // HALF), 2, WIDE_SIGMA_CELLS, WIDE_RADIUS_CELLS,
                              [EPS * CHROMA_EPS, EPS]),
                         [tag + "_num", tag + "_den"], [1, 1])
        return node("Div", [num, den], tag + "_low"), den

    # The interleaved input as one channel of SIZE rows of 3 * SIZE values:
    # a convolution striding by 3 values reads whole pixels. OpenCV dnn
    # copies the network's input on one thread when reshaping it, but
    # reshapes a layer's output in place: an identity activation (LeakyRelu
    # with slope 1: x stays x, sign, NaN and all) makes that copy on every
    # thread first.
    inits.append(const("interleaved_shape", [1, 1, SIZE, SIZE * 3], np.int64))
    copy = node("LeakyRelu", ["image"], "image_copy", alpha=1.0)
    x = node("Reshape", [copy, "interleaved_shape"], "interleaved")

    def conv_kernel(maps, k):
        """Linear maps of the RGB of each k x k block's mean pixel, as the
        kernel of a convolution over the interleaved values."""
        kernel = np.zeros((len(maps), 1, k, 3 * k))
        for o, m in enumerate(maps):
            for dx in range(k):
                kernel[o, 0, :, 3 * dx:3 * dx + 3] = np.asarray(m) / (k * k)
        return kernel

    # The level, luma + eps, which everything below works on (eps only
    # matters where it divides), and the chroma's offset from the skin tone
    # in units of its spread, on the warmth and tint axes, divided by the
    # level: (c / level - centre) / spread = (c - centre * level) / (spread * level).
    luma_w = np.array([0.299, 0.587, 0.114])
    cb = np.array([-0.168736, -0.331264, 0.5])
    cr = np.array([0.5, -0.418688, -0.081312])
    axes = [((cr - cb) / np.sqrt(2), SKIN_WARMTH, SKIN_WARMTH_SPREAD),
            ((cb + cr) / np.sqrt(2), SKIN_TINT, SKIN_TINT_SPREAD)]
    # One convolution reads each 2x2 block: its mean pixel's luma and chroma
    # offsets, and the luma's horizontal and vertical Haar details (how the
    # block's pixels differ among themselves), scaled so that the mean of
    # their squares is the luma's variance over a block with one edge or
    # strand through it (the diagonal detail adds little and costs a channel).
    kernel = np.zeros((5, 1, HALF, 3 * HALF))
    kernel[:3] = conv_kernel([luma_w] + [(a - c * luma_w) / s for a, c, s in axes], HALF)
    for o, signs in enumerate([(1, -1, 1, -1), (1, 1, -1, -1)]):
        for (dy, dx), sign in zip([(0, 0), (0, 1), (1, 0), (1, 1)], signs):
            kernel[3 + o, 0, dy, 3 * dx:3 * dx + 3] = sign * 0.5 * np.sqrt(0.5) * luma_w
    half = conv("half", x, kernel, [CHROMA_EPS] + [-c * CHROMA_EPS / s for _, c, s in axes] + [0.0] * 2,
                strides=[HALF, 3 * HALF])
    level, offsets, details = split(half, ["level", "skin_offsets", "details"], [1, 2, 2])
    inits.append(const("pair_rows", [1, 1, 2, (SIZE // HALF) ** 2], np.int64))
    inits.append(const("half_shape", [1, 1, SIZE // HALF, SIZE // HALF], np.int64))

    def mean_square(tag, pair):
        """The mean of two channels' squares: a pool over the rows of a
        reshaped tensor (reshaping an inner tensor costs nothing)."""
        rows = node("Reshape", [node("Mul", [pair, pair], tag + "_sq"), "pair_rows"], tag + "_rows")
        return node("Reshape", [node("AveragePool", [rows], tag + "_mean", kernel_shape=[2, 1]), "half_shape"], tag)

    # skin = window(edge * (1 - |offset|^2)). Very dark pixels have their
    # chroma shrunk by eps towards grey, so they do not count as skin.
    num_sq = mean_square("skin_num_sq", offsets)  # (warmth^2 + tint^2) / 2, hence width sqrt(1/2)
    offset_sq = node("Div", [num_sq, node("Mul", [level, level], "level_sq")], "skin_offset_sq")
    skin = soft_window("skin", offset_sq, np.sqrt(0.5), SKIN_EDGE, SKIN_RAMP)

    # Small spots that stand out from the skin (freckles, blemishes) often
    # fail that test by themselves. The skin area: the likelihood blurred a
    # little and cut again at a level, so such spots take the likelihood of
    # the skin around them while the area's edges stay where they were. The
    # core, cut at a higher level, leaves out the area's rim, whose pixels
    # are part skin, part something else.
    spread = binomial("skin_spread", skin)
    area = soft_step("skin_area", spread, AREA_LEVEL, AREA_EDGE)
    core = soft_step("skin_core", spread, CORE_LEVEL, CORE_EDGE)

    # The surrounding skin's level: a first estimate, then again leaving out
    # pixels far from it (folds, eyelids, nostrils, shine, and samples that
    # straddle an edge), so that features do not pull the level of the skin
    # next to them. How far a block's pixels lie from the first estimate m,
    # the mean of (pixel - m)^2 over the block, is (block mean - m)^2 plus
    # the block's variance: the mean of its details' squares.
    first_low, _ = local_mean("first", level, area)
    variance = mean_square("variance", details)
    gap = node("Sub", [level, upsample("first", first_low, POOL // HALF)], "first_gap")
    gap_sq = node("Add", [node("Mul", [gap, gap], "first_gap_sq_mean"), variance], "first_gap_sq")
    keep = soft_window("keep", gap_sq, KEEP_WIDTH, KEEP_EDGE)
    wide_low, wide_weight = local_mean("wide", level, node("Mul", [area, keep], "kept"))
    # Only well inside the skin: next to its edges and to left-out samples
    # the level is uncertain and the skin is often in a feature's shade.
    inner = upsample("inner", soft_step("inner_low", wide_weight, INNER_LEVEL + EPS, INNER_EDGE), POOL // HALF)

    # d, and the taper, which fades the correction out where the differences
    # around are far beyond a blemish's (eyes, brows, folds, the hairline):
    # features rather than flaws. It looks at the squared difference over
    # the cell around the sample, so that a feature's rim fades with it
    # instead of standing out as a ring.
    diff = node("Sub", [upsample("wide_half", wide_low, POOL // HALF), level], "contrast")
    diff_sq = pool("contrast_sq_cells", node("Mul", [diff, diff], "contrast_sq"), POOL // HALF)
    taper = soft_window("taper", upsample("contrast_sq_near", diff_sq, POOL // HALF), TAPER_WIDTH,
                        TAPER_EDGE)
    weight = node("Mul", [node("Mul", [taper, core], "taper_core"), inner], "correction_weight")
    # mask = clip(gain * d, -1, 1) * weight = (ramp(gain * d) - 1/2) * 2 weight,
    # computed on the samples and upsampled: every value stays in [-1, 1].
    step = ramp("contrast_step", diff, GAIN, 0.0, 2.0)
    raw = affine("correction_raw", step, 2.0, -1.0)
    upsample("mask", node("Mul", [raw, weight], "mask_half"), HALF)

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
