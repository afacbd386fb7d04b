"""The check reads quantised bytes that moved under the quantisation they
hold, as the converter does: one scale and zero point listed once per
entry along an axis, all alike, is the one scale they list, and a quantise
node's scales per channel follow the channels through a Squeeze, Reshape,
Transpose or Identity, as an int8 input's do. The file is judged in its
real values; the same file against a source whose scales differ in one
entry departs."""

import numpy as np
import pytest

import bryndal_convert as bc
from onnx_chain import graph_model

pytest.importorskip("onnxruntime")


def listed(count, last):
    return np.array([0.02] * (count - 1) + [last], np.float32)


def quantised_model(form, last):
    # x [1, 3, 4] quantised, its bytes moved, then dequantised; `last` is
    # the last entry of the list that the form spells per entry.
    one, zero = np.array(0.02, np.float32), np.array(1, np.int8)
    zeros = {3: np.ones(3, np.int8), 12: np.ones(12, np.int8)}
    if form == "a quantise node's scale per channel, read at one scale through a Squeeze":
        values = {"s": listed(3, last), "z": zeros[3], "ds": one, "dz": zero,
                  "axes": np.array([0], np.int64)}
        mover, moved, axis = ("Squeeze", ["q", "axes"], ["m"], {}), [3, 4], {}
    else:  # a quantise node's one scale, read per entry along the axis a Flatten makes
        values = {"s": one, "z": zero, "ds": listed(12, last), "dz": zeros[12]}
        mover, moved, axis = ("Flatten", ["q"], ["m"], {}), [1, 12], {"axis": 1}
    nodes = [("QuantizeLinear", ["x", "s", "z"], ["q"], {"axis": 1}), mover,
             ("DequantizeLinear", ["m", "ds", "dz"], ["y"], axis)]
    return graph_model(nodes, values, [("x", "float32", [1, 3, 4])], [("y", "float32", moved)])


def int8_input_model(last):
    # An int8 input flattened and read at 0.02 listed along the merged axis.
    values = {"ds": listed(12, last), "dz": np.ones(12, np.int8)}
    nodes = [("Flatten", ["x"], ["m"], {}), ("DequantizeLinear", ["m", "ds", "dz"], ["y"], {"axis": 1})]
    return graph_model(nodes, values, [("x", "int8", [1, 3, 4])], [("y", "float32", [1, 12])])


@pytest.mark.parametrize("make", [
    lambda last: quantised_model(
        "a quantise node's scale per channel, read at one scale through a Squeeze", last),
    lambda last: quantised_model("a quantise node's one scale, read per entry", last),
    int8_input_model,
], ids=["quantise-node-list-squeeze", "reader-list-flatten", "int8-input-list-flatten"])
def test_one_scale_listed_per_entry_is_judged_as_one_scale(tmp_path, make):
    source = tmp_path / "model.onnx"
    source.write_bytes(make(0.02))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.line
    assert all(check.ok for check in report.layers), report.line
    assert report.outputs[0].range_error == 0
    # One entry of the list otherwise: the same file computes something else.
    source.write_bytes(make(0.03))
    assert not bc.verify(made, source, quiet=True).ok


MOVERS = {
    "Squeeze": ([("Squeeze", ["q", "axes"], ["m"], {})], [3, 4], 0),
    "Reshape": ([("Reshape", ["q", "to"], ["m"], {})], [1, 3, 2, 2], 1),
    "Transpose": ([("Transpose", ["q"], ["m"], {"perm": [0, 2, 1]})], [1, 4, 3], 2),
    "Identity": ([("Identity", ["q"], ["m"], {})], [1, 3, 4], 1),
}


def channels_model(mover, last, quantised=True):
    # x [1, 3, 4] quantised at one scale and zero point per channel (or an
    # int8 input), its bytes moved, then dequantised at the same scales
    # along the axis that carries the channels; `last` is the last
    # channel's scale the model states.
    steps, moved, axis = MOVERS[mover]
    scales = np.array([0.02, 0.03, last], np.float32)
    zeros = np.array([1, -2, 3], np.int8)
    values = {"s": scales, "z": zeros, "axes": np.array([0], np.int64),
              "to": np.array([1, 3, 2, 2], np.int64)}
    nodes = [("QuantizeLinear", ["x", "s", "z"], ["q"], {"axis": 1})] if quantised else [
        ("Identity", ["x"], ["q"], {})]
    nodes += steps + [("DequantizeLinear", ["m", "s", "z"], ["y"], {"axis": axis})]
    given = "float32" if quantised else "int8"
    return graph_model(nodes, values, [("x", given, [1, 3, 4])], [("y", "float32", moved)])


@pytest.mark.parametrize("quantised", [True, False], ids=["quantise-node", "int8-input"])
@pytest.mark.parametrize("mover", MOVERS)
def test_scales_per_channel_follow_the_channels_through_moved_bytes(tmp_path, mover, quantised):
    source = tmp_path / "model.onnx"
    source.write_bytes(channels_model(mover, 0.05, quantised))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.line
    assert all(check.ok for check in report.layers), report.line
    assert report.outputs[0].range_error == 0
    source.write_bytes(channels_model(mover, 0.06, quantised))
    assert not bc.verify(made, source, quiet=True).ok


def cast_scales_model(scale):
    # An int8 input dequantised per channel along axis 1 by scales kept in
    # float64 and cast to float32, then requantised.
    values = {"s64": np.array([0.02, scale, 0.05], np.float64), "z": np.array([-3, 0, 5], np.int8),
              "s2": np.array(0.01, np.float32), "z2": np.array(0, np.uint8)}
    nodes = [("Cast", ["s64"], ["s"], {"to": 1}),
             ("DequantizeLinear", ["x", "s", "z"], ["real"], {"axis": 1}),
             ("Relu", ["real"], ["relu"], {}),
             ("QuantizeLinear", ["relu", "s2", "z2"], ["q"], {}),
             ("DequantizeLinear", ["q", "s2", "z2"], ["y"], {})]
    return graph_model(nodes, values, [("x", "int8", [1, 3, 8, 8])],
                       [("y", "float32", [1, 3, 8, 8])])


def test_scales_cast_from_float64_are_the_inputs_scales(tmp_path):
    # The input's scales are read through the Cast, as the converter reads
    # them: it was judged at no scale, 0.45 of its range off, where the file
    # computes what ONNX Runtime computes.
    source = tmp_path / "model.onnx"
    source.write_bytes(cast_scales_model(0.03))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.line
    assert report.layers[0].type == "input" and report.layers[0].steps == 0
    assert report.outputs[0].range_error == 0
    source.write_bytes(cast_scales_model(0.04))
    assert not bc.verify(made, source, quiet=True).ok
