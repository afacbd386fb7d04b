"""The check where a tensor's stored form moves between the source and the
file, or within the source: TensorFlow's int8 models with uint8 inputs and
outputs, whose sigmoid head the file computes in float layers between a
dequantise and a quantise step; TensorFlow's 16x8 bilinear resizes, whose
samples fall on half steps; an int8 average pool the conversion stores in
uint8 as it was asked, whose halves then round the other way. Each correct
file verifies, and the same file with a layer a step off is refused.

The models are TensorFlow's own, made by its converter from Keras models;
each check starts TensorFlow once and is served warm after."""

import numpy as np
import pytest

import bryndal_convert as bc
from test_verify_faults import shift_by_a_step, shift_one_channel, swap_word
from test_verify_tflite_integers import pooled_sequence_model
from vyn_edit import ModelBytes

keras = pytest.importorskip("keras")


def tflite_of(model, path, inputs, kind, stored):
    """The Keras model as TensorFlow's converter writes it, calibrated on
    `inputs`: `kind` "int8" (its int8 operators) or "16x8", with inputs and
    outputs of type `stored`."""
    import tensorflow as tf

    def calibration():
        for sample in inputs:
            yield [sample[None]]

    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = calibration
    converter.target_spec.supported_ops = [
        tf.lite.OpsSet.TFLITE_BUILTINS_INT8 if kind == "int8" else
        tf.lite.OpsSet.EXPERIMENTAL_TFLITE_BUILTINS_ACTIVATIONS_INT16_WEIGHTS_INT8]
    converter.inference_input_type = converter.inference_output_type = getattr(tf, stored)
    path.write_bytes(converter.convert())
    return path


def drawn_weights(model, seed, factor=0.5):
    generator = np.random.default_rng(seed)
    model.set_weights([generator.normal(size=w.shape).astype(np.float32) *
                       (factor if w.ndim > 1 else 0.1) for w in model.get_weights()])
    return model


@pytest.mark.parametrize("head, stored, activations", [
    ("sigmoid", "uint8", None), ("sigmoid", "int8", None), ("tanh", "uint8", None),
    ("sigmoid", "uint8", "uint8"), ("sigmoid", "int8", "uint8")])
def test_a_head_between_uint8_inputs_and_outputs_verifies(tmp_path, head, stored, activations):
    # TensorFlow's converter quantises a uint8 input to int8 and the int8
    # LOGISTIC's result back to uint8: no tensor of the file bears the
    # LOGISTIC's name, and the dense layer before it, stored at the dense
    # operator's steps (in uint8 too, its zero point 128 above, where the
    # conversion is asked for uint8 activations), was judged against the
    # LOGISTIC's tensor (110 to 210 steps off) where it is judged against
    # its own.
    inputs = keras.Input((12,))
    hidden = keras.layers.Dense(16, activation="relu")(inputs)
    model = drawn_weights(keras.Model(inputs, keras.layers.Dense(4, activation=head)(hidden)), 0)
    samples = np.random.default_rng(1).normal(size=(16, 12)).astype(np.float32)
    source = tflite_of(model, tmp_path / "head.tflite", samples, "int8", stored)
    made = bc.convert(source, quiet=True, **({"activation_datatype": activations}
                                             if activations else {}))
    report = bc.verify(made, source, samples=16, quiet=True)
    assert report.ok, report.line
    assert report.outputs[0].steps == 0 and all(check.steps <= 1 for check in report.layers)
    dense = [check for check in report.layers if check.type == "dense"][-1]
    assert dense.source == dense.name, dense
    # The dense layer's biases a step up: it departs, named.
    planted = ModelBytes(made)
    shift_by_a_step(1)(planted, dense.name)
    report = bc.verify(bytes(planted.data), source, samples=16, quiet=True)
    assert not report.ok and report.first_departing_layer == dense.name, report.line


@pytest.fixture(scope="module")
def resized_int16(tmp_path_factory):
    """A 16-bit convolution, two bilinear upsamplings by 2 and a resizing,
    then a convolution: samples at a quarter and three quarters of a pixel,
    whose weighed sums fall on half steps in 1 of 16 values."""
    inputs = keras.Input((6, 5, 2), batch_size=1)
    x = keras.layers.Conv2D(8, 3, padding="same")(inputs)
    x = keras.layers.UpSampling2D(2, interpolation="bilinear")(x)
    x = keras.layers.UpSampling2D(2, interpolation="bilinear")(x)
    x = keras.layers.Resizing(12, 10, interpolation="bilinear")(x)
    model = drawn_weights(keras.Model(inputs, keras.layers.Conv2D(2, 5, padding="same")(x)), 1)
    samples = np.random.default_rng(1).normal(size=(8, 6, 5, 2)).astype(np.float32)
    source = tflite_of(model, tmp_path_factory.mktemp("resized") / "resized16.tflite", samples,
                       "16x8", "int16")
    return source, bc.convert(source, quiet=True)


def test_int16_bilinear_resizes_verify_at_the_interpreters_values(resized_int16):
    # TensorFlow Lite's int16 kernel (built-in and reference alike) weighs
    # the stored values in integers and rounds the half steps away from
    # zero, as the file's resize of stored values does; real values weighed
    # in float32 landed a step off in those values, 3 to 4 steps at the
    # output.
    source, made = resized_int16
    report = bc.verify(made, source, samples=16, quiet=True)
    assert report.ok, report.line
    assert [check.steps for check in report.layers if check.type == "resize"] == [0, 0, 0]
    assert report.outputs[0].steps == 0, report.line


def set_resize_word(key, value):
    def plant(model, layer):
        model.values(layer, key)[0] = value
    return plant


@pytest.mark.parametrize("kind, at, plant", [
    ("conv2d", 0, shift_by_a_step(-1)),
    ("resize", 1, set_resize_word("half_pixel_centers", 0)),
    ("resize", 2, set_resize_word("mode", 0))])
def test_a_fault_among_int16_resizes_is_refused(resized_int16, kind, at, plant):
    source, made = resized_int16
    layer = [check.name for check in bc.verify(made, source, quiet=True).layers
             if check.type == kind][at]
    planted = ModelBytes(made)
    plant(planted, layer)
    report = bc.verify(bytes(planted.data), source, quiet=True)
    assert not report.ok and report.first_departing_layer == layer, report.line


def test_an_int8_average_pool_stored_in_uint8_verifies(tmp_path):
    # The int8 source's pool sums stored values from -128 and rounds a tie
    # down; the uint8 file's sums them from 0 and rounds it up, as TensorFlow
    # Lite's uint8 kernel does: 44 of a channel's 74 values a step above,
    # which the one-way rule counts as the pool computes in int8.
    model = pooled_sequence_model()
    samples = np.random.default_rng(6).random((8, 40, 6)).astype(np.float32)
    np.save(tmp_path / "inputs.npy", samples)
    source = tflite_of(model, tmp_path / "pooled.tflite", samples, "int8", "int8")
    made = bc.convert(source, activation_datatype="uint8", quiet=True)
    report = bc.verify(made, source, samples=tmp_path / "inputs.npy", quiet=True)
    assert report.ok, report.line
    pool = [check for check in report.layers if check.type == "pool2d"][0]
    assert pool.steps == 1, pool
    # The pool's zero point a step up, and its reader's with it: the same
    # real values, its ties rounded as at 0, which verifies; the pool a
    # maximum is refused, named.
    moved = ModelBytes(made)
    for name in (pool.name, report.layers[report.layers.index(pool) + 1].name):
        moved.zero_points(name)[:] += 1
    assert bc.verify(bytes(moved.data), source, samples=tmp_path / "inputs.npy",
                     quiet=True).ok
    swap_word("pooling", "AVERAGE", "MAXIMUM")(moved, pool.name)
    planted_report = bc.verify(bytes(moved.data), source, samples=tmp_path / "inputs.npy",
                               quiet=True)
    assert not planted_report.ok and planted_report.first_departing_layer == pool.name, \
        planted_report.line
    # One channel of the convolution before the pool a step off: named.
    conv = [check.name for check in report.layers if check.type == "conv2d"][0]
    planted = ModelBytes(made)
    shift_one_channel(1, 5)(planted, conv)
    report = bc.verify(bytes(planted.data), source, samples=tmp_path / "inputs.npy", quiet=True)
    assert not report.ok and report.first_departing_layer == conv, report.line
    assert "in its channel 5 (of 8), " in report.line, report.line
