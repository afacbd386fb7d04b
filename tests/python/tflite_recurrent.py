"""TensorFlow Lite recurrent models written with TensorFlow's own schema
classes: TensorFlow's converter writes a Keras LSTM as a WHILE loop, and a
model of one UNIDIRECTIONAL_SEQUENCE_LSTM keeps its state in variable
tensors between invokes."""

import numpy as np


def lstm_model(steps=4, features=3, units=4, seed=0):
    """x [1, steps, features] -> UNIDIRECTIONAL_SEQUENCE_LSTM -> y [1,
    steps, units], float32, its states zero at the start."""
    import flatbuffers
    from tensorflow.lite.python import schema_py_generated as schema

    generator = np.random.default_rng(seed)
    buffers = [schema.BufferT()]
    tensors = []

    def tensor(name, shape, values=None, variable=False):
        made = schema.TensorT()
        made.name = name
        made.shape = list(shape)
        made.type = schema.TensorType.FLOAT32
        made.buffer = 0
        made.isVariable = variable
        if values is not None:
            buffer = schema.BufferT()
            buffer.data = list(np.asarray(values, np.float32).tobytes())
            buffers.append(buffer)
            made.buffer = len(buffers) - 1
        tensors.append(made)
        return len(tensors) - 1

    x = tensor("x", [1, steps, features])
    weights = [tensor("w%d" % g, [units, features],
                      generator.standard_normal((units, features)) * 0.5) for g in range(4)]
    recurrent = [tensor("r%d" % g, [units, units],
                        generator.standard_normal((units, units)) * 0.5) for g in range(4)]
    biases = [tensor("b%d" % g, [units], generator.standard_normal(units) * 0.1)
              for g in range(4)]
    output_state = tensor("output_state", [1, units], variable=True)
    cell_state = tensor("cell_state", [1, units], variable=True)
    y = tensor("y", [1, steps, units])

    options = schema.UnidirectionalSequenceLSTMOptionsT()
    options.fusedActivationFunction = schema.ActivationFunctionType.TANH
    options.timeMajor = False
    operator = schema.OperatorT()
    operator.opcodeIndex = 0
    operator.inputs = ([x] + weights + recurrent + [-1, -1, -1] + biases + [-1, -1] +
                       [output_state, cell_state] + [-1] * 4)
    operator.outputs = [y]
    operator.builtinOptionsType = schema.BuiltinOptions.UnidirectionalSequenceLSTMOptions
    operator.builtinOptions = options

    code = schema.OperatorCodeT()
    code.builtinCode = schema.BuiltinOperator.UNIDIRECTIONAL_SEQUENCE_LSTM
    code.deprecatedBuiltinCode = schema.BuiltinOperator.UNIDIRECTIONAL_SEQUENCE_LSTM
    code.version = 1
    graph = schema.SubGraphT()
    graph.tensors = tensors
    graph.inputs = [x]
    graph.outputs = [y]
    graph.operators = [operator]
    graph.name = "main"
    model = schema.ModelT()
    model.version = 3
    model.operatorCodes = [code]
    model.subgraphs = [graph]
    model.buffers = buffers
    model.description = "lstm"
    builder = flatbuffers.Builder(1024)
    builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output())
