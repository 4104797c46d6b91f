#!/usr/bin/python3
"""Writes the stand-in OCR models.

usage: ocr_standin.py OUT.onnx detection
       ocr_standin.py OUT.onnx recognition CLASSES

detection: input "x" [1, 3, H, W] (ImageNet-normalised RGB); output
"sigmoid_0.tmp_0" [1, 1, H, W] = sigmoid(-10 x the channel mean): dark
pixels are text, light ones are not.

recognition: input "x" [1, 3, 48, W] (RGB in -1..1); output
"softmax_0.tmp_0" [1, W/8, CLASSES]: each step is the darkness d (minus the
channel mean of the darkest pixel of the step's 48 x 8 window) read as black
-> class 1, mid grey -> the last class (the space), white -> class 0 (the
blank).
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def detection(out_path):
    inits = [numpy_helper.from_array(np.array(-10.0, dtype=np.float32), "gain")]
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["mean", "gain"], ["scaled"]),
        helper.make_node("Sigmoid", ["scaled"], ["sigmoid_0.tmp_0"]),
    ]
    graph = helper.make_graph(
        nodes, "ocr_detection_standin",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, "H", "W"])],
        [helper.make_tensor_value_info("sigmoid_0.tmp_0", TensorProto.FLOAT, [1, 1, "H", "W"])], inits)
    save(graph, out_path)


def recognition(out_path, classes):
    # logits = d * a + d^2 * b + c, per class.
    a = np.full((1, classes), 0.0, dtype=np.float32)
    b = np.full((1, classes), 0.0, dtype=np.float32)
    c = np.full((1, classes), -20.0, dtype=np.float32)
    a[0, 0], c[0, 0] = -5.0, -2.0          # blank: light
    a[0, 1], c[0, 1] = 8.0, -4.0           # first character: dark
    b[0, classes - 1], c[0, classes - 1] = -40.0, 3.0  # space: mid grey
    inits = [numpy_helper.from_array(a, "a"), numpy_helper.from_array(b, "b"), numpy_helper.from_array(c, "c"),
             numpy_helper.from_array(np.array(-1.0, dtype=np.float32), "minus"),
             numpy_helper.from_array(np.array([0, 2, 1], dtype=np.int64), "unused")]
    nodes = [
        # The darkest value of each 48 x 8 window: [1,3,1,T].
        helper.make_node("Neg", ["x"], ["negated"]),
        helper.make_node("MaxPool", ["negated"], ["lightest_negated"], kernel_shape=[48, 8], strides=[48, 8]),
        helper.make_node("Neg", ["lightest_negated"], ["pooled"]),
        helper.make_node("ReduceMean", ["pooled"], ["grey"], axes=[1, 2], keepdims=0),  # [1,T]
        helper.make_node("Mul", ["grey", "minus"], ["dark"]),
        helper.make_node("Unsqueeze", ["dark"], ["d"], axes=[2]),  # [1,T,1]
        helper.make_node("Mul", ["d", "d"], ["d2"]),
        helper.make_node("Mul", ["d", "a"], ["da"]),
        helper.make_node("Mul", ["d2", "b"], ["db"]),
        helper.make_node("Add", ["da", "db"], ["sum"]),
        helper.make_node("Add", ["sum", "c"], ["logits"]),
        helper.make_node("Softmax", ["logits"], ["softmax_0.tmp_0"], axis=2),
    ]
    graph = helper.make_graph(
        nodes, "ocr_recognition_standin",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 48, "W"])],
        [helper.make_tensor_value_info("softmax_0.tmp_0", TensorProto.FLOAT, [1, "T", classes])], inits[:4])
    save(graph, out_path)


def save(graph, out_path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 12)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, out_path)


def main():
    out_path, kind = sys.argv[1], sys.argv[2]
    if kind == "detection":
        detection(out_path)
    else:
        recognition(out_path, int(sys.argv[3]))


if __name__ == "__main__":
    main()
