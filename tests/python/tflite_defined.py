"""Quantised TensorFlow Lite models of one operator: a BATCH_MATMUL whose
first operand is transposed and whose second's batch of 1 is broadcast, and
a QUANTIZE to 32-bit steps."""

from tflite_schema import SchemaModel


def batch_matmul_model():
    """int8 z = x^T y of x [2, 5, 3] and y [1, 5, 4] (adj_x, y's batch
    broadcast): TensorFlow 2.21's built-in and reference kernels compute
    another, some hundred steps off and not the same from run to run."""
    model = SchemaModel()
    schema = model.schema
    int8 = schema.TensorType.INT8
    x = model.tensor("x", [2, 5, 3], int8, scale=0.05, zero=3)
    y = model.tensor("y", [1, 5, 4], int8, scale=0.04, zero=-2)
    z = model.tensor("z", [2, 3, 4], int8, scale=0.2, zero=1)
    options = schema.BatchMatMulOptionsT()
    options.adjX, options.adjY = True, False
    model.operator(schema.BuiltinOperator.BATCH_MATMUL, [x, y], [z],
                   schema.BuiltinOptions.BatchMatMulOptions, options)
    return model.bytes([x, y], [z])


def quantize_to_32_bits_model(out_scale=1.5e-7):
    """A QUANTIZE of int16 steps of 1e-4 to int32 steps of `out_scale`:
    values of up to 2^25 steps, more than float32 holds to the step."""
    model = SchemaModel()
    schema = model.schema
    x = model.tensor("x", [1, 64], schema.TensorType.INT16, scale=1e-4)
    y = model.tensor("y", [1, 64], schema.TensorType.INT32, scale=out_scale)
    model.operator(schema.BuiltinOperator.QUANTIZE, [x], [y])
    return model.bytes([x], [y])
