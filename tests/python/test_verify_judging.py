"""How the check judges a file against ONNX Runtime: the file's record of
its layout, values the source computes as NaN, outputs of tiny range, the
stored forms of inputs and byte-moving layers, the input the layers are
judged on, and a file of another model. Small ONNX models made here; no
TensorFlow process."""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import bryndal_convert as bc
from conftest import data
from onnx_chain import graph_model
from vyn_edit import ModelBytes

pytest.importorskip("onnxruntime")


def written(tmp_path, model, name="model.onnx"):
    source = tmp_path / name
    source.write_bytes(model)
    return bc.convert(source, quiet=True), source


def channel_model(shape, conv):
    """x + a constant per channel, through a 1x1 convolution or not: the
    file keeps the tensor in the model's order unless a window layer reads
    it channels last."""
    channels = shape[1]
    values = {"c": np.arange(channels, dtype=np.float32).reshape(1, channels, 1, 1)}
    nodes = [("Add", ["x", "c"], ["added"], {})]
    if conv:
        values["w"] = np.eye(channels, dtype=np.float32).reshape(channels, channels, 1, 1) * 2
        nodes.append(("Conv", ["added", "w"], ["y"], {}))
    else:
        nodes.append(("Relu", ["added"], ["y"], {}))
    return graph_model(nodes, values, [("x", "float32", shape)], [("y", "float32", shape)])


@pytest.mark.parametrize("shape", [[1, 4, 4, 4], [1, 4, 3, 5]])
@pytest.mark.parametrize("conv", [False, True])
def test_the_files_layout_decides_how_the_source_is_read(tmp_path, shape, conv):
    # Equal channels, height and width: the shape cannot tell the orders
    # apart, the file's layers can.
    made, source = written(tmp_path, channel_model(shape, conv))
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.outputs[0].range_error < 1e-6, report.line


def unary_model(op, shape=(1, 16)):
    return graph_model([(op, ["x"], ["y"], {})], {}, [("x", "float32", list(shape))],
                       [("y", "float32", list(shape))])


def test_non_finite_values_are_matched_or_not_compared(tmp_path):
    # Log of standard-normal inputs: NaN where they are negative, in the
    # source and the file alike.
    made, source = written(tmp_path, unary_model("Log"))
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.line
    # The file of Log against Abs: where Abs computes no NaN the file does,
    # a departure; never "off by at most 0" with nothing compared.
    _, other = written(tmp_path, unary_model("Abs"), "abs.onnx")
    report = bc.verify(made, other, quiet=True)
    assert not report.ok and report.checked
    assert report.line.endswith("first departing layer 'y' (log, from Abs 'Abs_0'), computes "
                                "NaN or infinity where its source's values are finite")
    # Inputs of NaN alone: the source computes NaN, the file of Neg does
    # too, and nothing finite is left to judge the file by.
    made, source = written(tmp_path, unary_model("Neg"), "neg.onnx")
    samples = np.full((2, 1, 16), np.nan, np.float32)
    report = bc.verify(made, source, samples=samples, quiet=True)
    assert not report.checked and not report.ok
    assert report.skipped == "output 'y' holds no finite value to compare"


def test_an_output_of_tiny_range_is_judged_at_float32_resolution(tmp_path):
    # Values of about 1e-39 (subnormal): a float32 step is most of their
    # range.
    nodes = [("Mul", ["x", "s"], ["y"], {})]
    model = graph_model(nodes, {"s": np.array([1e-39], np.float32)},
                        [("x", "float32", [1, 64])], [("y", "float32", [1, 64])])
    made, source = written(tmp_path, model)
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line


def test_a_file_of_another_model_is_a_verdict(tmp_path):
    made, _ = written(tmp_path, unary_model("Relu", (1, 8)))
    _, other = written(tmp_path, unary_model("Relu", (1, 6)), "other.onnx")
    report = bc.verify(made, other, quiet=True)
    assert report.checked and not report.ok
    assert report.as_dict()["departure"].startswith("the file's input 'x' [1, 8] ")
    assert "computes something else than its source: the file's input 'x'" in report.line


def two_way_model():
    """y1 = a + b and y2 = a - b: inputs and outputs whose order matters."""
    spec = [1, 8]
    return graph_model([("Add", ["a", "b"], ["y1"], {}), ("Sub", ["a", "b"], ["y2"], {})], {},
                       [("a", "float32", spec), ("b", "float32", spec)],
                       [("y1", "float32", spec), ("y2", "float32", spec)])


@pytest.mark.parametrize("ends, listed", [("graph_outputs", "outputs in another order: 'y2', "
                                           "'y1' where the source's are 'y1', 'y2'"),
                                          ("graph_inputs", "inputs in another order: 'b', 'a' "
                                           "where the source's are 'a', 'b'")])
def test_inputs_and_outputs_in_another_order_are_a_verdict(tmp_path, ends, listed):
    # Each tensor matches its source by name, but the runtime reads the
    # file's inputs and outputs by position.
    made, source = written(tmp_path, two_way_model())
    assert bc.verify(made, source, quiet=True).ok
    planted = ModelBytes(made)
    getattr(planted, ends)()[:] = getattr(planted, ends)()[::-1].copy()
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert report.checked and not report.ok
    assert report.line.endswith("the file holds the source's %s (the runtime reads them by "
                                "position)" % listed), report.line


def moved_input_model():
    """A uint8 input moved by a Transpose and a Reshape, then dequantised,
    Relu and requantised: the file's input and its byte movers store the
    input's scale and zero point."""
    values = {"shape": np.array([1, 8, 24], np.int64), "s": np.array(0.02, np.float32),
              "z": np.array(128, np.uint8), "s2": np.array(0.01, np.float32),
              "z2": np.array(0, np.uint8)}
    nodes = [("Transpose", ["x"], ["turned"], {"perm": [0, 2, 3, 1]}),
             ("Reshape", ["turned", "shape"], ["moved"], {}),
             ("DequantizeLinear", ["moved", "s", "z"], ["real"], {}),
             ("Relu", ["real"], ["relu"], {}),
             ("QuantizeLinear", ["relu", "s2", "z2"], ["requantised"], {}),
             ("DequantizeLinear", ["requantised", "s2", "z2"], ["y"], {})]
    return graph_model(nodes, values, [("x", "uint8", [1, 3, 8, 8])],
                       [("y", "float32", [1, 8, 24])])


@pytest.mark.parametrize("layer, departs", [
    # A reshape whose zero point is 2 off its input's moves the bytes and
    # reads them as other values; an input whose zero point is not the
    # source's stores other values.
    ("moved", "it stores its bytes as uint8 at scale 0.02, zero point 130, its input "
              "'turned' as uint8 at scale 0.02, zero point 128"),
    ("x", "2 steps"),
])
def test_stored_forms_are_judged(tmp_path, layer, departs):
    made, source = written(tmp_path, moved_input_model())
    assert bc.verify(made, source, quiet=True).ok
    planted = ModelBytes(made)
    planted.zero_points(layer)[:] += 2
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == layer, report.line
    assert report.line.endswith(departs), report.line


def test_layers_are_judged_on_the_input_where_the_outputs_depart_most(tmp_path):
    # A changed weight that zero inputs do not show: the first input is
    # zeros, the fault is named from the others.
    made = ModelBytes(bc.convert(data("qdq_cnn.onnx"), quiet=True))
    weights = made.values(made.constant_reader("/conv3/Conv_output_0", 1), "data")
    weights[: weights.size // 4] = -weights[: weights.size // 4]
    samples = np.random.default_rng(1).random((3, 1, 3, 32, 32)).astype(np.float32)
    samples[0] = 0
    report = bc.verify(bytes(made.data), data("qdq_cnn.onnx"), samples=samples, quiet=True)
    assert not report.ok
    assert report.as_dict()["layers_input"] != 0
    assert report.first_departing_layer == "/conv3/Conv_output_0", report.line


def test_a_quantised_outputs_allowance_counts_its_source_operators():
    report = bc.verify(bc.convert(data("qdq_cnn.onnx"), quiet=True), data("qdq_cnn.onnx"),
                       quiet=True)
    assert report.ok
    allowance = report.as_dict()["output_allowance"]
    assert allowance.startswith("a quantised output within 1 step for each source operator "
                                "on its path ('output' ")
    output = report.outputs[0]
    assert output.allowed_steps == int(allowance.rsplit(" ", 1)[1].rstrip(")"))
    # The operators that round: the quantised layers on its path and the
    # QuantizeLinear operators folded into them, not the DequantizeLinear
    # ones or the reshape.
    assert output.allowed_steps == 11


def test_a_layer_stored_at_another_scale_is_named():
    # A scale half as large again: each value of the layer is within half of
    # its coarser step, the outputs 3 % of their range off; the source's
    # values are not on its steps.
    made = ModelBytes(bc.convert(data("qdq_cnn.onnx"), quiet=True))
    made.scales("/conv3/Conv_output_0")[:] *= 1.5
    report = bc.verify(bytes(made.data), data("qdq_cnn.onnx"), quiet=True)
    assert not report.ok and report.first_departing_layer == "/conv3/Conv_output_0", report.line
    assert report.line.endswith("10883 of the source's 16384 values lie off its steps (scale "
                                "0.079575896, zero point 135)")


def test_a_pool_word_the_evaluator_cannot_read_ends_the_check():
    made = ModelBytes(bc.convert(data("bn_cnn.onnx"), quiet=True))
    pool = [n for n in made.names() if made.type_of(n) == 21][0]
    word = made.text(pool, "pooling")
    made.set_text(pool, "pooling", "X" * len(word))
    report = bc.verify(bytes(made.data), data("bn_cnn.onnx"), quiet=True)
    assert not report.checked and not report.ok and not report.outputs
    assert report.skipped == ("layer '%s' (pool2d) cannot be computed: its pooling '%s' is "
                              "neither AVERAGE nor MAXIMUM" % (pool, "X" * len(word)))


def saturating_product_model(op, weight):
    """A uint8 x int8 QLinearConv or QLinearMatMul whose pairs of products
    (255 x 127 twice) do not fit 16 bits."""
    values = {"xs": np.array(0.02, np.float32), "xz": np.array(0, np.uint8), "w": weight,
              "ws": np.array(0.01, np.float32), "wz": np.array(0, np.int8),
              "ys": np.array(0.5, np.float32), "yz": np.array(128, np.uint8)}
    reads = ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz"]
    if op == "QLinearConv":
        shape, out = [1, 16, 6, 6], [1, 8, 6, 6]
        attributes = {"pads": [1, 1, 1, 1]}
    else:
        shape, out, attributes = [4, 64], [4, 32], {}
    nodes = [(op, reads, ["q"], attributes), ("DequantizeLinear", ["q", "ys", "yz"], ["y"], {})]
    return graph_model(nodes, values, [("x", "uint8", shape)], [("y", "float32", out)])


def product_definition(op, x, weight):
    """The operator's stored results as ONNX defines them: exact integer
    sums, scaled, rounded half to even and saturated."""
    x = x.astype(np.int64)
    w = weight.astype(np.int64)
    if op == "QLinearConv":
        padded = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
        sums = sum(np.einsum("oc,nchw->nohw", w[:, :, dy, dx], padded[:, :, dy:dy + 6, dx:dx + 6])
                   for dy in range(3) for dx in range(3))
    else:
        sums = x @ w
    scale = np.float64(np.float32(0.02)) * np.float64(np.float32(0.01)) / np.float64(0.5)
    return np.clip(np.round(sums * scale) + 128, 0, 255)


@pytest.mark.parametrize("op", ["QLinearConv", "QLinearMatMul"])
def test_uint8_by_int8_products_are_computed_as_defined(tmp_path, op):
    # ONNX Runtime's uint8 x int8 kernels saturate such sums on a processor
    # without VNNI, tens of steps off the definition the file computes.
    from bryndal_convert import source_runtime

    generator = np.random.default_rng(3)
    shape = (8, 16, 3, 3) if op == "QLinearConv" else (64, 32)
    weight = np.where(generator.random(shape) < 0.5, -127, 127).astype(np.int8)
    model = saturating_product_model(op, weight)
    runtime = source_runtime.OnnxRuntime(model, {})
    x = generator.integers(200, 256, runtime.inputs[0]["shape"], endpoint=False).astype(np.uint8)
    computed = dict((name, value) for name, value, _ in runtime.run([x], True))
    stored = np.round(computed["q"] / 0.5 + 128)
    assert np.array_equal(stored, product_definition(op, x, weight))
    made, source = written(tmp_path, model)
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.layers, report.line
    # The same file against a model of one weight changed: refused there.
    weight.reshape(-1)[0] = -weight.reshape(-1)[0]
    source.write_bytes(saturating_product_model(op, weight))
    report = bc.verify(made, source, quiet=True)
    assert not report.ok and report.first_departing_layer == "q", report.line


def weight_product_model(weight, form, op="QLinearMatMul"):
    """A uint8 input [4, 64] by an int8 weight [64, 32] that the model holds
    ("held") or computes: a Transpose of a held one, or a QuantizeLinear of
    float weights; a QLinearMatMul 'q' (or a QGemm of a bias of zeros) of zero
    points 0 whose pairs of products (255 x 127 twice) do not fit 16 bits."""
    values = {"xs": np.array(0.02, np.float32), "xz": np.array(0, np.uint8),
              "ws": np.array(0.01, np.float32), "wz": np.array(0, np.int8),
              "ys": np.array(0.5, np.float32), "yz": np.array(128, np.uint8)}
    nodes = []
    if form == "held":
        values["w"] = weight
    elif form == "Transpose":
        values["wt"] = np.ascontiguousarray(weight.T)
        nodes += [("Transpose", ["wt"], ["w"], {"perm": [1, 0]})]
    else:
        values["wf"] = weight.astype(np.float32) * np.float32(0.01)
        nodes += [("QuantizeLinear", ["wf", "ws", "wz"], ["w"], {})]
    reads = ["x", "xs", "xz", "w", "ws", "wz", "ys", "yz"]
    if op == "QGemm":
        values["c"] = np.zeros(32, np.int32)
        reads[6:6] = ["c"]
    nodes += [(op, reads, ["q"], {}), ("DequantizeLinear", ["q", "ys", "yz"], ["y"], {})]
    return graph_model(nodes, values, [("x", "uint8", [4, 64])], [("y", "float32", [4, 32])])


SATURATING = Path(__file__).resolve().parent / "saturating_products"

# The check of a file against two sources, the correct one and one of a
# weight changed, in a process of its own, and the correct source's stored
# products computed by that process's ONNX Runtime on the input given.
CHECK_BOTH = """
import json, sys
import numpy as np
import onnxruntime
import bryndal_convert as bc
from bryndal_convert.source_runtime import with_graph_outputs
made = open(sys.argv[1], "rb").read()
reports = [bc.verify(made, model, quiet=True) for model in sys.argv[2:4]]
print(json.dumps([[r.ok, r.first_departing_layer, r.line] for r in reports]))
options = onnxruntime.SessionOptions()
options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
model = with_graph_outputs(open(sys.argv[2], "rb").read(), ["q"])
session = onnxruntime.InferenceSession(model, options, providers=["CPUExecutionProvider"])
np.save(sys.argv[5], session.run(["q"], {"x": np.load(sys.argv[4])})[0])
"""


@pytest.mark.parametrize("op, form", [("QLinearMatMul", "held"), ("QLinearMatMul", "Transpose"),
                                      ("QLinearMatMul", "QuantizeLinear"),
                                      ("QGemm", "QuantizeLinear")])
@pytest.mark.parametrize("saturating", [False, True], ids=["as-it-stands", "saturating"])
def test_uint8_by_int8_products_are_judged_as_defined_on_any_processor(
        tmp_path, op, form, saturating):
    # ONNX Runtime's uint8 x int8 kernels saturate pairs of products on a
    # processor without VNNI (tens of steps off, also where the model
    # computes the weight); the stand-in makes them do so on every
    # processor. The verdict is the same either way, the definition's.
    generator = np.random.default_rng(3)
    weight = np.where(generator.random((64, 32)) < 0.5, -127, 127).astype(np.int8)
    made, source = written(tmp_path, weight_product_model(weight, form, op))
    (tmp_path / "made.vynx").write_bytes(made)
    changed = weight.copy()
    changed[0, 0] = -changed[0, 0]
    (tmp_path / "changed.onnx").write_bytes(weight_product_model(changed, form, op))
    x = generator.integers(200, 256, (4, 64)).astype(np.uint8)
    np.save(tmp_path / "x.npy", x)
    environment = dict(os.environ)
    if saturating:
        environment["PYTHONPATH"] = os.pathsep.join(
            [str(SATURATING), *filter(None, [environment.get("PYTHONPATH")])])
    completed = subprocess.run(
        [sys.executable, "-c", CHECK_BOTH, str(tmp_path / "made.vynx"), str(source),
         str(tmp_path / "changed.onnx"), str(tmp_path / "x.npy"), str(tmp_path / "q.npy")],
        capture_output=True, text=True, env=environment, timeout=300)
    assert completed.returncode == 0, completed.stderr
    (ok, _, line), (changed_ok, departing, changed_line) = json.loads(completed.stdout)
    assert ok, line
    assert not changed_ok and departing == "q", changed_line
    stored = np.load(tmp_path / "q.npy")
    if saturating:  # the stand-in departs from the definition as those kernels do
        assert np.abs(stored - product_definition("QLinearMatMul", x, weight)).max() > 10


def vector_product_model(a, b, quantised, changed=False):
    """x of shape `a` by a weight of shape `b`, one of them of one extent, in
    a MatMul 'y' as numpy.matmul defines it; float, or between quantise
    steps of int8 (the weight dequantised); with one weight changed where
    `changed`."""
    weight = np.random.default_rng(0).integers(-100, 100, b).astype(np.int8)
    if changed:
        weight.reshape(-1)[0] += 60 if weight.reshape(-1)[0] < 0 else -60
    out = list(np.matmul(np.zeros(a), np.zeros(b)).shape)
    if quantised:
        values = {"s": np.array(0.05, np.float32), "z": np.array(0, np.int8), "w": weight,
                  "ws": np.array(0.01, np.float32), "os": np.array(0.2, np.float32)}
        nodes = [("QuantizeLinear", ["x", "s", "z"], ["xq"], {}),
                 ("DequantizeLinear", ["xq", "s", "z"], ["xd"], {}),
                 ("DequantizeLinear", ["w", "ws", "z"], ["wd"], {}),
                 ("MatMul", ["xd", "wd"], ["y"], {}),
                 ("QuantizeLinear", ["y", "os", "z"], ["yq"], {}),
                 ("DequantizeLinear", ["yq", "os", "z"], ["out"], {})]
    else:
        values = {"w": weight.astype(np.float32) * np.float32(0.01)}
        nodes = [("MatMul", ["x", "w"], ["y"], {}), ("Identity", ["y"], ["out"], {})]
    return graph_model(nodes, values, [("x", "float32", list(a))], [("out", "float32", out)])


@pytest.mark.parametrize("quantised", [False, True], ids=["float", "int8"])
@pytest.mark.parametrize("a, b", [((5,), (5,)), ((5,), (5, 3)), ((2, 5), (5,)),
                                  ((4, 2, 5), (5,)), ((5,), (4, 5, 3))])
def test_a_product_of_an_operand_of_one_extent_is_computed(tmp_path, a, b, quantised):
    # Both operands of one extent (a dot product), or one: a matrix of one
    # row before, of one column after, whose extent the result lacks.
    made, source = written(tmp_path, vector_product_model(a, b, quantised))
    report = bc.verify(made, source, quiet=True)
    assert report.ok and report.checked, report.skipped
    assert report.outputs[0].range_error < 1e-6 or report.outputs[0].steps <= 1
    source.write_bytes(vector_product_model(a, b, quantised, changed=True))
    report = bc.verify(made, source, quiet=True)
    assert not report.ok and report.checked, report.skipped
    assert report.first_departing_layer in ("y", "out"), report.line


def small_sigmoid_model(op="Sigmoid", bias=-11.0):
    """A last Sigmoid whose values are below 3e-5 on standard-normal
    inputs, where ONNX Runtime's float Sigmoid is 7e-8 off its exact value
    (0.002 of the output's range) and the file 1e-10."""
    nodes = [("Mul", ["x", "a"], ["t"], {}), ("Add", ["t", "b"], ["u"], {}), (op, ["u"], ["y"], {})]
    values = {"a": np.array(0.5, np.float32), "b": np.array(bias, np.float32)}
    return graph_model(nodes, values, [("x", "float32", [1, 64])], [("y", "float32", [1, 64])])


def test_a_function_is_judged_against_its_definition_where_its_source_strays(tmp_path):
    made, source = written(tmp_path, small_sigmoid_model())
    report = bc.verify(made, source, quiet=True)
    assert report.ok, report.line
    rule = report.outputs[0].rule
    assert rule.startswith("judged against the sigmoid's definition, which the source's kernel "
                           "is "), rule
    assert {check.name: check.rule for check in report.layers}["y"] == rule
    # The definition is the source operator's, of what it reads: the file
    # against a Tanh there, or another bias before it, is refused.
    for model, departing in [(small_sigmoid_model("Tanh"), "y"),
                             (small_sigmoid_model(bias=-10.9), "u")]:
        source.write_bytes(model)
        report = bc.verify(made, source, quiet=True)
        assert not report.ok and report.first_departing_layer == departing, report.line


def folded_clip_model(clip=(0.5, 6.0), bias=False, transposed=False, convs=1):
    """x through QuantizeLinear and DequantizeLinear, a Conv 'c' of a filter
    dequantised per channel (through a Transpose where `transposed`; `convs`
    of them reading it), a float result with a constant added per channel
    where `bias`, a Clip 'cc' to `clip` (a bound of None left out; none at
    all where `clip` is None), and QuantizeLinear and DequantizeLinear to
    the output: the file folds the bias and the Clip's upper part into the
    convolution (a relu6 convolution 'c' for a Clip to [0.5, 6]) and raises
    the floor in layers of the Clip's name."""
    generator = np.random.default_rng(0)
    weight = generator.integers(-100, 100, (4, 3, 3, 3)).astype(np.int8)
    values = {"w": np.ascontiguousarray(weight.transpose(1, 0, 2, 3)) if transposed else weight,
              "ws": np.array([0.01, 0.02, 0.03, 0.015], np.float32), "wz": np.zeros(4, np.int8),
              "xs": np.array(0.01, np.float32), "xz": np.array(0, np.int8),
              "ys": np.array(0.05, np.float32), "yz": np.array(2, np.int8)}
    nodes = [("QuantizeLinear", ["x", "xs", "xz"], ["q"], {}),
             ("DequantizeLinear", ["q", "xs", "xz"], ["d"], {})]
    if transposed:
        nodes += [("DequantizeLinear", ["w", "ws", "wz"], ["wt"], {"axis": 1}),
                  ("Transpose", ["wt"], ["wd"], {"perm": [1, 0, 2, 3]})]
    else:
        nodes.append(("DequantizeLinear", ["w", "ws", "wz"], ["wd"], {"axis": 0}))
    if bias:
        values["b"] = np.array([0.5, 1.5, -0.7, 2.0], np.float32).reshape(1, 4, 1, 1)
    bounds = [] if clip is None else [name if bound is not None else ""
                                      for name, bound in zip(("lo", "hi"), clip)]
    for name, bound in zip(("lo", "hi"), clip or ()):
        if bound is not None:
            values[name] = np.array(bound, np.float32)
    while bounds and not bounds[-1]:
        bounds.pop()
    outputs = []
    for k in range(convs):
        at = "" if k == 0 else str(k + 1)
        nodes.append(("Conv", ["d", "wd"], ["c" + at], {"pads": [1, 1, 1, 1]}))
        last = "c" + at
        if bias:
            nodes.append(("Add", [last, "b"], ["cb" + at], {}))
            last = "cb" + at
        if clip is not None:
            nodes.append(("Clip", [last] + bounds, ["cc" + at], {}))
            last = "cc" + at
        nodes += [("QuantizeLinear", [last, "ys", "yz"], ["q2" + at], {}),
                  ("DequantizeLinear", ["q2" + at, "ys", "yz"], ["y" + at], {})]
        outputs.append(("y" + at, "float32", [1, 4, 8, 8]))
    return graph_model(nodes, values, [("x", "float32", [1, 3, 8, 8])], outputs)


@pytest.mark.parametrize("given", [{}, {"clip": (0.5, None)}, {"clip": (-1.0, 1.0)},
                                   {"transposed": True}, {"convs": 2}, {"bias": True},
                                   {"bias": True, "clip": None}],
                         ids=["clip", "floor-only", "both-signs", "transposed-filter",
                              "two-convs", "bias-and-clip", "bias"])
def test_a_layer_is_judged_against_what_its_folds_compute(tmp_path, given):
    # The file's 'c' holds the bias and part of the Clip folded into it,
    # a tensor the source computes nowhere: it is judged with the layers
    # that finish the Clip, and those are computed on what it holds.
    made, source = written(tmp_path, folded_clip_model(**given))
    report = bc.verify(made, source, quiet=True)
    assert report.ok and {check.name: check.ok for check in report.layers}["c"], report.line
    planted = ModelBytes(made)
    filter_reader = planted.constant_reader("c", 1)
    weights = planted.values(planted.constant_reader(filter_reader, 0), "data")
    weights[:weights.size // 4] = -weights[:weights.size // 4] // 2 + 3
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == "c", report.line


@pytest.mark.parametrize("activation, departing", [
    ("relu", "c"),    # the upper bound lost in the convolution
    ("relu1", "c"),   # an upper bound of 1 for 6
    ("none", "cc"),   # the convolution's clamp dropped: it computes the
                      # source's 'c', and the floor raised on it departs
])
def test_a_wrong_fold_is_named(tmp_path, activation, departing):
    made, source = written(tmp_path, folded_clip_model())
    planted = ModelBytes(made)
    assert planted.text("c", "activation") == "relu6"
    planted.set_text("c", "activation", activation)
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == departing, report.line
    assert not report.outputs[0].ok, report.line
