#!/usr/bin/python3
"""Writes a stand-in SCRFD detector: input "input.1" [1, 3, 640, 640] and the
nine outputs of the buffalo_l detector (scores, box distances and keypoint
offsets at strides 8, 16, 32) as constant heads that plant known faces.

usage: scrfd_standin.py OUT.onnx FACES_JSON
FACES_JSON: [{"stride": 8, "anchor": 3201, "score": 0.9,
              "box": [d0, d1, d2, d3], "keypoints": [10 values]}, ...]
Box distances and keypoint offsets are in stride units, as the model gives them.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STRIDES = [(8, "448", "451", "454"), (16, "471", "474", "477"), (32, "494", "497", "500")]


def main():
    out_path, faces = sys.argv[1], json.loads(sys.argv[2])
    nodes, outputs, inits = [], [], []
    # A zero taken from the input keeps the picture in the graph.
    nodes.append(helper.make_node("ReduceMean", ["input.1"], ["mean"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["mean", "zero"], ["nothing"]))
    inits.append(numpy_helper.from_array(np.zeros((), dtype=np.float32), "zero"))
    for stride, score_name, box_name, kps_name in STRIDES:
        anchors = 2 * (640 // stride) ** 2
        scores = np.zeros((anchors, 1), dtype=np.float32)
        boxes = np.zeros((anchors, 4), dtype=np.float32)
        kps = np.zeros((anchors, 10), dtype=np.float32)
        for f in faces:
            if f["stride"] != stride:
                continue
            scores[f["anchor"], 0] = f["score"]
            boxes[f["anchor"]] = f["box"]
            kps[f["anchor"]] = f.get("keypoints", [0.0] * 10)
        for name, values in ((score_name, scores), (box_name, boxes), (kps_name, kps)):
            inits.append(numpy_helper.from_array(values, name + "_head"))
            nodes.append(helper.make_node("Add", [name + "_head", "nothing"], [name]))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(values.shape)))
    graph = helper.make_graph(
        nodes, "scrfd_standin",
        [helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 640, 640])],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out_path)


if __name__ == "__main__":
    main()
