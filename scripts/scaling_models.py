#!/usr/bin/env python3
# Writes the model series of `scripts/bench --scaling` with onnx.helper
# (Debian's python3-onnx: run under PYENV_VERSION=system):
#   gru_steps_N.onnx    one forward GRU layer, hidden size 32, input size 16,
#                       batch 1, N time steps, outputs Y and Y_h;
#   lstm_steps_N.onnx   the same of an LSTM layer, outputs Y, Y_h and Y_c;
#   conv_chain_N.onnx   N layers of 3x3 convolution (4 channels, 8x8, with
#                       bias), each followed in turn by a relu or by the
#                       addition of the layer's input (a residual).
# Weights come from a fixed seed, so every run writes the same bytes.
#
#   scaling_models.py OUT_DIR gru|lstm|chain SIZE...
import random
import struct
import sys

from onnx import TensorProto, helper, save


def tensor(name, dims, rng):
    count = 1
    for d in dims:
        count *= d
    values = [rng.uniform(-0.3, 0.3) for _ in range(count)]
    raw = struct.pack("<%df" % count, *values)
    return helper.make_tensor(name, TensorProto.FLOAT, dims, raw, raw=True)


def recurrent(op, gates, steps):
    rng = random.Random(33)
    hidden, features = 32, 16
    inits = [
        tensor("W", [1, gates * hidden, features], rng),
        tensor("R", [1, gates * hidden, hidden], rng),
        tensor("B", [1, 2 * gates * hidden], rng),
    ]
    outputs = ["Y", "Y_h"] + (["Y_c"] if op == "LSTM" else [])
    node = helper.make_node(op, ["X", "W", "R", "B"], outputs, hidden_size=hidden)
    graph = helper.make_graph(
        [node], "%s_steps_%d" % (op.lower(), steps),
        [helper.make_tensor_value_info("X", TensorProto.FLOAT, [steps, 1, features])],
        [helper.make_tensor_value_info("Y", TensorProto.FLOAT, [steps, 1, 1, hidden])] +
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, 1, hidden])
         for name in outputs[1:]],
        inits)
    return graph


def chain(layers):
    rng = random.Random(34)
    channels, side = 4, 8
    nodes, inits = [], []
    previous = "x"
    for i in range(layers):
        weight, bias, conv, out = "w%d" % i, "b%d" % i, "conv%d" % i, "y%d" % i
        inits.append(tensor(weight, [channels, channels, 3, 3], rng))
        inits.append(tensor(bias, [channels], rng))
        nodes.append(helper.make_node("Conv", [previous, weight, bias], [conv],
                                      kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
        if i % 2 == 0:
            nodes.append(helper.make_node("Relu", [conv], [out]))
        else:
            nodes.append(helper.make_node("Add", [conv, previous], [out]))
        previous = out
    shape = [1, channels, side, side]
    graph = helper.make_graph(
        nodes, "conv_chain_%d" % layers,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info(previous, TensorProto.FLOAT, shape)],
        inits)
    return graph


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in ("gru", "lstm", "chain"):
        sys.exit("usage: scaling_models.py OUT_DIR gru|lstm|chain SIZE...")
    out_dir, series = sys.argv[1], sys.argv[2]
    for size in map(int, sys.argv[3:]):
        if series == "gru":
            graph = recurrent("GRU", 3, size)
        elif series == "lstm":
            graph = recurrent("LSTM", 4, size)
        else:
            graph = chain(size)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                                  producer_name="bench-scaling")
        model.ir_version = 7
        name = ("conv_chain_%d" if series == "chain" else series + "_steps_%d") % size
        save(model, "%s/%s.onnx" % (out_dir, name))


if __name__ == "__main__":
    main()
