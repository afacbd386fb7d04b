"""A TensorFlow Lite model whose condition is a comparison of two int8
constants of other scales, written with TensorFlow's own schema classes (its
converter folds such a comparison itself)."""

import numpy as np


def quantised_comparison_model(a, a_scale, b, b_scale, output_condition=False):
    """x float32 [1, N] -> SELECT_V2(GREATER_EQUAL(a, b), x, 0) -> y, a and b
    int8 constants of zero point 0 at the scales given; with
    `output_condition` the comparison is a model output too."""
    import flatbuffers
    from tensorflow.lite.python import schema_py_generated as schema

    buffers = [schema.BufferT()]
    tensors = []

    def tensor(name, shape, kind, values=None, scale=None):
        made = schema.TensorT()
        made.name, made.shape, made.type, made.buffer = name, list(shape), kind, 0
        if scale is not None:
            quantization = schema.QuantizationParametersT()
            quantization.scale, quantization.zeroPoint = [scale], [0]
            made.quantization = quantization
        if values is not None:
            buffer = schema.BufferT()
            buffer.data = list(np.asarray(values).tobytes())
            buffers.append(buffer)
            made.buffer = len(buffers) - 1
        tensors.append(made)
        return len(tensors) - 1

    kinds = schema.TensorType
    count = len(a)
    x = tensor("x", [1, count], kinds.FLOAT32)
    left = tensor("a", [count], kinds.INT8, np.asarray(a, np.int8), a_scale)
    right = tensor("b", [count], kinds.INT8, np.asarray(b, np.int8), b_scale)
    condition = tensor("condition", [count], kinds.BOOL)
    zeros = tensor("zeros", [1, count], kinds.FLOAT32, np.zeros((1, count), np.float32))
    y = tensor("y", [1, count], kinds.FLOAT32)
    codes, operators = [], []

    def operator(code, inputs, outputs):
        if code not in [c.builtinCode for c in codes]:
            made = schema.OperatorCodeT()
            made.builtinCode = code
            made.deprecatedBuiltinCode = min(code, 127)
            made.version = 1
            codes.append(made)
        op = schema.OperatorT()
        op.opcodeIndex = [c.builtinCode for c in codes].index(code)
        op.inputs, op.outputs = inputs, outputs
        operators.append(op)

    operator(schema.BuiltinOperator.GREATER_EQUAL, [left, right], [condition])
    operator(schema.BuiltinOperator.SELECT_V2, [condition, x, zeros], [y])
    graph = schema.SubGraphT()
    graph.tensors, graph.inputs, graph.operators = tensors, [x], operators
    graph.outputs = [y, condition] if output_condition else [y]
    model = schema.ModelT()
    model.version, model.operatorCodes, model.subgraphs, model.buffers = 3, codes, [graph], buffers
    builder = flatbuffers.Builder(1024)
    builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output())
