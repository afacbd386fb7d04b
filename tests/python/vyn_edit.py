"""Planted faults in model files: a few in-place edits of a file's bytes,
read with the flatbuffers runtime's tables and the field order of
schema/vynx.fbs, for the tests of the check against the source model."""

import struct

import numpy as np
from flatbuffers import number_types, table

# Field slots of schema/vynx.fbs.
MODEL_LAYERS, MODEL_INPUTS, MODEL_OUTPUTS = 0, 7, 8
LAYER_TYPE, LAYER_NAME, LAYER_SHAPE, LAYER_INPUTS, LAYER_PARAMS = 0, 1, 2, 3, 4
LAYER_SCALE, LAYER_ZERO = 7, 8
TENSOR_NAME, TENSOR_SHAPE, TENSOR_DATA_STR = 0, 1, 2
TENSOR_DATA = {3: np.uint8, 4: np.int8, 5: np.int16, 6: np.int32, 7: np.float32}


def _field(tab, slot):
    return tab.Offset(4 + 2 * slot)


def _tables(tab, slot):
    at = _field(tab, slot)
    if not at:
        return []
    start = tab.Vector(at)
    return [table.Table(tab.Bytes, tab.Indirect(start + 4 * i)) for i in range(tab.VectorLen(at))]


def _text(tab, slot):
    at = _field(tab, slot)
    return tab.String(at + tab.Pos).decode() if at else ""


def _array(tab, slot, dtype):
    """A writable NumPy view of a vector field, or None."""
    at = _field(tab, slot)
    if not at:
        return None
    start, count = tab.Vector(at), tab.VectorLen(at)
    return np.frombuffer(tab.Bytes, dtype, count, start)


class ModelBytes:
    """A model file's bytes, editable in place."""

    def __init__(self, data):
        self.data = bytearray(data)
        root = struct.unpack_from("<I", self.data, 0)[0]
        self.model = table.Table(self.data, root)
        self.layers = _tables(self.model, MODEL_LAYERS)

    def graph_inputs(self):
        """The model's inputs (indices into the layers), as a writable array."""
        return _array(self.model, MODEL_INPUTS, np.uint32)

    def graph_outputs(self):
        """The model's outputs (indices into the layers), as a writable array."""
        return _array(self.model, MODEL_OUTPUTS, np.uint32)

    def names(self):
        return [_text(layer, LAYER_NAME) for layer in self.layers]

    def layer(self, name):
        for layer in self.layers:
            if _text(layer, LAYER_NAME) == name:
                return layer
        raise KeyError(name)

    def type_of(self, name):
        layer = self.layer(name)
        at = _field(layer, LAYER_TYPE)
        return layer.Get(number_types.Uint8Flags, at + layer.Pos) if at else 0

    def inputs(self, name):
        return [int(i) for i in self.operands(name)]

    def param(self, name, key):
        for tensor in _tables(self.layer(name), LAYER_PARAMS):
            if _text(tensor, TENSOR_NAME) == key:
                return tensor
        raise KeyError("%s of %s" % (key, name))

    def values(self, name, key):
        """The data of a layer parameter, as a writable array."""
        tensor = self.param(name, key)
        for slot, dtype in TENSOR_DATA.items():
            array = _array(tensor, slot, dtype)
            if array is not None:
                return array
        raise KeyError("%s of %s holds no numbers" % (key, name))

    def text_values(self, name, key):
        """The strings of a layer parameter: (offset, length) of each."""
        tensor = self.param(name, key)
        at = _field(tensor, TENSOR_DATA_STR)
        start = tensor.Vector(at)
        found = []
        for i in range(tensor.VectorLen(at)):
            where = start + 4 * i
            where += struct.unpack_from("<I", self.data, where)[0]
            size = struct.unpack_from("<I", self.data, where)[0]
            found.append((where + 4, size))
        return found

    def set_text(self, name, key, text):
        """Overwrites the first string of a parameter with one of its length
        or shorter (its length lowered, the bytes left over zero)."""
        where, size = self.text_values(name, key)[0]
        encoded = text.encode()
        assert len(encoded) <= size, (self.data[where:where + size], text)
        self.data[where:where + size] = encoded.ljust(size, b"\0")
        struct.pack_into("<I", self.data, where - 4, len(encoded))

    def text(self, name, key):
        where, size = self.text_values(name, key)[0]
        return bytes(self.data[where:where + size]).decode()

    def zero_points(self, name):
        """A layer's stored zero points, as a writable array."""
        return _array(self.layer(name), LAYER_ZERO, np.int32)

    def scales(self, name):
        """A layer's stored scales, as a writable array."""
        return _array(self.layer(name), LAYER_SCALE, np.float32)

    def constant_reader(self, layer_name, slot):
        """The name of the layer that feeds input `slot` of a layer."""
        return self.names()[self.inputs(layer_name)[slot]]

    def operands(self, name):
        """A layer's inputs (indices into the layers), as a writable array."""
        return _array(self.layer(name), LAYER_INPUTS, np.uint32)

    def extents(self, name, key):
        """A list parameter (strides, ksize, head, tail: the shape of its
        tensor), as a writable array."""
        return _array(self.param(name, key), TENSOR_SHAPE, np.int32)
