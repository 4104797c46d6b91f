#!/usr/bin/python3
"""Writes a stand-in CLIP text encoder whose outputs show the ids it was fed.

usage: clip_text_encoder_standin.py OUTPUT.onnx --ids-type int32|int64
           --hidden NAME:TYPE:WIDTH:SCALE [--hidden ...]
           [--pooled NAME:TYPE:WIDTH:SCALE] [--extra-input NAME]

The graph takes "input_ids" [1, 77] of the given integer type. A hidden
output NAME of shape [1, 77, WIDTH] holds, at token t and position j,
SCALE * id[t] + (j % 4) * 0.25; a pooled output [1, WIDTH] holds
SCALE * min(id) + (j % 4) * 0.25. TYPE is float16 or float. With
--extra-input the graph also requires an int64 input NAME [1, 77] (it adds
0 times its sum), as encoders that take an attention mask do.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper

TYPES = {"float16": TensorProto.FLOAT16, "float": TensorProto.FLOAT}
IDS = {"int32": TensorProto.INT32, "int64": TensorProto.INT64}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output_path")
    parser.add_argument("--ids-type", default="int32")
    parser.add_argument("--hidden", action="append", default=[])
    parser.add_argument("--pooled", action="append", default=[])
    parser.add_argument("--extra-input")
    args = parser.parse_args()

    nodes = [helper.make_node("Cast", ["input_ids"], ["ids"], to=TensorProto.FLOAT)]
    inits = [helper.make_tensor("axis2", TensorProto.INT64, [1], [2])]
    inputs = [helper.make_tensor_value_info("input_ids", IDS[args.ids_type], [1, 77])]
    base = "ids"
    if args.extra_input:
        inputs.append(helper.make_tensor_value_info(args.extra_input, TensorProto.INT64, [1, 77]))
        inits.append(helper.make_tensor("zero", TensorProto.FLOAT, [], [0.0]))
        nodes += [
            helper.make_node("Cast", [args.extra_input], ["extra"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["extra"], ["extra_sum"], keepdims=0),
            helper.make_node("Mul", ["extra_sum", "zero"], ["extra_zero"]),
            helper.make_node("Add", ["ids", "extra_zero"], ["ids_used"]),
        ]
        base = "ids_used"
    nodes.append(helper.make_node("Unsqueeze", [base, "axis2"], ["ids3"]))
    nodes.append(helper.make_node("ReduceMin", [base], ["ids_min"], axes=[1], keepdims=1))

    outputs = []
    for k, spec in enumerate(args.hidden + args.pooled):
        name, kind, width, scale = spec.split(":")
        width = int(width)
        pooled = k >= len(args.hidden)
        pattern = (np.arange(width) % 4 * 0.25).astype(np.float32)
        inits.append(helper.make_tensor(f"pattern_{k}", TensorProto.FLOAT, [width], pattern))
        inits.append(helper.make_tensor(f"scale_{k}", TensorProto.FLOAT, [], [float(scale)]))
        source = "ids_min" if pooled else "ids3"
        nodes += [
            helper.make_node("Mul", [source, f"scale_{k}"], [f"scaled_{k}"]),
            helper.make_node("Add", [f"scaled_{k}", f"pattern_{k}"], [f"wide_{k}"]),
            helper.make_node("Cast", [f"wide_{k}"], [name], to=TYPES[kind]),
        ]
        shape = [1, width] if pooled else [1, 77, width]
        outputs.append(helper.make_tensor_value_info(name, TYPES[kind], shape))

    graph = helper.make_graph(nodes, "clip_text_encoder_standin", inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.output_path)


if __name__ == "__main__":
    main()
