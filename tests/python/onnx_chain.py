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
