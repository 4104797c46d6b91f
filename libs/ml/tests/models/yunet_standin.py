#!/usr/bin/python3
"""Writes a stand-in YuNet detector: input "input" [1, 3, H, W] (blue, green,
red planes) and the twelve outputs cls_S, obj_S, bbox_S and kps_S for the
strides 8, 16 and 32, as constant heads that plant known faces.

usage: yunet_standin.py OUT.onnx GRID FACES_JSON [fixed] [omit=NAME]
GRID: "WpxHp", the padded input size the heads are sized for (one anchor per
      grid cell of each stride, anchors row by row).
FACES_JSON: [{"stride": 8, "anchor": 12, "cls": 0.9, "obj": 0.9,
              "bbox": [dx, dy, log_w, log_h], "kps": [10 values]}, ...]
      in the model's own units (offsets in cells, sizes as logarithms).
fixed: the input's height and width are GRID's; otherwise they are free, and
      a smaller picture reads the first values of each head.
omit=NAME: that output is left out of the graph.
"""
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

STRIDES = (8, 16, 32)


def main():
    out_path, grid, faces = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    flags = sys.argv[4:]
    fixed = "fixed" in flags
    omit = {f[len("omit="):] for f in flags if f.startswith("omit=")}
    width, height = (int(v) for v in grid.split("x"))
    nodes, outputs, inits = [], [], []
    # A zero taken from the input keeps the picture in the graph.
    nodes.append(helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=0))
    nodes.append(helper.make_node("Mul", ["mean", "zero"], ["nothing"]))
    inits.append(numpy_helper.from_array(np.zeros((), dtype=np.float32), "zero"))
    for stride in STRIDES:
        anchors = (width // stride) * (height // stride)
        heads = {
            "cls": np.zeros((1, anchors, 1), dtype=np.float32),
            "obj": np.zeros((1, anchors, 1), dtype=np.float32),
            "bbox": np.zeros((1, anchors, 4), dtype=np.float32),
            "kps": np.zeros((1, anchors, 10), dtype=np.float32),
        }
        for f in faces:
            if f["stride"] != stride:
                continue
            a = f["anchor"]
            heads["cls"][0, a, 0] = f["cls"]
            heads["obj"][0, a, 0] = f["obj"]
            heads["bbox"][0, a] = f["bbox"]
            heads["kps"][0, a] = f.get("kps", [0.0] * 10)
        for kind, values in heads.items():
            name = "%s_%d" % (kind, stride)
            if name in omit:
                continue
            inits.append(numpy_helper.from_array(values, name + "_head"))
            nodes.append(helper.make_node("Add", [name + "_head", "nothing"], [name]))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(values.shape)))
    dims = [1, 3, height, width] if fixed else [1, 3, "height", "width"]
    graph = helper.make_graph(
        nodes, "yunet_standin",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, dims)],
        outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out_path)


if __name__ == "__main__":
    main()
