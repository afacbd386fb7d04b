"""TensorFlow Lite models put together tensor by tensor and operator by
operator with TensorFlow's own schema classes, for forms its converter
never writes."""

import numpy as np


class SchemaModel:
    """One subgraph's tensors, constants and operators, and its bytes."""

    def __init__(self):
        from tensorflow.lite.python import schema_py_generated as schema

        self.schema = schema
        self.buffers = [schema.BufferT()]
        self.tensors, self.codes, self.operators = [], [], []

    def tensor(self, name, shape, kind, values=None, scale=None, zero=0):
        """A tensor of the type `kind`, holding `values` when given and
        quantised by one scale and zero point when `scale` is given; its
        index."""
        made = self.schema.TensorT()
        made.name, made.shape, made.type, made.buffer = name, list(shape), kind, 0
        if scale is not None:
            quantization = self.schema.QuantizationParametersT()
            quantization.scale, quantization.zeroPoint = [scale], [zero]
            made.quantization = quantization
        if values is not None:
            buffer = self.schema.BufferT()
            buffer.data = list(np.asarray(values).tobytes())
            self.buffers.append(buffer)
            made.buffer = len(self.buffers) - 1
        self.tensors.append(made)
        return len(self.tensors) - 1

    def operator(self, code, inputs, outputs, options_type=0, options=None):
        if code not in [c.builtinCode for c in self.codes]:
            made = self.schema.OperatorCodeT()
            made.builtinCode = code
            made.deprecatedBuiltinCode = min(code, 127)
            made.version = 1
            self.codes.append(made)
        op = self.schema.OperatorT()
        op.opcodeIndex = [c.builtinCode for c in self.codes].index(code)
        op.inputs, op.outputs = inputs, outputs
        if options is not None:
            op.builtinOptionsType, op.builtinOptions = options_type, options
        self.operators.append(op)

    def bytes(self, inputs, outputs):
        import flatbuffers

        schema = self.schema
        graph = schema.SubGraphT()
        graph.tensors, graph.operators = self.tensors, self.operators
        graph.inputs, graph.outputs = list(inputs), list(outputs)
        model = schema.ModelT()
        model.version, model.operatorCodes, model.subgraphs = 3, self.codes, [graph]
        model.buffers = self.buffers
        builder = flatbuffers.Builder(1024)
        builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
        return bytes(builder.Output())
