#!/usr/bin/python3
"""Writes a small ONNX graph with the given input and output names and shapes.

usage: named_graph.py OUTPUT.onnx --input NAME:TYPE:DIMS [--input ...]
                                  --output NAME[:TYPE[:DIMS]] [--output ...]
                                  [--opset N]

TYPE is float, float16, int32, int64, uint8 or bool; DIMS is a list of sizes
joined by "x" (a name instead of a number makes that axis dynamic, "scalar"
makes a rank-0 tensor), e.g. input:float:1x3xHxW.

An output without DIMS has the shape of the first input and is computed
from it: output k (counting from 1) is Cast(first input, TYPE) * k + 1 for
numeric types (float by default), and "first input > 0" for bool. An output
with DIMS (numbers only, e.g. pooler_output:float:1x768) is the mean of the
first input over all its values, spread over that shape, then * k + 1 (or
"> 0" for bool). A graph with several outputs therefore gives distinct,
predictable values.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper

TYPES = {
    "float": TensorProto.FLOAT,
    "float16": TensorProto.FLOAT16,
    "int32": TensorProto.INT32,
    "int64": TensorProto.INT64,
    "uint8": TensorProto.UINT8,
    "bool": TensorProto.BOOL,
}
NUMPY = {
    "float": np.float32,
    "float16": np.float16,
    "int32": np.int32,
    "int64": np.int64,
    "uint8": np.uint8,
}


def dims_of(text):
    if text == "scalar":
        return []
    return [int(d) if d.isdigit() else d for d in text.split("x")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output_path")
    parser.add_argument("--input", action="append", required=True)
    parser.add_argument("--output", action="append", required=True)
    parser.add_argument("--opset", type=int, default=17)
    args = parser.parse_args()

    inputs = []
    for item in args.input:
        name, kind, dims = item.split(":")
        inputs.append((name, kind, dims_of(dims)))
    first_name, first_kind, first_dims = inputs[0]

    nodes = []
    initializers = []
    outputs = []
    for k, item in enumerate(args.output, start=1):
        parts = item.split(":")
        name = parts[0]
        kind = parts[1] if len(parts) > 1 and parts[1] else "float"
        dims = dims_of(parts[2]) if len(parts) > 2 else None
        source = first_name
        source_kind = first_kind
        if dims is not None:
            # The mean of the first input, spread over the requested shape.
            as_float, mean, shape, spread = f"as_float_{k}", f"mean_{k}", f"shape_{k}", f"spread_{k}"
            nodes.append(helper.make_node("Cast", [first_name], [as_float], to=TensorProto.FLOAT))
            nodes.append(helper.make_node("ReduceMean", [as_float], [mean], keepdims=0))
            initializers.append(helper.make_tensor(shape, TensorProto.INT64, [len(dims)], dims))
            nodes.append(helper.make_node("Expand", [mean, shape], [spread]))
            source, source_kind = spread, "float"
        out_dims = dims if dims is not None else first_dims
        if kind == "bool":
            zero = f"zero_{k}"
            initializers.append(
                helper.make_tensor(zero, TYPES[source_kind], [], np.array([0], dtype=NUMPY[source_kind]).tobytes(),
                                   raw=True))
            nodes.append(helper.make_node("Greater", [source, zero], [name]))
        else:
            cast, scale, one, scaled = f"cast_{k}", f"scale_{k}", f"one_{k}", f"scaled_{k}"
            nodes.append(helper.make_node("Cast", [source], [cast], to=TYPES[kind]))
            initializers.append(
                helper.make_tensor(scale, TYPES[kind], [], np.array([k], dtype=NUMPY[kind]).tobytes(), raw=True))
            initializers.append(
                helper.make_tensor(one, TYPES[kind], [], np.array([1], dtype=NUMPY[kind]).tobytes(), raw=True))
            nodes.append(helper.make_node("Mul", [cast, scale], [scaled]))
            nodes.append(helper.make_node("Add", [scaled, one], [name]))
        outputs.append(helper.make_tensor_value_info(name, TYPES[kind], out_dims))

    graph = helper.make_graph(
        nodes,
        "standin",
        [helper.make_tensor_value_info(n, TYPES[t], d) for n, t, d in inputs],
        outputs,
        initializer=initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", args.opset)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.output_path)


if __name__ == "__main__":
    main()
