"""Writes the corpus of TensorFlow's own TensorFlow Lite files: small
ordinary Keras models, each saved in every form TensorFlow's converter
writes. Run with the suite's Python environment (TensorFlow 2.21):

    python tests/data/tensorflow_corpus/make.py

The files land beside this script as ARCHITECTURE.FORM.tflite. Weights and
calibration data come from fixed seeds; TensorFlow writes the same bytes
from them on the same version. TensorFlow writes no 16x8 form of the
embedding model (its input of indices has no range to calibrate); it says
so, and those two files are missing. The recurrent layers are unrolled, as
TensorFlow's converter writes their loop over an open batch only so.
"""

import contextlib
import io
import os
import sys
from pathlib import Path

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np
import tensorflow as tf
import keras
from keras import layers

HERE = Path(__file__).resolve().parent
CALIBRATION_SAMPLES = 16


def cnn_flatten():
    inputs = keras.Input((8, 8, 1))
    x = layers.Conv2D(4, 3, activation="relu")(inputs)
    x = layers.MaxPooling2D(2)(x)
    x = layers.Flatten()(x)
    return keras.Model(inputs, layers.Dense(3, activation="softmax")(x))


def depthwise():
    inputs = keras.Input((8, 8, 3))
    x = layers.DepthwiseConv2D(3, depth_multiplier=2, activation="relu")(inputs)
    x = layers.Conv2D(4, 1)(x)
    x = layers.GlobalAveragePooling2D()(x)
    return keras.Model(inputs, layers.Dense(2)(x))


def separable():
    inputs = keras.Input((8, 8, 3))
    x = layers.SeparableConv2D(4, 3, padding="same", activation="relu")(inputs)
    x = layers.SeparableConv2D(4, 3, strides=2)(x)
    x = layers.Flatten()(x)
    return keras.Model(inputs, layers.Dense(2)(x))


def lstm():
    inputs = keras.Input((3, 2))
    x = layers.LSTM(3, unroll=True)(inputs)
    return keras.Model(inputs, layers.Dense(2)(x))


def gru():
    inputs = keras.Input((3, 2))
    x = layers.GRU(3, unroll=True)(inputs)
    return keras.Model(inputs, layers.Dense(2)(x))


def simple_rnn():
    inputs = keras.Input((3, 2))
    x = layers.SimpleRNN(3, unroll=True)(inputs)
    return keras.Model(inputs, layers.Dense(2)(x))


def conv_transpose():
    inputs = keras.Input((4, 4, 2))
    x = layers.Conv2DTranspose(3, 3, strides=2, padding="same", activation="relu")(inputs)
    return keras.Model(inputs, layers.Conv2D(2, 1)(x))


def upsampling_bilinear():
    inputs = keras.Input((4, 4, 2))
    x = layers.Conv2D(3, 1)(inputs)
    x = layers.UpSampling2D(2, interpolation="bilinear")(x)
    return keras.Model(inputs, layers.Conv2D(2, 3, padding="same")(x))


def sigmoid_head():
    inputs = keras.Input((6,))
    x = layers.Dense(8, activation="relu")(inputs)
    return keras.Model(inputs, layers.Dense(1, activation="sigmoid")(x))


def two_heads():
    inputs = keras.Input((6,))
    shared = layers.Dense(8, activation="relu")(inputs)
    kind = layers.Dense(3, activation="softmax", name="kind")(shared)
    size = layers.Dense(1, name="size")(shared)
    return keras.Model(inputs, [kind, size])


def embedding():
    inputs = keras.Input((6,), dtype="int32")
    x = layers.Embedding(20, 4)(inputs)
    x = layers.GlobalAveragePooling1D()(x)
    return keras.Model(inputs, layers.Dense(2)(x))


def pooling():
    inputs = keras.Input((8, 8, 2))
    x = layers.Conv2D(4, 3, padding="same", activation="relu")(inputs)
    x = layers.AveragePooling2D(2)(x)
    x = layers.MaxPooling2D(2)(x)
    x = layers.GlobalMaxPooling2D()(x)
    return keras.Model(inputs, layers.Dense(2)(x))


def reshape():
    inputs = keras.Input((4, 6))
    x = layers.Dense(6)(inputs)
    x = layers.Reshape((3, 8))(x)
    x = layers.Conv1D(2, 3)(x)
    return keras.Model(inputs, layers.Flatten()(x))


ARCHITECTURES = {
    "cnn_flatten": cnn_flatten,
    "depthwise": depthwise,
    "separable": separable,
    "lstm": lstm,
    "gru": gru,
    "simple_rnn": simple_rnn,
    "conv_transpose": conv_transpose,
    "upsampling_bilinear": upsampling_bilinear,
    "sigmoid_head": sigmoid_head,
    "two_heads": two_heads,
    "embedding": embedding,
    "pooling": pooling,
    "reshape": reshape,
}


def calibration(model, seed):
    def samples():
        rng = np.random.default_rng(seed)
        for _ in range(CALIBRATION_SAMPLES):
            sample = []
            for tensor in model.inputs:
                shape = (1, *tensor.shape[1:])
                if tensor.dtype.startswith("int"):
                    sample.append(rng.integers(0, 20, shape).astype(np.int32))
                else:
                    sample.append(rng.uniform(-1, 1, shape).astype(np.float32))
            yield sample
    return samples


def int8(converter, io_type=None):
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.target_spec.supported_ops = [tf.lite.OpsSet.TFLITE_BUILTINS_INT8]
    if io_type is not None:
        converter.inference_input_type = io_type
        converter.inference_output_type = io_type


def int16x8(converter, int32_bias=False):
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.target_spec.supported_ops = [
        tf.lite.OpsSet.EXPERIMENTAL_TFLITE_BUILTINS_ACTIVATIONS_INT16_WEIGHTS_INT8]
    if int32_bias:
        converter._experimental_full_integer_quantization_bias_type = tf.int32


# Every form TensorFlow's converter writes a Keras model in: float; full
# integer int8 with the float inputs and outputs it leaves by default, with
# uint8 and with int8 ones; int16 activations with int8 weights, with the
# int64 biases it writes by default and with int32 ones.
FORMS = {
    "float": None,
    "int8": lambda c: int8(c),
    "int8_uint8_io": lambda c: int8(c, tf.uint8),
    "int8_int8_io": lambda c: int8(c, tf.int8),
    "int16x8": lambda c: int16x8(c),
    "int16x8_int32_bias": lambda c: int16x8(c, int32_bias=True),
}


def convert(model, form, seed):
    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    if FORMS[form] is not None:
        FORMS[form](converter)
        converter.representative_dataset = calibration(model, seed)
    return converter.convert()


def main():
    written = []
    for index, (name, build) in enumerate(ARCHITECTURES.items()):
        keras.utils.set_random_seed(100 + index)
        model = build()
        for form in FORMS:
            path = HERE / f"{name}.{form}.tflite"
            try:
                # Keras prints what it exports on the way; only the
                # written files' list is this script's output.
                with contextlib.redirect_stdout(io.StringIO()):
                    data = convert(model, form, seed=200 + index)
            except Exception as error:  # TensorFlow declines some forms
                print(f"{path.name}: not written: {str(error).splitlines()[0]}", file=sys.stderr)
                continue
            path.write_bytes(data)
            written.append((path.name, len(data)))
        keras.backend.clear_session()
    for file, size in written:
        print(f"{file}\t{size}")


if __name__ == "__main__":
    main()
