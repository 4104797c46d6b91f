#!/usr/bin/python3
"""Writes a stand-in SAM 2.1 prompt decoder with known outputs.

usage: sam_decoder_standin.py OUTPUT.onnx SPEC

SPEC is JSON: {"height": Hm, "width": Wm, "masks": [[Hm*Wm values], ...],
"iou": [values], "echo": false, "embed_name": "image_embed"}.

The graph declares SAM's seven decoder inputs (the encoder's three outputs
with any shape, point_coords [1, N, 2], point_labels [1, N], mask_input
[1, 1, 256, 256], has_mask_input [1]); "image_embed" can be renamed to test a
graph without it. "masks" is [1, C, Hm, Wm] with the given planes.
"iou_predictions" is [1, len(iou)] with the given values; with "echo" its
first value is instead sum(point_coords) + 1000 * sum(point_labels), so a
test sees which prompt the decoder was given.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper


def main():
    output_path, spec_text = sys.argv[1], sys.argv[2]
    spec = json.loads(spec_text)
    height, width = spec["height"], spec["width"]
    masks = np.array(spec["masks"], dtype=np.float32).reshape(1, len(spec["masks"]), height, width)
    iou = np.array(spec["iou"], dtype=np.float32).reshape(1, len(spec["iou"]))
    embed = spec.get("embed_name", "image_embed")

    inputs = [
        helper.make_tensor_value_info(embed, TensorProto.FLOAT, ["b", "c", "h", "w"]),
        helper.make_tensor_value_info("high_res_feats_0", TensorProto.FLOAT, ["b", "c0", "h0", "w0"]),
        helper.make_tensor_value_info("high_res_feats_1", TensorProto.FLOAT, ["b", "c1", "h1", "w1"]),
        helper.make_tensor_value_info("point_coords", TensorProto.FLOAT, [1, "n", 2]),
        helper.make_tensor_value_info("point_labels", TensorProto.FLOAT, [1, "n"]),
        helper.make_tensor_value_info("mask_input", TensorProto.FLOAT, [1, 1, 256, 256]),
        helper.make_tensor_value_info("has_mask_input", TensorProto.FLOAT, [1]),
    ]
    nodes = [helper.make_node("Constant", [], ["masks"], value=helper.make_tensor(
        "masks_value", TensorProto.FLOAT, masks.shape, masks.flatten().tolist()))]
    initializers = []
    if spec.get("echo"):
        initializers.append(helper.make_tensor("thousand", TensorProto.FLOAT, [], [1000.0]))
        initializers.append(helper.make_tensor("first_shape", TensorProto.INT64, [2], [1, 1]))
        rest = iou[:, 1:]
        initializers.append(helper.make_tensor("rest", TensorProto.FLOAT, rest.shape, rest.flatten().tolist()))
        nodes += [
            helper.make_node("ReduceSum", ["point_coords"], ["coords_sum"], keepdims=0),
            helper.make_node("ReduceSum", ["point_labels"], ["labels_sum"], keepdims=0),
            helper.make_node("Mul", ["labels_sum", "thousand"], ["labels_scaled"]),
            helper.make_node("Add", ["coords_sum", "labels_scaled"], ["echo"]),
            helper.make_node("Reshape", ["echo", "first_shape"], ["echo_cell"]),
            helper.make_node("Concat", ["echo_cell", "rest"], ["iou_predictions"], axis=1),
        ]
    else:
        nodes.append(helper.make_node("Constant", [], ["iou_predictions"], value=helper.make_tensor(
            "iou_value", TensorProto.FLOAT, iou.shape, iou.flatten().tolist())))
    outputs = [
        helper.make_tensor_value_info("masks", TensorProto.FLOAT, list(masks.shape)),
        helper.make_tensor_value_info("iou_predictions", TensorProto.FLOAT, list(iou.shape)),
    ]
    graph = helper.make_graph(nodes, "sam_decoder_standin", inputs, outputs, initializer=initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, output_path)


if __name__ == "__main__":
    main()
