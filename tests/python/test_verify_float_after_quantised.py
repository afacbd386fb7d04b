"""A float output after quantised layers: its allowance is counted in the
steps of the last quantised layer, and a float MatMul or Gemm after the
dequantise adds up each input's step, weighted, into every value it makes.
A correct file whose convolution rounds a value or two a step apart from
ONNX Runtime's verifies; a weight changed in the convolution or in the
product is refused, named by its layer."""

import numpy as np
import pytest

import bryndal_convert as bc
from onnx_chain import graph_model
from vyn_edit import ModelBytes

pytest.importorskip("onnxruntime")


def conv_model(seed, start, final, channels=3, size=5):
    """uint8 x [1, C, S, S] through a QLinearConv (or x float through a
    QuantizeLinear), flattened by a Reshape, dequantised and multiplied by
    float weights of its own (a MatMul, or a Gemm with a bias, of weights
    [inputs, outputs] or [outputs, inputs])."""
    rng = np.random.default_rng(seed)
    scale = np.array(rng.uniform(0.02, 0.1), np.float32)
    zero = np.array(rng.integers(100, 150), np.uint8)
    values = {"s": scale, "z": zero}
    if start == "QLinearConv":
        outputs = 4
        values.update(xs=np.array(rng.uniform(0.01, 0.05), np.float32),
                      xz=np.array(rng.integers(100, 150), np.uint8),
                      w=rng.integers(-100, 100, (outputs, channels, 3, 3)).astype(np.int8),
                      ws=np.array(rng.uniform(0.005, 0.02), np.float32),
                      wz=np.array(0, np.int8),
                      b=rng.integers(-500, 500, outputs).astype(np.int32))
        first = ("QLinearConv", ["x", "xs", "xz", "w", "ws", "wz", "s", "z", "b"], ["c"], {})
        flat, given = outputs * (size - 2) ** 2, ("x", "uint8", [1, channels, size, size])
    else:
        first = ("QuantizeLinear", ["x", "s", "z"], ["c"], {})
        flat, given = channels * size * size, ("x", "float32", [1, channels, size, size])
    columns = 5
    values.update(shape=np.array([1, flat], np.int64),
                  mw=rng.standard_normal((flat, columns)).astype(np.float32),
                  mb=rng.standard_normal(columns).astype(np.float32))
    if final == "MatMul":
        last = ("MatMul", ["d", "mw"], ["y"], {})
    elif final == "Gemm":
        last = ("Gemm", ["d", "mw", "mb"], ["y"], {})
    else:  # a Gemm of weights [outputs, inputs]
        values["mw"] = np.ascontiguousarray(values["mw"].T)
        last = ("Gemm", ["d", "mw", "mb"], ["y"], {"transB": 1})
    nodes = [first, ("Reshape", ["c", "shape"], ["r"], {}),
             ("DequantizeLinear", ["r", "s", "z"], ["d"], {}), last]
    return graph_model(nodes, values, [given], [("y", "float32", [1, columns])])


# Seeds whose convolution rounds some values a step apart from ONNX
# Runtime's, which the product carries to the output as 1.2 to 2.3 of the
# convolution's steps, more than the 1 its one rounding operator allows;
# and of a QuantizeLinear, some that land on the source.
CASES = [("QLinearConv", "MatMul", seed) for seed in (9, 18)] + \
        [("QLinearConv", "Gemm", seed) for seed in (4, 27)] + \
        [("QLinearConv", "Gemm of weights by output", seed) for seed in (9, 25)] + \
        [("QuantizeLinear", "MatMul", seed) for seed in (0, 1)] + \
        [("QuantizeLinear", "Gemm", 2)]


def verified(tmp_path, model, edit=None):
    path = tmp_path / "model.onnx"
    path.write_bytes(model)
    made = ModelBytes(bc.convert(str(path), quiet=True))
    if edit:
        edit(made)
    return bc.verify(bytes(made.data), str(path), quiet=True)


@pytest.mark.parametrize("start,final,seed", CASES)
def test_a_correct_file_verifies_and_a_changed_weight_is_refused(tmp_path, start, final, seed):
    model = conv_model(seed, start, final)
    report = verified(tmp_path, model)
    assert report.ok, report.line
    output = report.outputs[0]
    # Counted in the last quantised layer's steps, carried through the
    # product: no fewer than its weights' magnitudes into the largest value.
    assert output.allowed_steps > 1
    assert "as the float layers after it scale a departure" in \
        report.as_dict()["output_allowance"]

    def product_weight(made):
        weights = made.values(made.constant_reader("y", 1), "data")
        weights[int(np.argmax(np.abs(weights)))] *= 1.5
    report = verified(tmp_path, model, product_weight)
    assert not report.ok and report.first_departing_layer == "y", report.line

    if start == "QLinearConv":
        def conv_weight(made):
            weights = made.values(made.constant_reader("c", 1), "data")
            weights[0] = 127 if weights[0] < 0 else -128
        report = verified(tmp_path, model, conv_weight)
        assert not report.ok and report.first_departing_layer == "c", report.line


def test_the_allowance_is_the_steps_times_the_largest_column_of_weights(tmp_path):
    model = conv_model(18, "QLinearConv", "MatMul")
    report = verified(tmp_path, model)
    made = ModelBytes(bc.convert(str(tmp_path / "model.onnx"), quiet=True))
    weights = made.values(made.constant_reader("y", 1), "data").reshape(-1, 5)
    assert report.outputs[0].allowed_steps == pytest.approx(np.abs(weights).sum(0).max(),
                                                            rel=1e-6)
