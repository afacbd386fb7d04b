"""A model file as data: what the command line's summary prints after a
conversion, the helpers that feed its inputs and read its outputs, and what
converts (the lists of --list-operators)."""

from typing import Any, NamedTuple

from . import ModelFile, _options
from ._options import native as _native
from ._errors import ConversionImportError, ConversionValueError


class TensorInfo(NamedTuple):
    """An input or output of a model file: what a caller feeds or reads.

    layout is "NHWC", "NCHW" or "the model's order" for a four-dimensional
    value, None for another rank (or a file described from its bytes alone,
    which do not say). A value the file holds as stored integers has a
    scale and a zero point (one each, or one per channel along quant_axis):
    real = (stored - zero_point) x scale; a float one has empty ones.
    As a tuple it compares by value; as_dict() is a dict for json.dumps."""
    name: str
    shape: tuple[int, ...]
    layout: str | None
    dtype: str
    scale: tuple[float, ...]
    zero_point: tuple[int, ...]
    quant_axis: int | None

    def as_dict(self) -> dict[str, Any]:
        """The fields by name, their tuples as lists."""
        return {key: list(value) if isinstance(value, tuple) else value
                for key, value in zip(self._fields, self)}


class Description:
    """What a model file holds. str() is the command line's summary;
    repr() and as_dict() (a dict of plain values, for json.dumps) hold the
    fields below; two descriptions are equal when all their fields are.

    inputs, outputs: TensorInfo each, in the file's order.
    layers_by_kind: (layer kind, count) pairs, most frequent first.
    layer_count, weight_bytes, file_bytes: ints.
    activation_bytes: the activation memory the runtime must give the
        model (None: not planned); lower_bound_bytes, the most memory live
        at one time, and unshared_bytes, the memory if no buffer were
        reused, are known for a file straight from convert() or run()."""

    inputs: list[TensorInfo]
    outputs: list[TensorInfo]
    layers_by_kind: list[tuple[str, int]]
    layer_count: int
    weight_bytes: int
    file_bytes: int
    activation_bytes: int | None
    lower_bound_bytes: int | None
    unshared_bytes: int | None

    _FIELDS = ("inputs", "outputs", "layers_by_kind", "layer_count", "weight_bytes",
               "file_bytes", "activation_bytes", "lower_bound_bytes", "unshared_bytes")

    def __init__(self, data):
        self.inputs = [TensorInfo(**each) for each in data["inputs"]]
        self.outputs = [TensorInfo(**each) for each in data["outputs"]]
        self.layers_by_kind = [tuple(each) for each in data["layers_by_kind"]]
        for key in self._FIELDS[3:]:
            setattr(self, key, data[key])
        self._lines = list(data["lines"])

    def as_dict(self) -> dict[str, Any]:
        """The fields by name: tensors as TensorInfo.as_dict() gives them,
        layers_by_kind as [kind, count] lists."""
        data = {key: getattr(self, key) for key in self._FIELDS}
        data["inputs"] = [each.as_dict() for each in self.inputs]
        data["outputs"] = [each.as_dict() for each in self.outputs]
        data["layers_by_kind"] = [list(each) for each in self.layers_by_kind]
        return data

    def __eq__(self, other):
        if not isinstance(other, Description):
            return NotImplemented
        return all(getattr(self, key) == getattr(other, key) for key in self._FIELDS)

    # Its fields are lists, which may change.
    __hash__ = None

    def __repr__(self):
        fields = ", ".join(f"{key}={getattr(self, key)!r}" for key in self._FIELDS)
        return f"Description({fields})"

    def __str__(self):
        return "\n".join(self._lines)


def model_file(made, description):
    """The ModelFile the compiled layer made, with its description."""
    made._description = Description(description)
    return made


def describe(data: bytes | bytearray | memoryview) -> Description:
    """What a model file holds, as the command line's summary says it.

    Args:
        data: The bytes of a model file (bytes or any buffer). Those that
            convert() or BryndalExporter.run() returned are described as the
            conversion knew them, layouts and memory bounds included.

    Returns:
        A Description, whose str() is the summary.

    Raises:
        ConversionValueError: bytes that are no model file.
    """
    known = getattr(data, "_description", None)
    if isinstance(data, ModelFile) and known is not None:
        return known
    return Description(_native.describe(data))


def _numpy(helper):
    try:
        import numpy
    except ImportError:
        raise ConversionImportError(
            f"{helper} needs numpy, which this Python cannot import; install it with "
            "pip install 'bryndal-convert[numpy]'") from None
    return numpy


# What quantize_input and dequantize_output refuse.
_HELPER_RAISES = """
    Raises:
        ConversionValueError: a float tensor's info, or an array of another
            shape.
        ConversionImportError: numpy is not installed (the package's
            extra: pip install 'bryndal-convert[numpy]').
    """


def _stored_tensor(helper, info, array):
    """numpy, and the array as a numpy array once info is a quantised
    tensor's and the array has its shape, with the scale and zero point
    shaped to divide it."""
    numpy = _numpy(helper)
    if not isinstance(info, TensorInfo):
        raise _options._type_error("info", "a TensorInfo", info)
    if not info.scale:
        raise ConversionValueError(
            f"{helper}: '{info.name}' is a {info.dtype} tensor, which has no scale or "
            "zero point: its values are fed and read as they are")
    array = numpy.asarray(array)
    if array.shape != tuple(info.shape):
        raise ConversionValueError(
            f"{helper}: an array of shape {list(array.shape)} for '{info.name}', whose shape "
            f"is {list(info.shape)}")
    scale = numpy.asarray(info.scale, numpy.float64)
    zero = numpy.asarray(info.zero_point, numpy.float64)
    if len(scale) > 1:
        # Per channel: the entries lie along the quantised axis.
        axis = info.quant_axis or 0
        shape = [1] * array.ndim
        shape[axis] = len(scale)
        scale, zero = scale.reshape(shape), zero.reshape(shape)
    return numpy, array, scale, zero


def quantize_input(info: TensorInfo, array: Any) -> Any:
    """The stored values to feed an input of a model file: real values
    divided by the input's scale, rounded half away from zero, plus its
    zero point, saturated to its element type.

    Args:
        info: The input's TensorInfo (describe(data).inputs[i]), of a
            quantised input: a float input's values are fed as they are.
        array: The real values (array-like), of the input's shape.

    Returns:
        A numpy array of the input's dtype.
    """
    numpy, array, scale, zero = _stored_tensor("quantize_input", info, array)
    dtype = numpy.dtype(info.dtype)
    scaled = array.astype(numpy.float64) / scale
    stored = numpy.sign(scaled) * numpy.floor(numpy.abs(scaled) + 0.5) + zero
    limits = numpy.iinfo(dtype)
    return numpy.clip(stored, limits.min, limits.max).astype(dtype)


def dequantize_output(info: TensorInfo, array: Any) -> Any:
    """The real values of an output of a model file, as float32: (stored -
    zero point) x scale.

    Args:
        info: The output's TensorInfo (describe(data).outputs[i]), of a
            quantised output: a float output's values are read as they are.
        array: The stored values (array-like) the runtime gave, of the
            output's shape.

    Returns:
        A float32 numpy array.
    """
    numpy, array, scale, zero = _stored_tensor("dequantize_output", info, array)
    return ((array.astype(numpy.float64) - zero) * scale).astype(numpy.float32)


# (Under python -OO the docstrings are None.)
for _helper in (quantize_input, dequantize_output):
    _helper.__doc__ = (_helper.__doc__ or "") + _HELPER_RAISES
del _helper


class Operator(NamedTuple):
    """An operator that converts, and the constraints the converter checks
    (empty: none beyond the format's own rules)."""
    name: str
    constraints: str


class UnsupportedOperator(NamedTuple):
    """An operator type of a refused model that has no converter: how many
    nodes have it, the first of them, and why no layer computes it (empty
    where that is not known)."""
    type: str
    count: int
    first_node: str
    why: str


def list_operators(format: str | None = None) -> dict[str, list[Operator]]:
    """What converts, as `bryndal-convert --list-operators` prints it.

    Args:
        format: "tflite", "onnx" or "ir", or None for all three.

    Returns:
        A dict from each format asked for to its Operator list, in the
        printed order.
    """
    key = "" if format is None else _options.text("format", format)
    formats = _native.listed_formats()
    if format is not None and key not in formats:
        listed = ", ".join(repr(each) for each in formats)
        raise ConversionValueError(
            f"list_operators: format {format!r} is none of {listed} (or None: all of them)")
    return {listed: [Operator(*each) for each in operators]
            for listed, _title, operators in _native.list_operators(key)}
