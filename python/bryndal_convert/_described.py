"""A model file as data: what the command line's summary prints after a
conversion, the helpers that feed its inputs and read its outputs, and what
converts (the lists of --list-operators)."""

from typing import NamedTuple, Optional, Tuple

from . import _options
from ._options import native as _native
from ._errors import ConversionValueError


class TensorInfo(NamedTuple):
    """An input or output of a model file: what a caller feeds or reads.

    layout is "NHWC", "NCHW" or "the model's order" for a four-dimensional
    value, None for another rank (or a file described from its bytes alone,
    which do not say). A value the file holds as stored integers has a
    scale and a zero point (one each, or one per channel along quant_axis):
    real = (stored - zero_point) x scale; a float one has empty ones."""
    name: str
    shape: Tuple[int, ...]
    layout: Optional[str]
    dtype: str
    scale: Tuple[float, ...]
    zero_point: Tuple[int, ...]
    quant_axis: Optional[int]


class Description:
    """What a model file holds; its repr is the command line's summary.

    inputs, outputs: TensorInfo each, in the file's order.
    layers_by_kind: (layer kind, count) pairs, most frequent first.
    layer_count, weight_bytes, file_bytes: ints.
    activation_bytes: the activation memory the runtime must give the
        model (None: not planned); lower_bound_bytes, the most memory live
        at one time, and unshared_bytes, the memory if no buffer were
        reused, are known for a file straight from convert() or run()."""

    def __init__(self, data):
        self.inputs = [TensorInfo(**each) for each in data["inputs"]]
        self.outputs = [TensorInfo(**each) for each in data["outputs"]]
        self.layers_by_kind = [tuple(each) for each in data["layers_by_kind"]]
        for key in ("layer_count", "weight_bytes", "file_bytes", "activation_bytes",
                    "lower_bound_bytes", "unshared_bytes"):
            setattr(self, key, data[key])
        self._lines = list(data["lines"])

    def __repr__(self):
        return "\n".join(self._lines)


class ModelFile(bytes):
    """The bytes of a model file, as convert() and BryndalExporter.run()
    return them; describe() reads what the conversion knew of them."""


def model_file(made, description):
    """The ModelFile the compiled layer made, with its description."""
    made._description = Description(description)
    return made


def describe(data):
    """What a model file holds, as the command line's summary says it.

    Args:
        data: The bytes of a model file (bytes or any buffer). Those that
            convert() or BryndalExporter.run() returned are described as the
            conversion knew them, layouts and memory bounds included.

    Returns:
        A Description, whose repr prints the summary.

    Raises:
        ConversionValueError: bytes that are no model file.
    """
    known = getattr(data, "_description", None)
    if isinstance(data, ModelFile) and known is not None:
        return known
    return Description(_native.describe(data))


def _quantisation(info, array, numpy):
    if not isinstance(info, TensorInfo):
        raise _options._type_error("info", "a TensorInfo", info)
    if not info.scale:
        return None
    scale = numpy.asarray(info.scale, numpy.float64)
    zero = numpy.asarray(info.zero_point, numpy.float64)
    if len(scale) > 1:
        # Per channel: the entries lie along the quantised axis.
        axis = info.quant_axis or 0
        shape = [1] * array.ndim
        shape[axis] = len(scale)
        scale, zero = scale.reshape(shape), zero.reshape(shape)
    return scale, zero


def quantize_input(info, array):
    """The stored values to feed an input of a model file: real values
    divided by the input's scale, rounded half away from zero, plus its
    zero point, saturated to its element type; a float input's values as
    that type.

    Args:
        info: The input's TensorInfo (describe(data).inputs[i]).
        array: The real values (array-like), of the input's shape.
    """
    import numpy
    array = numpy.asarray(array)
    dtype = numpy.dtype(info.dtype if isinstance(info, TensorInfo) else "float32")
    quantisation = _quantisation(info, array, numpy)
    if quantisation is None:
        return array.astype(dtype)
    if not numpy.issubdtype(dtype, numpy.integer):
        raise ConversionValueError(f"{info.name}: a {info.dtype} value has no stored integers")
    scale, zero = quantisation
    scaled = array.astype(numpy.float64) / scale
    stored = numpy.sign(scaled) * numpy.floor(numpy.abs(scaled) + 0.5) + zero
    limits = numpy.iinfo(dtype)
    return numpy.clip(stored, limits.min, limits.max).astype(dtype)


def dequantize_output(info, array):
    """The real values of an output of a model file, as float32: (stored -
    zero point) x scale for stored integers, a float output's values as
    they are.

    Args:
        info: The output's TensorInfo (describe(data).outputs[i]).
        array: The stored values (array-like) the runtime gave.
    """
    import numpy
    array = numpy.asarray(array)
    quantisation = _quantisation(info, array, numpy)
    if quantisation is None:
        return array.astype(numpy.float32)
    scale, zero = quantisation
    return ((array.astype(numpy.float64) - zero) * scale).astype(numpy.float32)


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


def list_operators(format=None):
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
        raise ConversionValueError(f"--list-operators: {key} not in {{{','.join(formats)}}}")
    return {listed: [Operator(*each) for each in operators]
            for listed, _title, operators in _native.list_operators(key)}
