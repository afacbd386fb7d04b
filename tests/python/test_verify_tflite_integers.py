"""The check against TensorFlow Lite's integer kernels where they round or
clamp: the average of a pool over its element types, zero points and
paddings, one channel a step off in 16-bit layers that a ReLU clamps in
the middle of their steps, and TensorFlow's 16-bit files of int32 biases.

The models are TensorFlow's own (its converter, or its schema classes for
the forms the converter never writes); each check starts TensorFlow once
and is served warm after."""

import numpy as np
import pytest

import bryndal_convert as bc
from test_verify import int16_tflite
from test_verify_faults import shift_one_channel
from tflite_schema import SchemaModel
from vyn_edit import ModelBytes

keras = pytest.importorskip("keras")


def average_pool_model(kind, shape, window, stride, same, zero, scale=0.02):
    """x [N, H, W, C] -> AVERAGE_POOL_2D -> y, both of the integer type
    `kind` at one scale and zero point, as the kernel requires."""
    written = SchemaModel()
    kinds = written.schema.TensorType
    n, h, w, c = shape
    if same:
        out = [n, -(-h // stride), -(-w // stride), c]
    else:
        out = [n, (h - window) // stride + 1, (w - window) // stride + 1, c]
    x = written.tensor("x", shape, getattr(kinds, kind.upper()), scale=scale, zero=zero)
    y = written.tensor("y", out, getattr(kinds, kind.upper()), scale=scale, zero=zero)
    options = written.schema.Pool2DOptionsT()
    options.padding = written.schema.Padding.SAME if same else written.schema.Padding.VALID
    options.strideH = options.strideW = stride
    options.filterHeight = options.filterWidth = window
    written.operator(written.schema.BuiltinOperator.AVERAGE_POOL_2D, [x], [y],
                     written.schema.BuiltinOptions.Pool2DOptions, options)
    return written.bytes([x], [y])


# The element type, zero point and window of each pool. TensorFlow Lite
# rounds the sum of the stored values, zero point included, halves away
# from zero: where the zero point is not 0 the sum and the centred sum
# differ in sign for some windows, and a tie there rounds the other way
# than the centred mean. SAME windows at the edges count only the cells
# inside the input (4, 6 or 9 of 9 below). 16-bit data has zero point 0.
POOLS = [(kind, zero, window, stride, same)
         for kind, zeros in [("int8", (-128, -5, 17)), ("uint8", (0, 128, 200)), ("int16", (0,))]
         for zero in zeros
         for window, stride, same in [(2, 2, False), (2, 1, True), (3, 2, True)]]


@pytest.mark.parametrize("kind, zero, window, stride, same", POOLS)
def test_an_average_pool_computes_what_the_interpreter_computes(tmp_path, kind, zero, window,
                                                                stride, same):
    source = tmp_path / "pool.tflite"
    source.write_bytes(average_pool_model(kind, [1, 7, 8, 16], window, stride, same, zero))
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, samples=8, quiet=True)
    assert report.ok, report.line
    assert report.outputs[0].steps == 0, report.outputs[0]
    assert [check.steps for check in report.layers if check.type == "pool2d"] == [0]


def int8_tflite(model, path, calibration):
    """The Keras model as TensorFlow writes it in int8, inputs and outputs
    too, calibrated on `calibration()`'s inputs."""
    import tensorflow as tf

    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = calibration
    converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    converter.inference_input_type = converter.inference_output_type = tf.int8
    path.write_bytes(converter.convert())
    return path


def pooled_sequence_model(seed=5):
    inputs = keras.Input((40, 6))
    x = keras.layers.Conv1D(8, 3, padding="same", activation="relu")(inputs)
    x = keras.layers.AveragePooling1D(2)(x)
    model = keras.Model(inputs, keras.layers.Dense(3)(keras.layers.Flatten()(x)))
    generator = np.random.default_rng(seed)
    model.set_weights([generator.normal(size=w.shape).astype(np.float32) *
                       (0.3 if w.ndim > 1 else 0.1) for w in model.get_weights()])
    return model


def test_a_keras_average_pool_verifies_in_int8_and_a_step_off_is_refused(tmp_path):
    # Values after a ReLU stored from -128: most windows of two sum below
    # zero where their centred sum is above it, and a tie there rounds down
    # in TensorFlow Lite's kernel.
    model = pooled_sequence_model()
    inputs = np.random.default_rng(6).random((8, 40, 6)).astype(np.float32)
    np.save(tmp_path / "inputs.npy", inputs)

    def calibration():
        for sample in inputs:
            yield [sample[None]]

    source = int8_tflite(model, tmp_path / "pooled.tflite", calibration)
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, samples=tmp_path / "inputs.npy", quiet=True)
    assert report.ok, report.line
    assert report.outputs[0].steps == 0 and all(check.steps == 0 for check in report.layers)
    # The Keras model quantised by the conversion itself.
    model.save(tmp_path / "pooled.keras")
    report_path = tmp_path / "report.json"
    bc.convert(tmp_path / "pooled.keras", quantize=True, samples=tmp_path / "inputs.npy",
               input_type="int8", output_type="int8", verify=True, verify_samples=8,
               verify_report=report_path, quiet=True)
    assert '"ok": true' in report_path.read_text()
    # One channel of the convolution before the pool a step off: the pool
    # carries it, and the convolution is named.
    conv = [check.name for check in report.layers if check.type == "conv2d"][0]
    planted = ModelBytes(made)
    shift_one_channel(1, 5)(planted, conv)
    report = bc.verify(bytes(planted.data), source, samples=tmp_path / "inputs.npy", quiet=True)
    assert not report.ok and report.first_departing_layer == conv, report.line
    assert "in its channel 5 (of 8), " in report.line, report.line


@pytest.fixture(scope="module")
def clamped_int16(tmp_path_factory):
    """A 16-bit convolution with ReLU, a depthwise one with ReLU6 and a
    convolution, whose biases hold most of the first two's values below 0:
    their stored 0 is the middle of their steps, where the clamp holds
    them."""
    inputs = keras.Input((10, 10, 4), batch_size=1)
    x = keras.layers.Conv2D(8, 3, activation="relu")(inputs)
    x = keras.layers.DepthwiseConv2D(3, activation="relu6")(x)
    model = keras.Model(inputs, keras.layers.Conv2D(6, 1)(x))
    generator = np.random.default_rng(4)
    weights = [generator.normal(size=w.shape).astype(np.float32) for w in model.get_weights()]
    weights[1][:], weights[3][:] = -1.5, -1.0
    model.set_weights(weights)

    def calibration():
        samples = np.random.default_rng(101)
        for _ in range(16):
            yield [samples.normal(size=(1, 10, 10, 4)).astype(np.float32)]

    source = int16_tflite(model, tmp_path_factory.mktemp("clamped") / "clamped16.tflite",
                          calibration)
    return source, bc.convert(source, quiet=True)


def test_a_clamped_int16_chain_verifies(clamped_int16):
    source, made = clamped_int16
    for samples in (4, 16):
        report = bc.verify(made, source, samples=samples, quiet=True)
        assert report.ok, report.line
        assert report.outputs[0].steps == 0, report.line


# Channels whose values the clamp holds at 0 more often than not; a
# depthwise channel holds 14 to 25 others on 4 inputs.
@pytest.mark.parametrize("layer_type, sign, channel", [
    ("CONV_2D", -1, 3), ("CONV_2D", 1, 7), ("DEPTHWISE_CONV_2D", -1, 2),
    ("DEPTHWISE_CONV_2D", 1, 6), ("DEPTHWISE_CONV_2D", -1, 7)])
def test_one_channel_of_a_clamped_int16_layer_a_step_off_is_refused(clamped_int16, layer_type,
                                                                     sign, channel):
    # Values the clamp holds at 0 stay there whatever the bias: the shift
    # is counted over the others, as over the unsaturated values of an int8
    # layer whose ReLU's floor is its lowest step. The outputs stay within
    # their allowance (1 to 3 steps of 3).
    source, made = clamped_int16
    report = bc.verify(made, source, quiet=True)
    layer = [check.name for check in report.layers
             if check.source_operator.startswith(layer_type + " ")][0]
    planted = ModelBytes(made)
    shift_one_channel(sign, channel)(planted, layer)
    for samples in (4, 16):
        report = bc.verify(bytes(planted.data), source, samples=samples, quiet=True)
        assert not report.ok and report.first_departing_layer == layer, report.line
        assert "in its channel %d (of 8), " % channel in report.line, report.line
    if (layer_type, sign, channel) == ("CONV_2D", -1, 3):
        assert bc.verify(bytes(planted.data), source, quiet=True).line.endswith(
            "in its channel 3 (of 8), 105 of its 105 unsaturated values lie a step below the "
            "source's, 0 above")


def cnn_and_dense_model(depthwise=False):
    """Convolutions, a transposed one and dense layers; with `depthwise`, a
    DepthwiseConv2D in place of the second convolution."""
    inputs = keras.Input((8, 8, 3), batch_size=1)
    x = keras.layers.Conv2D(6, 3, activation="relu")(inputs)
    x = keras.layers.DepthwiseConv2D(3)(x) if depthwise else keras.layers.Conv2D(5, 3)(x)
    x = keras.layers.Conv2DTranspose(4, 2, strides=2)(x)
    x = keras.layers.Dense(8, activation="relu")(keras.layers.Flatten()(x))
    model = keras.Model(inputs, keras.layers.Dense(3)(x))
    generator = np.random.default_rng(3)
    model.set_weights([generator.normal(size=w.shape).astype(np.float32) *
                       (0.3 if w.ndim > 1 else 0.2) for w in model.get_weights()])
    return model


def int32_bias_calibration():
    samples = np.random.default_rng(7)
    for _ in range(16):
        yield [samples.normal(size=(1, 8, 8, 3)).astype(np.float32)]


def test_a_tensorflow_16x8_file_of_int32_biases_verifies_and_a_step_off_is_refused(tmp_path):
    # TensorFlow's converter names int32 as the bias type in the options of
    # CONV_2D, TRANSPOSE_CONV and FULLY_CONNECTED, whose 16-bit kernels then
    # keep their sums in int32 and rescale them as 8-bit ones, a step from
    # the 64-bit sums of the file's layers at most.
    source = int16_tflite(cnn_and_dense_model(), tmp_path / "int32_biases16.tflite",
                          int32_bias_calibration, int32_biases=True)
    report_path = tmp_path / "report.json"
    made = bc.convert(source, verify=True, verify_samples=16, verify_report=report_path,
                      quiet=True)
    assert '"ok": true' in report_path.read_text()
    report = bc.verify(made, source, samples=16, quiet=True)
    assert report.ok, report.line
    computed = [check for check in report.layers if check.source_operator]
    assert sorted({check.source_operator.split()[0] for check in computed}) == [
        "CONV_2D", "FULLY_CONNECTED", "RESHAPE", "TRANSPOSE_CONV"]
    assert all(check.steps <= 1 for check in computed), report.layers
    # One channel of the first convolution a step off is named.
    conv = [check.name for check in report.layers if check.type == "conv2d"][0]
    planted = ModelBytes(made)
    shift_one_channel(1, 2)(planted, conv)
    report = bc.verify(bytes(planted.data), source, samples=16, quiet=True)
    assert not report.ok and report.first_departing_layer == conv, report.line


def test_a_tensorflow_16x8_depthwise_of_an_int32_bias_is_refused(tmp_path):
    # Its options name no bias type, and TensorFlow Lite's kernels refuse
    # the file where TensorFlow writes one.
    source = int16_tflite(cnn_and_dense_model(depthwise=True), tmp_path / "depthwise16.tflite",
                          int32_bias_calibration, int32_biases=True)
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(source, quiet=True)
    line = str(refused.value)
    assert "\n" not in line
    assert "operator 1 (DEPTHWISE_CONV_2D): its input " in line, line
    assert line.endswith("int16; TensorFlow Lite's kernels do not pair these types"), line
    assert " int32 and its output " in line, line


def two_layer_model(kind):
    """Two weighted layers of TensorFlow's 16x8 files: a transposed
    convolution into a 1x1 convolution, two convolutions, or two dense
    layers."""
    shape = (16,) if kind == "dense" else (8, 8, 3)
    inputs = keras.Input(shape, batch_size=1)
    if kind == "transposed":
        x = keras.layers.Conv2DTranspose(4, 2, strides=2)(inputs)
        y = keras.layers.Conv2D(5, 1)(x)
    elif kind == "conv":
        y = keras.layers.Conv2D(5, 1)(keras.layers.Conv2D(6, 3)(inputs))
    else:
        y = keras.layers.Dense(5)(keras.layers.Dense(12)(inputs))
    model = keras.Model(inputs, y)
    generator = np.random.default_rng(3)
    model.set_weights([generator.normal(size=w.shape).astype(np.float32) *
                       (0.3 if w.ndim > 1 else 0.2) for w in model.get_weights()])

    def calibration():
        samples = np.random.default_rng(7)
        for _ in range(16):
            yield [samples.normal(size=(1,) + shape).astype(np.float32)]
    return model, calibration


def plant_steps(slot, steps):
    """A layer's first bias (slot 2) moved by `steps` of its result, or one
    of its weights (slot 1) by `steps` of its own: up, the weight nearest
    0; down, the largest toward 0."""
    def plant(model, layer):
        values = model.values(model.constant_reader(layer, slot), "data")
        if slot == 2:
            # In input times filter steps (a bias the source lacks is held
            # as zeros of no scale of its own).
            sums = (float(model.scales(model.constant_reader(layer, 0))[0]) *
                    float(model.scales(model.constant_reader(layer, 1))[0]))
            values[0] += int(np.round(steps * float(model.scales(layer)[0]) / sums))
        elif steps > 0:
            values[np.argmin(np.abs(values))] += steps
        else:
            at = np.argmax(np.abs(values))
            values[at] -= np.sign(values[at]) * -steps
    return plant


@pytest.mark.parametrize("kind", ["transposed", "conv", "dense"])
def test_a_16x8_file_of_int32_biases_is_allowed_the_kernels_step_after_another_layer(tmp_path,
                                                                                    kind):
    # TensorFlow Lite's int32-sum kernels (both sets) round a value in a few
    # hundred a step from the exact rescale the file's layers compute; a
    # layer reading those values moves its own by up to its weights'
    # magnitudes. The transposed model's output lies 3 steps from TensorFlow
    # Lite's, every layer within 1 computed alone: refused as 3 of 2 allowed
    # before the allowance carried that step.
    model, calibration = two_layer_model(kind)
    source = int16_tflite(model, tmp_path / f"{kind}16.tflite", calibration, int32_biases=True)
    made = bc.convert(source, quiet=True)
    report = bc.verify(made, source, samples=64, quiet=True)
    assert report.ok, report.line
    assert all(check.steps <= 1 for check in report.layers if check.source_operator), \
        report.layers
    (output,) = report.outputs
    assert output.steps <= output.allowed_steps < 8, (output.steps, output.allowed_steps)
    assert "16-bit layer of int32 sums" in report.as_dict()["output_allowance"], report.as_dict()
    if kind == "transposed":
        assert round(output.steps) == 3 and output.allowed_steps > 3, output
    # A weight or bias of either layer a few steps off departs where it is.
    layers = [check.name for check in report.layers if check.source_operator]
    for layer in layers:
        for plant in (plant_steps(1, 3), plant_steps(1, -3), plant_steps(2, 3)):
            planted = ModelBytes(made)
            plant(planted, layer)
            refused = bc.verify(bytes(planted.data), source, samples=64, quiet=True)
            assert not refused.ok and refused.first_departing_layer == layer, refused.line
