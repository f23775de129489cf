#!/usr/bin/python3
"""Small ONNX networks for the model back-end tests.

Usage: make_test_models.py OUTPUT_DIR

  red_8x8.onnx       input 1x8x8x3, output 1x1x8x8: each pixel's first channel
  red_4x6.onnx       input 1x4x6x3 (4 rows of 6), output 1x1x4x6: the same
  pooled_8x8.onnx    input 1x8x8x3, output 1x1x4x4: fewer values than pixels
  flat_input.onnx    input 1x64x3 (three dimensions), output 1x64x1
  int_input.onnx     input 1x8x8x3 of int64: not a multi-array
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(model, path):
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def first_channel(height, width, pool=1):
    nodes = [
        helper.make_node("Transpose", ["image"], ["planes"], perm=[0, 3, 1, 2]),
        helper.make_node("Conv", ["planes", "w"], ["red" if pool > 1 else "out"], kernel_shape=[1, 1]),
    ]
    out_h, out_w = height, width
    if pool > 1:
        nodes.append(helper.make_node("AveragePool", ["red"], ["out"],
                                      kernel_shape=[pool, pool], strides=[pool, pool]))
        out_h, out_w = height // pool, width // pool
    w = numpy_helper.from_array(np.array([1, 0, 0], dtype=np.float32).reshape(1, 3, 1, 1), "w")
    graph = helper.make_graph(
        nodes, "first_channel",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, height, width, 3])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 1, out_h, out_w])], [w])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def flat_input():
    nodes = [helper.make_node("ReduceMean", ["values"], ["out"], axes=[2], keepdims=1)]
    graph = helper.make_graph(
        nodes, "flat",
        [helper.make_tensor_value_info("values", TensorProto.FLOAT, [1, 64, 3])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 64, 1])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def int_input():
    nodes = [helper.make_node("Cast", ["image"], ["out"], to=TensorProto.FLOAT)]
    graph = helper.make_graph(
        nodes, "ints",
        [helper.make_tensor_value_info("image", TensorProto.INT64, [1, 8, 8, 3])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, 8, 8, 3])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    save(first_channel(8, 8), os.path.join(out, "red_8x8.onnx"))
    save(first_channel(4, 6), os.path.join(out, "red_4x6.onnx"))
    save(first_channel(8, 8, pool=2), os.path.join(out, "pooled_8x8.onnx"))
    save(flat_input(), os.path.join(out, "flat_input.onnx"))
    save(int_input(), os.path.join(out, "int_input.onnx"))


if __name__ == "__main__":
    main()
