#!/usr/bin/python3
"""Writes a stand-in identity model: input "input.1" [1, 3, 112, 112], output
"683" [1, 512]. Value i is the mean of 72 consecutive input values plus a
small bias, so equal crops give equal vectors and different faces differ.

usage: face_identity_standin.py OUT.onnx [OUTPUT_NAME] [VALUES]
VALUES (default 512) sets the output length, for models of the wrong shape.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    out_path = sys.argv[1]
    output_name = sys.argv[2] if len(sys.argv) > 2 else "683"
    values = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    group = 36864 // values
    inits = [
        numpy_helper.from_array(np.array([1, 37632], dtype=np.int64), "flat_shape"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
        numpy_helper.from_array(np.array([values * group], dtype=np.int64), "end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"),
        numpy_helper.from_array(np.array([1, values, group], dtype=np.int64), "group_shape"),
        numpy_helper.from_array(np.linspace(0.01, 0.02, values, dtype=np.float32).reshape(1, values), "bias"),
    ]
    nodes = [
        helper.make_node("Reshape", ["input.1", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "start", "end", "axis"], ["head"]),
        helper.make_node("Reshape", ["head", "group_shape"], ["groups"]),
        helper.make_node("ReduceMean", ["groups"], ["means"], axes=[2], keepdims=0),
        helper.make_node("Add", ["means", "bias"], [output_name]),
    ]
    graph = helper.make_graph(
        nodes, "face_identity_standin",
        [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info(output_name, TensorProto.FLOAT, [1, values])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out_path)


if __name__ == "__main__":
    main()
