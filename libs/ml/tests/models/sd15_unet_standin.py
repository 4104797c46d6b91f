#!/usr/bin/python3
"""Writes a stand-in SD 1.5 inpainting U-Net whose prediction shows its inputs.

usage: sd15_unet_standin.py OUTPUT.onnx [--batch N] [--out-type float16|float]
                            [--out-name NAME] [--out-channels C]

Inputs (half precision): "sample" [B, 9, 64, 64], "timestep" [1] and
"encoder_hidden_states" [B, 77, 768]; B is dynamic unless --batch fixes it.
Output (default "out_sample", float16, 4 channels) [B, C, 64, 64]: at batch
b, channel c and pixel p,
  sample[b, c, p] + 2 * sample[b, 5 + c, p] + 4 * sample[b, 4, p]
  + 8 * max(encoder_hidden_states[b]) + timestep,
computed in single precision and cast at the end.
"""
import argparse

import onnx
from onnx import TensorProto, helper

TYPES = {"float16": TensorProto.FLOAT16, "float": TensorProto.FLOAT}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output_path")
    parser.add_argument("--batch", default="B")
    parser.add_argument("--out-type", default="float16")
    parser.add_argument("--out-name", default="out_sample")
    parser.add_argument("--out-channels", type=int, default=4)
    args = parser.parse_args()
    batch = int(args.batch) if args.batch.isdigit() else args.batch
    channels = args.out_channels

    def ints(name, values):
        return helper.make_tensor(name, TensorProto.INT64, [len(values)], values)

    def scalar(name, value):
        return helper.make_tensor(name, TensorProto.FLOAT, [], [value])

    inits = [
        ints("c0", [0]), ints("c4", [4]), ints("c5", [5]), ints("c9", [9]), ints("cc", [channels]),
        ints("axis1", [1]), ints("axis3", [3]),
        scalar("two", 2.0), scalar("four", 4.0), scalar("eight", 8.0),
    ]
    nodes = [
        helper.make_node("Cast", ["sample"], ["s"], to=TensorProto.FLOAT),
        helper.make_node("Slice", ["s", "c0", "c4", "axis1"], ["latents"]),
        helper.make_node("Slice", ["s", "c4", "c5", "axis1"], ["mask"]),
        helper.make_node("Slice", ["s", "c5", "c9", "axis1"], ["masked"]),
        helper.make_node("Mul", ["masked", "two"], ["masked2"]),
        helper.make_node("Mul", ["mask", "four"], ["mask4"]),
        helper.make_node("Add", ["latents", "masked2"], ["sum1"]),
        helper.make_node("Add", ["sum1", "mask4"], ["sum2"]),
        helper.make_node("Cast", ["encoder_hidden_states"], ["e"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["e"], ["emax"], axes=[1, 2], keepdims=1),
        helper.make_node("Unsqueeze", ["emax", "axis3"], ["emax4"]),
        helper.make_node("Mul", ["emax4", "eight"], ["emax8"]),
        helper.make_node("Add", ["sum2", "emax8"], ["sum3"]),
        helper.make_node("Cast", ["timestep"], ["t"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["sum3", "t"], ["sum4"]),
        helper.make_node("Slice", ["sum4", "c0", "cc", "axis1"], ["picked"]),
        helper.make_node("Cast", ["picked"], [args.out_name], to=TYPES[args.out_type]),
    ]
    graph = helper.make_graph(
        nodes,
        "sd15_unet_standin",
        [
            helper.make_tensor_value_info("sample", TensorProto.FLOAT16, [batch, 9, 64, 64]),
            helper.make_tensor_value_info("timestep", TensorProto.FLOAT16, [1]),
            helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT16, [batch, 77, 768]),
        ],
        [helper.make_tensor_value_info(args.out_name, TYPES[args.out_type], [batch, channels, 64, 64])],
        initializer=inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.output_path)


if __name__ == "__main__":
    main()
