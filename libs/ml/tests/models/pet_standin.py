#!/usr/bin/python3
"""Writes the stand-in pet models.

usage: pet_standin.py OUT.onnx detector QUERIES_JSON
       pet_standin.py OUT.onnx identity [VALUES]

detector: input "input" [1, 3, 384, 384]; outputs "dets" [1, Q, 4] (centre x,
centre y, width, height) and "labels" [1, Q, 91] (class logits, COCO ids),
fixed by QUERIES_JSON, a list of [cx, cy, w, h, class, logit]; every other
logit is -10. The outputs add 0 x the input's mean so the graph reads it.

identity: input "input" [1, 3, 224, 224]; output "embedding" [1, VALUES]
(default 512): the three channel means times a fixed 3 x VALUES matrix plus a
bias, so crops of different colours give different vectors.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def detector(out_path, queries):
    q = max(len(queries), 1)
    dets = np.full((1, q, 4), 0.0, dtype=np.float32)
    labels = np.full((1, q, 91), -10.0, dtype=np.float32)
    for i, (cx, cy, w, h, cls, logit) in enumerate(queries):
        dets[0, i] = [cx, cy, w, h]
        labels[0, i, int(cls)] = logit
    inits = [numpy_helper.from_array(dets, "dets_value"), numpy_helper.from_array(labels, "labels_value"),
             numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero")]
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
        helper.make_node("Add", ["dets_value", "nothing"], ["dets"]),
        helper.make_node("Add", ["labels_value", "nothing"], ["labels"]),
    ]
    graph = helper.make_graph(
        nodes, "pet_detector_standin",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 384, 384])],
        [helper.make_tensor_value_info("dets", TensorProto.FLOAT, [1, q, 4]),
         helper.make_tensor_value_info("labels", TensorProto.FLOAT, [1, q, 91])], inits)
    save(graph, out_path)


def identity(out_path, values):
    rng = np.random.default_rng(7)
    inits = [numpy_helper.from_array(rng.standard_normal((3, values)).astype(np.float32), "weights"),
             numpy_helper.from_array(np.linspace(0.01, 0.02, values, dtype=np.float32).reshape(1, values), "bias")]
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["means", "weights"], ["mixed"]),
        helper.make_node("Add", ["mixed", "bias"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "pet_identity_standin",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 224, 224])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, values])], inits)
    save(graph, out_path)


def save(graph, out_path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out_path)


def main():
    out_path, kind = sys.argv[1], sys.argv[2]
    if kind == "detector":
        detector(out_path, json.loads(sys.argv[3]))
    else:
        identity(out_path, int(sys.argv[3]) if len(sys.argv) > 3 else 512)


if __name__ == "__main__":
    main()
