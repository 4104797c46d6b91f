#!/usr/bin/python3
"""Writes a small graph shaped like the SD 1.5 VAE encoder's sampling step.

usage: vae_encoder_standin.py OUTPUT.onnx [--sampling-nodes N] [--constant VALUE]

Input "sample" is float [1, 3, 4, 4]. The mean is sample * 0.5, the standard
deviation 2; the noise comes from RandomNormalLike over a ConstantOfShape
filled with VALUE (default 0) of the mean's shape, and the output
"latent_sample" is mean + 2 * noise. With --sampling-nodes 2 a second
RandomNormalLike adds more noise; with 0 the noise is the zero tensor itself.
"""
import argparse

import onnx
from onnx import TensorProto, helper


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output_path")
    parser.add_argument("--sampling-nodes", type=int, default=1)
    parser.add_argument("--constant", type=float, default=0.0)
    args = parser.parse_args()

    half = helper.make_tensor("half", TensorProto.FLOAT, [], [0.5])
    two = helper.make_tensor("two", TensorProto.FLOAT, [], [2.0])
    nodes = [
        helper.make_node("Mul", ["sample", "half"], ["mean"], name="/encoder/mean"),
        helper.make_node("Shape", ["mean"], ["mean_shape"], name="/encoder/Shape"),
        helper.make_node("ConstantOfShape", ["mean_shape"], ["zeros"], name="/encoder/ConstantOfShape",
                         value=helper.make_tensor("value", TensorProto.FLOAT, [1], [args.constant])),
    ]
    noise = "zeros"
    for k in range(args.sampling_nodes):
        out = f"noise_{k}"
        nodes.append(helper.make_node("RandomNormalLike", [noise], [out], name=f"/encoder/RandomNormalLike_{k}",
                                      dtype=TensorProto.FLOAT, mean=0.0, scale=1.0))
        noise = out
    nodes.append(helper.make_node("Mul", [noise, "two"], ["scaled_noise"], name="/encoder/scale"))
    nodes.append(helper.make_node("Add", ["mean", "scaled_noise"], ["latent_sample"], name="/encoder/sample"))
    graph = helper.make_graph(
        nodes,
        "vae_encoder_standin",
        [helper.make_tensor_value_info("sample", TensorProto.FLOAT, [1, 3, 4, 4])],
        [helper.make_tensor_value_info("latent_sample", TensorProto.FLOAT, [1, 3, 4, 4])],
        [half, two],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="stand-in")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, args.output_path)


if __name__ == "__main__":
    main()
