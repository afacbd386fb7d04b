"""ONNX models written without the onnx package: the few protobuf messages
a chain of element-wise nodes needs, encoded by hand."""


def _varint(number):
    out = bytearray()
    while True:
        byte = number & 0x7F
        number >>= 7
        if number:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _field(number, payload):
    """A length-delimited field."""
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _int_field(number, value):
    return _varint(number << 3) + _varint(value)


def _text(number, text):
    return _field(number, text.encode())


def _value_info(name, shape):
    dims = b"".join(_field(1, _int_field(1, extent)) for extent in shape)
    tensor_type = _int_field(1, 1) + _field(2, dims)  # float, shape
    return _text(1, name) + _field(2, _field(1, tensor_type))


def chain_model(length, op="Relu", shape=(1, 8)):
    """An ONNX model of `length` nodes of `op`, each reading the one before."""
    nodes = []
    for i in range(length):
        source = "x" if i == 0 else f"t{i - 1}"
        target = "y" if i == length - 1 else f"t{i}"
        nodes.append(_field(1, _text(1, source) + _text(2, target) + _text(3, f"n{i}") +
                            _text(4, op)))
    graph = (b"".join(nodes) + _text(2, "chain") + _field(11, _value_info("x", shape)) +
             _field(12, _value_info("y", shape)))
    opset = _text(1, "") + _int_field(2, 13)
    return _int_field(1, 7) + _field(7, graph) + _field(8, opset)


def dense_model(rows, columns, seed=0):
    """An ONNX model of one MatMul of x [1, rows] by a weight [rows, columns]
    stored as raw data: a file of about 4 * rows * columns bytes."""
    import numpy
    weight = numpy.random.default_rng(seed).standard_normal((rows, columns), numpy.float32)
    dims = b"".join(_int_field(1, extent) for extent in weight.shape)
    tensor = dims + _int_field(2, 1) + _text(8, "w") + _field(9, weight.tobytes())
    node = _field(1, _text(1, "x") + _text(1, "w") + _text(2, "y") + _text(3, "dense") +
                  _text(4, "MatMul"))
    graph = (node + _text(2, "dense") + _field(5, tensor) +
             _field(11, _value_info("x", (1, rows))) + _field(12, _value_info("y", (1, columns))))
    opset = _text(1, "") + _int_field(2, 13)
    return _int_field(1, 7) + _field(7, graph) + _field(8, opset)


# ONNX element types by NumPy's names.
_ELEMENT_TYPES = {"float32": 1, "uint8": 2, "int8": 3, "int32": 6, "int64": 7, "float64": 11}


def _attribute(name, value):
    if isinstance(value, float):
        return _text(1, name) + _varint(2 << 3 | 5) + __import__("struct").pack("<f", value) + \
            _int_field(20, 1)
    if isinstance(value, int):
        return _text(1, name) + _int_field(3, value & (1 << 64) - 1) + _int_field(20, 2)
    if isinstance(value, str):
        return _text(1, name) + _text(4, value) + _int_field(20, 3)
    ints = b"".join(_int_field(8, v & (1 << 64) - 1) for v in value)
    return _text(1, name) + ints + _int_field(20, 7)


def _tensor(name, array):
    dims = b"".join(_int_field(1, extent) for extent in array.shape)
    return (dims + _int_field(2, _ELEMENT_TYPES[array.dtype.name]) + _text(8, name) +
            _field(9, array.tobytes()))


def _typed_info(name, dtype, shape):
    """A tensor's name, element type and shape, whose text extents are open."""
    dims = b"".join(_field(1, _text(2, extent) if isinstance(extent, str) else
                           _int_field(1, extent)) for extent in shape)
    tensor_type = _int_field(1, _ELEMENT_TYPES[dtype]) + _field(2, dims)
    return _text(1, name) + _field(2, _field(1, tensor_type))


# The quantised operators ONNX Runtime defines in a domain of its own.
_MICROSOFT_OPS = {"QLinearAdd", "QLinearMul", "QLinearConcat", "QLinearLeakyRelu",
                  "QLinearSigmoid", "QLinearAveragePool", "QLinearGlobalAveragePool", "QGemm",
                  "QLinearSoftmax"}


def graph_model(nodes, initialisers, inputs, outputs, opset=13):
    """An ONNX model of `nodes` ((op type, inputs, outputs, attributes)),
    `initialisers` ({name: array}) and typed `inputs` and `outputs`
    ((name, NumPy element type, shape))."""
    encoded = b""
    for i, (op, reads, writes, attributes) in enumerate(nodes):
        encoded += _field(1, b"".join(_text(1, n) for n in reads) +
                          b"".join(_text(2, n) for n in writes) + _text(3, f"{op}_{i}") +
                          _text(4, op) +
                          b"".join(_field(5, _attribute(k, v)) for k, v in attributes.items()) +
                          (_text(7, "com.microsoft") if op in _MICROSOFT_OPS else b""))
    graph = (encoded + _text(2, "graph") +
             b"".join(_field(5, _tensor(n, a)) for n, a in initialisers.items()) +
             b"".join(_field(11, _typed_info(*given)) for given in inputs) +
             b"".join(_field(12, _typed_info(*made)) for made in outputs))
    opsets = _field(8, _text(1, "") + _int_field(2, opset))
    if any(node[0] in _MICROSOFT_OPS for node in nodes):
        opsets += _field(8, _text(1, "com.microsoft") + _int_field(2, 1))
    return _int_field(1, 7) + _field(7, graph) + opsets
