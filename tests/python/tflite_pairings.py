"""The values TensorFlow Lite's two kernel sets compute for the one-operator
models of the operator pairing table (tests/flatgraph_loader/ops_arith/
operator_pairings_test.cpp), which builds the same models: run as a script,
it prints each case's values where both sets agree within a step, or what
the kernels make of the form the converter refuses."""

import sys

import numpy as np

from tflite_schema import SchemaModel

KINDS = {"u8": ("UINT8", np.uint8), "i8": ("INT8", np.int8), "i16": ("INT16", np.int16),
         "f32": ("FLOAT32", np.float32)}
# The quantisations of the first and second data input, and of the output.
FIRST = {"u8": (0.05, 128), "i8": (0.05, 3), "i16": (0.05 / 256, 0)}
SECOND = {"u8": (0.04, 100), "i8": (0.04, -2), "i16": (0.04 / 256, 0)}
OUTPUT = {"u8": (0.1, 120), "i8": (0.1, -5), "i16": (0.1 / 256, 0)}
VALUES = {"u8": [0, 255, 128, 7, 200, 64, 1, 254], "i8": [-128, 127, 0, -7, 100, -64, 1, -1],
          "i16": [-32768, 32767, 0, -3000, 12000, -64, 1, 20000],
          "f32": [-3.5, 6, 0.25, -1, 2, 0, 1.5, -0.75]}
SHAPE = [1, 2, 2, 2]
# The operators that move or compare stored values keep the input's
# quantisation.
MOVES = {"AVERAGE_POOL_2D", "MAX_POOL_2D", "REDUCE_MAX", "RESHAPE", "TRANSPOSE"}

P15, P16 = 2.0 ** -15, 2.0 ** -16
# The table's cases, in its order.
CASES = [
    {"label": "uint8 ADD", "op": "ADD", "types": ["u8", "u8"], "out": "u8"},
    {"label": "int8 ADD", "op": "ADD", "types": ["i8", "i8"], "out": "i8"},
    {"label": "int16 ADD", "op": "ADD", "types": ["i16", "i16"], "out": "i16"},
    {"label": "int8 SUB", "op": "SUB", "types": ["i8", "i8"], "out": "i8"},
    {"label": "uint8 MUL", "op": "MUL", "types": ["u8", "u8"], "out": "u8"},
    {"label": "int8 MUL at 2^16, zero point 0", "op": "MUL", "types": ["i8", "i8"], "out": "i8",
     "a": (0.5, 0), "b": (0.25, 0), "y": (0.125 / 65536, 0),
     "values": {"a": [1, -1, 2, 0, 3, -2, 1, 0], "b": [1, 1, -1, 5, 0, 1, -1, 0]}},
    {"label": "int16 MUL at 0.5", "op": "MUL", "types": ["i16", "i16"], "out": "i16",
     "a": (2.0 ** -8, 0), "b": (2.0 ** -8, 0), "y": (P15, 0)},
    {"label": "int8 SUB at 2^19", "op": "SUB", "types": ["i8", "i8"], "out": "i8",
     "a": (0.5, 0), "b": (0.25, 0), "y": (1.0 / 2 ** 19, 0),
     "values": {"a": [0, 1, -1, 0, 2, 0, 0, 1], "b": [0, 2, -2, 1, 4, 0, 0, 1]}},
    {"label": "uint8 MEAN", "op": "MEAN", "types": ["u8"], "out": "u8"},
    {"label": "int8 MEAN", "op": "MEAN", "types": ["i8"], "out": "i8"},
    {"label": "int16 MEAN", "op": "MEAN", "types": ["i16"], "out": "i16"},
    {"label": "uint8 SUM", "op": "SUM", "types": ["u8"], "out": "u8", "y": (0.4, 100)},
    {"label": "int8 REDUCE_MAX", "op": "REDUCE_MAX", "types": ["i8"], "out": "i8"},
    {"label": "int8 AVERAGE_POOL_2D", "op": "AVERAGE_POOL_2D", "types": ["i8"], "out": "i8"},
    {"label": "int16 MAX_POOL_2D", "op": "MAX_POOL_2D", "types": ["i16"], "out": "i16"},
    {"label": "uint8 CONCATENATION", "op": "CONCATENATION", "types": ["u8", "u8"], "out": "u8"},
    {"label": "uint8 SOFTMAX", "op": "SOFTMAX", "types": ["u8"], "out": "u8", "y": (1 / 256, 0)},
    {"label": "int8 SOFTMAX", "op": "SOFTMAX", "types": ["i8"], "out": "i8",
     "y": (1 / 256, -128)},
    {"label": "int8 LOGISTIC", "op": "LOGISTIC", "types": ["i8"], "out": "i8",
     "y": (1 / 256, -128)},
    {"label": "uint8 TANH", "op": "TANH", "types": ["u8"], "out": "u8", "y": (1 / 128, 128)},
    {"label": "int16 TANH", "op": "TANH", "types": ["i16"], "out": "i16", "x": (1e-4, 0),
     "y": (P15, 0), "values": {"x": [-32768, 32767, 7000, -7000, 9000, 12345, -20000, 4]}},
    {"label": "uint8 to int8 QUANTIZE", "op": "QUANTIZE", "types": ["u8"], "out": "i8"},
    {"label": "int16 to int8 QUANTIZE", "op": "QUANTIZE", "types": ["i16"], "out": "i8"},
    {"label": "float to int16 QUANTIZE", "op": "QUANTIZE", "types": ["f32"], "out": "i16"},
    {"label": "int8 DEQUANTIZE", "op": "DEQUANTIZE", "types": ["i8"], "out": "f32"},
    {"label": "int16 RESHAPE", "op": "RESHAPE", "types": ["i16"], "out": "i16"},
    {"label": "uint8 TRANSPOSE", "op": "TRANSPOSE", "types": ["u8"], "out": "u8"},
    # Refused.
    {"label": "uint8 ADD into int8", "op": "ADD", "types": ["u8", "u8"], "out": "i8"},
    {"label": "uint8 ADD into int16", "op": "ADD", "types": ["u8", "u8"], "out": "i16"},
    {"label": "int8 ADD into uint8", "op": "ADD", "types": ["i8", "i8"], "out": "u8"},
    {"label": "int8 ADD into int16", "op": "ADD", "types": ["i8", "i8"], "out": "i16",
     "y": (0.001, 0)},
    {"label": "int8 SUB into uint8", "op": "SUB", "types": ["i8", "i8"], "out": "u8"},
    {"label": "int8 SUB into int16", "op": "SUB", "types": ["i8", "i8"], "out": "i16",
     "y": (0.001, 0)},
    {"label": "uint8 and int8 ADD", "op": "ADD", "types": ["u8", "i8"], "out": "u8"},
    {"label": "int8 MEAN into uint8", "op": "MEAN", "types": ["i8"], "out": "u8"},
    {"label": "uint8 MEAN into int8", "op": "MEAN", "types": ["u8"], "out": "i8"},
    {"label": "int8 MEAN into int16", "op": "MEAN", "types": ["i8"], "out": "i16"},
    {"label": "int16 MUL into int8", "op": "MUL", "types": ["i16", "i16"], "out": "i8"},
    {"label": "int16 MUL at 1", "op": "MUL", "types": ["i16", "i16"], "out": "i16",
     "a": (2.0 ** -8, 0), "b": (2.0 ** -8, 0), "y": (P16, 0)},
    {"label": "int8 MUL at 2^30", "op": "MUL", "types": ["i8", "i8"], "out": "i8",
     "a": (0.5, 0), "b": (0.25, 0), "y": (0.125 / 2.0 ** 30, 0)},
    {"label": "uint8 MUL at 2, zero point 128", "op": "MUL", "types": ["u8", "u8"], "out": "u8",
     "a": (0.5, 128), "b": (0.25, 128), "y": (0.0625, 128)},
    {"label": "int8 ADD at 2^10", "op": "ADD", "types": ["i8", "i8"], "out": "i8",
     "a": (0.5, 0), "b": (0.25, 0), "y": (1 / 1024, 0)},
    # At 2^20 TensorFlow Lite's kernels abort; past it both compute alike,
    # some hundred steps off the layers.
    {"label": "int8 SUB at 2^21", "op": "SUB", "types": ["i8", "i8"], "out": "i8",
     "a": (0.5, 0), "b": (0.25, 0), "y": (1.0 / 2 ** 21, 0)},
    {"label": "int16 SOFTMAX into uint8", "op": "SOFTMAX", "types": ["i16"], "out": "u8",
     "y": (1 / 256, 0)},
    {"label": "uint8 SOFTMAX into other steps", "op": "SOFTMAX", "types": ["u8"], "out": "u8"},
    {"label": "int8 SOFTMAX into int16", "op": "SOFTMAX", "types": ["i8"], "out": "i16",
     "y": (P16, -32768)},
    {"label": "int16 TANH at 2^-12", "op": "TANH", "types": ["i16"], "out": "i16",
     "x": (2.0 ** -12, 0), "y": (P15, 0)},
    {"label": "int16 TANH into other steps", "op": "TANH", "types": ["i16"], "out": "i16",
     "x": (1e-4, 0)},
    {"label": "uint8 LOGISTIC into int8", "op": "LOGISTIC", "types": ["u8"], "out": "i8",
     "y": (1 / 256, -128)},
    {"label": "int8 NEG", "op": "NEG", "types": ["i8"], "out": "i8"},
    {"label": "int16 EXP", "op": "EXP", "types": ["i16"], "out": "i16"},
    {"label": "int8 SUM", "op": "SUM", "types": ["i8"], "out": "i8", "y": (0.4, 7)},
    {"label": "uint8 CONCATENATION into int8", "op": "CONCATENATION", "types": ["u8", "u8"],
     "out": "i8"},
    {"label": "int8 DEQUANTIZE into int8", "op": "DEQUANTIZE", "types": ["i8"], "out": "i8"},
    {"label": "int8 QUANTIZE into int16", "op": "QUANTIZE", "types": ["i8"], "out": "i16"},
    {"label": "int16 RESHAPE into int8", "op": "RESHAPE", "types": ["i16"], "out": "i8"},
]


def output_shape(op):
    if op in ("MEAN", "SUM", "REDUCE_MAX", "AVERAGE_POOL_2D", "MAX_POOL_2D"):
        return [1, 1, 1, 2]
    if op == "CONCATENATION":
        return [1, 2, 2, 4]
    if op == "RESHAPE":
        return [2, 4]
    return SHAPE


def model(case):
    """The case's model: (op, data types, output type) and overrides of
    the quantisations ("a", "b", "y": (scale, zero)) and values."""
    op, types, out = case["op"], case["types"], case["out"]
    m = SchemaModel()
    s = m.schema
    names = ["a", "b"] if len(types) == 2 else ["x"]
    tensors = []
    for i, (name, kind) in enumerate(zip(names, types)):
        quant = case.get(name, (FIRST if i == 0 else SECOND).get(kind))
        scale, zero = quant if quant else (None, 0)
        tensors.append(m.tensor(name, SHAPE, getattr(s.TensorType, KINDS[kind][0]),
                                scale=scale, zero=zero))
    quant = case.get("y", (FIRST.get(types[0]) if op in MOVES else OUTPUT.get(out)))
    scale, zero = quant if quant else (None, 0)
    y = m.tensor("y", output_shape(op), getattr(s.TensorType, KINDS[out][0]), scale=scale,
                 zero=zero)
    inputs, kind, options = list(tensors), 0, None
    B = s.BuiltinOptions
    if op in ("ADD", "SUB", "MUL"):
        kind = getattr(B, op.capitalize() + "Options")
        options = getattr(s, op.capitalize() + "OptionsT")()
    elif op in ("MEAN", "SUM", "REDUCE_MAX"):
        inputs.append(m.tensor("axes", [2], s.TensorType.INT32, np.asarray([1, 2], np.int32)))
        kind, options = B.ReducerOptions, s.ReducerOptionsT()
        options.keepDims = True
    elif op in ("AVERAGE_POOL_2D", "MAX_POOL_2D"):
        kind, options = B.Pool2DOptions, s.Pool2DOptionsT()
        options.padding = s.Padding.VALID
        options.strideH = options.strideW = options.filterHeight = options.filterWidth = 2
    elif op == "CONCATENATION":
        kind, options = B.ConcatenationOptions, s.ConcatenationOptionsT()
        options.axis = 3
    elif op == "SOFTMAX":
        kind, options = B.SoftmaxOptions, s.SoftmaxOptionsT()
        options.beta = 1.0
    elif op == "RESHAPE":
        inputs.append(m.tensor("shape", [2], s.TensorType.INT32, np.asarray([2, 4], np.int32)))
        kind, options = B.ReshapeOptions, s.ReshapeOptionsT()
        options.newShape = [2, 4]
    elif op == "TRANSPOSE":
        inputs.append(m.tensor("perm", [4], s.TensorType.INT32,
                               np.asarray([0, 3, 1, 2], np.int32)))
    m.operator(getattr(s.BuiltinOperator, op), inputs, [y], kind, options)
    return m.bytes(tensors, [y])


def inputs_of(case):
    types = case["types"]
    values = case.get("values", {})
    fed = []
    for i, kind in enumerate(types):
        name = ["a", "b"][i] if len(types) == 2 else "x"
        stored = values.get(name, VALUES[kind] if i == 0 else VALUES[kind][::-1])
        fed.append(np.asarray(stored, KINDS[kind][1]).reshape(SHAPE))
    return fed


def kernel_values(case):
    """Both kernel sets' outputs, or the line with which they refuse."""
    import tensorflow as tf

    data = model(case)
    kinds = tf.lite.experimental.OpResolverType
    results = []
    for resolver in (kinds.BUILTIN_WITHOUT_DEFAULT_DELEGATES, kinds.BUILTIN_REF):
        try:
            interpreter = tf.lite.Interpreter(model_content=data,
                                              experimental_op_resolver_type=resolver)
            interpreter.allocate_tensors()
            for detail, value in zip(interpreter.get_input_details(), inputs_of(case)):
                interpreter.set_tensor(detail["index"], value)
            interpreter.invoke()
        except (RuntimeError, ValueError) as error:
            return str(error).splitlines()[0]
        results.append(interpreter.get_tensor(interpreter.get_output_details()[0]["index"]))
    return results


if __name__ == "__main__":
    for case in CASES:
        got = kernel_values(case)
        if isinstance(got, str):
            print(case["label"], "| refused by TensorFlow Lite:", got)
            continue
        built, reference = got
        apart = np.max(np.abs(built.astype(np.float64) - reference.astype(np.float64)))
        print(case["label"], "| built-in", built.ravel().tolist(), "| reference apart by", apart,
              "| output type", built.dtype)
    sys.exit(0)
