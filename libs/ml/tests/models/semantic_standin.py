#!/usr/bin/python3
"""Writes a stand-in text or image tower of a semantic embedder.

usage: semantic_standin.py OUTPUT.onnx text [--ids-name NAME] [--no-mask]
                                            [--token-types] [--output NAME]
                                            [--decoy] [--dims N]
       semantic_standin.py OUTPUT.onnx image [--pixel-name NAME] [--output NAME]
                                             [--decoy] [--dims N]

Text: the vector is the sum of one table row per token id (masked by the
attention mask when the graph has one). Rows 3, 4 and 5 (the stand-in
tokenizer's "red", "green" and "blue") point along axes 0, 1 and 2; every
other row is a small fixed pseudo-random vector, so every text has its own
direction and colour words dominate.

Image: the vector is relu(mean of each colour plane) times a matrix whose
rows are axes 0, 1 and 2, plus a small constant along axis 3: a red picture
points along axis 0, a green one along axis 1, a blue one along axis 2.

--decoy declares a first output "last_hidden_state" of another shape, so
only a reader that prefers the embedding output by name gets the vector.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

VOCABULARY = 16


def text_graph(args):
    dims = args.dims
    rng = np.random.default_rng(7)
    table = (rng.standard_normal((VOCABULARY, dims)) * 0.004).astype(np.float32)
    for row, axis in ((3, 0), (4, 1), (5, 2)):
        table[row] = 0
        table[row, axis] = 1
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "token_axis"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis")]
    inputs = [helper.make_tensor_value_info(args.ids_name, TensorProto.INT64, [1, "N"])]
    nodes = [helper.make_node("Gather", ["table", args.ids_name], ["rows"], axis=0)]
    summed_from = "rows"
    if not args.no_mask:
        inputs.append(helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "N"]))
        nodes += [helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["mask_f", "last_axis"], ["mask_3d"]),
                  helper.make_node("Mul", ["rows", "mask_3d"], ["masked"])]
        summed_from = "masked"
    if args.token_types:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, [1, "N"]))
        # Token types must be zeros: any other value shifts the vector.
        nodes += [helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["types_f", "last_axis"], ["types_3d"]),
                  helper.make_node("Add", [summed_from, "types_3d"], ["typed"])]
        summed_from = "typed"
    nodes.append(helper.make_node("ReduceSum", [summed_from, "token_axis"], [args.output], keepdims=0))
    outputs = [helper.make_tensor_value_info(args.output, TensorProto.FLOAT, [1, dims])]
    if args.decoy:
        nodes.append(helper.make_node("Identity", ["rows"], ["last_hidden_state"]))
        outputs.insert(0, helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "N", dims]))
    return nodes, inputs, outputs, inits


def image_graph(args):
    dims = args.dims
    weights = np.zeros((3, dims), dtype=np.float32)
    for c in range(3):
        weights[c, c] = 1
    bias = np.zeros((dims,), dtype=np.float32)
    bias[3] = 0.01
    inits = [numpy_helper.from_array(weights, "weights"), numpy_helper.from_array(bias, "bias")]
    inputs = [helper.make_tensor_value_info(args.pixel_name, TensorProto.FLOAT, [1, 3, 224, 224])]
    nodes = [helper.make_node("ReduceMean", [args.pixel_name], ["means"], axes=[2, 3], keepdims=0),
             helper.make_node("Relu", ["means"], ["colours"]),
             helper.make_node("MatMul", ["colours", "weights"], ["projected"]),
             helper.make_node("Add", ["projected", "bias"], [args.output])]
    outputs = [helper.make_tensor_value_info(args.output, TensorProto.FLOAT, [1, dims])]
    if args.decoy:
        nodes.append(helper.make_node("Identity", ["means"], ["last_hidden_state"]))
        outputs.insert(0, helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, 3]))
    return nodes, inputs, outputs, inits


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output_path")
    parser.add_argument("tower", choices=["text", "image"])
    parser.add_argument("--ids-name", default="input_ids")
    parser.add_argument("--pixel-name", default="pixel_values")
    parser.add_argument("--no-mask", action="store_true")
    parser.add_argument("--token-types", action="store_true")
    parser.add_argument("--output", default=None)
    parser.add_argument("--decoy", action="store_true")
    parser.add_argument("--dims", type=int, default=768)
    args = parser.parse_args()
    if args.output is None:
        args.output = "text_embeds" if args.tower == "text" else "image_embeds"
    build = text_graph if args.tower == "text" else image_graph
    nodes, inputs, outputs, inits = build(args)
    graph = helper.make_graph(nodes, "semantic_" + args.tower + "_standin", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.output_path)


if __name__ == "__main__":
    main()
