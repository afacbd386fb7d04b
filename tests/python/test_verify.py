"""The check of a converted file against its source model: each format's
runtime computes the source, and a planted fault in a file is named by
the layer it is in.

The TensorFlow Lite checks start TensorFlow in a Python process of their
own (about 4 s each): a model of each kind is checked once clean and once
planted, and the Keras model converts and checks in one process."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import bryndal_convert as bc
from conftest import HOST, ROOT, data
from onnx_chain import graph_model
from tflite_clamp import clamped_conv_model
from tflite_defined import batch_matmul_model, quantize_to_32_bits_model
from tflite_compare import quantised_comparison_model
from tflite_recurrent import bidirectional_rnn_model, lstm_model, rnn_model
from vyn_edit import ModelBytes

keras = pytest.importorskip("keras")
pytest.importorskip("onnxruntime")


def test_every_kind_converts_and_verifies(tmp_path):
    # TensorFlow Lite float and int8, ONNX float and QDQ: the file computes
    # what the source's runtime computes, and the report says how close.
    cases = [
        ("hello_world_float.tflite", "TensorFlow Lite's interpreter", False),
        ("hello_world_int8.tflite", "TensorFlow Lite's interpreter", True),
        ("bn_cnn.onnx", "ONNX Runtime", False),
        ("qdq_cnn.onnx", "ONNX Runtime", True),
    ]
    for name, runtime, quantised in cases:
        report_path = tmp_path / (name + ".json")
        made = bc.convert(data(name), verify=True, verify_report=report_path, quiet=True)
        assert made[4:8] == b"VYNx"
        report = json.loads(report_path.read_text())
        assert report["ok"] and report["checked"], (name, report)
        assert report["runtime"] == runtime
        assert report["samples"] == 4 and report["seed"] == 0
        for output in report["outputs"]:
            assert output["range_error"] <= 1e-4 or quantised, (name, output)
            # A float output of a quantised file counts the steps it is
            # dequantised from.
            assert (output["steps"] is not None) == quantised
        # A quantised file is judged layer by layer, every one within a step.
        assert bool(report["layers"]) == quantised
        assert all(layer["ok"] and layer["steps"] is None or layer["steps"] <= 1.05
                   for layer in report["layers"])


def keras_model(path):
    inputs = keras.Input((8, 8, 3))
    x = keras.layers.Conv2D(4, 3, padding="same", activation="relu")(inputs)
    x = keras.layers.DepthwiseConv2D(3)(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    model = keras.Model(inputs, keras.layers.Dense(3)(x))
    model.save(path)
    return path


def test_keras_model_verifies_by_keras_in_its_conversion_process(tmp_path, capsys):
    model = keras_model(tmp_path / "small.keras")
    report_path = tmp_path / "report.json"
    bc.convert(model, verify=True, verify_report=report_path, verify_samples=2)
    line = [text for text in capsys.readouterr().out.splitlines() if "erified" in text]
    assert line and line[0].startswith(
        "Verified against Keras on 2 inputs drawn from seed 0, uniform in [0, 1) (an image model):")
    report = json.loads(report_path.read_text())
    assert report["ok"] and report["samples"] == 2
    assert report["outputs"][0]["range_error"] <= 1e-4


def plant_changed_weight(model, layer, slot=1):
    weights = model.values(model.constant_reader(layer, slot), "data")
    weights[: max(1, weights.size // 4)] = (weights[: max(1, weights.size // 4)] * -2 +
                                            (1 if weights.dtype.kind == "f" else 3)).astype(
                                                weights.dtype)


def plant_dropped_activation(model, layer):
    assert model.text(layer, "activation") == "relu"
    model.set_text(layer, "activation", "none")


def plant_swapped_filter_layout(model, layer):
    # The filter's height and width exchanged: [H, W, I, O] read as [W, H, I, O].
    filter_name = model.constant_reader(layer, 1)
    weights = model.values(filter_name, "data")
    shape = [3, 3, weights.size // 9]
    weights[:] = weights.reshape(shape).transpose(1, 0, 2).reshape(-1)


def planted(name, plant, layer, **given):
    made = bc.convert(data(name), quiet=True)
    model = ModelBytes(made)
    plant(model, layer, **given)
    return bytes(model.data)


@pytest.mark.parametrize("name, plant, layer, departs", [
    # A changed weight, a dropped activation and a swapped layout in ONNX
    # float; a changed weight in ONNX QDQ, whose steps name the layer.
    ("bn_cnn.onnx", plant_changed_weight, "/conv1/Conv_output_0", "/conv1/Conv_output_0"),
    ("bn_cnn.onnx", plant_dropped_activation, "/conv1/Conv_output_0", "/conv1/Conv_output_0"),
    ("bn_cnn.onnx", plant_swapped_filter_layout, "/conv3/Conv_output_0", "/conv3/Conv_output_0"),
    ("qdq_cnn.onnx", plant_changed_weight, "/conv3/Conv_output_0", "/conv3/Conv_output_0"),
])
def test_planted_onnx_fault_is_named(name, plant, layer, departs):
    report = bc.verify(planted(name, plant, layer), data(name), quiet=True)
    assert report.checked and not report.ok
    assert report.first_departing_layer == departs
    first = next(check for check in report.layers if not check.ok)
    assert first.name == departs and first.source_operator.startswith("Conv '")
    # Every layer before it is within tolerance: the fault is where it was planted.
    before = report.layers[:report.layers.index(first)]
    assert all(check.ok for check in before)
    assert report.line.startswith(data(name) + ": the converted file computes something else "
                                  "than its source: output 'output' is off by ")
    assert "; first departing layer '%s' (conv2d, from Conv '" % departs in report.line


def test_planted_tflite_faults_are_named():
    # A changed weight in the int8 model, a dropped activation in the float
    # one: each check is one TensorFlow start-up.
    first_dense = "sequential/dense/MatMul;sequential/dense/Relu;sequential/dense/BiasAdd"
    second_dense = "sequential/dense_1/MatMul;sequential/dense_1/Relu;sequential/dense_1/BiasAdd"
    int8 = ModelBytes(bc.convert(data("hello_world_int8.tflite"), quiet=True))
    changed = [n for n in int8.names() if n.startswith(second_dense)][0]
    plant_changed_weight(int8, changed)
    report = bc.verify(bytes(int8.data), data("hello_world_int8.tflite"), quiet=True)
    assert not report.ok and report.first_departing_layer == changed
    judged = {check.name: check for check in report.layers}
    assert judged["serving_default_dense_input:0"].ok and judged[changed].steps > 1
    assert all(check.ok for check in report.layers[:report.layers.index(judged[changed])])
    assert "(dense, from FULLY_CONNECTED '%s')" % second_dense in report.line
    # The first dense layer's biases a step up: every value it does not
    # clip a step above its source's, which rounding apart never is.
    int8 = ModelBytes(bc.convert(data("hello_world_int8.tflite"), quiet=True))
    shifted = [n for n in int8.names() if n.startswith(first_dense)][0]
    bias = int8.constant_reader(shifted, 2)
    int8.values(bias, "data")[:] += np.round(
        float(int8.scales(shifted)[0]) / int8.scales(bias).astype(np.float64)).astype(np.int32)
    report = bc.verify(bytes(int8.data), data("hello_world_int8.tflite"), quiet=True)
    assert not report.ok and report.first_departing_layer == shifted, report.line
    assert report.line.endswith(" unsaturated values lie a step above the source's, 0 below")

    floats = ModelBytes(bc.convert(data("hello_world_float.tflite"), quiet=True))
    dropped = [n for n in floats.names() if n.startswith(first_dense)][0]
    plant_dropped_activation(floats, dropped)
    report = bc.verify(bytes(floats.data), data("hello_world_float.tflite"), samples=8,
                       quiet=True)
    assert not report.ok and report.first_departing_layer == dropped
    assert report.outputs[0].range_error > 1e-4 and report.outputs[0].steps is None


def test_verify_takes_given_inputs_and_reports_them(tmp_path):
    inputs = np.random.default_rng(3).random((2, 1, 3, 32, 32)).astype(np.float32)
    report = bc.verify(bc.convert(data("bn_cnn.onnx"), quiet=True), data("bn_cnn.onnx"),
                       samples=inputs, quiet=True)
    assert report.ok and report.inputs.startswith("2 inputs from ")
    assert report.as_dict()["tolerances"] == {"float_range": 1e-4,
                                              "float_floor": np.finfo(np.float32).tiny,
                                              "quantised_steps_per_layer": 1.0}


def run_host(*arguments, tmp_path):
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    return subprocess.run([str(HOST), *map(str, arguments)], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=120, env=environment, cwd=tmp_path)


def test_host_verify_line_report_and_refusals(tmp_path):
    output = tmp_path / "model.vynx"
    report_path = tmp_path / "report.json"
    done = run_host(data("qdq_cnn.onnx"), "-o", output, "--verify", "--verify-samples", "3",
                    "--verify-report", report_path, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    verified = [line for line in lines if line.startswith("Verified")]
    assert verified == [
        line for line in lines
        if line.startswith("Verified against ONNX Runtime on 3 inputs drawn from seed 0, uniform "
                           "in [0, 1) (an image model): output 'output' off by at most ")]
    assert verified[0].endswith("computed alone)")
    # The check comes before the file is written.
    assert lines.index(verified[0]) < [i for i, t in enumerate(lines) if t.startswith("Wrote")][0]
    assert output.exists() and json.loads(report_path.read_text())["samples"] == 3

    # An IR model has no runtime: said in one line, and the file is written.
    done = run_host(data("tiny_ir"), "-o", output, "--verify", tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Not verified: an MMdnn IR model has no runtime to compute it with" in done.stdout

    done = run_host(data("bn_cnn.onnx"), "-o", tmp_path / "other.vynx", "--verify-samples", "2",
                    tmp_path=tmp_path)
    assert done.returncode == 1
    assert done.stderr == "bryndal-convert: --verify-samples applies with --verify only\n"
    assert not (tmp_path / "other.vynx").exists()


def test_missing_runtime_is_one_line_and_the_conversion_goes_on(tmp_path):
    # A Python without ONNX Runtime: the line names it and the pip command.
    output = tmp_path / "model.vynx"
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON="/usr/bin/python3")
    done = subprocess.run([str(HOST), data("bn_cnn.onnx"), "-o", str(output), "--verify"],
                          capture_output=True, text=True, timeout=120, env=environment)
    probe = subprocess.run(["/usr/bin/python3", "-c", "import onnxruntime"], capture_output=True)
    if probe.returncode == 0:
        pytest.skip("Debian's python3 has ONNX Runtime")
    assert done.returncode == 0, done.stderr
    assert ("Not verified: the check of an ONNX model needs ONNX Runtime, which /usr/bin/python3 "
            "cannot import; install it with /usr/bin/python3 -m pip install onnxruntime==1.31.1"
            ) in done.stdout
    assert output.exists()
    pinned = (ROOT / "python" / "requirements-test.txt").read_text().split()
    assert "onnxruntime==1.31.1" in pinned


def test_a_source_without_runtime_is_reported_unchecked():
    # An IR model has no runtime; the report says so, nothing is judged,
    # and a report of nothing compared is no success.
    report = bc.verify(bc.convert(data("tiny_ir"), quiet=True), data("tiny_ir"), quiet=True)
    assert not report.ok and not report.checked and not report.outputs
    assert report.skipped == "an MMdnn IR model has no runtime to compute it with"
    assert report.first_departing_layer is None


def test_a_quiet_conversion_says_a_check_that_did_not_run(capsys):
    # Quiet, a conversion whose check did not run said nothing, as one that
    # passed: its line goes to sys.stderr, as the command line's -q says
    # it. Not quiet, it is said once, among the conversion's lines; a check
    # that ran says nothing when quiet.
    unchecked = "Not verified: an MMdnn IR model has no runtime to compute it with\n"
    bc.convert(data("convnet_ir"), verify=True, quiet=True)
    assert tuple(capsys.readouterr()) == ("", unchecked)
    bc.convert(data("convnet_ir"), verify=True)
    said = capsys.readouterr()
    assert said.out.count(unchecked) == 1 and said.err == "", said
    bc.convert(data("bn_cnn.onnx"), verify=True, quiet=True)
    assert tuple(capsys.readouterr()) == ("", "")


def readme_block(key):
    text = (ROOT / "README.md").read_text()
    start = text.index("<!-- quickstart:%s -->" % key)
    block = text[start:text.index("<!-- end -->", start)]
    return block[block.index("\n", block.index("```")) + 1:block.rindex("```")]


def test_the_readme_shows_what_verify_prints(tmp_path):
    # Also a source its runtime refuses: TensorFlow's interpreter does not
    # load this microcontroller model, which is said, and the file written.
    command = readme_block("verify-command").split()
    assert command[:2] == ["build/bin/bryndal-convert", "tests/data/person_detect.tflite"]
    done = run_host(data("person_detect.tflite"), *command[2:], tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    shown = readme_block("verify-output").strip()
    assert shown in lines, done.stdout
    assert lines[lines.index(shown) + 1].startswith("Wrote person_detect.vynx")
    assert (tmp_path / "person_detect.vynx").exists()


def quantised_input_model(head, initialisers, output_shape, scale=0.02, dtype="uint8"):
    """An integer graph input read by DequantizeLinear after `head` (the
    operators that move its stored values), then Relu, requantised."""
    zero = np.array(128 if dtype == "uint8" else -3, dtype)
    values = dict(initialisers, s=np.array(scale, np.float32), z=zero,
                  s2=np.array(0.01, np.float32), z2=np.array(0, np.uint8))
    nodes = head + [("DequantizeLinear", ["moved", "s", "z"], ["real"], {}),
                    ("Relu", ["real"], ["relu"], {}),
                    ("QuantizeLinear", ["relu", "s2", "z2"], ["requantised"], {}),
                    ("DequantizeLinear", ["requantised", "s2", "z2"], ["y"], {})]
    return graph_model(nodes, values, [("x", dtype, [1, 3, 8, 8])],
                       [("y", "float32", output_shape)])


@pytest.mark.parametrize("head, initialisers, output_shape, dtype", [
    ([("Identity", ["x"], ["moved"], {})], {}, [1, 3, 8, 8], "uint8"),
    ([("Identity", ["x"], ["moved"], {})], {}, [1, 3, 8, 8], "int8"),
    ([("Transpose", ["x"], ["turned"], {"perm": [0, 2, 3, 1]}),
      ("Reshape", ["turned", "shape"], ["moved"], {})],
     {"shape": np.array([1, 8, 24], np.int64)}, [1, 8, 24], "uint8"),
    ([("Resize", ["x", "", "scales"], ["moved"], {"mode": "nearest"})],
     {"scales": np.array([1, 1, 2, 2], np.float32)}, [1, 3, 16, 16], "uint8"),
])
def test_integer_graph_input_verifies(tmp_path, head, initialisers, output_shape, dtype):
    # The source's integer input is matched to the file's through the scale
    # and zero point of the DequantizeLinear that reads it.
    source = tmp_path / "model.onnx"
    source.write_bytes(quantised_input_model(head, initialisers, output_shape, dtype=dtype))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.line
    assert report.inputs.endswith("over the inputs' whole stored range")
    assert report.outputs[0].range_error == 0 and report.layers
    # The same file against a source of another input scale departs.
    other = tmp_path / "other.onnx"
    other.write_bytes(quantised_input_model(head, initialisers, output_shape, scale=0.03,
                                            dtype=dtype))
    assert not bc.verify(made, other, quiet=True).ok


# Per node that moves an input's bytes: its constants, the input's shape,
# the moved shape and the axis of the moved values that holds the channels.
MOVED_CHANNELS = {
    "Squeeze": ({"axes": np.array([0, 2, 3], np.int64)}, [1, 3, 1, 1], [3], 0),
    "Reshape": ({"to": np.array([3, 4], np.int64)}, [1, 3, 4], [3, 4], 0),
    "Transpose": ({}, [4, 3], [3, 4], 0),
    "Unsqueeze": ({"axes": np.array([0], np.int64)}, [3, 2], [1, 3, 2], 1),
    "Flatten": ({}, [1, 3, 1], [3, 1], 0),
}


def per_axis_input_model(scale, mover=None):
    # An int8 graph input dequantised with one scale and zero point per
    # channel along axis 1, or read through a node that moves its bytes
    # (the channels then lie along another axis of the input than of the
    # values dequantised).
    constants, shape, moved, axis = MOVED_CHANNELS.get(mover, ({}, [1, 3, 8, 8], [1, 3, 8, 8], 1))
    values = {"s": np.array([0.02, scale, 0.05], np.float32), "z": np.array([-3, 0, 5], np.int8),
              "s2": np.array(0.01, np.float32), "z2": np.array(0, np.uint8), **constants}
    attributes = {"Transpose": {"perm": [1, 0]}, "Flatten": {"axis": 2}}.get(mover, {})
    nodes = [(mover, ["x", *constants], ["m"], attributes)] if mover else []
    nodes += [("DequantizeLinear", ["m" if mover else "x", "s", "z"], ["real"], {"axis": axis}),
              ("Relu", ["real"], ["relu"], {}),
              ("QuantizeLinear", ["relu", "s2", "z2"], ["q"], {}),
              ("DequantizeLinear", ["q", "s2", "z2"], ["y"], {})]
    return graph_model(nodes, values, [("x", "int8", shape)], [("y", "float32", moved)])


@pytest.mark.parametrize("mover", MOVED_CHANNELS)
def test_scales_along_an_axis_are_read_back_through_moved_bytes(tmp_path, mover):
    # The input is drawn, given and judged with each channel's own scale
    # and zero point, along the input axis the moved bytes carry them from.
    source = tmp_path / "model.onnx"
    source.write_bytes(per_axis_input_model(0.03, mover))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.line
    assert report.layers[0].type == "input" and report.layers[0].steps == 0
    assert report.outputs[0].range_error == 0
    # The same file against a source of another scale for one channel departs.
    source.write_bytes(per_axis_input_model(0.04, mover))
    assert not bc.verify(made, source, quiet=True).ok


def two_input_qlinear_model(op, scale):
    # Two uint8 graph inputs of a QLinear operator, the second read with
    # its own scale in a later slot.
    values = {"as": np.array(0.02, np.float32), "az": np.array(128, np.uint8),
              "bs": np.array(scale, np.float32), "bz": np.array(100, np.uint8),
              "cs": np.array(0.05, np.float32), "cz": np.array(120, np.uint8)}
    reads = ["a", "as", "az", "b", "bs", "bz", "cs", "cz"]
    if op == "QLinearConcat":
        reads, attributes, channels = reads[6:] + reads[:6], {"axis": 1}, 6
    else:
        attributes, channels = {}, 3
    nodes = [(op, reads, ["q"], attributes), ("DequantizeLinear", ["q", "cs", "cz"], ["y"], {})]
    return graph_model(nodes, values, [("a", "uint8", [1, 3, 8, 8]), ("b", "uint8", [1, 3, 8, 8])],
                       [("y", "float32", [1, channels, 8, 8])])


def channels_last_input_model(op, dtype, right=True):
    # A square [1, 4, 4, 4] input the model holds channels last, turned by
    # a Transpose to channels first (or, of a model that computes something
    # else, with its rows and columns exchanged).
    values = {"w": np.random.default_rng(0).standard_normal((4, 4, 3, 3)).astype(np.float32)}
    nodes, x = [], "x"
    if dtype == "uint8":
        values.update(s=np.array(0.02, np.float32), z=np.array(128, np.uint8))
        nodes.append(("DequantizeLinear", ["x", "s", "z"], ["real"], {}))
        x = "real"
    nodes.append(("Transpose", [x], ["turned"], {"perm": [0, 3, 1, 2] if right else [0, 3, 2, 1]}))
    if op == "Conv":
        nodes.append(("Conv", ["turned", "w"], ["y"], {"pads": [1, 1, 1, 1]}))
        extent = 4
    else:
        nodes.append((op, ["turned"], ["y"], {"kernel_shape": [2, 2]}))
        del values["w"]
        extent = 3
    return graph_model(nodes, values, [("x", dtype, [1, 4, 4, 4])],
                       [("y", "float32", [1, 4, extent, extent])])


@pytest.mark.parametrize("make, options", [
    (lambda right: per_axis_input_model(0.03 if right else 0.04), {}),
    (lambda right: two_input_qlinear_model("QLinearConcat", 0.03 if right else 0.04), {}),
    (lambda right: two_input_qlinear_model("QLinearAdd", 0.03 if right else 0.04), {}),
    (lambda right: two_input_qlinear_model("QLinearMul", 0.03 if right else 0.04), {}),
    (lambda right: channels_last_input_model("Conv", "float32", right), {"onnx_input_format": "nhwc"}),
    (lambda right: channels_last_input_model("Conv", "uint8", right), {}),
    (lambda right: channels_last_input_model("MaxPool", "float32", right), {"onnx_input_format": "nhwc"}),
    (lambda right: channels_last_input_model("AveragePool", "uint8", right), {}),
], ids=["per-axis", "concat", "add", "mul", "nhwc-conv", "nhwc-uint8-conv", "nhwc-pool",
        "nhwc-uint8-pool"])
def test_graph_input_is_read_as_the_model_reads_it(tmp_path, make, options):
    # Each source input is given to the file as its readers take it: with
    # the scale and zero point of whichever slot quantises it, one per
    # channel, and channels last where the model itself holds it so.
    source = tmp_path / "model.onnx"
    source.write_bytes(make(True))
    made = bc.convert(source, quiet=True, **options)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    # The same file against a source of another scale, or of the input
    # read with its rows and columns exchanged, departs.
    source.write_bytes(make(False))
    assert not bc.verify(made, source, quiet=True).ok


def batch_normalised_model(shape, reduced=False, scale=1.0):
    """An ONNX BatchNormalization of x [N, C, H, W] (after a ReduceMean of
    its last extent that keeps it, where `reduced`): the converter lays x
    channels last and says so, and only element-wise layers read it in the
    file. `scale` multiplies the normalisation's scales."""
    generator = np.random.default_rng(7)
    channels = shape[1]
    values = {"s": (generator.uniform(0.5, 2, channels) * scale).astype(np.float32),
              "b": generator.standard_normal(channels).astype(np.float32),
              "m": generator.standard_normal(channels).astype(np.float32),
              "v": generator.uniform(0.5, 2, channels).astype(np.float32)}
    nodes, read, made = [], "x", list(shape)
    if reduced:
        nodes.append(("ReduceMean", ["x"], ["r"], {"axes": [3], "keepdims": 1}))
        read, made[3] = "r", 1
    nodes.append(("BatchNormalization", [read, "s", "b", "m", "v"], ["y"], {}))
    return graph_model(nodes, values, [("x", "float32", shape)], [("y", "float32", made)])


@pytest.mark.parametrize("shape", [[1, 3, 6, 8], [1, 4, 4, 4]], ids=["6x8", "square"])
@pytest.mark.parametrize("reduced", [False, True], ids=["bn", "reduce-bn"])
def test_an_input_laid_channels_last_is_fed_as_the_converter_says(tmp_path, capsys, shape,
                                                                  reduced):
    # The converter lays x channels last ("feed it channels last"), though
    # no window layer of the file reads it: the check feeds it so, and
    # reads the output in the order the conversion states for it.
    source = tmp_path / "bn.onnx"
    source.write_bytes(batch_normalised_model(shape, reduced))
    report_path = tmp_path / "report.json"
    made = bc.convert(source, verify=True, verify_report=report_path)
    printed = capsys.readouterr().out
    assert "; feed it channels last" in printed and "Verified against ONNX Runtime" in printed
    assert json.loads(report_path.read_text())["outputs"][0]["range_error"] < 1e-6
    if shape[2] == shape[3] == shape[1]:
        # Bytes alone do not say the order of a square tensor that only
        # element-wise layers read: the conversion's statement does.
        return
    # The bytes alone tell it by their shape; a file whose normalisation
    # scales changed departs at the output its multiplication feeds (the
    # addition after it bears the output's name), and so does the file
    # against a source of other scales.
    assert bc.verify(made, source, quiet=True).ok
    planted = ModelBytes(made)
    plant_changed_weight(planted, "y_mul")
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == "y", report.line
    assert "(add, from BatchNormalization '" in report.line
    source.write_bytes(batch_normalised_model(shape, reduced, scale=1.5))
    report = bc.verify(made, source, quiet=True)
    assert not report.ok and report.first_departing_layer == "y", report.line


def element_wise_nhwc_model(shape, ops, perm=(0, 3, 1, 2)):
    """An ONNX model of an NHWC input x turned channels first by a Transpose
    (`perm`), then a chain of element-wise `ops` to the output y: the file
    computes them on x as it is and holds y channels last."""
    nodes, read = [("Transpose", ["x"], ["t0"], {"perm": list(perm)})], "t0"
    for k, op in enumerate(ops):
        made = "y" if k == len(ops) - 1 else "t%d" % (k + 1)
        nodes.append((op, [read, read] if op == "Add" else [read], [made], {}))
        read = made
    turned = [shape[k] for k in perm]
    return graph_model(nodes, {}, [("x", "float32", shape)], [("y", "float32", turned)])


@pytest.mark.parametrize("shape, ops, wrong", [
    ([1, 4, 5, 4], ["Sin"], ["Cos"]),
    ([1, 4, 4, 4], ["Sin"], ["Cos"]),
    ([1, 4, 5, 4], ["Add", "Relu"], ["Add", "Sigmoid"]),
], ids=["sin", "square-sin", "add-relu"])
def test_an_nhwc_input_through_element_wise_layers_is_read_in_the_files_order(
        tmp_path, shape, ops, wrong):
    # Under --onnx-input-format nhwc the Transpose goes: the file computes
    # on x as it is, and holds the output channels last, [1, 4, 5, 4] where
    # the source's is [1, 4, 4, 5].
    source = tmp_path / "nhwc.onnx"
    source.write_bytes(element_wise_nhwc_model(shape, ops))
    made = bc.convert(source, verify=True, onnx_input_format="nhwc", quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.outputs[0].largest_error == 0, report.line
    # Another last operator, or the input turned with its rows and columns
    # exchanged, departs, and the layer is named.
    source.write_bytes(element_wise_nhwc_model(shape, wrong))
    report = bc.verify(made, source, quiet=True)
    assert not report.ok and report.first_departing_layer == "y", report.line
    source.write_bytes(element_wise_nhwc_model(shape, ops, perm=(0, 3, 2, 1)))
    assert not bc.verify(made, source, quiet=True).ok


def square_input_model(kind):
    """An ONNX model of a square input x [1, 3, 3, 3] read by element-wise
    operators (a Transpose turning it channels first where `kind` says) to
    the output y, or by a Sin, a Transpose and a Conv: which extent holds
    the channels, the shapes cannot tell."""
    generator = np.random.default_rng(5)
    shape = [1, 3, 3, 3]
    per_channel = generator.standard_normal((1, 3, 1, 1)).astype(np.float32)
    turn = ("Transpose", ["x"], ["t"], {"perm": [0, 3, 1, 2]})
    if kind == "mul":
        nodes, values = [("Mul", ["x", "c"], ["y"], {})], {"c": per_channel}
    elif kind == "add":
        nodes = [("Add", ["x", "c"], ["y"], {})]
        values = {"c": generator.standard_normal(shape).astype(np.float32)}
    elif kind in ("transpose-add-relu", "transpose-back-add-relu"):
        if kind == "transpose-back-add-relu":
            turn = ("Transpose", ["x"], ["t"], {"perm": [0, 2, 3, 1]})
        nodes = [turn, ("Add", ["t", "c"], ["a"], {}), ("Relu", ["a"], ["y"], {})]
        values = {"c": per_channel}
    else:
        nodes = [("Sin", ["x"], ["s"], {}), ("Transpose", ["s"], ["t"], {"perm": [0, 3, 1, 2]}),
                 ("Conv", ["t", "w"], ["y"], {"pads": [1, 1, 1, 1]})]
        values = {"w": generator.standard_normal((4, 3, 3, 3)).astype(np.float32)}
        shape = [1, 3, 3, 3]
        return graph_model(nodes, values, [("x", "float32", shape)],
                           [("y", "float32", [1, 4, 3, 3])])
    return graph_model(nodes, values, [("x", "float32", shape)], [("y", "float32", shape)])


@pytest.mark.parametrize("kind, options, planted_layer", [
    ("mul", {"onnx_input_format": "nhwc"}, "y"),
    ("add", {"onnx_input_format": "nhwc"}, "y"),
    ("transpose-add-relu", {"onnx_input_format": "nhwc"}, "a"),
    ("transpose-back-add-relu", {"onnx_input_format": "nhwc"}, "a"),
    ("sin-conv", {"onnx_input_format": "nhwc"}, "y"),
    ("mul", {}, "y"),
    ("transpose-add-relu", {}, "a"),
    ("sin-conv", {}, "y"),
])
def test_a_square_input_is_read_as_the_source_holds_it(tmp_path, kind, options, planted_layer):
    # Under --onnx-input-format nhwc the model holds x channels last as it
    # declares it, and so what element-wise operators compute of it: the
    # check reads them as they are, where the conversion states NHWC; a
    # tensor that a Transpose turns to channels first is held channels last
    # through the Sin before it, with the option or without.
    source = tmp_path / "square.onnx"
    source.write_bytes(square_input_model(kind))
    report_path = tmp_path / "report.json"
    made = bc.convert(source, verify=True, verify_report=report_path, quiet=True, **options)
    assert json.loads(report_path.read_text())["outputs"][0]["range_error"] < 1e-6
    if kind != "transpose-back-add-relu" or not options:
        # Bytes alone: no statement, and x read in the model's order. What
        # follows a Transpose to channels last of an input the option makes
        # channels last already is read so only with the conversion's word.
        report = bc.verify(made, source, quiet=True)
        assert report.ok and report.outputs[0].range_error < 1e-6, report.line
    # The file with a constant of that layer changed departs there.
    wrong = ModelBytes(made)
    plant_changed_weight(wrong, planted_layer)
    report = bc.verify(bytes(wrong.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == planted_layer, report.line


def turned_convolution_model(readers, extents=(5, 4), scale=1.0):
    """An ONNX model of a Conv 'c' of x [1, 3, H, W], itself an output (after
    a Relu 'r' where `readers` starts with "relu"), turned by a Transpose
    [0, 3, 1, 2] to channels-first readers: a BatchNormalization 'y' of the
    scales times `scale`, or a Conv 'y' and a MaxPool 'p'. The file holds
    the Conv's output channels last and the Transpose's readers' channels
    last of theirs, which is the Conv's output in the model's order."""
    generator = np.random.default_rng(9)
    height, width = extents
    channels = 4 if height == width else 2
    values = {"w": generator.standard_normal((channels, 3, 3, 3)).astype(np.float32)}
    nodes = [("Conv", ["x", "w"], ["c"], {"pads": [1, 1, 1, 1]})]
    kept = "c"
    if readers.startswith("relu"):
        nodes.append(("Relu", ["c"], ["r"], {}))
        kept = "r"
    nodes.append(("Transpose", [kept], ["t"], {"perm": [0, 3, 1, 2]}))
    turned = [1, width, channels, height]
    outputs = [(kept, "float32", [1, channels, height, width])]
    if readers.endswith("conv-pool"):
        values["w2"] = generator.standard_normal((3, width, 3, 3)).astype(np.float32)
        nodes += [("Conv", ["t", "w2"], ["y"], {"pads": [1, 1, 1, 1]}),
                  ("MaxPool", ["t"], ["p"], {"kernel_shape": [2, 2]})]
        outputs += [("y", "float32", [1, 3, channels, height]),
                    ("p", "float32", [1, width, channels - 1, height - 1])]
    else:
        values.update(s=(generator.uniform(0.5, 2, width) * scale).astype(np.float32),
                      b=generator.standard_normal(width).astype(np.float32),
                      m=generator.standard_normal(width).astype(np.float32),
                      v=generator.uniform(0.5, 2, width).astype(np.float32))
        nodes.append(("BatchNormalization", ["t", "s", "b", "m", "v"], ["y"], {}))
        outputs.append(("y", "float32", turned))
    return graph_model(nodes, values, [("x", "float32", [1, 3, height, width])], outputs)


@pytest.mark.parametrize("readers, extents", [
    ("bn", (5, 4)), ("relu-bn", (5, 4)), ("conv-pool", (5, 4)),
    ("bn", (4, 4)), ("relu-bn", (4, 4)), ("conv-pool", (4, 4)),
], ids=["bn", "relu-bn", "conv-pool", "square-bn", "square-relu-bn", "square-conv-pool"])
def test_a_convolution_turned_to_a_channels_first_reader_is_read_channels_last(
        tmp_path, readers, extents):
    # The Conv's output is channels first by its definition, though every
    # reader turns it: the file holds it [1, 5, 4, 2] for the source's
    # [1, 2, 5, 4], and the Transpose's readers channels last of theirs, in
    # the layers after a shuffle of the Conv's output back to the model's
    # order, also where the extents are alike.
    source = tmp_path / "turned.onnx"
    source.write_bytes(turned_convolution_model(readers, extents))
    made = bc.convert(source, verify=True, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and all(o.range_error < 1e-6 for o in report.outputs), report.line
    # A changed filter departs at its layer (the Conv's, which bears the
    # output's name where it folds the Relu), and so does the last reader.
    for layer in ("r" if readers.startswith("relu") else "c", "y"):
        wrong = ModelBytes(made)
        plant_changed_weight(wrong, layer)
        report = bc.verify(bytes(wrong.data), source, quiet=True)
        assert not report.ok and report.first_departing_layer == layer, report.line


@pytest.mark.parametrize("input_type", ["int8", "uint8"])
def test_a_float_input_stored_as_steps_is_drawn_on_them(input_type):
    # --input-type makes the float model's input 8-bit steps of 1/128: both
    # sides are fed the real values of steps over its whole stored range,
    # not normal values the file's input would saturate.
    made = bc.convert(data("bn_cnn.onnx"), quiet=True, input_type=input_type)
    report = bc.verify(made, data("bn_cnn.onnx"), quiet=True)
    assert report.ok, report.line
    assert report.inputs.endswith("over the inputs' whole stored range")
    assert report.layers[0].type == "input" and report.layers[0].steps == 0
    planted = ModelBytes(made)
    plant_changed_weight(planted, "/conv1/Conv_output_0")
    report = bc.verify(bytes(planted.data), data("bn_cnn.onnx"), quiet=True)
    assert not report.ok and report.first_departing_layer == "/conv1/Conv_output_0", report.line


def qlinear_input_model(scale):
    # A uint8 graph input that a QLinearConv reads with its own scale.
    generator = np.random.default_rng(0)
    values = {"xs": np.array(scale, np.float32), "xz": np.array(128, np.uint8),
              "w": generator.integers(-100, 100, (4, 3, 3, 3)).astype(np.int8),
              "ws": np.array(0.01, np.float32), "wz": np.array(0, np.int8),
              "ys": np.array(0.05, np.float32), "yz": np.array(100, np.uint8),
              "b": generator.integers(-50, 50, 4).astype(np.int32)}
    nodes = [("QLinearConv", ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"], ["q"],
              {"pads": [1, 1, 1, 1]}), ("DequantizeLinear", ["q", "ys", "yz"], ["y"], {})]
    return graph_model(nodes, values, [("x", "uint8", [1, 3, 8, 8])],
                       [("y", "float32", [1, 4, 8, 8])])


def test_integer_graph_input_of_a_qlinear_operator_verifies(tmp_path):
    source = tmp_path / "model.onnx"
    source.write_bytes(qlinear_input_model(0.02))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.layers, report.line
    source.write_bytes(qlinear_input_model(0.03))
    assert not bc.verify(made, source, quiet=True).ok


def quantised_product_model(source, moved, product, weight_type="int8"):
    """Stored values into an ONNX matrix product: a uint8 graph input x of
    [2, 5] (`source` "input"), or x quantised by a QuantizeLinear ("quantize")
    or after it a QLinearConv ("qlinear-conv"), through the Reshapes `moved`
    (target shapes), into a QLinearMatMul ("qlinear") or a DequantizeLinear
    and a MatMul of dequantised int8 weights, requantised ("qdq"); the
    product's weights of `weight_type`."""
    generator = np.random.default_rng(11)
    scalar = lambda value, kind=np.float32: np.array(value, kind)
    values = {"xs": scalar(0.02), "xz": scalar(128, np.uint8), "ys": scalar(0.05),
              "yz": scalar(100, np.uint8), "ws": scalar(0.01)}
    if source == "input":
        nodes, read, scale, zero, shape = [], "x", "xs", "xz", [2, 5]
    else:
        nodes, read, scale, zero, shape = [("QuantizeLinear", ["x", "xs", "xz"], ["q"], {})], "q", \
            "xs", "xz", [1, 2, 4, 4]
    if source == "qlinear-conv":
        shape = [1, 3, 4, 4]
        values.update(cw=generator.integers(-100, 100, (2, 3, 3, 3)).astype(np.int8),
                      cws=scalar(0.01), cwz=scalar(0, np.int8), cs=scalar(0.05),
                      cz=scalar(110, np.uint8))
        nodes.append(("QLinearConv", ["q", "xs", "xz", "cw", "cws", "cwz", "cs", "cz"], ["c"],
                      {"pads": [1, 1, 1, 1]}))
        read, scale, zero = "c", "cs", "cz"
    for k, target in enumerate(moved):
        values["shape%d" % k] = np.array(target, np.int64)
        nodes.append(("Reshape", [read, "shape%d" % k], ["r%d" % k], {}))
        read = "r%d" % k
    inner = (moved[-1] if moved else shape)[-1]
    low, high = (0, 256) if weight_type == "uint8" else (-127, 128)
    values["w"] = generator.integers(low, high, (inner, 3)).astype(weight_type)
    values["wz"] = scalar(120 if weight_type == "uint8" else 0, weight_type)
    if product == "qlinear":
        nodes += [("QLinearMatMul", [read, scale, zero, "w", "ws", "wz", "ys", "yz"], ["p"], {}),
                  ("DequantizeLinear", ["p", "ys", "yz"], ["y"], {})]
    else:
        nodes += [("DequantizeLinear", [read, scale, zero], ["d"], {}),
                  ("DequantizeLinear", ["w", "ws", "wz"], ["wf"], {}),
                  ("MatMul", ["d", "wf"], ["m"], {}), ("QuantizeLinear", ["m", "ys", "yz"], ["p"], {}),
                  ("DequantizeLinear", ["p", "ys", "yz"], ["y"], {})]
    rows = (moved[-1] if moved else shape)[:-1]
    return graph_model(nodes, values, [("x", "uint8" if source == "input" else "float32", shape)],
                       [("y", "float32", rows + [3])])


@pytest.mark.parametrize("source, moved, product, weight_type", [
    ("input", [], "qlinear", "uint8"),
    ("input", [], "qlinear", "int8"),
    ("quantize", [[1, 32]], "qlinear", "uint8"),
    ("quantize", [[1, 2, 16], [2, 16]], "qlinear", "int8"),
    ("quantize", [[1, 32]], "qdq", "int8"),
    ("quantize", [[1, 2, 16]], "qdq", "int8"),
    ("qlinear-conv", [[1, 32]], "qlinear", "uint8"),
    ("qlinear-conv", [[1, 2, 16], [1, 32]], "qlinear", "int8"),
    ("qlinear-conv", [[2, 16]], "qdq", "int8"),
])
def test_stored_values_into_a_matrix_product_verify(tmp_path, source, moved, product,
                                                    weight_type):
    # The product reads the stored values as they are: a uint8 graph input
    # at the scale and zero point of its slot, and reshaped steps at those
    # of the operator that made them.
    path = tmp_path / "product.onnx"
    path.write_bytes(quantised_product_model(source, moved, product, weight_type))
    made = bc.convert(path, verify=True, quiet=True)
    report = bc.verify(made, path, 16, quiet=True)
    assert report.ok and report.layers and report.outputs[0].steps <= 1, report.line
    # The file with the product's weights changed departs there: at the
    # MatMul's layer, or the QLinearMatMul's (its dense layer is judged
    # with the reshape of its name after it).
    wrong = ModelBytes(made)
    weights = wrong.values("w", "data")
    weights[:4] = (weights[:4].astype(np.int16) + 64).clip(*{"u": (0, 255), "i": (-128, 127)}[
        weights.dtype.kind]).astype(weights.dtype)
    report = bc.verify(bytes(wrong.data), path, quiet=True)
    departing = "m" if product == "qdq" else "p"
    assert not report.ok and report.first_departing_layer == departing, report.line


def dequantised_weight_model(op, seed=1):
    generator = np.random.default_rng(seed)
    values = {"w": generator.integers(-127, 128, (64, 32)).astype(np.int8),
              "ws": np.array(0.01, np.float32), "wz": np.array(0, np.int8),
              "b": generator.standard_normal(32).astype(np.float32)}
    reads = ["x", "wf", "b"] if op == "Gemm" else ["x", "wf"]
    nodes = [("DequantizeLinear", ["w", "ws", "wz"], ["wf"], {}), (op, reads, ["y"], {})]
    return graph_model(nodes, values, [("x", "float32", [1, 64])], [("y", "float32", [1, 32])])


@pytest.mark.parametrize("op", ["MatMul", "Gemm"])
def test_onnx_values_come_from_the_unoptimised_graph(tmp_path, op):
    # ONNX Runtime's optimised graph computes a float input times a
    # dequantised int8 weight 0.003 of the range away from the operators'
    # definition, which the file computes.
    source = tmp_path / "model.onnx"
    source.write_bytes(dequantised_weight_model(op))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.outputs[0].range_error < 1e-6, report.line
    other = tmp_path / "other.onnx"
    other.write_bytes(dequantised_weight_model(op, seed=2))
    assert not bc.verify(made, other, quiet=True).ok


@pytest.mark.parametrize("make", [lstm_model, rnn_model, bidirectional_rnn_model])
def test_recurrent_tflite_model_starts_each_input_from_its_initial_state(tmp_path, make):
    # TensorFlow's interpreter keeps a recurrent operator's state tensors
    # between invokes; each input starts from zero, as the file computes it.
    source = tmp_path / "recurrent.tflite"
    source.write_bytes(make())
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, samples=4, quiet=True)
    assert report.ok and report.outputs[0].range_error < 1e-5, report.line
    assert report.inputs.startswith("4 inputs drawn")
    other = tmp_path / "other.tflite"
    other.write_bytes(make(seed=1))
    assert not bc.verify(made, other, quiet=True).ok


def _children():
    """The process ids of this process's children, of all its threads."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as listed:
            found.update(listed.read().split())
    return found


def test_repeated_tflite_check_is_served_warm():
    # The Python process of one check serves the next: TensorFlow starts
    # once, and the next checks start no process (one kept for other
    # conversions may end of idleness meanwhile).
    made = bc.convert(data("hello_world_int8.tflite"), quiet=True)
    assert bc.verify(made, data("hello_world_int8.tflite"), quiet=True).ok
    serving = _children()
    assert serving
    for _ in range(3):
        assert bc.verify(made, data("hello_world_int8.tflite"), quiet=True).ok
    assert _children() <= serving


@pytest.mark.parametrize("reason, line", [
    # A full stop inside a file or operator name ends no sentence.
    ("tensorflow/lite/kernels/batch_to_space_nd.cc:63 NumDimensions(op_context.input) >= "
     "kInputMinDimensionNum was not true. Node number 2 (BATCH_TO_SPACE_ND) failed to prepare. "
     "Node number 7 failed.",
     "tensorflow/lite/kernels/batch_to_space_nd.cc:63 NumDimensions(op_context.input) >= "
     "kInputMinDimensionNum was not true."),
    ("short reason in model.onnx.\nsecond line", "short reason in model.onnx."),
])
def test_a_runtime_reason_is_cut_at_its_first_sentence(reason, line):
    from bryndal_convert import source_runtime

    assert source_runtime.first_text(RuntimeError(reason)) == line


def two_input_keras_model(path, seed=0):
    keras.utils.set_random_seed(seed)
    image = keras.Input((12, 12, 3), name="img")
    vector = keras.Input((5,), name="vec")
    x = keras.layers.GlobalAveragePooling2D()(keras.layers.Conv2D(4, 3)(image))
    x = keras.layers.Concatenate()([x, keras.layers.Dense(4)(vector)])
    keras.Model([image, vector], keras.layers.Dense(3)(x)).save(path)
    return path


def sequential_keras_model(path, seed=0):
    keras.utils.set_random_seed(seed)
    keras.Sequential([keras.Input((6,)), keras.layers.Dense(8, activation="relu"),
                      keras.layers.Dense(2)]).save(path)
    return path


@pytest.mark.parametrize("make", [two_input_keras_model, sequential_keras_model])
def test_float_keras_models_are_checked(tmp_path, make):
    # A model of two inputs, which TensorFlow's converter orders otherwise,
    # and a Sequential model, which has no output names of its own.
    model = make(tmp_path / "model.keras")
    report_path = tmp_path / "report.json"
    made = bc.convert(model, verify=True, verify_report=report_path, quiet=True)
    report = json.loads(report_path.read_text())
    assert report["checked"] and report["ok"], report["skipped"]
    assert report["runtime"] == "Keras" and report["outputs"][0]["range_error"] < 1e-5
    other = make(tmp_path / "other.keras", seed=1)
    assert not bc.verify(made, other, quiet=True).ok


def test_samples_feed_the_check_on_every_format(tmp_path, capsys):
    # The user's own inputs, without --quantize: named by the file they came
    # from, or as the array handed over, never by a copy.
    generator = np.random.default_rng(4)
    images = tmp_path / "images.npy"
    np.save(images, generator.random((3, 1, 3, 32, 32)).astype(np.float32))
    done = run_host(data("qdq_cnn.onnx"), "-o", tmp_path / "qdq.vynx", "--verify", "--samples",
                    images, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr
    assert ("Verified against ONNX Runtime on 3 inputs from %s: output 'output'" % images
            in done.stdout)
    assert "every layer within 1 step of its source" in done.stdout
    own = bc.verify(bc.convert(data("qdq_cnn.onnx"), quiet=True), data("qdq_cnn.onnx"),
                    samples=data("qdq_cnn.input_0.npy"), quiet=True)
    assert own.ok and own.inputs == "1 inputs from " + data("qdq_cnn.input_0.npy")

    # Real values for a quantised input are quantised with its scale.
    reals = np.linspace(0, 6, 5, dtype=np.float32).reshape(5, 1, 1)
    bc.convert(data("hello_world_int8.tflite"), verify=True, samples=reals, verify_samples=5)
    line = [t for t in capsys.readouterr().out.splitlines() if "erified" in t][0]
    assert line.startswith("Verified against TensorFlow Lite's interpreter on 5 inputs from "
                           "<samples array>: ")
    model = sequential_keras_model(tmp_path / "sequential.keras")
    report = tmp_path / "report.json"
    bc.convert(model, verify=True, samples=generator.random((2, 6)).astype(np.float32),
               verify_report=report, quiet=True)
    assert json.loads(report.read_text())["inputs"] == "2 inputs from <samples array>"

    # Without --quantize or --verify they are refused.
    done = run_host(data("qdq_cnn.onnx"), "-o", tmp_path / "other.vynx", "--samples", images,
                    tmp_path=tmp_path)
    assert done.returncode == 1 and done.stderr == (
        "bryndal-convert: --samples: inputs are read only by --quantize and --verify, neither of "
        "which is given\n")


def test_samples_that_cannot_be_used_refuse_the_conversion_before_it_starts(tmp_path):
    # An ONNX input of [1, 3, 32, 32]: its samples are read in that layout,
    # with or without the batch axis, one or a stack; channels-last arrays
    # of as many values, a missing file, an object array and an empty one
    # are refused in one line naming the samples, even with -q, before a
    # line of the conversion, and nothing is written.
    generator = np.random.default_rng(5)
    for name, shape in [("one.npy", (3, 32, 32)), ("batch.npy", (1, 3, 32, 32)),
                        ("stack.npy", (2, 3, 32, 32)), ("batches.npy", (2, 1, 3, 32, 32))]:
        np.save(tmp_path / name, generator.random(shape).astype(np.float32))
        done = run_host(data("bn_cnn.onnx"), "-o", tmp_path / "x.vynx", "--verify", "--samples",
                        name, tmp_path=tmp_path)
        assert done.returncode == 0 and "Verified against ONNX Runtime on" in done.stdout, (
            name, done.stderr)
    np.save(tmp_path / "nhwc.npy", generator.random((2, 32, 32, 3)).astype(np.float32))
    np.save(tmp_path / "objects.npy", np.array([1, "x"], dtype=object), allow_pickle=True)
    np.save(tmp_path / "empty.npy", np.zeros((0, 3, 32, 32), np.float32))
    # A folder that holds no .npy file: empty, or of images, which only a
    # calibration reads.
    (tmp_path / "nothing").mkdir()
    (tmp_path / "pictures").mkdir()
    (tmp_path / "pictures" / "0.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    before = sorted(os.listdir(tmp_path))
    cases = [
        ("nhwc.npy", "samples nhwc.npy have shape [2, 32, 32, 3], and the model's input 'input' "
                     "is [1, 3, 32, 32]: the check reads them at that shape, in the source's "
                     "layout, with or without the batch axis"),
        ("missing.npy", "samples missing.npy: No such file or directory"),
        ("objects.npy", "samples objects.npy holds Python objects, which are never loaded"),
        ("empty.npy", "samples empty.npy hold no input"),
        ("nothing", "samples nothing hold no .npy file"),
        ("pictures", "samples pictures hold images and no .npy file: the check reads images only "
                     "where the conversion quantises the model and calibrates on them"),
    ]
    for name, line in cases:
        for quiet in ([], ["-q"]):
            done = run_host(data("bn_cnn.onnx"), "-o", tmp_path / "y.vynx", "--verify",
                            "--samples", name, *quiet, tmp_path=tmp_path)
            assert done.returncode == 1, (name, done.stdout)
            # Refused before anything is said: an ONNX source's check loads
            # no TensorFlow.
            assert done.stdout == ""
            assert done.stderr == "bryndal-convert: %s: %s\n" % (data("bn_cnn.onnx"), line)
        with pytest.raises(bc.ConversionValueError) as refused:
            bc.convert(data("bn_cnn.onnx"), verify=True, samples=tmp_path / name, quiet=True)
        assert str(refused.value) == "%s: %s" % (data("bn_cnn.onnx"), line.replace(
            name, str(tmp_path / name)))
    assert sorted(os.listdir(tmp_path)) == before
    # bc.verify() refuses them alike.
    made = bc.convert(data("bn_cnn.onnx"), quiet=True)
    for name, line in cases[-2:]:
        with pytest.raises(bc.ConversionValueError) as refused:
            bc.verify(made, data("bn_cnn.onnx"), samples=tmp_path / name, quiet=True)
        assert str(refused.value) == "%s: %s" % (data("bn_cnn.onnx"), line.replace(
            name, str(tmp_path / name)))
    # An array handed over is named as such, by convert() and verify().
    made = bc.convert(data("bn_cnn.onnx"), quiet=True)
    channels_last = generator.random((2, 32, 32, 3)).astype(np.float32)
    for call in (lambda: bc.verify(made, data("bn_cnn.onnx"), samples=channels_last, quiet=True),
                 lambda: bc.convert(data("bn_cnn.onnx"), verify=True, samples=channels_last)):
        with pytest.raises(bc.ConversionValueError, match=r": samples <samples array> have "
                           r"shape \[2, 32, 32, 3\], and the model's input 'input' is "):
            call()


def test_images_the_calibration_reads_are_the_checks_inputs(tmp_path, capsys):
    # A folder of images calibrates --quantize, and the check reads the same
    # images the same way: decoded, resized to the input's extents and
    # scaled to [0, 1]; an empty folder is refused before the conversion.
    import tensorflow as tf

    from bryndal_convert import _native

    pictures = tmp_path / "pictures"
    pictures.mkdir()
    generator = np.random.default_rng(8)
    for k in range(3):
        pixels = generator.integers(0, 256, (12, 10, 3)).astype(np.uint8)
        tf.io.write_file(str(pictures / ("%d.png" % k)), tf.io.encode_png(pixels))
    model = keras_model(tmp_path / "small.keras")
    report_path = tmp_path / "report.json"
    made = bc.convert(model, quantize=True, samples=pictures, verify=True,
                      verify_report=report_path)
    line = [t for t in capsys.readouterr().out.splitlines() if "erified" in t][0]
    assert line.startswith("Verified against TensorFlow Lite's interpreter on 3 inputs from %s: "
                           % pictures), line
    report = json.loads(report_path.read_text())
    assert report["ok"] and report["inputs"] == "3 inputs from %s" % pictures
    # The file against the Keras model is measured on those images.
    keras_model_ = keras.models.load_model(model)
    images = [tf.image.resize(tf.cast(tf.io.decode_png(tf.io.read_file(str(path)), channels=3),
                                      tf.float32), (8, 8)).numpy() / 255.0
              for path in sorted(pictures.iterdir())]
    expected = max(np.abs(_native._compute_file(bytes(made), [x[None]])[0] -
                          keras_model_(x[None]).numpy()).max() for x in images)
    [against_keras] = report["unquantised"]["outputs"]
    assert against_keras["largest_error"] == pytest.approx(expected, rel=1e-3)
    (tmp_path / "nothing").mkdir()
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(model, quantize=True, samples=tmp_path / "nothing", verify=True, quiet=True)
    assert str(refused.value) == "%s: samples %s hold no .npy file, PNG or JPEG image" % (
        model, tmp_path / "nothing")
    assert "Calibrating" not in capsys.readouterr().out


def test_an_output_that_fails_after_the_check_never_says_verified(tmp_path, capsys):
    # A device that takes no byte (/dev/full) shows only when written: the
    # run is refused in one line, and no "Verified" line comes before it.
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    for options in (["-o", "/dev/full"], ["-o", "x.vynx", "--verify-report", "/dev/full"]):
        done = run_host(data("bn_cnn.onnx"), "--verify", *options, tmp_path=tmp_path)
        assert done.returncode == 1 and "Verified" not in done.stdout, done.stdout
        assert done.stderr == ("bryndal-convert: /dev/full: cannot be written: No space left "
                               "on device\n")
        assert not (tmp_path / "x.vynx").exists()
    capsys.readouterr()
    with pytest.raises(bc.ConversionOSError, match="/dev/full: cannot be written"):
        bc.convert(data("bn_cnn.onnx"), verify=True, verify_report="/dev/full")
    assert "Verified" not in capsys.readouterr().out


def test_a_replaced_batch_is_fed_to_the_source(tmp_path):
    # --default-shape gives the batch of an input whose height and width
    # are open: the source is computed at the file's shape.
    weight = np.random.default_rng(0).standard_normal((4, 3, 3, 3)).astype(np.float32)
    source = tmp_path / "model.onnx"
    source.write_bytes(graph_model(
        [("Conv", ["x", "w"], ["c"], {"pads": [1, 1, 1, 1]}), ("Relu", ["c"], ["y"], {})],
        {"w": weight}, [("x", "float32", [1, 3, "h", "w"])], [("y", "float32", [1, 4, "h", "w"])]))
    report_path = tmp_path / "report.json"
    made = bc.convert(source, default_shape=[2, 6, 5, 3], verify=True, verify_report=report_path,
                      quiet=True)
    report = json.loads(report_path.read_text())
    assert report["checked"] and report["ok"], report["skipped"]
    weight[0] *= -1
    source.write_bytes(graph_model(
        [("Conv", ["x", "w"], ["c"], {"pads": [1, 1, 1, 1]}), ("Relu", ["c"], ["y"], {})],
        {"w": weight}, [("x", "float32", [1, 3, "h", "w"])], [("y", "float32", [1, 4, "h", "w"])]))
    refused = bc.verify(made, source, quiet=True)
    assert refused.checked and not refused.ok


def test_quantised_keras_conversion_reports_its_quantisation_error(tmp_path, capsys):
    # Judged against TensorFlow's int8 model; measured against the Keras
    # model too, which the file departs from by its quantisation.
    import re

    from bryndal_convert import _native

    model = sequential_keras_model(tmp_path / "sequential.keras")
    other = two_input_keras_model(tmp_path / "other.keras")
    other_file = bc.convert(other, quiet=True)
    inputs = np.random.default_rng(6).standard_normal((4, 6)).astype(np.float32)
    report_path = tmp_path / "report.json"
    made = bc.convert(model, quantize=True, samples=inputs, verify=True,
                      verify_report=report_path)
    line = [t for t in capsys.readouterr().out.splitlines() if "erified" in t][0]
    assert re.match(r"Verified against TensorFlow Lite's interpreter on 4 inputs from <samples "
                    r"array>: output '(\w+)' off by at most .*; every layer within 1 step of its "
                    r"source \(\d+ computed alone\); against the Keras model, output '\1' off by "
                    r"at most ", line), line
    report = json.loads(report_path.read_text())
    assert report["ok"] and report["runtime"] == "TensorFlow Lite's interpreter"
    assert report["unquantised"]["model"] == "the Keras model"
    [against_keras] = report["unquantised"]["outputs"]
    assert "ok" not in against_keras
    # The figure is the file's distance from the Keras model on those inputs.
    keras_model = keras.models.load_model(model)
    expected = max(np.abs(_native._compute_file(bytes(made), [x[None]])[0] -
                          keras_model(x[None]).numpy()).max() for x in inputs)
    assert against_keras["largest_error"] == pytest.approx(expected, rel=1e-3)
    assert 0 < against_keras["range_error"] < 0.1

    # What the converter made for that conversion, still in the kept Python
    # process, is not another model's source.
    later = bc.verify(other_file, other, quiet=True)
    assert later.ok and later.runtime == "Keras" and later.unquantised is None, later.line


@pytest.mark.parametrize("clamp", ["MINIMUM", "RELU_N1_TO_1"])
def test_a_folded_clamp_is_judged_where_it_is_computed(tmp_path, clamp):
    # CONV_2D, RELU and MINIMUM against 6 are one convolution and a relu6
    # layer in the file; the convolution is judged against its own tensor,
    # the relu6 against the MINIMUM's. A RELU_N1_TO_1 folds into layers
    # that bear no source name.
    source = tmp_path / "clamped.tflite"
    source.write_bytes(clamped_conv_model(clamp))
    report = bc.verify(bc.convert(source, quiet=True), source, quiet=True)
    assert report.ok, report.line
    assert {check.name: check.source for check in report.layers}["conv"] == "conv"


@pytest.mark.parametrize("clamp, fused", [("MINIMUM_MAXIMUM", "NONE"), ("MAXIMUM_MINIMUM", "NONE"),
                                           ("MINIMUM_MAXIMUM", "RELU"), ("MAXIMUM_MINIMUM", "RELU")])
def test_a_folded_pair_of_clamps_is_judged_where_it_is_computed(tmp_path, clamp, fused):
    # min(conv, 6) then max(., 0) is a relu6 convolution and a relu in the
    # file: the convolution computes the last clamp's tensor, the relu
    # takes nothing more off.
    source = tmp_path / "clamped.tflite"
    source.write_bytes(clamped_conv_model(clamp, fused=fused))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.outputs[0].steps == 0, report.line
    conv = next(check.name for check in report.layers if check.type == "conv2d")
    # A convolution of other weights is named, whichever clamp it is
    # measured against.
    planted = ModelBytes(made)
    plant_changed_weight(planted, conv)
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == conv, report.line


@pytest.mark.parametrize("clamp", ["MAXIMUM_MINIMUM", "MINIMUM_MAXIMUM", "MINIMUM"])
@pytest.mark.parametrize("outputs", [("conv", "y"), ("y", "conv")])
def test_an_output_is_judged_against_the_source_output_of_its_name(tmp_path, clamp, outputs):
    # The convolution's own result is an output of the model as well as
    # what the clamps read: it keeps its value, and the file's output of its
    # name is judged against it, not against the clamp after it.
    source = tmp_path / "clamped.tflite"
    source.write_bytes(clamped_conv_model(clamp, outputs=outputs))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    assert [(o.name, o.source) for o in report.outputs] == [(n, n) for n in outputs]
    assert {check.name: check.source for check in report.layers}["conv"] == "conv"
    planted = ModelBytes(made)
    plant_changed_weight(planted, "conv")
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == "conv", report.line


def int8_conversion(converter, calibration):
    """What TensorFlow's converter makes of its model quantised to int8 on
    `calibration`, with int8 inputs and outputs."""
    import tensorflow as tf

    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = calibration
    converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    converter.inference_input_type = converter.inference_output_type = tf.int8
    return converter.convert()


def dilated_model(path):
    """An int8 Keras dilated convolution: TensorFlow writes it as
    SPACE_TO_BATCH_ND, CONV_2D and BATCH_TO_SPACE_ND, the file as one
    dilated convolution bearing the middle tensor's name."""
    import tensorflow as tf

    inputs = keras.Input((20, 20, 3))
    x = keras.layers.Conv2D(16, 3, dilation_rate=2, padding="same")(inputs)
    model = keras.Model(inputs, keras.layers.Conv2D(4, 1)(x))

    def calibration():
        generator = np.random.default_rng(0)
        for _ in range(4):
            yield [generator.random((1, 20, 20, 3)).astype(np.float32) * 2 - 1]

    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    path.write_bytes(int8_conversion(converter, calibration))
    return path


def test_a_dilated_convolution_is_judged_against_the_patterns_last_tensor(tmp_path):
    source = dilated_model(tmp_path / "dilated.tflite")
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    assert any(check.type == "conv2d" and check.source != check.name for check in report.layers)
    # A changed weight in it is named.
    planted = ModelBytes(made)
    dilated = [c.name for c in report.layers if c.type == "conv2d" and c.source != c.name][0]
    plant_changed_weight(planted, dilated)
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == dilated, report.line


def int16_tflite(model, path, calibration, int32_biases=False):
    """The Keras model as TensorFlow writes it with 16-bit activations and
    8-bit weights, calibrated on `calibration()`'s inputs; with
    `int32_biases`, its biases int32 (its converter's experimental option),
    as the operators' options then name them."""
    import tensorflow as tf

    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = calibration
    converter.target_spec.supported_ops = [
        tf.lite.OpsSet.EXPERIMENTAL_TFLITE_BUILTINS_ACTIVATIONS_INT16_WEIGHTS_INT8]
    converter.inference_input_type = converter.inference_output_type = tf.int16
    if int32_biases:
        converter._experimental_full_integer_quantization_bias_type = tf.int32
    path.write_bytes(converter.convert())
    return path


def assert_changed_weight_is_named(made, source, layer):
    planted = ModelBytes(made)
    plant_changed_weight(planted, layer)
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == layer, report.line


def test_an_int16_softmax_is_judged_against_its_definition(tmp_path):
    # TensorFlow Lite's int16 SOFTMAX (its default and reference kernels
    # alike) approximates the exponential by a table, tens of steps off the
    # exact softmax the file computes.
    inputs = keras.Input((32,))
    dense = keras.layers.Dense(32, kernel_initializer=keras.initializers.RandomNormal(stddev=2.0))
    model = keras.Model(inputs, keras.layers.Softmax()(dense(inputs)))

    def calibration():
        generator = np.random.default_rng(0)
        for _ in range(16):
            yield [generator.standard_normal((1, 32)).astype(np.float32)]

    source = int16_tflite(model, tmp_path / "softmax16.tflite", calibration)
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    softmax = [check for check in report.layers if check.type == "softmax"][0]
    assert softmax.rule.startswith("judged against the softmax's definition, which the source's "
                                   "kernel is ")
    assert softmax.steps <= 1 < report.outputs[0].steps
    assert report.outputs[0].rule == softmax.rule
    # A changed weight before it is still named.
    dense_layer = [check.name for check in report.layers if check.type == "dense"][0]
    assert_changed_weight_is_named(made, source, dense_layer)


def test_an_int16_convolution_chain_computes_what_the_interpreter_computes(tmp_path):
    # 16-bit activations by 8-bit filters with 64-bit biases: TensorFlow
    # Lite's kernels (every set alike) sum in 64 bits and rescale with a
    # multiplier of 15 fraction bits, halves rounded up; a file computed in
    # real values lands up to 3 steps off after a depthwise convolution and
    # a convolution.
    inputs = keras.Input((12, 12, 6), batch_size=1)
    depthwise = keras.layers.DepthwiseConv2D(3)(inputs)
    model = keras.Model(inputs, keras.layers.Conv2D(8, 1)(depthwise))
    generator = np.random.default_rng(1)
    model.set_weights([generator.normal(size=w.shape).astype(np.float32) *
                       generator.uniform(0.2, 1.5) for w in model.get_weights()])

    def calibration():
        samples = np.random.default_rng(101)
        for _ in range(20):
            yield [samples.normal(size=(1, 12, 12, 6)).astype(np.float32)]

    source = int16_tflite(model, tmp_path / "conv16.tflite", calibration)
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    assert report.outputs[0].steps == 0, report.line
    assert all(check.steps == 0 for check in report.layers), report.line
    # A changed weight is still named.
    conv = [check.name for check in report.layers if check.type == "conv2d"][-1]
    assert_changed_weight_is_named(made, source, conv)


def test_int16_convolutions_sharing_one_zero_bias_compute_what_the_interpreter_computes(tmp_path):
    # TensorFlow's 16x8 converter writes the zero biases of a Keras model's
    # convolutions as one int64 tensor in the units of one of them; zeros
    # are zero in any units, so each convolution reads them in its own.
    import tensorflow as tf

    inputs = keras.Input((8, 8, 3), batch_size=1)
    first = keras.layers.Conv2D(4, 3, padding="same")(inputs)
    model = keras.Model(inputs, keras.layers.Conv2D(4, 3, padding="same")(first))
    generator = np.random.default_rng(2)
    model.set_weights([generator.normal(size=w.shape).astype(np.float32) if w.ndim > 1
                       else np.zeros(w.shape, np.float32) for w in model.get_weights()])

    def calibration():
        samples = np.random.default_rng(102)
        for _ in range(8):
            yield [samples.normal(size=(1, 8, 8, 3)).astype(np.float32)]

    source = int16_tflite(model, tmp_path / "shared_bias16.tflite", calibration)
    convs = [op for op in tf.lite.Interpreter(str(source))._get_ops_details()
             if op["op_name"] == "CONV_2D"]
    assert len(convs) == 2 and convs[0]["inputs"][2] == convs[1]["inputs"][2]
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    assert report.outputs[0].steps == 0, report.line
    # A changed weight of the second convolution is named.
    conv = [check.name for check in report.layers if check.type == "conv2d"][-1]
    assert_changed_weight_is_named(made, source, conv)


def test_a_comparison_of_int8_constants_folds_as_the_interpreter_compares(tmp_path):
    # TensorFlow Lite compares int8 values rescaled to fixed point: 9 at
    # scale 0.1 is not at least 3 at scale 0.3 there, though it is in
    # float32; the fold computes what the kernel computes.
    import tensorflow as tf

    a, b = [3, 6, 9, 1, -3, 127, 10, 4], [1, 2, 3, 0, -1, 42, 3, 1]
    source = tmp_path / "compare.tflite"
    source.write_bytes(quantised_comparison_model(a, 0.1, b, 0.3))
    interpreter = tf.lite.Interpreter(str(source))
    interpreter.allocate_tensors()
    x = np.arange(1, 9, dtype=np.float32).reshape(1, 8)
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
    interpreter.invoke()
    expected = interpreter.get_tensor(interpreter.get_output_details()[0]["index"])
    assert expected[0, 2] == 0 and expected[0, 0] == 1
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.outputs[0].largest_error == 0, report.line
    # Its truth values as a model output the file cannot hold.
    source.write_bytes(quantised_comparison_model(a, 0.1, b, 0.3, output_condition=True))
    with pytest.raises(bc.ConversionError) as refused:
        bc.convert(source, quiet=True)
    assert str(refused.value).endswith(
        "model output 'condition' is a constant of bool values, which the model file cannot "
        "store (it stores int8, uint8, int16, int32 and float32 data)"), str(refused.value)


def align_corners_resize_model(path):
    """An int8 RESIZE_BILINEAR of [1, 7, 6, 1] to [22, 16], align_corners:
    TensorFlow Lite's built-in and reference kernels land up to 3 steps
    from the exact samples, its default ones (XNNPACK) within a step."""
    import tensorflow as tf

    @tf.function(input_signature=[tf.TensorSpec((1, 7, 6, 1), tf.float32)])
    def resize(x):
        return tf.compat.v1.image.resize_bilinear(x, (22, 16), align_corners=True)

    def calibration():
        generator = np.random.default_rng(0)
        for _ in range(8):
            yield [generator.uniform(-1, 1, (1, 7, 6, 1)).astype(np.float32)]

    converter = tf.lite.TFLiteConverter.from_concrete_functions(
        [resize.get_concrete_function()], resize)
    path.write_bytes(int8_conversion(converter, calibration))
    return path


def test_a_resize_is_judged_within_the_kernels_users_run_by_default(tmp_path):
    # The converter's int8 model of a Keras Resizing layer, and a
    # TensorFlow Lite model: each file lies within a step of the default
    # kernels, 3 steps from the built-in ones.
    inputs = keras.Input((8, 8, 3))
    keras.Model(inputs, keras.layers.Resizing(21, 27, "bilinear")(inputs)).save(
        tmp_path / "resizing.keras")
    samples = np.random.default_rng(0).uniform(-1, 1, (8, 8, 8, 3)).astype(np.float32)
    made = bc.convert(tmp_path / "resizing.keras", quantize=True, samples=samples, verify=True,
                      quiet=True)
    assert made[4:8] == b"VYNx"
    source = align_corners_resize_model(tmp_path / "resize.tflite")
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    [resize] = [check for check in report.layers if check.type == "resize"]
    assert resize.rule == ("within the spread of the source's own kernels (TensorFlow Lite's "
                           "reference kernels and default kernels (XNNPACK))")
    # Its scale half as large again: beyond every kernel set.
    planted = ModelBytes(made)
    planted.scales(resize.name)[:] *= 1.5
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == resize.name, report.line


def cancelling_keras_model(path, mean=2e4):
    """A Dense whose outputs are near 2e4 and a BatchNormalization that
    takes 2e4 away and scales by 100: Keras's float32 evaluation loses the
    outputs' last digits (0.2 off the exact value), the file, whose dense
    layer folds the normalisation, computes them (1e-5 off)."""
    inputs = keras.Input((16,))
    dense = keras.layers.Dense(16, bias_initializer=keras.initializers.Constant(2e4),
                               kernel_initializer=keras.initializers.RandomNormal(0.01, seed=1))
    norm = keras.layers.BatchNormalization(
        epsilon=1e-6, moving_mean_initializer=keras.initializers.Constant(mean),
        moving_variance_initializer=keras.initializers.Constant(1e-4))
    keras.Model(inputs, norm(dense(inputs))).save(path)
    return path


def test_a_float_output_is_judged_against_the_model_computed_in_float64(tmp_path):
    source = cancelling_keras_model(tmp_path / "cancelling.keras")
    report_path = tmp_path / "report.json"
    made = bc.convert(source, verify=True, verify_report=report_path, quiet=True)
    [output] = json.loads(report_path.read_text())["outputs"]
    assert output["ok"] and output["range_error"] > 1e-3
    assert output["rule"].startswith("judged against the model computed in float64, which the "
                                     "source is 0.2 off"), output["rule"]
    # The definition is the source's: the file against a model of another
    # mean is refused.
    other = cancelling_keras_model(tmp_path / "other.keras", mean=2e4 + 1)
    assert not bc.verify(made, other, quiet=True).ok


def hybrid_model(path):
    """A Keras convolution and dense layers, quantised by TensorFlow's
    converter to int8 weights and float activations (dynamic range): its
    hybrid kernels quantise the float inputs at run time."""
    import tensorflow as tf

    keras.utils.set_random_seed(0)
    inputs = keras.Input((8, 8, 4), batch_size=1)
    x = keras.layers.Conv2D(32, 3, activation="relu")(inputs)
    x = keras.layers.Dense(64, activation="relu")(keras.layers.Flatten()(x))
    converter = tf.lite.TFLiteConverter.from_keras_model(
        keras.Model(inputs, keras.layers.Dense(8)(x)))
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    path.write_bytes(converter.convert())
    return path


def test_a_hybrid_model_is_judged_against_its_float_model_with_dequantised_weights(tmp_path):
    # The file computes the float model with the dequantised weights; the
    # interpreter's hybrid kernels land 0.003 of the range away.
    source = hybrid_model(tmp_path / "hybrid.tflite")
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    [output] = report.outputs
    assert output.range_error > 1e-3 and output.rule.startswith(
        "judged against the float model with its dequantised weights, which the source is "), \
        output.rule
    line = run_host(source, "-o", tmp_path / "hybrid.vynx", "--verify", tmp_path=tmp_path).stdout
    assert ("; output '%s' judged against the float model with its dequantised weights"
            % output.name) in line, line
    # A changed weight is refused, and named.
    conv = [n for n in ModelBytes(made).names() if "conv2d" in n and "Relu" in n][0]
    assert_changed_weight_is_named(made, source, conv)


def test_a_batch_matmul_is_judged_against_its_definition(tmp_path):
    source = tmp_path / "matmul.tflite"
    source.write_bytes(batch_matmul_model())
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    [layer] = [check for check in report.layers if check.name == "z"]
    assert layer.rule.startswith("judged against BATCH_MATMUL's definition, which the source is ")
    line = run_host(source, "-o", tmp_path / "matmul.vynx", "--verify", tmp_path=tmp_path).stdout
    assert "; layer 'z' judged against BATCH_MATMUL's definition" in line, line
    # The file's result stored at a scale half as large again: off the
    # definition too.
    planted = ModelBytes(made)
    planted.scales("z")[:] *= 1.5
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == "z", report.line


def test_32_bit_steps_are_judged_in_the_integers_stored(tmp_path):
    # Steps of 1.5e-7 up to 2^25 of them: their float32 real values lie up
    # to a step apart, the integers do not.
    source = tmp_path / "quantize32.tflite"
    source.write_bytes(quantize_to_32_bits_model())
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    planted = ModelBytes(made)
    planted.scales("y")[:] *= 1.5
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == "y", report.line
    assert "lie off its steps (scale 2.2500001e-07, zero point 0)" in report.line, report.line
