"""Quantised TensorFlow Lite models of one operator, written with TensorFlow's
own schema classes: a BATCH_MATMUL whose first operand is transposed and
whose second's batch of 1 is broadcast, and a QUANTIZE to 32-bit steps."""

import numpy as np


def _model_bytes(schema, tensors, inputs, outputs, code, op, buffers=None):
    import flatbuffers

    made = schema.OperatorCodeT()
    made.builtinCode = made.deprecatedBuiltinCode = code
    made.version = 1
    graph = schema.SubGraphT()
    graph.tensors, graph.inputs, graph.outputs, graph.operators = tensors, inputs, outputs, [op]
    model = schema.ModelT()
    model.version, model.operatorCodes, model.subgraphs = 3, [made], [graph]
    model.buffers = buffers or [schema.BufferT()]
    builder = flatbuffers.Builder(1024)
    builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output())


def _tensor(schema, tensors, name, shape, kind, scale, zero):
    made = schema.TensorT()
    made.name, made.shape, made.type, made.buffer = name, list(shape), kind, 0
    quantization = schema.QuantizationParametersT()
    quantization.scale, quantization.zeroPoint = [scale], [zero]
    made.quantization = quantization
    tensors.append(made)
    return len(tensors) - 1


def batch_matmul_model():
    """int8 z = x^T y of x [2, 5, 3] and y [1, 5, 4] (adj_x, y's batch
    broadcast): TensorFlow 2.21's built-in and reference kernels compute
    another, some hundred steps off and not the same from run to run."""
    from tensorflow.lite.python import schema_py_generated as schema

    tensors = []
    int8 = schema.TensorType.INT8
    x = _tensor(schema, tensors, "x", [2, 5, 3], int8, 0.05, 3)
    y = _tensor(schema, tensors, "y", [1, 5, 4], int8, 0.04, -2)
    z = _tensor(schema, tensors, "z", [2, 3, 4], int8, 0.2, 1)
    op = schema.OperatorT()
    op.opcodeIndex, op.inputs, op.outputs = 0, [x, y], [z]
    options = schema.BatchMatMulOptionsT()
    options.adjX, options.adjY = True, False
    op.builtinOptionsType, op.builtinOptions = schema.BuiltinOptions.BatchMatMulOptions, options
    return _model_bytes(schema, tensors, [x, y], [z], schema.BuiltinOperator.BATCH_MATMUL, op)


def quantize_to_32_bits_model(out_scale=1.5e-7):
    """A QUANTIZE of int16 steps of 1e-4 to int32 steps of `out_scale`:
    values of up to 2^25 steps, more than float32 holds to the step."""
    from tensorflow.lite.python import schema_py_generated as schema

    tensors = []
    x = _tensor(schema, tensors, "x", [1, 64], schema.TensorType.INT16, 1e-4, 0)
    y = _tensor(schema, tensors, "y", [1, 64], schema.TensorType.INT32, out_scale, 0)
    op = schema.OperatorT()
    op.opcodeIndex, op.inputs, op.outputs = 0, [x], [y]
    return _model_bytes(schema, tensors, [x], [y], schema.BuiltinOperator.QUANTIZE, op)
