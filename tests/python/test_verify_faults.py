"""The check's verdict on planted faults, one of each kind a file can hold,
in files converted from ONNX (no TensorFlow process): a fault whose effect
on the outputs is beyond the tolerance is caught and named by the layer it
was planted in, one within it is not, and each clean file verifies.

The effect of a fault is measured on the outputs alone, against the clean
file's figures: a float output's error against its range beyond 1e-4, a
quantised one's steps beyond its allowance. A quantised file is judged
layer by layer too, so a fault can depart there with its outputs within
their allowance: the table says which verdict each fault gets."""

import numpy as np
import pytest

import bryndal_convert as bc
from conftest import data
from vyn_edit import ModelBytes

pytest.importorskip("onnxruntime")

MODELS = ("bn_cnn.onnx", "qdq_cnn.onnx", "qlinear_ops.onnx", "qlinear_conv.onnx")
FLOAT_TOLERANCE = 1e-4


@pytest.fixture(scope="module")
def converted():
    return {name: bc.convert(data(name), quiet=True) for name in MODELS}


def scale_weight(factor, slot=1, index=None):
    """One value of a layer's constant input scaled (the largest by
    magnitude unless `index`), rounded to a quantised constant's steps."""
    def plant(model, layer):
        values = model.values(model.constant_reader(layer, slot), "data")
        at = int(np.argmax(np.abs(values))) if index is None else index
        values[at] = np.clip(np.round(values[at] * factor) if values.dtype.kind == "i" else
                             values[at] * factor, *_limits(values.dtype))
    return plant


def _limits(dtype):
    if dtype.kind == "f":
        return -np.inf, np.inf
    return np.iinfo(dtype).min, np.iinfo(dtype).max


def add_to_bias(amount):
    def plant(model, layer):
        model.values(model.constant_reader(layer, 2), "data")[0] += amount
    return plant


def shift_by_a_step(sign):
    """Every bias of a layer moved by one step of its result (in the bias's
    own steps, channel by channel): the layer's values a step off, one way."""
    def plant(model, layer):
        bias = model.constant_reader(layer, 2)
        values = model.values(bias, "data")
        steps = np.round(float(model.scales(layer)[0]) / model.scales(bias).astype(np.float64))
        values[:] = values + sign * np.broadcast_to(steps, values.shape).astype(values.dtype)
    return plant


def shift_one_channel(sign, channel):
    """One output channel's bias moved by one step of the layer's result:
    that channel's values a step off, one way; the others' as they were."""
    def plant(model, layer):
        bias = model.constant_reader(layer, 2)
        values = model.values(bias, "data")
        scales = np.broadcast_to(model.scales(bias).astype(np.float64), values.shape)
        values[channel] += sign * int(np.round(float(model.scales(layer)[0]) / scales[channel]))
    return plant


def swap_word(key, was, now):
    def plant(model, layer):
        assert model.text(layer, key) == was
        model.set_text(layer, key, now)
    return plant


def scale_scale(model, layer):
    model.scales(layer)[:] *= 1.5


def move_zero_point(model, layer):
    model.zero_points(layer)[:] += 2


def swap_operands(model, layer):
    operands = model.operands(layer)
    operands[:2] = operands[1::-1].copy()


def transpose_filter(model, layer):
    # The filter's height and width exchanged: [H, W, I, O] read as [W, H, I, O].
    weights = model.values(model.constant_reader(layer, 1), "data")
    weights[:] = weights.reshape(3, 3, -1).transpose(1, 0, 2).reshape(-1)


def shift_padding(model, layer):
    # One row more above and one less below: the same output shape, the
    # window one row down.
    head, tail = model.extents(layer, "head"), model.extents(layer, "tail")
    head[1] += 1
    tail[1] -= 1


def change_stride(model, layer):
    model.extents(layer, "strides")[1:3] = 1


CAUGHT, WITHIN = True, False
# model, fault, planted layer, the verdict, the layers accepted as naming it
# (the planted one; in a quantised file a layer computed in float between
# two quantised ones is judged by the quantised layer it feeds, the first
# on its path that bears a source tensor's name).
FAULTS = [
    ("bn_cnn.onnx", scale_weight(1.0001, index=0), "/conv3/Conv_output_0", WITHIN, ()),
    ("bn_cnn.onnx", scale_weight(-3), "/conv2/Conv_output_0", CAUGHT, ("/conv2/Conv_output_0",)),
    ("bn_cnn.onnx", add_to_bias(0.5), "/conv3/Conv_output_0", CAUGHT, ("/conv3/Conv_output_0",)),
    ("bn_cnn.onnx", swap_word("activation", "relu", "tanh"), "/conv1/Conv_output_0", CAUGHT,
     ("/conv1/Conv_output_0",)),
    ("bn_cnn.onnx", transpose_filter, "/conv2/Conv_output_0", CAUGHT, ("/conv2/Conv_output_0",)),
    ("bn_cnn.onnx", shift_padding, "/conv1/Conv_output_0", CAUGHT, ("/conv1/Conv_output_0",)),
    ("bn_cnn.onnx", shift_padding, "/pool2/Pad_output_0", CAUGHT, ("/pool2/Pad_output_0",)),
    ("bn_cnn.onnx", change_stride, "/pool1/MaxPool_output_0", CAUGHT,
     ("/pool1/MaxPool_output_0",)),
    ("bn_cnn.onnx", swap_word("pooling", "MAXIMUM", "AVERAGE"), "/pool1/MaxPool_output_0",
     CAUGHT, ("/pool1/MaxPool_output_0",)),
    ("bn_cnn.onnx", swap_word("pooling", "AVERAGE", "MAXIMUM"), "/pool2/AveragePool_output_0",
     CAUGHT, ("/pool2/AveragePool_output_0",)),
    ("qdq_cnn.onnx", scale_weight(-1), "/conv3/Conv_output_0", CAUGHT, ("/conv3/Conv_output_0",)),
    ("qdq_cnn.onnx", add_to_bias(5000), "/conv4/Conv_output_0", CAUGHT,
     ("/conv4/Conv_output_0",)),
    ("qdq_cnn.onnx", swap_word("activation", "relu", "tanh"), "/conv2/Conv_output_0", CAUGHT,
     ("/conv2/Conv_output_0", "/conv2/QuantizeLinear_output_0")),
    ("qdq_cnn.onnx", scale_scale, "/conv4/Conv_output_0", CAUGHT, ("/conv4/Conv_output_0",)),
    # A zero point 2 off on a layer that computes: the layer stores its
    # values 2 higher and its readers take them back at its zero point, the
    # same values but where they clip (the outputs' figures are the clean
    # file's). A stored input's or a byte mover's is judged in
    # test_verify_judging.py.
    ("qdq_cnn.onnx", move_zero_point, "/Add_output_0", WITHIN, ()),
    # An addition: its operands swapped compute the same.
    ("qdq_cnn.onnx", swap_operands, "/Add_output_0", WITHIN, ()),
    ("qlinear_ops.onnx", swap_operands, "sg_q_bd_sig_expand_div", CAUGHT, ("sg_q",)),
    ("qlinear_ops.onnx", swap_operands, "cat_q", CAUGHT, ("cat_q",)),
    ("qlinear_ops.onnx", swap_word("pooling", "AVERAGE", "MAXIMUM"), "p_q", CAUGHT, ("p_q",)),
    ("qlinear_ops.onnx", shift_padding, "p2_q", CAUGHT, ("p2_q",)),
    ("qlinear_conv.onnx", scale_scale, "y_q", CAUGHT, ("y_q",)),
    ("qlinear_conv.onnx", move_zero_point, "y_q", WITHIN, ()),
    # A layer a step off everywhere: within a step of its source, but not
    # as two kernels that round apart are, and the outputs add it up.
    ("qdq_cnn.onnx", shift_by_a_step(1), "/conv3/Conv_output_0", CAUGHT,
     ("/conv3/Conv_output_0",)),
    ("qdq_cnn.onnx", shift_by_a_step(-1), "/conv4/Conv_output_0", CAUGHT,
     ("/conv4/Conv_output_0",)),
    ("qlinear_ops.onnx", shift_by_a_step(1), "fc_q", CAUGHT, ("fc_q",)),
    ("qlinear_ops.onnx", shift_by_a_step(-1), "mm_q_bd_batch_matmul", CAUGHT, ("mm_q",)),
    ("qlinear_conv.onnx", shift_by_a_step(1), "y_q", CAUGHT, ("y_q",)),
    # One channel a step off: few of the layer's values, most of the
    # channel's.
    ("qdq_cnn.onnx", shift_one_channel(1, 0), "/conv3/Conv_output_0", CAUGHT,
     ("/conv3/Conv_output_0",)),
    ("qdq_cnn.onnx", shift_one_channel(-1, 5), "/conv4/Conv_output_0", CAUGHT,
     ("/conv4/Conv_output_0",)),
    ("qlinear_conv.onnx", shift_one_channel(-1, 2), "y_q", CAUGHT, ("y_q",)),
]


def beyond_tolerance(report):
    """Whether an output departs by the figures of the outputs alone."""
    return any(output.range_error > FLOAT_TOLERANCE if output.steps is None else
               output.steps > output.allowed_steps for output in report.outputs)


@pytest.mark.parametrize("name", MODELS)
def test_each_clean_file_verifies(converted, name):
    report = bc.verify(converted[name], data(name), quiet=True)
    assert report.ok and not beyond_tolerance(report), report.line


@pytest.mark.parametrize("name, plant, layer, caught, named", FAULTS,
                         ids=["%s-%s-%s" % (f[0].split(".")[0], f[1].__qualname__.split(".")[0],
                                            f[2]) for f in FAULTS])
def test_a_planted_fault_is_caught_and_named(converted, name, plant, layer, caught, named):
    model = ModelBytes(converted[name])
    plant(model, layer)
    report = bc.verify(bytes(model.data), data(name), quiet=True)
    assert report.checked, report.skipped
    if beyond_tolerance(report):
        assert caught
    assert report.ok is not caught, report.line
    if caught:
        assert report.first_departing_layer in named, report.line
        # Caught by the layers alone: the line says the outputs are within
        # their allowance, not that they are off.
        within = ", within the " in report.line or ", within its tolerance" in report.line
        assert within is not beyond_tolerance(report), report.line


def test_one_channel_of_a_dense_layer_a_step_off_is_named_on_enough_inputs(converted):
    # A dense layer's channel holds one value per input: on 4 inputs, fewer
    # than a shift is told from rounding by; on 16, every one a step up.
    model = ModelBytes(converted["qlinear_ops.onnx"])
    shift_one_channel(1, 3)(model, "fc_q")
    report = bc.verify(bytes(model.data), data("qlinear_ops.onnx"), samples=16, quiet=True)
    assert not report.ok and report.first_departing_layer == "fc_q", report.line
    assert report.line.endswith("in its channel 3 (of 10), 16 of its 16 unsaturated values lie a "
                                "step above the source's, 0 below"), report.line
    assert bc.verify(converted["qlinear_ops.onnx"], data("qlinear_ops.onnx"), samples=16,
                     quiet=True).ok
