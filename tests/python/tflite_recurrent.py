"""TensorFlow Lite recurrent models written with TensorFlow's own schema
classes: TensorFlow's converter writes a Keras LSTM as a WHILE loop, and a
model of one UNIDIRECTIONAL_SEQUENCE_LSTM keeps its state in variable
tensors between invokes."""

import numpy as np


class _Model:
    """The tensors and buffers of a one-operator float32 model."""

    def __init__(self, seed):
        from tensorflow.lite.python import schema_py_generated as schema

        self.schema = schema
        self.generator = np.random.default_rng(seed)
        self.buffers = [schema.BufferT()]
        self.tensors = []

    def tensor(self, name, shape, values=None, variable=False):
        made = self.schema.TensorT()
        made.name = name
        made.shape = list(shape)
        made.type = self.schema.TensorType.FLOAT32
        made.buffer = 0
        made.isVariable = variable
        if values is not None:
            buffer = self.schema.BufferT()
            buffer.data = list(np.asarray(values, np.float32).tobytes())
            self.buffers.append(buffer)
            made.buffer = len(self.buffers) - 1
        self.tensors.append(made)
        return len(self.tensors) - 1

    def weights(self, name, shape, scale=0.5):
        return self.tensor(name, shape, self.generator.standard_normal(shape) * scale)

    def bytes(self, op, inputs, x, y, options_type, options):
        import flatbuffers

        schema = self.schema
        operator = schema.OperatorT()
        operator.opcodeIndex = 0
        operator.inputs = inputs
        operator.outputs = [y]
        operator.builtinOptionsType = options_type
        operator.builtinOptions = options
        code = schema.OperatorCodeT()
        code.builtinCode = op
        code.deprecatedBuiltinCode = op
        code.version = 1
        graph = schema.SubGraphT()
        graph.tensors = self.tensors
        graph.inputs = [x]
        graph.outputs = [y]
        graph.operators = [operator]
        graph.name = "main"
        model = schema.ModelT()
        model.version = 3
        model.operatorCodes = [code]
        model.subgraphs = [graph]
        model.buffers = self.buffers
        model.description = "recurrent"
        builder = flatbuffers.Builder(1024)
        builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
        return bytes(builder.Output())


def lstm_model(steps=4, features=3, units=4, seed=0):
    """x [1, steps, features] -> UNIDIRECTIONAL_SEQUENCE_LSTM -> y [1,
    steps, units], float32, its states zero at the start."""
    m = _Model(seed)
    schema = m.schema
    x = m.tensor("x", [1, steps, features])
    weights = [m.weights("w%d" % g, [units, features]) for g in range(4)]
    recurrent = [m.weights("r%d" % g, [units, units]) for g in range(4)]
    biases = [m.weights("b%d" % g, [units], 0.1) for g in range(4)]
    output_state = m.tensor("output_state", [1, units], variable=True)
    cell_state = m.tensor("cell_state", [1, units], variable=True)
    y = m.tensor("y", [1, steps, units])
    options = schema.UnidirectionalSequenceLSTMOptionsT()
    options.fusedActivationFunction = schema.ActivationFunctionType.TANH
    options.timeMajor = False
    inputs = ([x] + weights + recurrent + [-1, -1, -1] + biases + [-1, -1] +
              [output_state, cell_state] + [-1] * 4)
    return m.bytes(schema.BuiltinOperator.UNIDIRECTIONAL_SEQUENCE_LSTM, inputs, x, y,
                   schema.BuiltinOptions.UnidirectionalSequenceLSTMOptions, options)


def rnn_model(steps=4, features=3, units=4, seed=0):
    """x [1, steps, features] -> UNIDIRECTIONAL_SEQUENCE_RNN (tanh) -> y
    [1, steps, units], its hidden state zero at the start."""
    m = _Model(seed)
    schema = m.schema
    x = m.tensor("x", [1, steps, features])
    inputs = [x, m.weights("w", [units, features]), m.weights("r", [units, units]),
              m.weights("b", [units], 0.1), m.tensor("hidden_state", [1, units], variable=True)]
    y = m.tensor("y", [1, steps, units])
    options = schema.SequenceRNNOptionsT()
    options.fusedActivationFunction = schema.ActivationFunctionType.TANH
    options.timeMajor = False
    return m.bytes(schema.BuiltinOperator.UNIDIRECTIONAL_SEQUENCE_RNN, inputs, x, y,
                   schema.BuiltinOptions.SequenceRNNOptions, options)


def bidirectional_rnn_model(steps=4, features=3, units=4, seed=0):
    """x [1, steps, features] -> BIDIRECTIONAL_SEQUENCE_RNN (tanh, outputs
    merged) -> y [1, steps, 2 * units], both hidden states zero at the
    start."""
    m = _Model(seed)
    schema = m.schema
    x = m.tensor("x", [1, steps, features])
    inputs = [x]
    for way in ("fw", "bw"):
        inputs += [m.weights(way + "_w", [units, features]), m.weights(way + "_r", [units, units]),
                   m.weights(way + "_b", [units], 0.1),
                   m.tensor(way + "_hidden_state", [1, units], variable=True)]
    inputs += [-1, -1, -1]
    y = m.tensor("y", [1, steps, 2 * units])
    options = schema.BidirectionalSequenceRNNOptionsT()
    options.fusedActivationFunction = schema.ActivationFunctionType.TANH
    options.timeMajor = False
    options.mergeOutputs = True
    return m.bytes(schema.BuiltinOperator.BIDIRECTIONAL_SEQUENCE_RNN, inputs, x, y,
                   schema.BuiltinOptions.BidirectionalSequenceRNNOptions, options)
