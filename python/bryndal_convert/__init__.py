"""Bryndal Convert: trained models into BryndalRT model files (.vynx).

    import bryndal_convert as bc
    data = bc.convert("model.tflite")      # the file's bytes
    bc.save(data, "model.vynx")            # written as the command line writes

A model is a path (str or os.PathLike) of a TensorFlow Lite file, an
ONNX file, an MMdnn IR model (the path prefix of PREFIX.pb or
PREFIX.json with PREFIX.npy, or the directory holding them), the bytes
of a TensorFlow Lite or ONNX model (bytes or any buffer: bytes are
always the model, never a path), or a TensorFlow GraphDef. Keras models,
SavedModel directories, frozen TensorFlow graphs and GraphDefs convert
through TensorFlow's converter, run in this Python (sys.executable),
which needs tensorflow-cpu installed; one TensorFlow process serves
every conversion of this process (it ends at exit, or after five idle
minutes), and the file's inputs and outputs take the Keras model's
names. A failure raises a ConversionError (also a ValueError,
ImportError, OSError ... by its kind) whose text is the line the command
line prints for it. What a conversion prints goes to sys.stdout;
quiet=True silences it.
"""

import os
import sys
# collections.abc's own classes, which Python's start has loaded already:
# the run-time hints import nothing (no typing, no numpy). The stub,
# __init__.pyi, gives the exact types: the values of each option, numpy's
# arrays, GraphDef.
from _collections_abc import Iterable, Mapping, Sequence

from . import _options
from ._options import native as _native
from ._errors import (
    ConversionAssertionError,
    ConversionError,
    ConversionFileNotFoundError,
    ConversionImportError,
    ConversionLookupError,
    ConversionMemoryError,
    ConversionOSError,
    ConversionTypeError,
    ConversionValueError,
)
from ._verify import ConversionVerifyError, TensorCheck, VerifyReport

# What the hints name: a path, bytes, a model (also a TensorFlow GraphDef,
# which the stub names), numpy arrays (which the stub names).
_Path = str | bytes | os.PathLike
_Buffer = bytes | bytearray | memoryview
_Model = str | os.PathLike | _Buffer | object
_Samples = _Path | object
_Constants = Mapping | Iterable

__all__ = [
    "BryndalOptimizer", "BryndalExporter", "convert", "save", "ConversionError",
    "ConversionValueError", "ConversionTypeError", "ConversionLookupError",
    "ConversionAssertionError", "ConversionImportError", "ConversionOSError",
    "ConversionFileNotFoundError", "ConversionMemoryError", "verify", "VerifyReport",
    "ConversionVerifyError", "TensorCheck", "describe", "quantize_input",
    "dequantize_output", "list_operators", "Description", "TensorInfo", "ModelFile", "Operator",
    "UnsupportedOperator",
]

# Opened at their first use: the description of a file, its helpers and the
# operator lists (bryndal_convert._described), which import typing.
_DESCRIBED = frozenset(__all__[__all__.index("describe"):]) - {"ModelFile"}


def __getattr__(name):
    if name == "__version__":
        return _native.version
    if name in _DESCRIBED:
        from . import _described
        return getattr(_described, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(__all__ + ["__version__"])

# The model argument of BryndalOptimizer and convert().
_MODEL = """ A path (str or os.PathLike), the bytes of a TensorFlow
        Lite or ONNX model, or a TensorFlow GraphDef, whose inputs and
        outputs are those subgraph_names names, else its placeholders and
        the nodes nothing reads. bytes, bytearray and any other buffer are
        always the model's own bytes, never a path: a path held as bytes
        (os.fsencode) is given as os.fsdecode(path), which keeps every byte
        of it (an os.PathLike whose __fspath__ gives bytes is a path too)."""

_OPTIMIZER_OPTIONS = """
    nnef_format: Layout of an NNEF model: "nhwc", the default, is the one
        value taken. NNEF import needs an NNEF parser, which is not part of
        this system: any other value ("nchw" too) is refused.
    skip_optimizations: Skip keys of the optimisation steps to leave out; the
        list replaces the default one, and an empty one skips nothing
        (default None: ["conv_mul4"]).
    panel_shuffle: Store convolution filters in column panels for the
        processor target "armv7", "armv8" or "avx2"; None or "none": filters
        keep their layout (default None).
    default_shape: Input shape of an ONNX or Keras model, a list of positive
        integers: an input that leaves an extent other than the batch open
        takes this shape's batch and its extents in place of the open ones;
        a Keras recurrent layer's open sequence length and a Sequential
        model never built need it (default None: [1, 224, 224, 3]).
    user_ops: Plug-in objects (default None: none); plug-ins written in
        Python are not taken by this version.
    quantize: Quantise a Keras, SavedModel or frozen TensorFlow model to int8
        with TensorFlow's converter, calibrated on samples; with input_type or
        output_type "int8" or "uint8" the model's inputs or outputs take that
        type; refused for any other model (default False).
    input_type: Element type of the model inputs: "none" (as the model has
        them), "float32", "int8" or "uint8" (default "none"). A float input
        made int8 or uint8 is stored in steps of 1/128 (zero point 0, or 128
        for uint8), so only real values in [-1, 1) fit, unless it is
        quantised where it is read, whose scale it then takes.
    output_type: Element type of the model outputs, the same values (default
        "none").
    samples: Calibration inputs of quantize: the path (str, bytes or os.PathLike) of
        a .npy file of N inputs (with or without the batch axis), of a
        directory of .npy files or of a directory of PNG or JPEG images,
        resized to the model input; or a numpy array of N inputs. With
        verify, also the check's inputs (.npy at the source's shape and
        layout, or quantize's images; the first verify_samples); refused
        without quantize or verify (default None).
    num_samples: How many calibration inputs quantize takes, the first in
        name order, a positive int (default 10).
    model_input_type: Element type of the inputs subgraph_names makes in an
        ONNX model, and of the calibration inputs of quantize: "float32",
        "int8" or "uint8", or a numpy dtype (default "float32").
    subgraph_names: Empty, or [input names, output names]: the tensor names
        at which the model is cut into new inputs and those that become its
        outputs (default None: no cut).
    quant_tensor: Re-quantise per-channel int8 convolution filters with one
        scale per tensor (default False).
    quant_channel: Re-quantise per-tensor int8 convolution filters with one
        scale per output channel (default False).
    force_quant_tensor: With quant_tensor: include grouped convolutions and
        zero the channels of irregular filters (default False).
    quant_norm: How calibration image bytes become input values: "unsigned"
        ([0, 1]), "signed" ([-1, 1]) or "none" (0 to 255, as they are)
        (default "unsigned").
    activation_datatype: Element type of the quantised activations: "none"
        or "int8" (as the model has them), or "uint8", which moves the int8
        layers that carry an activation to uint8 (default "none").
    transpose_conv_filter_datatype: Element type of int8
        transposed-convolution filters: "none" (kept) or "uint8" (default
        "none").
    onnx_input_format: Layout tag of the four-dimensional inputs of an ONNX
        model: "nchw", "nhwc" or "none" (default "none").
    allow_model_code: Load a Keras model that holds Python code (a Lambda
        layer): loading it runs that code, so only for a model you trust;
        without it such a model is refused (default False).
"""

_EXPORTER_OPTIONS = """
    mem_map: Plan the activation memory in 1024-byte blocks (default True).
    opt_map: Reuse buffers once no later layer reads them; False: one block
        range per layer, greedy placement only (default True).
    save_map: Draw the memory map to this PNG file, or to mem_map.png in this
        directory (default None: no picture).
    save_layers: Layers whose buffers are never reused (default None: none).
    copy_layers: (SOURCE, TARGET) pairs: write layer SOURCE's output into
        TARGET, a graph input or constant of the same shape, which becomes a
        zero-initialised variable kept live (default None: none).
    svm: Directory of SVM classifier parameters (kld.json and one .bin file
        per parameter) whose head is appended to the model (default None).
    ext_constants: A mapping (or list of pairs) of names to numpy arrays:
        constant layers written before the model's layers, in order, stored
        as float32 (default None: none).
    labels: Class labels stored in the file (default None: none).
    input_names: Alternative names of the model inputs (default None).
    output_names: Alternative names of the model outputs (default None).
    user_ops: Plug-in exporters (default None: none); plug-ins written in
        Python are not taken by this version.
    normalization: Image normalisation text stored in the file (default
        "none").
"""


def _model(filename, parameter):
    """The model as the binding takes it: (path or buffer, is a graph
    definition). A str or os.PathLike is a path (an os.PathLike that gives
    bytes too); bytes, bytearray and any other buffer are model bytes,
    never a path. A refusal names the parameter the caller gave it as."""
    if isinstance(filename, str):
        return filename, False
    if hasattr(filename, "__fspath__"):
        return _options.path(parameter, filename), False
    kind = type(filename)
    if kind.__name__ == "GraphDef" and hasattr(filename, "SerializeToString"):
        return filename.SerializeToString(), True
    try:
        memoryview(filename)
    except TypeError:
        raise _ModelTypeError(
            f"{parameter} parameter must be a string, GraphDef, or TFLite flatbuffer: {kind}; "
            "a model is a path (str or os.PathLike), the bytes of a TensorFlow Lite or ONNX "
            "model (bytes or any buffer) or a TensorFlow GraphDef") from None
    return filename, False


class _ModelTypeError(ConversionTypeError, ValueError):
    """A model of a type that is none of those taken: a TypeError, as Python
    callers expect of a wrong type, and the ValueError it has always been."""


class _BytesNamingAFile:
    """Bytes refused as a model that, read as a path, name a file: the
    refusal adds that bytes are the model itself, never a path, and how a
    path is given."""

    def __init__(self, model):
        self._model = model

    def __enter__(self):
        return self

    def __exit__(self, kind, refused, trace):
        given = self._model
        if (not isinstance(refused, ConversionError) or not isinstance(given, (bytes, bytearray))
                or not 0 < len(given) <= 4096 or b"\0" in given):
            return False
        path = os.fsdecode(bytes(given))
        if os.path.exists(path):
            refused.args = (f"{refused}; these bytes name the file {path}, but bytes are read as "
                            "the model itself: give a path as a str or os.PathLike "
                            "(os.fsdecode(path))",)
        return False


def _driver_options(given, samples):
    _options.refuse_unavailable(given)
    _options.refuse_user_ops("user_ops", given["user_ops"])
    return {
        "quantize": _options.flag("quantize", given["quantize"]),
        "samples": samples,
        "num_samples": _options.count("num_samples", given["num_samples"]),
        "quant_norm": _options.text("quant_norm", given["quant_norm"]),
        "allow_model_code": _options.flag("allow_model_code", given["allow_model_code"]),
        # TensorFlow's converter runs in this Python, which has the
        # TensorFlow its user installed beside the package.
        "python_executable": sys.executable or "",
        "skip_optimizations": _options.optional_names("skip_optimizations",
                                                      given["skip_optimizations"]),
        "panel_shuffle": _options.optional_text("panel_shuffle", given["panel_shuffle"]),
        "default_shape": _options.shape("default_shape", given["default_shape"]),
        "input_type": _options.text("input_type", given["input_type"]),
        "output_type": _options.text("output_type", given["output_type"]),
        "model_input_type": _options.element_type("model_input_type",
                                                  given["model_input_type"]),
        "subgraph_names": _options.subgraph_names(given["subgraph_names"]),
        "quant_tensor": _options.flag("quant_tensor", given["quant_tensor"]),
        "quant_channel": _options.flag("quant_channel", given["quant_channel"]),
        "force_quant_tensor": _options.flag("force_quant_tensor",
                                            given["force_quant_tensor"]),
        "activation_datatype": _options.text("activation_datatype",
                                             given["activation_datatype"]),
        "transpose_conv_filter_datatype": _options.text(
            "transpose_conv_filter_datatype", given["transpose_conv_filter_datatype"]),
        "onnx_input_format": _options.text("onnx_input_format", given["onnx_input_format"]),
    }


def _export_options(given, user_ops_option="user_ops"):
    _options.refuse_user_ops(user_ops_option, given["user_ops"])
    return {
        "mem_map": _options.flag("mem_map", given["mem_map"]),
        "opt_map": _options.flag("opt_map", given["opt_map"]),
        "save_map": _options.path("save_map", given["save_map"]),
        "save_layers": _options.names("save_layers", given["save_layers"]),
        "copy_layers": _options.copy_layers(given["copy_layers"]),
        "svm": _options.path("svm", given["svm"]),
        "ext_constants": _options.ext_constants(given["ext_constants"]),
        "labels": _options.optional_names("labels", given["labels"]),
        "input_names": _options.names("input_names", given["input_names"]),
        "output_names": _options.names("output_names", given["output_names"]),
        "normalization": _options.text("normalization", given["normalization"]),
    }


def _answer_in_place(after, raised):
    """What a call that was raised into once its files were in place made:
    the exception (an interrupt) is held, to be raised once the package's
    function holding `after` has returned. Before, the call made nothing
    and `raised` goes on."""
    if not after.in_place:
        raise raised
    after.hold(raised)
    return after.answer


class ModelFile(bytes):
    """The bytes of a model file, as convert() and BryndalExporter.run()
    return them; describe() reads what the conversion knew of them."""


class BryndalOptimizer:
    __doc__ = """The conversion request: imports the model when constructed.

    Nothing is optimised until optimize() runs, which BryndalExporter.run()
    does first. orig_inputs and orig_outputs name the model's inputs and
    outputs as the importer found them.

    Args:
    filename: The model:""" + _MODEL + _OPTIMIZER_OPTIONS + """    quiet: Print nothing (default False: the conversion's lines go to
        sys.stdout).

    Raises:
        ConversionError: of the kind of the failure, with its one line.
    """

    def __init__(self, filename: _Model, nnef_format: str = "nhwc",
                 skip_optimizations: Sequence[str] | None = None,
                 panel_shuffle: str | None = None, default_shape: Sequence[int] | None = None,
                 user_ops: Sequence[object] | None = None, quantize: bool = False,
                 input_type: str = "none", output_type: str = "none",
                 samples: _Samples | None = None, num_samples: int = 10,
                 model_input_type: str | object = "float32",
                 subgraph_names: Sequence[Sequence[str]] | None = None,
                 quant_tensor: bool = False, quant_channel: bool = False,
                 force_quant_tensor: bool = False, quant_norm: str = "unsigned",
                 activation_datatype: str = "none", transpose_conv_filter_datatype: str = "none",
                 onnx_input_format: str = "none", *, allow_model_code: bool = False,
                 quiet: bool = False) -> None:
        given = dict(locals())
        model, graph_definition = _model(filename, "filename")
        # The import reads the samples, so they are needed only here.
        with _options.samples(samples) as samples_path, _BytesNamingAFile(filename):
            self._native = _native.Driver(model, graph_definition,
                                          _driver_options(given, samples_path),
                                          _options.flag("quiet", quiet))

    @property
    def orig_inputs(self) -> list[str]:
        """The names of the model's input nodes, as imported (read-only)."""
        return self._native.orig_inputs

    @property
    def orig_outputs(self) -> list[str]:
        """The names of the model's output nodes (read-only); the passes may
        replace entries."""
        return self._native.orig_outputs

    def optimize(self) -> None:
        """Runs the optimisation pass sequence once; a later call does
        nothing."""
        self._native.optimize()

    def print_network(self, print_constants: bool = True, print_tensors: bool = True) -> None:
        """Prints each node in topological order, with its record and (with
        print_tensors) its stored values, and waits for one line of
        sys.stdin after each; with print_constants False, constant nodes are
        left out. Fails when sys.stdin ends first."""
        self._native.print_network(_options.flag("print_constants", print_constants),
                                   _options.flag("print_tensors", print_tensors))


class BryndalExporter:
    __doc__ = """Turns a BryndalOptimizer's graph into the bytes of a model file.

    Args:
    driver: The BryndalOptimizer whose model is written; run() optimises it
        first.
    name: The model name stored in the file.""" + _EXPORTER_OPTIONS + """
    Raises:
        ConversionError: of the kind of the failure, with its one line.
    """

    def __init__(self, driver: BryndalOptimizer, name: str, mem_map: bool = True,
                 opt_map: bool = True, save_map: _Path | None = None,
                 save_layers: Sequence[str] | None = None,
                 copy_layers: Sequence[tuple[str, str]] | None = None, svm: _Path | None = None,
                 ext_constants: _Constants | None = None, labels: Sequence[str] | None = None,
                 input_names: Sequence[str] | None = None,
                 output_names: Sequence[str] | None = None,
                 user_ops: Sequence[object] | None = None,
                 normalization: str = "none") -> None:
        if not isinstance(driver, BryndalOptimizer):
            raise ConversionTypeError(
                f"driver: expected a BryndalOptimizer, got {type(driver).__name__}")
        given = dict(locals())
        self._driver = driver
        self._native = _native.Exporter(driver._native, _options.text("name", name),
                                        _export_options(given))

    def run(self) -> ModelFile:
        """Optimises the driver's graph, plans its memory and writes every
        layer; returns the model file's bytes (a ModelFile, which describe()
        reads). The memory-map picture asked for (save_map) is written
        last."""
        from . import _described
        # An interrupt once the picture is in place comes after the return.
        after = _native.AfterReturn()
        try:
            made = self._native.run(after)
        except BaseException as raised:
            made = _answer_in_place(after, raised)
        return _described.model_file(*made)


def convert(model: _Model, *, name: str | None = None, nnef_format: str = "nhwc",
            skip_optimizations: Sequence[str] | None = None, panel_shuffle: str | None = None,
            default_shape: Sequence[int] | None = None, user_ops: Sequence[object] | None = None,
            quantize: bool = False, input_type: str = "none", output_type: str = "none",
            samples: _Samples | None = None, num_samples: int = 10,
            model_input_type: str | object = "float32",
            subgraph_names: Sequence[Sequence[str]] | None = None, quant_tensor: bool = False,
            quant_channel: bool = False, force_quant_tensor: bool = False,
            quant_norm: str = "unsigned", activation_datatype: str = "none",
            transpose_conv_filter_datatype: str = "none", onnx_input_format: str = "none",
            allow_model_code: bool = False, mem_map: bool = True, opt_map: bool = True,
            save_map: _Path | None = None, save_layers: Sequence[str] | None = None,
            copy_layers: Sequence[tuple[str, str]] | None = None, svm: _Path | None = None,
            ext_constants: _Constants | None = None, labels: Sequence[str] | None = None,
            input_names: Sequence[str] | None = None, output_names: Sequence[str] | None = None,
            exporter_user_ops: Sequence[object] | None = None, normalization: str = "none",
            quiet: bool = False, verify: bool = False, verify_samples: int = 4,
            verify_report: _Path | None = None) -> ModelFile:
    given = dict(locals())
    given_model, graph_definition = _model(model, "model")
    # A call that raises leaves every file as it was: an interrupt once the
    # files are in place comes after the return.
    after = _native.AfterReturn()
    with _options.samples(samples) as samples_path, _BytesNamingAFile(model):
        driver = dict(_driver_options(given, samples_path),
                      verify=_options.flag("verify", verify))
        exporting = _export_options(dict(given, user_ops=exporter_user_ops),
                                    "exporter_user_ops")
        checking = None
        verifying = _options.flag("verify", verify)
        _native.refuse_unverified(verifying, [
            keyword for keyword, given in (("verify_samples", verify_samples != 4),
                                           ("verify_report", verify_report is not None))
            if given])
        if verifying:
            checking = {"samples": _options.count("verify_samples", verify_samples),
                        "inputs": samples_path,
                        "inputs_name": _options.samples_name(samples),
                        "report": _options.path("verify_report", verify_report)}
        try:
            converted = _native.convert(given_model, graph_definition,
                                        _options.optional_text("name", name), driver, exporting,
                                        _options.flag("quiet", quiet), checking, after)
        except BaseException as raised:
            converted = _answer_in_place(after, raised)
    from . import _described
    if checking is None:
        return _described.model_file(*converted)
    converted, report, refusal = converted
    if refusal is not None:
        raise ConversionVerifyError(refusal, VerifyReport(report, refusal))
    return _described.model_file(*converted)


convert.__doc__ = """Converts a model in one call; returns the model file's bytes (a
    ModelFile, which describe() reads).

    The same conversion as the command line's bryndal-convert, option for
    option, giving the same bytes.

    Args:
    model:""" + _MODEL + """
    name: The model name stored in the file (default None: the model file's
        stem; "model" for bytes).""" + _OPTIMIZER_OPTIONS + _EXPORTER_OPTIONS.replace(
    "    user_ops: Plug-in exporters", "    exporter_user_ops: Plug-in exporters") + """\
    quiet: Print nothing (default False: the conversion's lines go to
        sys.stdout) but a check that did not run ("Not verified: ...",
        to sys.stderr).
    verify: Check the file against the source model before returning it,
        as verify() does, on any format: on samples when given (the first
        verify_samples of them), else verify_samples inputs from a fixed
        seed (default False).
    verify_samples: How many inputs verify computes (default 4, at most
        1000); another count without verify is refused.
    verify_report: Write the whole comparison to this JSON file (default
        None); refused without verify.

    Raises:
        ConversionVerifyError: with verify, a file that computes something
            else than its source; its report holds the comparison.
        ConversionError: of the kind of the failure, with its one line.
    """


def verify(data: _Buffer, model: _Model, samples: int | _Samples | None = None, *,
           quiet: bool = False) -> VerifyReport:
    """Checks a model file's bytes against the model they were converted from.

    Both are computed on the same inputs by the source's own runtime
    (TensorFlow Lite's interpreter, ONNX Runtime, Keras; for a SavedModel
    or TensorFlow graph, TensorFlow Lite's interpreter on what TensorFlow's
    converter makes of it, here where this process did not convert it)
    and the file's evaluator: float outputs must be within 1e-4 of the output's range; a
    quantised model within 1 step per layer, each layer that bears a source
    tensor's name computed alone on the source's values of its inputs.
    Nothing is raised for what the check finds; samples it cannot use
    raise ConversionValueError.

    Args:
        data: The model file's bytes (bytes or any buffer).
        model: The source model, as convert() takes it.
        samples: The inputs: a number of inputs drawn from a fixed seed
            (None: 4; at most 1000; a quantised input over its whole stored range, a float
            one standard normal, or uniform in [0, 1) for an image model), or
            a .npy path (str, bytes or os.PathLike) or numpy array of inputs,
            at the source input's shape in its layout, with or without the
            batch axis (others raise ConversionValueError).
        quiet: Print nothing (default False: the check's line goes to
            sys.stdout).

    Returns:
        VerifyReport: ok, outputs, layers, first_departing_layer.
    """
    try:
        memoryview(data)
    except TypeError:
        raise ConversionTypeError(
            f"data: expected bytes or a buffer, got {type(data).__name__}") from None
    given_model, graph_definition = _model(model, "model")
    count, inputs = 4, None
    # A numpy integer is the count it holds, as every count the package takes.
    number = _options.plain(samples)
    if isinstance(number, int) and not isinstance(number, bool):
        count = number
    else:
        inputs = samples
    with _options.samples(inputs) as inputs_path:
        report, refusal = _native.verify(
            data, given_model, graph_definition,
            {"samples": _options.count("samples", count), "inputs": inputs_path,
             "inputs_name": _options.samples_name(inputs), "report": None},
            sys.executable or "", _options.flag("quiet", quiet))
    return VerifyReport(report, refusal)


def save(data: _Buffer, path: _Path, *, quiet: bool = False) -> None:
    """Writes a model file's bytes to path as the command line writes them.

    A temporary file beside the target, flushed to disk and renamed over it,
    so that the path holds the old file or the whole new one, never a part;
    the new file keeps the old one's owner, group and mode. A device or FIFO
    is written into; "-" is standard output. A failure leaves the path as
    it was and raises a ConversionOSError with its one line.

    Args:
        data: The bytes (bytes or any buffer), as convert() returns them.
        path: Where to write: str, bytes or os.PathLike.
        quiet: Print no warnings (default False: to sys.stdout).
    """
    target = _options.path("path", path)
    if target is None:
        raise ConversionTypeError("path: expected a str or os.PathLike path, got NoneType")
    try:
        memoryview(data)
    except TypeError:
        raise ConversionTypeError(
            f"data: expected bytes or a buffer, got {type(data).__name__}") from None
    # An interrupt once the file is in place comes after the return.
    after = _native.AfterReturn()
    try:
        _native.save(data, target, _options.flag("quiet", quiet), after)
    except BaseException as raised:
        _answer_in_place(after, raised)
