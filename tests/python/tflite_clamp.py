"""An int8 TensorFlow Lite model of a convolution and its clamp as separate
operators, written with TensorFlow's own schema classes (its converter
fuses them)."""

import numpy as np

from tflite_schema import SchemaModel


def clamped_conv_model(clamp="MINIMUM", seed=0, fused="NONE", outputs=("y",)):
    """An int8 CONV_2D read only by a RELU and a MINIMUM against a constant
    6 (or by a RELU_N1_TO_1, or by a MAXIMUM and a MINIMUM against
    constants 0 and 6 at its own scale, in the order `clamp` names them, after the
    activation `fused`): the file folds the clamp into the convolution,
    which keeps its name. `outputs` names the model's outputs in order
    ("conv" too: the convolution's own result is one of them)."""
    written = SchemaModel()
    schema = written.schema
    generator = np.random.default_rng(seed)

    def tensor(name, shape, kind, scale, zero, values=None):
        return written.tensor(name, shape, kind, values, scale, zero)

    int8, int32 = schema.TensorType.INT8, schema.TensorType.INT32
    x = tensor("x", [1, 4, 4, 2], int8, 0.05, 0)
    w = tensor("w", [3, 1, 1, 2], int8, 0.05, 0,
               generator.integers(-127, 128, (3, 1, 1, 2)).astype(np.int8))
    b = tensor("b", [3], int32, 0.0025, 0, generator.integers(-400, 400, 3).astype(np.int32))
    if clamp == "MINIMUM":
        conv = tensor("conv", [1, 4, 4, 3], int8, 0.2, 0)
        relu = tensor("relu", [1, 4, 4, 3], int8, 0.1, -128)
        six = tensor("six", [], int8, 0.1, -128, np.array([-68], np.int8))
        y = tensor("y", [1, 4, 4, 3], int8, 0.1, -128)
    elif clamp == "RELU_N1_TO_1":
        conv = tensor("conv", [1, 4, 4, 3], int8, 0.05, 0)
        y = tensor("y", [1, 4, 4, 3], int8, 1 / 128, 0)
    else:
        # A relu6 written as a pair of clamps, both bounds inside the
        # convolution's range.
        conv = tensor("conv", [1, 4, 4, 3], int8, 0.05, 0)
        bounds = {"MAXIMUM": tensor("zero", [], int8, 0.05, 0, np.array([0], np.int8)),
                  "MINIMUM": tensor("six", [], int8, 0.05, 0, np.array([120], np.int8))}
        first, second = clamp.split("_")
        between = tensor("between", [1, 4, 4, 3], int8, 0.05, 0)
        y = tensor("y", [1, 4, 4, 3], int8, 0.05, 0)
    operator = written.operator

    options = schema.Conv2DOptionsT()
    options.padding, options.strideW, options.strideH = schema.Padding.VALID, 1, 1
    options.fusedActivationFunction = getattr(schema.ActivationFunctionType, fused)
    operator(schema.BuiltinOperator.CONV_2D, [x, w, b], [conv],
             schema.BuiltinOptions.Conv2DOptions, options)
    if clamp == "MINIMUM":
        operator(schema.BuiltinOperator.RELU, [conv], [relu])
        operator(schema.BuiltinOperator.MINIMUM, [relu, six], [y])
    elif clamp == "RELU_N1_TO_1":
        operator(schema.BuiltinOperator.RELU_N1_TO_1, [conv], [y])
    else:
        operator(getattr(schema.BuiltinOperator, first), [conv, bounds[first]], [between])
        operator(getattr(schema.BuiltinOperator, second), [between, bounds[second]], [y])
    named = {"conv": conv, "y": y}
    return written.bytes([x], [named[name] for name in outputs])
