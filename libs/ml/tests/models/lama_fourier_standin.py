#!/usr/bin/python3
"""Writes a small graph shaped like LaMa's Fourier blocks.

usage: lama_fourier_standin.py OUTPUT.onnx [--products N]

Input "image" is a rank-5 float tensor [1, 2, 2, 3, 4]; it passes through N
(default 144) rank-5 MatMul nodes, each by its own square 4 x 4 matrix and
named like LaMa's spectral products ("/generator/block_K/rttn/MatMul_D" with
D cycling through 2 to 5). Three MatMul nodes that must not be taken for
Fourier products sit between them ("/rttn/MatMul_1", "/rttn/MatMul_6" and
"/conv/MatMul_3"). Output "output" is the product's result. The matrices are
close to the identity, so the values stay near the input's.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output_path")
    parser.add_argument("--products", type=int, default=144)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    nodes = []
    initializers = []
    current = "image"

    def matmul(name, index):
        nonlocal current
        weight = (np.eye(4) + rng.uniform(-0.02, 0.02, (4, 4))).astype(np.float32)
        weight_name = f"weight_{index}"
        initializers.append(numpy_helper.from_array(weight, weight_name))
        out = f"value_{index}"
        nodes.append(helper.make_node("MatMul", [current, weight_name], [out], name=name))
        current = out

    index = 0
    decoys = {10: "/generator/rttn/MatMul_1", 50: "/generator/rttn/MatMul_6", 90: "/generator/conv/MatMul_3"}
    for k in range(args.products):
        if k in decoys:
            matmul(decoys[k], index)
            index += 1
        matmul(f"/generator/block_{k}/rttn/MatMul_{2 + k % 4}", index)
        index += 1
    nodes.append(helper.make_node("Identity", [current], ["output"], name="output_identity"))

    graph = helper.make_graph(
        nodes,
        "lama_fourier_standin",
        [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 2, 2, 3, 4])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2, 2, 3, 4])],
        initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="stand-in")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.output_path)


if __name__ == "__main__":
    main()
